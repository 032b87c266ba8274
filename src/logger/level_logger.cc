/*
 * Derives named child loggers and hands records to the shared core, then ends the process at the
 * levels that call for it.
 */
#include "logger/level_logger.h"

#include <cstdlib>

#include "logger/core.h"

namespace vantrel::logger {

LevelLogger LevelLogger::Named(std::string_view name) const {
  if (name.empty()) return *this;
  std::string full;
  if (name_.empty()) {
    full = name;
  } else {
    full.reserve(name_.size() + 1 + name.size());
    full += name_;
    full += '.';
    full += name;
  }
  return LevelLogger(core_, std::move(full), min_level_);
}

void LevelLogger::InfoWith(std::string_view message, std::span<const Field> fields,
                           std::source_location where) const {
  if (Level::kInfo < min_level_ || core_ == nullptr) return;
  core_->Log(Level::kInfo, name_, where, message, fields);
}

void LevelLogger::WriteRecord(Level level, const std::source_location& where,
                              MessageFn message) const {
  thread_local std::string text;
  text.clear();
  message(text);
  // The level filter covers the write alone: a suppressed fatal or panic record still reaches the
  // switch below and ends the process.
  if (core_ != nullptr && level >= min_level_) core_->Log(level, name_, where, text);
  // One huge message would otherwise keep its memory for the thread's lifetime; swapping with an
  // empty string releases it.
  if (text.capacity() > 64 * 1024) std::string().swap(text);

  // Records go out with one unbuffered write each, so nothing is left to flush
  // before the process ends.
  switch (level) {
    case Level::kFatal:
      std::_Exit(1);
    case Level::kPanic:
      std::abort();
    case Level::kDPanic:
      if (core_ != nullptr && core_->development()) std::abort();
      break;
    default:
      break;
  }
}

}  // namespace vantrel::logger
