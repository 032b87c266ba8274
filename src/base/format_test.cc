/*
 * Pins the exact text of the formatting functions, markers for mismatched arguments included, and
 * the rule for when an error gets a cause.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// The rows are formatted while the array is built; EXPECT_EQ then lets the remaining rows run
// after a mismatch.
TEST(Format, Verbs) {
  Error cause("boom");
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("port %d", 8080), "port 8080"},
      {Format("port %d", -1), "port -1"},
      {Format("%s and %v", std::string("a"), cause), "a and boom"},
      {Format("%q", "a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\""},
      {Format("%q", ""), "\"\""},
      {Format("%q", "h\xc3\xa9\xff"), "\"h\xc3\xa9\\xff\""},
      {Format("%v %v", true, 1.5), "true 1.5"},
      {Format("100%%"), "100%"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("a", 1, "b"), "a%!(EXTRA int=1, string=b)"},
      {Format("%w", cause), "boom"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, SprintSpacesBetweenNonText) {
  Error e("err");
  EXPECT_EQ(Sprint("a", "b"), "ab");
  EXPECT_EQ(Sprint(1, 2), "1 2");
  EXPECT_EQ(Sprint("a", 1, 2, "b"), "a1 2b");
  EXPECT_EQ(Sprint(e), "err");
  EXPECT_EQ(Sprint(e, e), "err err");
}

// %v prints the same text as %w but records no cause. In the last check %d must consume the 1
// first, or %w would meet an integer and Cause() would be null.
TEST(Errorf, WrapsTheCauseOfW) {
  Error inner("unrecognized level: \"x\"");
  Error outer = Errorf("[logger] failed to parse log level: %w", inner);
  EXPECT_EQ(outer.Text(), "[logger] failed to parse log level: unrecognized level: \"x\"");
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Text(), inner.Text());
  EXPECT_EQ(Errorf("a %v", inner).Cause(), nullptr);
  EXPECT_EQ(Errorf("%d %w", 1, inner).Cause()->Text(), inner.Text());
}

}  // namespace
}  // namespace vantrel
