#include "http_proxy/headers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::http_proxy {
namespace {

using Values = std::vector<std::string>;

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
    EXPECT_EQ(*header.Values("X-Forwarded-For"), Values{c.want});
  }
}

TEST(CopyHeaderTest, AppendsValuesInOrderAndKeepsExisting) {
  http::Header source;
  source.Add("Set-Cookie", "a=1");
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

}  // namespace
}  // namespace vantrel::http_proxy
