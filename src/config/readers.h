#pragma once

// The overlay's format readers. Each turns text into a settings tree whose
// root is a map; every key is lower-cased as it is stored, and of two keys that
// then collide the later one wins. Their errors are the problem alone; the
// caller adds "While parsing config: ".

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/settings_tree.h"

namespace vantrel::config {

// The whole file. Errors name the operation, the path and the system's
// reason, such as "open x.yml: no such file or directory".
Result<std::string> ReadFile(const std::string& path);

// The text after the last "." of the path's last element; empty if none.
std::string ConfigType(std::string_view path);

// Reads the file at `path` with the reader its extension picks:
// "Unsupported Config Type %q" for an unknown one, the file error, or
// "While parsing config: %s" with the reader's error.
Result<Value> ReadSettings(const std::string& path);

// Parses `text` with the reader for `config_type` (one of the supported extensions).
Result<Value> ParseSettings(std::string_view config_type, std::string_view text);

Result<Value> ParseYamlSettings(std::string_view text);
Result<Value> ParseJsonSettings(std::string_view text);
Result<Value> ParseTomlSettings(std::string_view text);
Result<Value> ParseIniSettings(std::string_view text);
Result<Value> ParsePropertiesSettings(std::string_view text);
Result<Value> ParseDotenvSettings(std::string_view text);
Result<Value> ParseHclSettings(std::string_view text);

}  // namespace vantrel::config
