#include "http/header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/reply.h"

namespace vantrel::http {
namespace {

std::vector<std::string> Names(const Header& header) {
  std::vector<std::string> out;
  for (const auto& [name, values] : header) out.push_back(name);
  return out;
}

TEST(HeaderTest, CanonicalKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"content-length", "Content-Length"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"te", "Te"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"1abc", "1abc"},
      {"bad name", "bad name"},
      {"bad\x80name", "bad\x80name"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalKey(in), want) << in;
}

// Names written in the code are classified when the program is compiled.
static_assert(FieldName("Content-Length").canonical());
static_assert(FieldName("X-Forwarded-For").canonical());
static_assert(!FieldName("content-length").canonical());
static_assert(!FieldName("TE").canonical());
static_assert(FieldName("Te").text() == "Te");

// Lookups, order, Set and Del behave the same with few names and with many
// (from some number on names are indexed).
TEST(HeaderTest, ManyNamesKeepOrderAndLookups) {
  for (int count : {3, 31, 32, 33, 200}) {
    SCOPED_TRACE(count);
    Header header;
    std::vector<std::string> want;
    for (int i = 0; i < count; ++i) {
      header.Add("x-f" + std::to_string(i), "v" + std::to_string(i));
      want.push_back("X-F" + std::to_string(i));
    }
    header.Add("X-F0", "again");
    header.Set("x-f1", "set");
    header.Set("X-New", "new");
    want.push_back("X-New");
    EXPECT_EQ(Names(header), want);
    EXPECT_EQ(*header.Values("x-f0"), (FieldValues{"v0", "again"}));
    EXPECT_EQ(header.Get("X-F1"), "set");

    // Deleting shifts the later fields; each stays reachable by name.
    header.Del("x-f0");
    want.erase(want.begin());
    header.Del(want[want.size() / 2]);
    want.erase(want.begin() + static_cast<std::ptrdiff_t>(want.size() / 2));
    header.Del("X-Absent");
    EXPECT_EQ(Names(header), want);
    for (const std::string& name : want) {
      ASSERT_NE(header.Values(name), nullptr) << name;
      EXPECT_EQ(header.Values(name), header.Values(CanonicalKey(name)));
    }
    EXPECT_FALSE(header.Has("X-F0"));
    header.Add("x-f0", "back");
    EXPECT_EQ(Names(header).back(), "X-F0");
    EXPECT_EQ(header.Get("X-F0"), "back");

    // Removing many at once keeps the others in order and reachable, the
    // index rebuilt or, below its threshold, dropped.
    Header pruned = header;
    auto odd = [](std::string_view name) {
      return name.back() >= '0' && name.back() <= '9' && (name.back() - '0') % 2 == 1;
    };
    pruned.RemoveIf(odd);
    std::vector<std::string> kept;
    for (const std::string& name : Names(header)) {
      if (!odd(name)) kept.push_back(name);
    }
    EXPECT_EQ(Names(pruned), kept);
    for (const std::string& name : Names(header)) {
      EXPECT_EQ(pruned.Has(name), !odd(name)) << name;
    }
    pruned.Add("X-F1", "again");
    EXPECT_EQ(Names(pruned).back(), "X-F1");
    EXPECT_EQ(pruned.Get("X-F1"), "again");

    Header copy = header;
    header.Clear();
    EXPECT_TRUE(header.empty());
    EXPECT_FALSE(header.Has("X-New"));
    header.Add("X-New", "fresh");
    EXPECT_EQ(Names(header), std::vector<std::string>{"X-New"});
    EXPECT_EQ(copy.Get("X-New"), "new");
    EXPECT_EQ(copy.Get("X-F0"), "back");
  }
}

// A name is written into a reply only if every byte is a token character:
// letters, digits and !#$%&'*+-.^_`|~.
TEST(ValidFieldNameTest, TokenCharactersOnly) {
  const std::string_view others = "!#$%&'*+-.^_`|~";
  for (int c = 0; c < 256; ++c) {
    bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 others.find(static_cast<char>(c)) != std::string_view::npos;
    std::string name = "X" + std::string(1, static_cast<char>(c)) + "Y";
    EXPECT_EQ(internal::ValidFieldName(name), token) << "byte " << c;
  }
  EXPECT_FALSE(internal::ValidFieldName(""));
}

}  // namespace
}  // namespace vantrel::http
