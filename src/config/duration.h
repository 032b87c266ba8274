#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace vantrel::config {

// Parses duration text: an optionally signed sequence of decimal numbers, each
// with a unit (ns, us, µs, ms, s, m, h), such as "1m30s", "-1.5h" or "300ms".
// "0" alone is zero; any other number needs a unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace vantrel::config
