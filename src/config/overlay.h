#pragma once

// The overlay: the settings tree read from the file, with environment
// overrides, decoded into the record by overlay name with loose conversions.

#include "base/error.h"
#include "config/config.h"
#include "config/settings_tree.h"

namespace vantrel::config {

// The tree of settings: for every leaf path of `file` (dotted lower-case
// keys down to each non-map value), the value of YAML_CONFIG_<PATH> with "."
// as "__" when that is set and not empty; otherwise nothing if such a
// variable is set for a proper prefix of the path; otherwise the file's
// value unless it is null. Dots inside keys nest too.
Value BuildSettings(const Value& file);

// Decodes the settings into `config`, matching each field's overlay name
// exactly, then ignoring case; fields without a key keep their values. All
// failures are reported together: "%d error(s) decoding:\n\n* ...", sorted.
Result<void> DecodeSettings(const Value& settings, Config& config);

}  // namespace vantrel::config
