#include "config/duration.h"

#include <cstdint>
#include <optional>

#include "base/format.h"

namespace vantrel::config {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;  // magnitude of the most negative duration

std::optional<uint64_t> UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // "µs" as U+00B5 (micro sign) or U+03BC (Greek small letter mu).
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return std::nullopt;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return Fail(Format("invalid duration %q", text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // The integer part.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    bool had_whole = i > 0;
    s.remove_prefix(i);
    // The fraction: digits past what 63 bits hold are dropped, not rounded.
    uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && IsDigit(s[i]); ++i) {
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        fraction = fraction * 10 + static_cast<uint64_t>(s[i] - '0');
        scale *= 10;
      }
      had_fraction = i > 0;
      s.remove_prefix(i);
    }
    if (!had_whole && !had_fraction) return invalid();
    // The unit runs to the next number.
    for (i = 0; i < s.size() && !(s[i] == '.' || IsDigit(s[i])); ++i) {
    }
    if (i == 0) return Fail(Format("missing unit in duration %q", text));
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    std::optional<uint64_t> unit = UnitNanos(unit_text);
    if (!unit) return Fail(Format("unknown unit %q in duration %q", unit_text, text));
    if (whole > kLimit / *unit) return invalid();
    uint64_t value = whole * *unit;
    if (fraction > 0) {
      // At most 3.6e12 ns per hour, so a double is exact enough here.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(*unit) / scale));
      if (value > kLimit) return invalid();
    }
    total += value;
    if (total > kLimit) return invalid();
  }
  if (negative) {
    // -(2^63) is representable, and unsigned negation gives its bit pattern.
    return std::chrono::nanoseconds{static_cast<int64_t>(~total + 1)};
  }
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds{static_cast<int64_t>(total)};
}

}  // namespace vantrel::config
