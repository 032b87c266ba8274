#include "http/url.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "http/conn_stream.h"

namespace vantrel::http {
namespace {

struct TargetCase {
  std::string target;
  bool connect;
  std::string scheme, host, path, raw_path, raw_query, request_uri;
};

TEST(ParseRequestTarget, Table) {
  // "/a%20b/c" leaves raw_path empty because escaping "/a b/c" gives the same text back; "/a%2Fb"
  // keeps it, since "/a/b" alone could not restore the %2F.
  const TargetCase cases[] = {
      {"/ping", false, "", "", "/ping", "", "", "/ping"},
      {"/ping?x=1&y", false, "", "", "/ping", "", "x=1&y", "/ping?x=1&y"},
      {"/a%20b/c", false, "", "", "/a b/c", "", "", "/a%20b/c"},
      {"/a%2Fb", false, "", "", "/a/b", "/a%2Fb", "", "/a%2Fb"},
      {"/a!b", false, "", "", "/a!b", "/a!b", "", "/a!b"},
      {"//double", false, "", "", "//double", "", "", "//double"},
      {"*", false, "", "", "*", "", "", "*"},
      {"http://example.com/x?q", false, "http", "example.com", "/x", "", "q", "/x?q"},
      {"HTTP://Example.com:8080", false, "http", "Example.com:8080", "", "", "", "/"},
      {"http://user:pw@h:1/p", false, "http", "h:1", "/p", "", "", "/p"},
      {"http://[::1]:80/", false, "http", "[::1]:80", "/", "", "", "/"},
      {"http://h?only=query", false, "http", "h", "", "", "only=query", "/?only=query"},
      {"example.com:443", true, "", "example.com:443", "", "", "", "/"},
      {"[2001:db8::1]:443", true, "", "[2001:db8::1]:443", "", "", "", "/"},
      {"/ping", true, "", "", "/ping", "", "", "/ping"},
  };
  for (const TargetCase& c : cases) {
    auto url = ParseRequestTarget(c.target, c.connect);
    ASSERT_TRUE(url) << c.target << ": " << url.error().Text();
    EXPECT_EQ(url->scheme, c.scheme) << c.target;
    EXPECT_EQ(url->host, c.host) << c.target;
    EXPECT_EQ(url->path, c.path) << c.target;
    EXPECT_EQ(url->raw_path, c.raw_path) << c.target;
    EXPECT_EQ(url->raw_query, c.raw_query) << c.target;
    EXPECT_EQ(url->RequestURI(), c.request_uri) << c.target;
  }
}

TEST(ParseRequestTarget, RefusesMalformedTargets) {
  for (const char* target : {"", "ping", "/a%zz", "/a%2", "http:/x", "http://h:port/",
                             "http://[::1/", "1http://h/", "/a\x01"}) {
    EXPECT_FALSE(ParseRequestTarget(target, false)) << target;
  }
  EXPECT_FALSE(ParseRequestTarget("host:port", true));
}

TEST(Url, RequestURIEscapesAChangedPath) {
  Url url;
  url.path = "/a b?c";
  // This does not decode to the path, so RequestURI must ignore it and escape the path anew; "?"
  // becomes %3F, or it would start the query early.
  url.raw_path = "/stale";
  url.raw_query = "q=1";
  EXPECT_EQ(url.RequestURI(), "/a%20b%3Fc?q=1");
}

}  // namespace
}  // namespace vantrel::http
