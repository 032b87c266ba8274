#pragma once

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vantrel::http {

// The canonical form of a field name: first letter and every letter after a
// hyphen upper case, the others lower case. A name with a byte that is not a
// token character is returned unchanged.
std::string CanonicalKey(std::string_view name);

// Whether a name is already in canonical form.
constexpr bool IsCanonical(std::string_view name) {
  bool upper = true;
  for (char c : name) {
    if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    upper = c == '-';
  }
  return true;
}

// A field name to look up. A string literal's form is checked when the
// program is compiled, so lookups by the names written in the code cost no
// check at run time; any other name is checked when the lookup is made.
class FieldName {
 public:
  template <size_t N>
  consteval FieldName(const char (&literal)[N])  // NOLINT: implicit by design
      : text_(literal, N - 1), canonical_(IsCanonical(text_)) {}
  FieldName(std::string_view text) : text_(text), canonical_(IsCanonical(text)) {}  // NOLINT
  FieldName(const std::string& text) : FieldName(std::string_view(text)) {}         // NOLINT

  constexpr std::string_view text() const { return text_; }
  constexpr bool canonical() const { return canonical_; }

 private:
  std::string_view text_;
  bool canonical_;
};

// A field's values in order of arrival. Nearly every field has one, which is
// held in place: no allocation for the list itself.
using FieldValues = boost::container::small_vector<std::string, 1>;

// Header fields: canonical name to its values in order of arrival; fields keep
// the order in which they first appeared.
class Header {
 public:
  using Field = std::pair<std::string, FieldValues>;

  // Values of the field with this name (canonicalised), or null.
  const FieldValues* Values(FieldName name) const;
  // The first value, or "" when absent.
  std::string_view Get(FieldName name) const;
  bool Has(FieldName name) const { return Values(name) != nullptr; }
  void Add(FieldName name, std::string value);
  void Set(FieldName name, std::string value);
  void Del(FieldName name);
  // Removes, in one pass, every field whose canonical name `drop` accepts;
  // the others keep their order.
  template <class Drop>
  void RemoveIf(Drop drop) {
    auto kept = std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return drop(std::string_view(f.first)); });
    if (kept == fields_.end()) return;
    fields_.erase(kept, fields_.end());
    Reindex();
  }
  void Clear() {
    fields_.clear();
    index_.clear();
  }
  bool empty() const { return fields_.empty(); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  // From this many names on, lookups go through an index: a header block of
  // many thousands of names would otherwise cost quadratic time to parse.
  static constexpr size_t kIndexFrom = 32;
  static constexpr size_t kTypicalNames = 8;
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };

  std::vector<Field>::iterator Find(std::string_view canonical);
  std::vector<Field>::const_iterator Find(std::string_view canonical) const;
  void Append(std::string key, std::string value);
  // Builds the index anew after fields were removed.
  void Reindex();

  std::vector<Field> fields_;
  // Canonical name to its position in fields_; empty below kIndexFrom names.
  std::unordered_map<std::string, size_t, NameHash, std::equal_to<>> index_;
};

}  // namespace vantrel::http
