#include "net/proxy_env.h"

#include <gtest/gtest.h>

#include <map>

#include "net/address.h"

namespace vantrel::net {
namespace {

ProxyEnvironment Env(std::map<std::string, std::string> vars) {
  return ProxyEnvironment::FromEnvironment([vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxyEnvironmentTest, UpperCaseWinsUnlessEmpty) {
  ProxyEnvironment env = Env({{"HTTP_PROXY", "http://upper:1"},
                              {"http_proxy", "http://lower:1"},
                              {"HTTPS_PROXY", ""},
                              {"https_proxy", "http://lower:2"},
                              {"no_proxy", "example.com"}});
  EXPECT_EQ(env.http_proxy, "http://upper:1");
  EXPECT_EQ(env.https_proxy, "http://lower:2");
  EXPECT_EQ(env.no_proxy, "example.com");
  EXPECT_FALSE(env.cgi);
  EXPECT_TRUE(Env({{"REQUEST_METHOD", "GET"}}).cgi);
  EXPECT_FALSE(Env({{"REQUEST_METHOD", ""}}).cgi);
}

struct Case {
  std::string no_proxy;
  std::string scheme;
  std::string host;
  bool proxied;
};

TEST(ProxySelectorTest, NoProxyRules) {
  const Case cases[] = {
      {"", "http", "example.com", true},
      {"", "https", "example.com:8443", true},
      {"", "ftp", "example.com", false},
      {"*", "http", "example.com", false},
      {"*", "http", "10.1.2.3", false},
      // localhost and loopback addresses never use a proxy.
      {"", "http", "localhost:8080", false},
      {"", "http", "LOCALHOST", false},
      {"", "http", "127.0.0.1", false},
      {"", "http", "127.9.9.9:80", false},
      {"", "http", "[::1]:8080", false},
      {"", "http", "[::ffff:127.0.0.1]", false},
      {"", "http", "localhost.example.com", true},
      // IP addresses, with and without a port.
      {"10.0.0.1", "http", "10.0.0.1", false},
      {"10.0.0.1", "http", "10.0.0.1:9999", false},
      {"10.0.0.1", "http", "10.0.0.2", true},
      {"10.0.0.1:8080", "http", "10.0.0.1:8080", false},
      {"10.0.0.1:8080", "http", "10.0.0.1", true},
      {"10.0.0.1:80", "http", "10.0.0.1", false},
      {"10.0.0.1:443", "https", "10.0.0.1", false},
      {"[2001:db8::1]:443", "https", "[2001:db8::1]", false},
      {"2001:db8::1", "http", "[2001:db8::1]:81", false},
      {"2001:db8::1", "http", "[2001:db8::2]", true},
      // CIDR ranges.
      {"10.0.0.0/8", "http", "10.200.3.4:81", false},
      {"10.0.0.0/8", "http", "11.0.0.1", true},
      {"192.168.1.0/25", "http", "192.168.1.127", false},
      {"192.168.1.0/25", "http", "192.168.1.128", true},
      {"2001:db8::/32", "https", "[2001:db8:1::5]", false},
      {"2001:db8::/32", "https", "[2001:db9::5]", true},
      {"0.0.0.0/0", "http", "[2001:db8::1]", true},
      // Names: the name and its subdomains.
      {"example.com", "http", "example.com", false},
      {"example.com", "http", "www.example.com", false},
      {"example.com", "http", "EXAMPLE.COM:80", false},
      {"example.com", "http", "notexample.com", true},
      {"Example.COM", "http", "a.b.example.com", false},
      // A leading "." or "*." matches subdomains only.
      {".example.com", "http", "example.com", true},
      {".example.com", "http", "www.example.com", false},
      {"*.example.com", "http", "example.com", true},
      {"*.example.com", "http", "www.example.com", false},
      // Names with a port.
      {"example.com:8080", "http", "example.com:8080", false},
      {"example.com:8080", "http", "example.com", true},
      {"example.com:443", "https", "www.example.com", false},
      // Lists, blanks and empty entries.
      {" foo.com , ,10.0.0.0/8,bar.org ", "http", "bar.org", false},
      {" foo.com , ,10.0.0.0/8,bar.org ", "http", "x.foo.com", false},
      {" foo.com , ,10.0.0.0/8,bar.org ", "http", "baz.org", true},
      {":80", "http", "example.com", true},
  };
  for (const Case& c : cases) {
    ProxyEnvironment env;
    env.http_proxy = "http://127.0.0.1:3128";
    env.https_proxy = "http://127.0.0.1:3129";
    env.no_proxy = c.no_proxy;
    ProxySelector selector(env);
    auto proxy = selector.ProxyFor(c.scheme, c.host);
    ASSERT_TRUE(proxy.has_value()) << c.no_proxy << " " << c.host;
    EXPECT_EQ(!proxy->empty(), c.proxied)
        << "NO_PROXY=" << c.no_proxy << " " << c.scheme << "://" << c.host;
    if (c.proxied) {
      EXPECT_EQ(*proxy, c.scheme == "https" ? "http://127.0.0.1:3129" : "http://127.0.0.1:3128");
    }
  }
}

TEST(ProxySelectorTest, ProxyValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"proxy.local:3128", "http://proxy.local:3128"},
      {"127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://user:pass@proxy.local:3128", "http://user:pass@proxy.local:3128"},
      {"HTTPS://proxy.local", "https://proxy.local"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"socks5h://127.0.0.1:1080", "socks5h://127.0.0.1:1080"},
      {"", ""},
      {"bad value", ""},
  };
  for (const auto& [value, want] : cases) {
    ProxyEnvironment env;
    env.http_proxy = value;
    auto proxy = ProxySelector(env).ProxyFor("http", "example.com");
    ASSERT_TRUE(proxy.has_value()) << value;
    EXPECT_EQ(*proxy, want) << value;
  }
  ProxyEnvironment env;
  env.https_proxy = "ftp://proxy.local";
  auto refused = ProxySelector(env).ProxyFor("https", "example.com");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "unsupported proxy scheme \"ftp\"");
}

TEST(ProxySelectorTest, CgiRefusesHttpProxy) {
  ProxyEnvironment env;
  env.http_proxy = "http://127.0.0.1:3128";
  env.https_proxy = "http://127.0.0.1:3129";
  env.cgi = true;
  ProxySelector selector(env);
  auto http = selector.ProxyFor("http", "example.com");
  ASSERT_FALSE(http.has_value());
  EXPECT_EQ(http.error().Text(), "refusing to use HTTP_PROXY value in CGI environment");
  // Even a host that would go direct: the value itself is refused.
  EXPECT_FALSE(selector.ProxyFor("http", "localhost").has_value());
  auto https = selector.ProxyFor("https", "example.com");
  ASSERT_TRUE(https.has_value());
  EXPECT_EQ(*https, "http://127.0.0.1:3129");

  env.http_proxy.clear();
  auto direct = ProxySelector(env).ProxyFor("http", "example.com");
  ASSERT_TRUE(direct.has_value());
  EXPECT_EQ(*direct, "");
}

TEST(SplitHostPortTest, Table) {
  const std::tuple<std::string, std::string, std::string, std::string> cases[] = {
      {"example.com:443", "example.com", "443", ""},
      {"[::1]:80", "::1", "80", ""},
      {":80", "", "80", ""},
      {"host:", "host", "", ""},
      {"example", "", "", "address example: missing port in address"},
      {"", "", "", "missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
  };
  for (const auto& [input, host, port, error] : cases) {
    auto split = SplitHostPort(input);
    if (error.empty()) {
      ASSERT_TRUE(split.has_value()) << input;
      EXPECT_EQ(split->first, host);
      EXPECT_EQ(split->second, port);
    } else {
      ASSERT_FALSE(split.has_value()) << input;
      EXPECT_EQ(split.error().Text(), error);
    }
  }
}

}  // namespace
}  // namespace vantrel::net
