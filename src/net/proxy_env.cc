#include "net/proxy_env.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "net/address.h"

namespace vantrel::net {
namespace {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string FirstSet(const std::function<const char*(const char*)>& get, const char* upper,
                     const char* lower) {
  const char* v = get(upper);
  if (v && *v) return v;
  v = get(lower);
  return v ? v : "";
}

bool ValidScheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

// The host part of a URL's authority: after any userinfo, before any path.
std::string_view AuthorityHost(std::string_view rest) {
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  return authority;
}

// A proxy value as a URL with a scheme; a value without one is an http proxy.
// Values that cannot be a URL are ignored.
std::string ParseProxy(std::string_view value) {
  value = TrimSpace(value);
  if (value.empty()) return "";
  if (std::any_of(value.begin(), value.end(),
                  [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; })) {
    return "";
  }
  size_t sep = value.find("://");
  if (sep != std::string_view::npos && ValidScheme(value.substr(0, sep)) &&
      !AuthorityHost(value.substr(sep + 3)).empty()) {
    return ToLower(value.substr(0, sep)) + std::string(value.substr(sep));
  }
  std::string with_scheme = "http://" + std::string(value);
  if (AuthorityHost(std::string_view(with_scheme).substr(7)).empty()) return "";
  return with_scheme;
}

std::string_view ProxyScheme(std::string_view proxy) { return proxy.substr(0, proxy.find("://")); }

// A CIDR range "ip/bits".
bool ParseCidr(std::string_view text, IpAddress* ip, int* prefix) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 ||
      !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  int n = std::atoi(std::string(bits).c_str());
  std::string_view addr = text.substr(0, slash);
  bool v6_text = addr.find(':') != std::string_view::npos;
  auto parsed = IpAddress::Parse(addr);
  if (!parsed) return false;
  if (n > (v6_text ? 128 : 32)) return false;
  // An IPv4-mapped IPv6 range applies to IPv4 addresses.
  if (v6_text && parsed->v4) n = std::max(0, n - 96);
  *ip = *parsed;
  *prefix = n;
  return true;
}

bool InRange(const IpAddress& net, int prefix, const IpAddress& ip) {
  if (net.v4 != ip.v4) return false;
  size_t len = net.v4 ? 4 : 16;
  for (size_t i = 0; i < len && prefix > 0; ++i, prefix -= 8) {
    uint8_t mask = prefix >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - prefix));
    if ((net.bytes[i] & mask) != (ip.bytes[i] & mask)) return false;
  }
  return true;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::FromEnvironment(
    const std::function<const char*(const char*)>& get) {
  std::function<const char*(const char*)> read =
      get ? get : [](const char* name) -> const char* { return std::getenv(name); };
  ProxyEnvironment env;
  env.http_proxy = FirstSet(read, "HTTP_PROXY", "http_proxy");
  env.https_proxy = FirstSet(read, "HTTPS_PROXY", "https_proxy");
  env.no_proxy = FirstSet(read, "NO_PROXY", "no_proxy");
  const char* method = read("REQUEST_METHOD");
  env.cgi = method && *method;
  return env;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.bytes.data(), kMapped, 12) == 0) {
    std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
    std::fill(ip.bytes.begin() + 4, ip.bytes.end(), 0);
    ip.v4 = true;
  }
  return ip;
}

bool IpAddress::IsLoopback() const {
  if (v4) return bytes[0] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

ProxySelector::ProxySelector(const ProxyEnvironment& env)
    : http_proxy_(ParseProxy(env.http_proxy)),
      https_proxy_(ParseProxy(env.https_proxy)),
      cgi_(env.cgi) {
  std::string_view list = env.no_proxy;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = ToLower(TrimSpace(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      match_all_ = true;
      ip_rules_.clear();
      domain_rules_.clear();
      return;
    }
    IpRule rule;
    if (ParseCidr(entry, &rule.ip, &rule.prefix)) {
      ip_rules_.push_back(std::move(rule));
      continue;
    }
    std::string host = entry;
    std::string port;
    if (auto split = SplitHostPort(entry)) {
      if (split->first.empty()) continue;  // no host: a malformed entry
      host = split->first;
      port = split->second;
    }
    if (auto ip = IpAddress::Parse(host)) {
      ip_rules_.push_back(IpRule{*ip, -1, port});
      continue;
    }
    if (host.empty()) continue;
    // "*.example.com" and ".example.com" match subdomains only; "example.com"
    // matches the name and its subdomains.
    if (host.starts_with("*.")) host.erase(0, 1);
    bool match_host = host[0] != '.';
    if (match_host) host.insert(0, ".");
    domain_rules_.push_back(DomainRule{std::move(host), std::move(port), match_host});
  }
}

bool ProxySelector::UseProxy(std::string_view host, std::string_view port) const {
  if (host == "localhost") return false;
  std::optional<IpAddress> ip = IpAddress::Parse(host);
  if (ip && ip->IsLoopback()) return false;
  if (match_all_) return false;
  if (ip) {
    for (const IpRule& rule : ip_rules_) {
      if (rule.prefix >= 0) {
        if (InRange(rule.ip, rule.prefix, *ip)) return false;
      } else if (rule.ip == *ip && (rule.port.empty() || rule.port == port)) {
        return false;
      }
    }
  }
  for (const DomainRule& rule : domain_rules_) {
    if (host.ends_with(rule.suffix) ||
        (rule.match_host && host == std::string_view(rule.suffix).substr(1))) {
      if (rule.port.empty() || rule.port == port) return false;
    }
  }
  return true;
}

Result<std::string> ProxySelector::ProxyFor(std::string_view scheme, std::string_view host) const {
  const std::string* proxy = nullptr;
  if (scheme == "https") {
    proxy = &https_proxy_;
  } else if (scheme == "http") {
    proxy = &http_proxy_;
    if (!proxy->empty() && cgi_) {
      return Fail("refusing to use HTTP_PROXY value in CGI environment");
    }
  }
  if (proxy == nullptr || proxy->empty()) return std::string();

  // The host without brackets and the port, the scheme's default when absent.
  std::string name;
  std::string port;
  if (auto split = SplitHostPort(host)) {
    name = split->first;
    port = split->second;
  } else if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    name = host.substr(1, host.size() - 2);
  } else {
    name = host;
  }
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  if (!UseProxy(ToLower(TrimSpace(name)), port)) return std::string();

  std::string_view proxy_scheme = ProxyScheme(*proxy);
  if (proxy_scheme != "http" && proxy_scheme != "https" && proxy_scheme != "socks5" &&
      proxy_scheme != "socks5h") {
    return Fail(Format("unsupported proxy scheme %q", proxy_scheme));
  }
  return *proxy;
}

}  // namespace vantrel::net
