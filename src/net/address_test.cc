#include "net/address.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vantrel::net {
namespace {

// A peer's address as the records and X-Forwarded-For show it.
TEST(EndpointText, AddressAndPort) {
  using boost::asio::ip::make_address;
  using boost::asio::ip::tcp;
  const std::pair<const char*, std::string> cases[] = {
      {"127.0.0.1", "127.0.0.1:8080"},
      {"0.0.0.0", "0.0.0.0:8080"},
      {"255.255.255.255", "255.255.255.255:8080"},
      {"10.200.3.45", "10.200.3.45:8080"},
      {"::ffff:192.0.2.9", "192.0.2.9:8080"},  // a v4 client on a v6 listener
      {"::1", "[::1]:8080"},
      {"2001:db8::7", "[2001:db8::7]:8080"},
  };
  for (const auto& [address, text] : cases) {
    EXPECT_EQ(EndpointText(tcp::endpoint(make_address(address), 8080)), text);
  }
  EXPECT_EQ(EndpointText(tcp::endpoint(make_address("1.2.3.4"), 0)), "1.2.3.4:0");
  EXPECT_EQ(EndpointText(tcp::endpoint(make_address("1.2.3.4"), 65535)), "1.2.3.4:65535");
}

TEST(WithDefaultPort, FillsInAMissingOrEmptyPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"example.com", "example.com:80"},
      {"example.com:", "example.com:80"},
      {"example.com:8080", "example.com:8080"},
      {"[::1]", "[::1]:80"},
      {"[::1]:", "[::1]:80"},
      {"[::1]:9", "[::1]:9"},
      {"", ":80"},
  };
  for (const auto& [address, dialled] : cases) EXPECT_EQ(WithDefaultPort(address, "80"), dialled);
}

}  // namespace
}  // namespace vantrel::net
