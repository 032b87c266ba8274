#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace vantrel::config {

// The first pass: decodes YAML text into `config`, matching the file keys
// exactly. Type mismatches and repeated keys are all collected, each with its
// line, into one "yaml: unmarshal errors:" error; a syntax error is
// "yaml: line %d: <problem>".
Result<void> DecodeYaml(std::string_view text, Config& config);

}  // namespace vantrel::config
