// The upstream-proxy decision: the input is split at NUL bytes into
// HTTP_PROXY, HTTPS_PROXY, NO_PROXY, the CGI switch, the URL's scheme and its
// host. The answer is a direct connection, one of the configured proxies, or an
// error; loopback hosts and NO_PROXY=* always go direct; letter case of the
// host and of NO_PROXY does not matter.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "net/address.h"
#include "net/proxy_env.h"

namespace {

using vantrel::net::ProxyEnvironment;
using vantrel::net::ProxySelector;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool Loopback(std::string_view host) {
  auto split = vantrel::net::SplitHostPort(host);
  std::string name = split ? split->first : std::string(host);
  if (!split && name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name == "localhost") return true;
  auto ip = vantrel::net::IpAddress::Parse(name);
  return ip && ip->IsLoopback();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::vector<std::string> parts;
  std::string_view rest(reinterpret_cast<const char*>(bytes), size);
  while (parts.size() < 5) {
    size_t nul = rest.find('\0');
    parts.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }
  std::string host(rest);
  ProxyEnvironment env;
  env.http_proxy = parts[0];
  env.https_proxy = parts[1];
  env.no_proxy = parts[2];
  env.cgi = !parts[3].empty();
  std::string scheme = parts[4].empty() ? "http" : parts[4];

  ProxySelector selector(env);
  auto proxy = selector.ProxyFor(scheme, host);
  if (proxy && !proxy->empty()) {
    FUZZ_CHECK(scheme == "http" || scheme == "https", "a proxy for scheme %s", scheme.c_str());
    std::string_view p = *proxy;
    FUZZ_CHECK(p.starts_with("http://") || p.starts_with("https://") ||
                   p.starts_with("socks5://") || p.starts_with("socks5h://"),
               "proxy %s", proxy->c_str());
    FUZZ_CHECK(!Loopback(host), "loopback host %s sent to %s", host.c_str(), proxy->c_str());
    FUZZ_CHECK(env.no_proxy != "*", "NO_PROXY=* and still %s", proxy->c_str());
  }
  if (!proxy) FUZZ_CHECK(!proxy.error().Text().empty(), "empty error");

  auto same = [&](const auto& other) {
    return proxy.has_value() == other.has_value() &&
           (proxy ? *proxy == *other : proxy.error().Text() == other.error().Text());
  };
  FUZZ_CHECK(same(selector.ProxyFor(scheme, Upper(host))), "upper-case host %s decided otherwise",
             host.c_str());
  ProxyEnvironment upper = env;
  upper.no_proxy = Upper(env.no_proxy);
  FUZZ_CHECK(same(ProxySelector(upper).ProxyFor(scheme, host)),
             "upper-case NO_PROXY %s decided otherwise", env.no_proxy.c_str());
  return 0;
}
