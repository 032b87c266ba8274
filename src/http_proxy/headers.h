#pragma once

#include <string_view>

#include "http/header.h"

namespace vantrel::http_proxy {

// Removes the hop-by-hop fields (Connection, Keep-Alive, Proxy-Authenticate,
// Proxy-Authorization, Te, Trailers, Transfer-Encoding, Upgrade). Names listed
// inside Connection stay.
void delHopHeaders(http::Header& header);

// Sets X-Forwarded-For to its values so far joined with ", ", then the client
// host; or to the host alone.
void appendHostToXForwardHeader(http::Header& header, std::string_view host);

// Appends every value of every field of `source` to `destination`.
void copyHeader(http::Header& destination, const http::Header& source);
// The same, taking the values out of a header no longer needed.
void copyHeader(http::Header& destination, http::Header&& source);

}  // namespace vantrel::http_proxy
