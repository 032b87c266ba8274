#include "base/text.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(TextTest, FoldsAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"gzip", "GZip", true},
      {"100-continue", "100-CONTINUE", true},
      {"chunked", "chunke", false},
      {"abc", "abd", false},
      {"\xc3\x84", "\xc3\xa4", false},  // no folding outside ASCII
      {"[", "{", false},                // '[' is not 'Z' + 1 folded
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(ToLower("HTTPS://Host:80/P\xc3\x84"), "https://host:80/p\xc3\x84");
  EXPECT_EQ(LowerAscii('Q'), 'q');
  EXPECT_EQ(LowerAscii('@'), '@');
}

TEST(TextTest, FindsTokensInLists) {
  struct Case {
    std::string_view list, token;
    bool found;
  };
  const Case cases[] = {
      {"close", "close", true},       {"keep-alive, Close", "close", true},
      {" \tclose\t ", "close", true}, {"upgrade,close", "close", true},
      {"closed", "close", false},     {"clo se", "close", false},
      {"", "close", false},           {",,", "", true},
      {"keep-alive", "close", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasToken(c.list, c.token), c.found) << "[" << c.list << "] " << c.token;
  }
}

}  // namespace
}  // namespace vantrel
