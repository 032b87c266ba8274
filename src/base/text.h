#pragma once

#include <cstdint>
#include <cstring>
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

// Whether some byte of `text` is below `limit` (at most 0x80) or is DEL
// (0x7F): the control bytes (limit 0x20), or those and the space (0x21).
// Eight bytes are looked at in one step: request lines and fields are
// checked byte by byte on every request otherwise.
inline bool HasByteBelowOrDel(std::string_view text, unsigned char limit) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = text.data();
  size_t n = text.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // A byte below `limit` borrows into its top bit (bytes from 0x80 up keep
    // theirs out through ~w); a DEL turns into a zero byte, which does too.
    uint64_t below = (w - kOnes * limit) & ~w & kHigh;
    uint64_t del = w ^ (kOnes * 0x7F);
    del = (del - kOnes) & ~del & kHigh;
    if ((below | del) != 0) return true;
  }
  for (; i < n; ++i) {
    auto c = static_cast<unsigned char>(p[i]);
    if (c < limit || c == 0x7F) return true;
  }
  return false;
}

// Decodes the %XX escapes of a URL part (a path, a user name); fails on a
// malformed escape.
Result<std::string> UnescapePercent(std::string_view escaped);

}  // namespace vantrel
