#pragma once

#include <string>

#include "base/error.h"
#include "http/url.h"

namespace vantrel::http_proxy {

// The upstream proxy that carries a forwarded request to `url`, chosen by the
// proxy variables of the environment (read once, at the first call): its URL
// with a scheme, or "" to go straight to the origin. Fails for http URLs when
// an http proxy is set in a CGI environment. URLs the client cannot send (no
// host, a scheme other than http and https) go straight, for the client to
// refuse.
Result<std::string> UpstreamProxyFor(const http::Url& url);

}  // namespace vantrel::http_proxy
