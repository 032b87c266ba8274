/*
 * Checks the header helpers the proxy applies while forwarding, along with the canonical spelling
 * of names they depend on. Each test fills http::Header objects through Add, runs one helper and
 * compares the fields that result. Order matters in these comparisons, both among names and among
 * the values of one name.
 */
#include "http_proxy/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vantrel::http_proxy {
namespace {

using Values = http::FieldValues;

// A letter is raised at the start and after each hyphen, and the others are lowered. In "x-1a" the
// digit holds the place after the hyphen, so "a" stays small; a name with a space is returned
// unchanged.
TEST(CanonicalKeyTest, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-forwarded-for", "X-Forwarded-For"},
      {"TE", "Te"},
      {"content-TYPE", "Content-Type"},
      {"www-authenticate", "Www-Authenticate"},
      {"a--b", "A--B"},
      {"x-1a", "X-1a"},
      {"bad name", "bad name"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CanonicalKey(in), want) << in;
}

TEST(DelHopHeadersTest, RemovesExactlyTheHopByHopFields) {
  http::Header header;
  // The spellings vary on purpose: IsHopHeader compares names exactly, so removal relies on the
  // header holding them in canonical form.
  for (std::string_view name :
       {"connection", "KEEP-ALIVE", "Proxy-Authenticate", "proxy-authorization", "TE", "Trailers",
        "Transfer-Encoding", "upgrade"}) {
    header.Add(name, "x");
  }
  header.Add("Connection", "X-Custom");
  header.Add("X-Custom", "kept");
  header.Add("Trailer", "kept too");
  header.Add("Proxy-Connection", "keep-alive");
  delHopHeaders(header);
  std::vector<std::string> left;
  for (const auto& [name, values] : header) left.push_back(name);
  // A name listed in Connection stays, and so do look-alikes of the list.
  EXPECT_EQ(left, (std::vector<std::string>{"X-Custom", "Trailer", "Proxy-Connection"}));
}

TEST(AppendHostToXForwardHeaderTest, Table) {
  struct Case {
    Values prior;
    std::string host;
    std::string want;
  };
  // An empty prior list means no field at all, so the host stands alone. One empty value still
  // counts as a value and gets its separator, hence the leading ", " in the last case.
  const Case cases[] = {
      {{}, "203.0.113.5", "203.0.113.5"},
      {{"10.0.0.1"}, "203.0.113.5", "10.0.0.1, 203.0.113.5"},
      {{"a", "b"}, "192.0.2.7", "a, b, 192.0.2.7"},
      {{"a, b"}, "::1", "a, b, ::1"},
      {{""}, "2001:db8::1", ", 2001:db8::1"},
  };
  for (const Case& c : cases) {
    http::Header header;
    for (const std::string& v : c.prior) header.Add("x-forwarded-for", v);
    appendHostToXForwardHeader(header, c.host);
    ASSERT_NE(header.Values("X-Forwarded-For"), nullptr);
    // Comparing the whole list shows that the joined text replaces the earlier values: "a" and "b"
    // end up as one value, not three.
    EXPECT_EQ(*header.Values("X-Forwarded-For"), Values{c.want});
  }
}

TEST(CopyHeaderTest, AppendsValuesInOrderAndKeepsExisting) {
  http::Header source;
  source.Add("Set-Cookie", "a=1");
  // Both spellings land in one field, so its two values must follow "z=0" in the order they were
  // added.
  source.Add("set-cookie", "b=2");
  source.Add("Location", "/next");
  http::Header destination;
  destination.Add("Set-Cookie", "z=0");
  copyHeader(destination, source);
  EXPECT_EQ(*destination.Values("Set-Cookie"), (Values{"z=0", "a=1", "b=2"}));
  EXPECT_EQ(*destination.Values("Location"), Values{"/next"});
  // The source is untouched.
  EXPECT_EQ(*source.Values("Set-Cookie"), (Values{"a=1", "b=2"}));
}

// Taking the fields out of a source no longer needed gives what copying does,
// into an empty header and into one with fields, with few names and with
// enough to be looked up through an index.
TEST(CopyHeaderTest, TakingTheSourceGivesWhatCopyingGives) {
  // Flattens a header into a list in iteration order, so that comparing two of them also compares
  // the order of names.
  auto fields = [](const http::Header& header) {
    std::vector<std::pair<std::string, Values>> out;
    for (const auto& [name, values] : header) out.emplace_back(name, values);
    return out;
  };
  for (int names : {3, 40}) {
    // An empty destination takes the source over whole; one with fields goes through the appending
    // overload.
    for (bool empty_destination : {true, false}) {
      http::Header source;
      for (int i = 0; i < names; ++i) source.Add("x-field-" + std::to_string(i), "v");
      source.Add("Set-Cookie", "a=1");
      source.Add("set-cookie", "b=2");
      http::Header copied;
      http::Header taken;
      if (!empty_destination) {
        copied.Add("Set-Cookie", "z=0");
        taken.Add("Set-Cookie", "z=0");
      }
      // The copy has to come first, because the next call may leave the source without its fields.
      copyHeader(copied, source);
      copyHeader(taken, std::move(source));
      SCOPED_TRACE(testing::Message()
                   << names << " names, empty destination " << empty_destination);
      EXPECT_EQ(fields(taken), fields(copied));
      // Lookup by name must work after the move too, not just iteration.
      EXPECT_EQ(*taken.Values("set-cookie"), *copied.Values("Set-Cookie"));
      EXPECT_EQ(taken.Get("X-Field-2"), "v");
    }
  }
}

}  // namespace
}  // namespace vantrel::http_proxy
