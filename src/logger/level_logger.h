#pragma once

#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "base/format.h"

namespace vantrel::logger {

enum class Level : int8_t {
  kDebug = -1,
  kInfo = 0,
  kWarn = 1,
  kError = 2,
  kDPanic = 3,
  kPanic = 4,
  kFatal = 5,
};

// A template of a formatted call together with the statement that made the call.
struct Template {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  Template(const S& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  std::string_view text;
  std::source_location where;
};

// The first argument of a plain call together with the statement that made the call.
struct Located {
  template <class T>
  Located(const T& value, std::source_location where = std::source_location::current())
      : arg(value), where(where) {}
  FormatArg arg;
  std::source_location where;
};

// A member that a call adds to its record: text, an integer, or a duration
// in seconds.
struct Field {
  enum class Kind : uint8_t { kText, kInt, kSeconds };
  static Field Text(std::string_view key, std::string_view value) {
    return {key, Kind::kText, value, 0, 0};
  }
  static Field Int(std::string_view key, int64_t value) { return {key, Kind::kInt, {}, value, 0}; }
  static Field Seconds(std::string_view key, double value) {
    return {key, Kind::kSeconds, {}, 0, value};
  }
  std::string_view key;
  Kind kind;
  std::string_view text;
  int64_t number;
  double seconds;
};

class Core;

// The process-wide levelled logger. Copies and named children share one core
// (level, record form, constant members, switches, output); only the name differs.
class LevelLogger {
 public:
  LevelLogger(std::shared_ptr<const Core> core, std::string name, Level min_level)
      : core_(std::move(core)), name_(std::move(name)), min_level_(min_level) {}

  // Formatted calls: template and arguments.
  template <class... A>
  void Debugf(Template t, const A&... a) const { Formatted(Level::kDebug, t, a...); }
  template <class... A>
  void Infof(Template t, const A&... a) const { Formatted(Level::kInfo, t, a...); }
  template <class... A>
  void Warnf(Template t, const A&... a) const { Formatted(Level::kWarn, t, a...); }
  template <class... A>
  void Errorf(Template t, const A&... a) const { Formatted(Level::kError, t, a...); }
  template <class... A>
  void DPanicf(Template t, const A&... a) const { Formatted(Level::kDPanic, t, a...); }
  template <class... A>
  void Panicf(Template t, const A&... a) const { Formatted(Level::kPanic, t, a...); }
  template <class... A>
  void Fatalf(Template t, const A&... a) const { Formatted(Level::kFatal, t, a...); }

  // Plain calls: arguments only, in their default text forms.
  template <class... A>
  void Debug(Located first, const A&... rest) const { Plain(Level::kDebug, first, rest...); }
  template <class... A>
  void Info(Located first, const A&... rest) const { Plain(Level::kInfo, first, rest...); }
  template <class... A>
  void Warn(Located first, const A&... rest) const { Plain(Level::kWarn, first, rest...); }
  template <class... A>
  void Error(Located first, const A&... rest) const { Plain(Level::kError, first, rest...); }
  template <class... A>
  void DPanic(Located first, const A&... rest) const { Plain(Level::kDPanic, first, rest...); }
  template <class... A>
  void Panic(Located first, const A&... rest) const { Plain(Level::kPanic, first, rest...); }
  template <class... A>
  void Fatal(Located first, const A&... rest) const { Plain(Level::kFatal, first, rest...); }

  // An info record whose message is `message`, carrying `fields` as members
  // (JSON) or as TAB-separated columns after the message (console).
  void InfoWith(std::string_view message, std::span<const Field> fields,
                std::source_location where = std::source_location::current()) const;

  // A child named "<parent>.<name>" (or <name> for the root); "" gives this logger.
  LevelLogger Named(std::string_view name) const;

  const std::string& name() const { return name_; }
  bool Enabled(Level level) const { return level >= min_level_; }

 private:
  template <class... A>
  void Formatted(Level level, const Template& t, const A&... a) const {
    // Below the minimum level a call costs this comparison alone.
    if (level < min_level_ && level < Level::kDPanic) return;
    Write(level, t.where, [&](std::string& out) {
      if constexpr (sizeof...(A) == 0) {
        out += t.text;
      } else {
        AppendFormatList(out, t.text, {FormatArg(a)...});
      }
    });
  }

  template <class... A>
  void Plain(Level level, const Located& first, const A&... rest) const {
    if (level < min_level_ && level < Level::kDPanic) return;
    Write(level, first.where, [&](std::string& out) {
      AppendSprintList(out, {first.arg, FormatArg(rest)...});
    });
  }

  // Builds the record around the message that `message` appends, writes it and
  // carries out the level's terminal behaviour.
  template <class F>
  void Write(Level level, const std::source_location& where, const F& message) const {
    WriteRecord(level, where, MessageFn(&message, [](const void* f, std::string& out) {
                  (*static_cast<const F*>(f))(out);
                }));
  }

  struct MessageFn {
    MessageFn(const void* f, void (*call)(const void*, std::string&)) : f(f), call(call) {}
    void operator()(std::string& out) const { call(f, out); }
    const void* f;
    void (*call)(const void*, std::string&);
  };
  void WriteRecord(Level level, const std::source_location& where, MessageFn message) const;

  std::shared_ptr<const Core> core_;
  std::string name_;
  Level min_level_;
};

}  // namespace vantrel::logger
