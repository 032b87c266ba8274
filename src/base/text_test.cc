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

// The word-at-a-time scan against the byte rule itself: every byte value at
// every place of strings up to two words and a tail long, among bytes that
// pass (printable, and from 0x80 up), for both limits in use.
TEST(TextTest, FindsBytesBelowALimitOrDelAnywhere) {
  for (unsigned char limit : {0x20, 0x21}) {
    for (size_t size = 1; size <= 19; ++size) {
      for (size_t at = 0; at < size; ++at) {
        for (int byte = 0; byte < 256; ++byte) {
          std::string text(size, 'a');
          for (size_t i = 0; i < size; ++i) {
            if (i % 3 == 1) text[i] = '\x80';
            if (i % 5 == 2) text[i] = '\xff';
          }
          text[at] = static_cast<char>(byte);
          bool expected = byte < limit || byte == 0x7F;
          ASSERT_EQ(HasByteBelowOrDel(text, limit), expected)
              << "limit " << int{limit} << ", size " << size << ", byte " << byte << " at " << at;
        }
      }
    }
  }
  EXPECT_FALSE(HasByteBelowOrDel("", 0x20));
  EXPECT_FALSE(HasByteBelowOrDel("GET http://example.com/a?b=c HTTP/1.1", 0x20));
  EXPECT_TRUE(HasByteBelowOrDel("GET http://example.com/a?b=c HTTP/1.1", 0x21));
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
