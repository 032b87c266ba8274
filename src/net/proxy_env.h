#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::net {

// The upstream-proxy variables of the environment, as read once.
struct ProxyEnvironment {
  std::string http_proxy;   // HTTP_PROXY, or http_proxy when that is empty
  std::string https_proxy;  // HTTPS_PROXY, or https_proxy
  std::string no_proxy;     // NO_PROXY, or no_proxy
  bool cgi = false;         // REQUEST_METHOD is set: the process runs as a CGI program

  // Reads the variables through `get` (getenv by default).
  static ProxyEnvironment FromEnvironment(
      const std::function<const char*(const char*)>& get = nullptr);
};

// An IP address: 4 bytes for IPv4 (IPv4-mapped IPv6 included), 16 for IPv6.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  static std::optional<IpAddress> Parse(std::string_view text);
  bool IsLoopback() const;
  bool operator==(const IpAddress&) const = default;
};

// Decides, per request URL, which upstream proxy (if any) carries it.
class ProxySelector {
 public:
  explicit ProxySelector(const ProxyEnvironment& env);

  // The proxy URL (always with a scheme) for a request to scheme://host, where
  // host is host[:port] as written in the URL; "" for a direct connection.
  // Fails for http URLs when an http proxy is set in a CGI environment.
  Result<std::string> ProxyFor(std::string_view scheme, std::string_view host) const;

 private:
  struct IpRule {
    IpAddress ip;
    int prefix = -1;  // a CIDR range when >= 0
    std::string port;
  };
  struct DomainRule {
    std::string suffix;  // always with a leading "."
    std::string port;
    bool match_host;  // the name itself matches too, not only its subdomains
  };

  bool UseProxy(std::string_view host, std::string_view port) const;

  std::string http_proxy_;
  std::string https_proxy_;
  bool cgi_ = false;
  bool match_all_ = false;
  std::vector<IpRule> ip_rules_;
  std::vector<DomainRule> domain_rules_;
};

}  // namespace vantrel::net
