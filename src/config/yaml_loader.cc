/*
 * Loads a configuration in two passes over one file: its text is decoded as YAML into a Config,
 * then a settings tree is decoded onto the same object and may replace what the first pass stored.
 */
#include <memory>
#include <string>

#include "base/format.h"
#include "config/config.h"
#include "config/overlay.h"
#include "config/readers.h"
#include "config/yaml_decode.h"
#include "logger/std_logger.h"

namespace vantrel::config {

Result<std::shared_ptr<const Config>> NewConfig(const std::string& path) {
  auto config = std::make_shared<Config>();

  Result<std::string> content = ReadFile(path);
  if (!content) return Fail(content.error());

  if (Result<void> decoded = DecodeYaml(*content, *config); !decoded) {
    return Fail(Errorf("unable to decode into config struct, %w", decoded.error()));
  }

  // The overlay reads the file again, with the reader its extension picks.
  Result<Value> file = ReadSettings(path);
  // Failures from here on are logged as well as returned, while the earlier ones are only
  // returned.
  if (!file) {
    logger::StdPrint(Format("conf [%s] read err: %s", path, file.error()));
    return Fail(file.error());
  }
  if (Result<void> decoded = DecodeSettings(BuildSettings(*file), *config); !decoded) {
    logger::StdPrint(Format("unable to unmarshall the config %v", decoded.error()));
    return Fail(decoded.error());
  }
  return config;
}

}  // namespace vantrel::config
