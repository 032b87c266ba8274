/*
 * Turns configuration into a working logger. InitLogger draws a random node id, copies the
 * settings section and APP_VERSION into a Config and passes it to NewLogger, which has
 * BuildLevelLogger send both records and write errors to standard error. The level is parsed
 * before the encoding is looked at, so a bad level is the error reported when both are wrong.
 */
#include "logger/logger.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>

#include "base/format.h"
#include "logger/core.h"

namespace vantrel::logger {
namespace {

struct LevelTexts {
  std::string_view lower;
  std::string_view upper;
  Level level;
};

constexpr LevelTexts kLevelTexts[] = {
    {"debug", "DEBUG", Level::kDebug},    {"info", "INFO", Level::kInfo},
    {"warn", "WARN", Level::kWarn},       {"error", "ERROR", Level::kError},
    {"dpanic", "DPANIC", Level::kDPanic}, {"panic", "PANIC", Level::kPanic},
    {"fatal", "FATAL", Level::kFatal},
};

}  // namespace

// Empty text means info. "warn" and "WARN" match in the first loop without a copy; "Warn" is
// lowered and matches in the second. Only ASCII letters are folded and blanks are kept, so " info"
// fails.
Result<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::kInfo;
  for (const LevelTexts& l : kLevelTexts) {
    if (text == l.lower || text == l.upper) return l.level;
  }
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const LevelTexts& l : kLevelTexts) {
    if (lower == l.lower) return l.level;
  }
  return Fail(Errorf("unrecognized level: %q", text));
}

Result<LevelLogger> BuildLevelLogger(const Config& config, int fd, int error_fd) {
  auto level = ParseLevel(config.level);
  if (!level) return Fail(Errorf("[logger] failed to parse log level: %w", level.error()));

  CoreOptions options;
  // Unlike levels, encoding names must match in case too, and an empty name has no default.
  if (config.encoding == "json") {
    options.encoding = Encoding::kJson;
  } else if (config.encoding == "console") {
    options.encoding = Encoding::kConsole;
  } else {
    Error cause = config.encoding.empty()
                      ? Error("no encoder name specified")
                      : Errorf("no encoder registered for name %q", config.encoding);
    return Fail(Errorf("[logger] failed to build logger: %w", cause));
  }
  options.node_id = config.node_id;
  options.service_name = config.service_name;
  options.service_version = config.service_version;
  options.development = config.development;
  options.capture_caller = !config.disable_caller;
  options.stacktrace = !config.disable_stacktrace;
  options.fd = fd;
  options.error_fd = error_fd;
  return LevelLogger(std::make_shared<const Core>(std::move(options)), "", *level);
}

// The Logger keeps its own copy of the config, though write_to_file_config in that copy still
// points at the caller's object.
Result<Logger> NewLogger(const Config& config) {
  auto built = BuildLevelLogger(config, STDERR_FILENO, STDERR_FILENO);
  if (!built) return Fail(built.error());
  return Logger(std::move(*built), std::make_shared<const Config>(config));
}

Result<std::string> NewNodeID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return Fail(Errorf("random source failed: %s", reason));
  }
  // The low four bits stay random and the high four become 4: 0xA7 turns into 0x47, so the third
  // group starts with 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  // The top two bits become 10: 0xE5 turns into 0xA5, so the fourth group starts with 8, 9, a or
  // b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Dashes before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[bytes[i] >> 4];
    id += kHex[bytes[i] & 0x0F];
  }
  return id;
}

Result<Logger> InitLogger(Logging logging) {
  auto node_id = NewNodeID();
  if (!node_id) return Fail(Errorf("can't create node id: %w", node_id.error()));
  const char* version = std::getenv("APP_VERSION");

  Config config;
  config.node_id = std::move(*node_id);
  config.service_name = std::move(logging.application_name);
  // A std::string must not be built from a null pointer, so an unset variable becomes empty text.
  config.service_version = version != nullptr ? version : "";
  config.level = std::move(logging.level);
  config.encoding = std::move(logging.encoding);
  config.development = logging.development;
  config.disable_caller = logging.disable_caller;
  config.disable_stacktrace = logging.disable_stacktrace;
  config.write_to_file_config = std::make_shared<WriteToFileConfig>(
      WriteToFileConfig{logging.write_to_file.is_enabled, std::move(logging.write_to_file.path)});
  config.request_id_field_name = std::move(logging.request_id_field_name);

  auto built = NewLogger(config);
  if (!built) return Fail(Errorf("can't create logger: %s", built.error()));
  return std::move(*built);
}

}  // namespace vantrel::logger
