#pragma once

#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logger/level_logger.h"
#include "logger/logger.h"

namespace vantrel::logger {

enum class Encoding : uint8_t { kJson, kConsole };

struct CoreOptions {
  Encoding encoding = Encoding::kJson;
  std::string node_id;
  std::string service_name;
  std::string service_version;
  bool development = false;
  bool capture_caller = true;
  bool stacktrace = true;
  // Records go to `fd`, the logger's own failures to `error_fd`.
  int fd = STDERR_FILENO;
  int error_fd = STDERR_FILENO;
};

// What all loggers of one tree share: record form with the constant members
// already encoded, switches, and the output with its lock.
class Core {
 public:
  explicit Core(CoreOptions options);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  bool development() const { return development_; }
  // Lowest level whose records carry a stack trace; above kFatal when none do.
  int stack_rank() const { return stack_rank_; }

  // Takes the time, the caller and (at or above the threshold) the stack,
  // encodes the record and writes it.
  void Log(Level level, std::string_view name, const std::source_location& where,
           std::string_view message, std::span<const Field> fields = {}) const;

  // Appends one encoded record, line ending included. `caller` null: no caller.
  void Encode(std::string& out, Level level, const timespec& time, std::string_view name,
              const std::source_location* caller, std::string_view message, std::string_view stack,
              std::span<const Field> fields = {}) const;

  // Writes one record with a single write under the output's lock; a failure
  // is reported as one line on the error output.
  void Write(std::string_view record, const timespec& time) const;

 private:
  Encoding encoding_;
  bool development_;
  bool capture_caller_;
  int stack_rank_;
  int fd_;
  int error_fd_;
  std::string constants_;  // the three constant members in the record form's syntax
  mutable std::mutex mutex_;
};

// Appends the calling thread's stack, innermost first, starting at the
// statement outside the logger that made the log call: entries
// "function\n\tfile:line" separated by "\n". Only the program's own frames,
// paths relative to the source tree, names without template arguments; it
// ends where the event loop called in, and before it would pass 3 KiB. The
// first call in the process loads the program's debug information (25 ms
// here); a call that cannot (no descriptor left) appends nothing, and a later
// one tries again.
void AppendStack(std::string& out);

// Appends a function's name less its template argument lists:
// "f<int>(std::vector<int>&)" as "f(std::vector&)".
void AppendWithoutTemplateArguments(std::string& out, std::string_view name);

// NewLogger with the outputs chosen by the caller.
Result<LevelLogger> BuildLevelLogger(const Config& config, int fd, int error_fd);

// A random (version 4) UUID in its canonical 36-character text.
Result<std::string> NewNodeID();

}  // namespace vantrel::logger
