#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "logger/level_logger.h"
#include "logger/settings.h"

namespace vantrel::logger {

struct WriteToFileConfig {
  bool is_enabled = false;
  std::string path;
};

// Settings of the logging library.
struct Config {
  std::string node_id;
  std::string service_name;
  std::string service_version;
  std::string level;
  std::string encoding;
  bool development = false;
  bool disable_caller = false;
  bool disable_stacktrace = false;
  std::shared_ptr<WriteToFileConfig> write_to_file_config;
  std::string request_id_field_name;
};

class Logger {
 public:
  Logger(LevelLogger base_logger, std::shared_ptr<const Config> config)
      : base_logger_(std::move(base_logger)), config_(std::move(config)) {}
  const LevelLogger& BaseLogger() const { return base_logger_; }

 private:
  LevelLogger base_logger_;
  std::shared_ptr<const Config> config_;
};

// Parses a level text: exact accepted texts first, then the lower-cased text.
Result<Level> ParseLevel(std::string_view text);

Result<Logger> NewLogger(const Config& config);

// Maps the `logger` section onto the library's settings, adds a fresh node id
// and APP_VERSION, and builds the logger.
Result<Logger> InitLogger(Logging logging);

}  // namespace vantrel::logger
