/*
 * Converts complete strings to integers, floats and booleans, giving either the value or an error
 * text that quotes the input. Both integer parsers send their digits through ParseMagnitude, which
 * handles base prefixes, underscores and the uint64 limit; ParseInt takes the sign off first and
 * applies the int64 limits afterwards. Errors are built from the caller's untouched text, so a
 * sign stays visible in them.
 */
#include "config/scalars.h"

#include <charconv>
#include <limits>

#include "base/format.h"
#include "base/text.h"

namespace vantrel::config {
namespace {

std::string SyntaxError(std::string_view text) {
  return Format("parsing %q: invalid syntax", text);
}
std::string RangeError(std::string_view text) {
  return Format("parsing %q: value out of range", text);
}

// Underscores must sit between digits (a base prefix counts as a digit).
bool UnderscoresOk(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or prefix, '_' for an
  // underscore, '!' for anything else. So "0x_1" passes, while "1__0" fails at its second
  // underscore and "1_" at the final test.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (LowerAscii(s[1]) == 'b' || LowerAscii(s[1]) == 'o' || LowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = LowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && LowerAscii(c) >= 'a' && LowerAscii(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class Outcome { kOk, kSyntax, kRange };

// Digits after an optional base prefix; no sign.
Outcome ParseMagnitude(std::string_view s, uint64_t& out) {
  if (s.empty()) return Outcome::kSyntax;
  std::string_view whole = s;
  uint64_t base = 10;
  if (s[0] == '0') {
    // Three characters are needed so that a digit follows the prefix. A bare "0x" drops to the
    // octal branch, where 'x' counts as digit 33 and is refused.
    if (s.size() >= 3 && LowerAscii(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && LowerAscii(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "010" is 8 and "08" is a syntax error. A lone "0" leaves no digits, so the loop is skipped
      // and the result is 0.
      base = 8;
      s.remove_prefix(1);
    }
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits. In base 10 it is 1844674407370955162, ten
  // times which is just above the uint64 maximum.
  const uint64_t cutoff = kMax / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    uint64_t digit;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (LowerAscii(c) >= 'a' && LowerAscii(c) <= 'z') {
      digit = static_cast<uint64_t>(LowerAscii(c) - 'a' + 10);
    } else {
      return Outcome::kSyntax;
    }
    if (digit >= base) return Outcome::kSyntax;
    if (n >= cutoff) return Outcome::kRange;
    n *= base;
    uint64_t next = n + digit;
    // The product fits, but the sum may still wrap: for 18446744073709551616 the last step adds 6
    // to 18446744073709551610 and gets 0.
    if (next < n) return Outcome::kRange;
    n = next;
  }
  // Checked on the text with its prefix, since an underscore may directly follow one.
  if (underscores && !UnderscoresOk(whole)) return Outcome::kSyntax;
  out = n;
  return Outcome::kOk;
}

}  // namespace

std::expected<uint64_t, std::string> ParseUint(std::string_view text) {
  uint64_t value = 0;
  switch (ParseMagnitude(text, value)) {
    case Outcome::kOk:
      return value;
    case Outcome::kSyntax:
      return std::unexpected(SyntaxError(text));
    case Outcome::kRange:
      break;
  }
  return std::unexpected(RangeError(text));
}

std::expected<int64_t, std::string> ParseInt(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t magnitude = 0;
  switch (ParseMagnitude(s, magnitude)) {
    case Outcome::kOk:
      break;
    case Outcome::kSyntax:
      return std::unexpected(SyntaxError(text));
    case Outcome::kRange:
      return std::unexpected(RangeError(text));
  }
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!negative && magnitude >= kCutoff) return std::unexpected(RangeError(text));
  // The negative side reaches one further: -9223372036854775808 is valid, its positive twin is
  // not.
  if (negative && magnitude > kCutoff) return std::unexpected(RangeError(text));
  // Negated while still unsigned, because a magnitude of 2^63 has no positive int64 form to
  // negate.
  if (negative) return static_cast<int64_t>(~magnitude + 1);
  return static_cast<int64_t>(magnitude);
}

std::expected<double, std::string> ParseFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // from_chars alone would take "inf", "nan" and a second sign.
  if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) {
    return std::unexpected(SyntaxError(text));
  }
  double value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec == std::errc::result_out_of_range) return std::unexpected(RangeError(text));
  // from_chars stops at the first character it can't use, so "1.5x" is caught only by comparing
  // `end`.
  if (ec != std::errc() || end != s.data() + s.size()) return std::unexpected(SyntaxError(text));
  return negative ? -value : value;
}

std::expected<bool, std::string> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::unexpected(SyntaxError(text));
}

}  // namespace vantrel::config
