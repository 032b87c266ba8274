/*
 * Checks ParseDuration with tables of accepted texts and their nanoseconds, and of refused texts
 * and their full error messages.
 */
#include "config/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace vantrel::config {
namespace {

using std::chrono::nanoseconds;

// The last row adds up to exactly 2^63 - 1 ns: 2562047h47m is 9223372020 s, and 16.854775807 s
// more gives 9223372036.854775807 s. In "1.0000000001s" the fraction is worth 0.1 ns and is cut to
// 0.
TEST(ParseDuration, Accepted) {
  struct Case {
    const char* text;
    int64_t nanos;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"5s", 5'000'000'000},
      {"300ms", 300'000'000},
      {"1m30s", 90'000'000'000},
      {"-1.5h", -5'400'000'000'000},
      {"+2h", 7'200'000'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"1\xC2\xB5s", 1'000},  // micro sign
      {"1\xCE\xBCs", 1'000},  // Greek mu
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1.0000000001s", 1'000'000'000},
      {"0.1ns", 0},
      {"9223372036854775807ns", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808ns", std::numeric_limits<int64_t>::min()},
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDuration(c.text);
    // Must be an ASSERT, since the next line reads the value, which a refused text does not have.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().Text();
    EXPECT_EQ(*parsed, nanoseconds{c.nanos}) << c.text;
  }
}

// "00" needs a unit because only the exact text "0" is exempt. A unit runs up to the next digit or
// dot, so blanks become part of it, as in " s". 9223372036854775808ns is 2^63, which fits only
// with a minus sign, and 2562048h is one hour past the largest whole count.
TEST(ParseDuration, Refused) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"5", R"(missing unit in duration "5")"},
      {"00", R"(missing unit in duration "00")"},
      {"1m30", R"(missing unit in duration "1m30")"},
      {"5x", R"(unknown unit "x" in duration "5x")"},
      {"5 s", R"(unknown unit " s" in duration "5 s")"},
      {"5S", R"(unknown unit "S" in duration "5S")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"--5s", R"(invalid duration "--5s")"},
      {"5s ", R"(unknown unit "s " in duration "5s ")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
  };
  for (const Case& c : cases) {
    auto parsed = ParseDuration(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace vantrel::config
