/*
 * ASCII text helpers that work byte by byte and leave bytes outside A to Z unfolded, so the result
 * doesn't depend on the locale.
 */
#include "base/text.h"

#include "base/format.h"

namespace vantrel {

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// An empty item can match an empty token, as in ",,", but an empty list has no items and what
// follows a final comma isn't looked at.
bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<std::string> UnescapePercent(std::string_view escaped) {
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '%') {
      out += c;
      continue;
    }
    // The bounds checks make an escape cut off by the end of the text, such as "%4", fail like one
    // with a bad digit.
    int hi = i + 1 < escaped.size() ? HexDigit(escaped[i + 1]) : -1;
    int lo = i + 2 < escaped.size() ? HexDigit(escaped[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Fail(Format("invalid URL escape %q", escaped.substr(i, 3)));
    }
    // "%2F" gives 2 << 4 | 15 = 47, the slash; the result may hold any byte, NUL included.
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace vantrel
