#include "net/address.h"

#include <charconv>

#include "base/format.h"

namespace vantrel::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return Fail(address.empty() ? std::string(why) : Format("address %s: %s", address, why));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (address[0] == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == address.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(address[end + 1] == ':' ? "too many colons in address"
                                          : "missing port in address");
    }
    host = address.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (address.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (address.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(address.substr(colon + 1))};
}

std::string EndpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  if (address.is_v6()) return Format("[%s]:%d", address.to_string(), endpoint.port());
  // The dotted quad by hand: every accepted connection's peer is written so,
  // and inet_ntop goes through sprintf.
  char text[sizeof "255.255.255.255:65535"];
  char* end = text;
  for (unsigned char byte : address.to_v4().to_bytes()) {
    if (end != text) *end++ = '.';
    end = std::to_chars(end, text + sizeof text, byte).ptr;
  }
  *end++ = ':';
  end = std::to_chars(end, text + sizeof text, endpoint.port()).ptr;
  return std::string(text, end);
}

std::string WithDefaultPort(std::string_view host_port, std::string_view port) {
  size_t colon = host_port.rfind(':');
  bool has_colon = colon != std::string_view::npos &&
                   (!host_port.starts_with('[') || colon > host_port.rfind(']'));
  std::string out(host_port);
  if (!has_colon) {
    out.append(":").append(port);
  } else if (colon + 1 == host_port.size()) {
    out.append(port);
  }
  return out;
}

}  // namespace vantrel::net
