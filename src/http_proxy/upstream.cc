/*
 * Sends URLs with no host or a scheme other than http and https direct, and asks one process-wide
 * selector about the rest.
 */
#include "http_proxy/upstream.h"

#include "base/text.h"
#include "net/proxy_env.h"

namespace vantrel::http_proxy {

Result<std::string> UpstreamProxyFor(const http::Url& url) {
  // Initialising a local static is thread-safe, so concurrent first calls share one selector.
  static const net::ProxySelector* const proxies = new net::ProxySelector(
      net::ProxyEnvironment::FromEnvironment());  // lives as long as the process
  std::string scheme = ToLower(url.scheme);
  if ((scheme != "http" && scheme != "https") || url.host.empty()) return std::string();
  return proxies->ProxyFor(scheme, url.host);
}

}  // namespace vantrel::http_proxy
