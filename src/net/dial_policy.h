#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// Where the proxy may not connect on a client's behalf, checked on every
// address it is about to dial (after name resolution, so a name that
// resolves into a refused place is refused too): the process's own listening
// ports on any address of this machine, and the configured networks.
namespace vantrel::net {

// Adds a port the process listens on; listeners call it once bound.
void NoteOwnPort(uint16_t port);
bool IsOwnPort(uint16_t port);

// Whether connecting to the address reaches this machine: loopback, the
// unspecified address, or an address of one of its interfaces.
bool IsLocalAddress(const boost::asio::ip::address& address);

class DialPolicy {
 public:
  // Parses CIDR blocks ("10.0.0.0/8", "fd00::/8"; a bare address is one
  // host). Errors name the first bad entry.
  static Result<std::shared_ptr<const DialPolicy>> New(const std::vector<std::string>& deny);

  // Nothing when the address may be dialed, else why not.
  std::optional<std::string> Refuses(const boost::asio::ip::address& address, uint16_t port) const;

 private:
  struct Network {
    boost::asio::ip::address_v6::bytes_type base;  // IPv4 as IPv4-mapped IPv6
    int prefix = 0;                                // of the 128 bits
    bool v4 = false;  // matches IPv4 addresses (IPv4-mapped ones too), else only IPv6
    std::string text;
  };
  std::vector<Network> denied_;
};

// The failure of a dial the policy refused: "dial tcp <endpoint>: forbidden:
// <why>", told from other dial failures by IsForbidden.
Error ForbiddenError(std::string_view endpoint, std::string_view why);
bool IsForbidden(const Error& error);

}  // namespace vantrel::net
