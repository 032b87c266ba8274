#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace vantrel {

// One argument of a printf-style call, held by reference for the call's duration.
class FormatArg {
 public:
  enum class Kind : uint8_t { kInt, kUint, kFloat, kBool, kText, kError };

  template <std::signed_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FormatArg(T v) : kind_(Kind::kInt), int_(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
  FormatArg(T v) : kind_(Kind::kUint), uint_(v) {}
  FormatArg(char c) : kind_(Kind::kText), text_(&char_storage_, 1), char_storage_(c) {}
  FormatArg(double v) : kind_(Kind::kFloat), float_(v) {}
  FormatArg(float v) : kind_(Kind::kFloat), float_(v) {}
  FormatArg(bool v) : kind_(Kind::kBool), bool_(v) {}
  FormatArg(std::string_view v) : kind_(Kind::kText), text_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kText), text_(v) {}
  FormatArg(const char* v) : kind_(Kind::kText), text_(v ? v : "") {}
  FormatArg(const Error& e) : kind_(Kind::kError), error_(&e) {}

  FormatArg(const FormatArg& other) { *this = other; }
  FormatArg& operator=(const FormatArg& other) {
    kind_ = other.kind_;
    int_ = other.int_;
    uint_ = other.uint_;
    float_ = other.float_;
    bool_ = other.bool_;
    error_ = other.error_;
    char_storage_ = other.char_storage_;
    text_ = other.text_.data() == &other.char_storage_ ? std::string_view(&char_storage_, 1)
                                                       : other.text_;
    return *this;
  }

  Kind kind() const { return kind_; }
  bool IsText() const { return kind_ == Kind::kText; }
  const Error* error() const { return kind_ == Kind::kError ? error_ : nullptr; }

  // Appends the value in its default text form (%v).
  void AppendDefault(std::string& out) const;
  // Appends the value for one verb; an unfit verb gives "%!c(kind=value)".
  void Append(std::string& out, char verb) const;

 private:
  Kind kind_ = Kind::kText;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  bool bool_ = false;
  std::string_view text_;
  const Error* error_ = nullptr;
  char char_storage_ = 0;
};

// printf-style formatting with the verbs %d %s %v %q %w and %%.
// A missing argument gives "%!d(MISSING)", extra ones "%!(EXTRA kind=value, ...)".
std::string FormatList(std::string_view tmpl, std::initializer_list<FormatArg> args);
void AppendFormatList(std::string& out, std::string_view tmpl,
                      std::initializer_list<FormatArg> args);

template <class... Args>
std::string Format(std::string_view tmpl, const Args&... args) {
  return FormatList(tmpl, {FormatArg(args)...});
}

// The arguments in their default forms, a blank between two neighbours when
// neither is text.
std::string SprintList(std::initializer_list<FormatArg> args);
void AppendSprintList(std::string& out, std::initializer_list<FormatArg> args);

template <class... Args>
std::string Sprint(const Args&... args) {
  return SprintList({FormatArg(args)...});
}

// Text in double quotes with backslash escapes; invalid UTF-8 bytes become \x escapes.
std::string Quote(std::string_view text);
void AppendQuoted(std::string& out, std::string_view text);

// An error whose text is the formatted template; the first %w argument becomes its cause.
Error ErrorfList(std::string_view tmpl, std::initializer_list<FormatArg> args);

template <class... Args>
Error Errorf(std::string_view tmpl, const Args&... args) {
  return ErrorfList(tmpl, {FormatArg(args)...});
}

}  // namespace vantrel
