#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vantrel::config {

// Integer text with an optional sign and base prefix (0x, 0o, 0b, or a
// leading 0 for octal); underscores may separate digits. The error is the
// reason, such as `parsing "x": invalid syntax`.
std::expected<int64_t, std::string> ParseInt(std::string_view text);
std::expected<uint64_t, std::string> ParseUint(std::string_view text);

// Decimal floating text, the whole of it.
std::expected<double, std::string> ParseFloat(std::string_view text);

// "1", "t", "T", "TRUE", "true", "True" and their false counterparts.
std::expected<bool, std::string> ParseBool(std::string_view text);

}  // namespace vantrel::config
