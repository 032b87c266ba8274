#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel {

// ASCII letter case: protocol tokens, field names and configuration keys
// compare without regard to case only in ASCII.
inline constexpr char LowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` in ASCII lower case.
std::string ToLower(std::string_view text);

// Whether `a` and `b` are equal but for ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// Whether a comma-separated list holds `token` (ASCII case-insensitive),
// blanks around each item ignored.
bool HasToken(std::string_view list, std::string_view token);

// Decodes the %XX escapes of a URL part (a path, a user name); fails on a
// malformed escape.
Result<std::string> UnescapePercent(std::string_view escaped);

}  // namespace vantrel
