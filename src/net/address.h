#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

// Network addresses as text.
namespace vantrel::net {

// Splits "host:port" (IPv6 host in brackets) into host and port; the host
// loses its brackets. Fails with "address X: missing port in address" and the
// like.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

// "host:port" of an endpoint, IPv6 in brackets, IPv4-mapped IPv6 as IPv4.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& endpoint);

// "host:port" with `port` filled in where the address names none ("host",
// "[::1]") or an empty one ("host:").
std::string WithDefaultPort(std::string_view host_port, std::string_view port);

}  // namespace vantrel::net
