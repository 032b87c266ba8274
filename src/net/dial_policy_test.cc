/*
 * Checks the dial policy with literal addresses, so nothing is resolved or dialed. The tests cover
 * block matching within each family, malformed blocks, own ports and the marker on refusals. Noted
 * ports stay in a process-wide table with no removal, so they outlast the test that adds them.
 */
#include "net/dial_policy.h"

#include <gtest/gtest.h>

namespace vantrel::net {
namespace {

namespace asio = boost::asio;

TEST(DialPolicy, DeniedNetworksMatchTheirOwnFamily) {
  auto policy = DialPolicy::New(
      {"10.0.0.0/8", " 192.168.1.7 ", "fd00::/8", "::ffff:172.16.0.0/108", "0.0.0.0/0"});
  ASSERT_TRUE(policy) << policy.error().Text();
  auto denied_policy =
      DialPolicy::New({"10.0.0.0/8", "192.168.1.7", "fd00::/8", "::ffff:172.16.0.0/108"});
  ASSERT_TRUE(denied_policy);
  struct Case {
    const char* address;
    bool refused;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"10.1.2.3", true},
           {"11.0.0.1", false},
           {"::ffff:10.9.9.9", true},  // IPv4-mapped: the IPv4 block
           {"192.168.1.7", true},
           {"192.168.1.8", false},
           {"fd12::1", true},
           {"fe80::1", false},
           {"172.16.5.5", true},
           {"172.32.0.1", false},
           {"2001:db8::1", false},
       }) {
    auto why = (*denied_policy)->Refuses(asio::ip::make_address(c.address), 80);
    EXPECT_EQ(why.has_value(), c.refused) << c.address;
    if (why) {
      EXPECT_NE(why->find("address in denied network"), std::string::npos);
    }
  }
  // An IPv4 block of everything leaves IPv6 alone, and the other way round.
  EXPECT_TRUE((*policy)->Refuses(asio::ip::make_address("8.8.8.8"), 80));
  EXPECT_FALSE((*policy)->Refuses(asio::ip::make_address("2001:db8::1"), 80));
  auto v6_all = DialPolicy::New({"::/0"});
  ASSERT_TRUE(v6_all);
  EXPECT_TRUE((*v6_all)->Refuses(asio::ip::make_address("2001:db8::1"), 80));
  EXPECT_FALSE((*v6_all)->Refuses(asio::ip::make_address("8.8.8.8"), 80));
}

TEST(DialPolicy, InvalidBlocksAreRefusedByName) {
  // The width depends on the family: /33 is too long for IPv4, though IPv6 would take it.
  for (const char* bad :
       {"10.0.0.0/33", "::/129", "1.2.3.4/", "/8", "example.com", "1.2.3.4/x", "10.0.0.0/-1", ""}) {
    auto policy = DialPolicy::New({bad});
    ASSERT_FALSE(policy) << bad;
    EXPECT_NE(policy.error().Text().find("in server.http.deny_networks"), std::string::npos);
  }
}

TEST(DialPolicy, OwnPortsAreRefusedOnLocalAddressesOnly) {
  NoteOwnPort(47001);
  // A repeat leaves the table as it was.
  NoteOwnPort(47001);
  NoteOwnPort(47002);
  EXPECT_TRUE(IsOwnPort(47001));
  EXPECT_TRUE(IsOwnPort(47002));
  EXPECT_FALSE(IsOwnPort(47003));
  // Without networks a refusal can come only from the port rule.
  auto policy = DialPolicy::New({});
  ASSERT_TRUE(policy);
  for (const char* local :
       {"127.0.0.1", "127.255.0.9", "::1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
    auto why = (*policy)->Refuses(asio::ip::make_address(local), 47001);
    ASSERT_TRUE(why) << local;
    EXPECT_EQ(*why, "a listening port of this proxy");
    EXPECT_FALSE((*policy)->Refuses(asio::ip::make_address(local), 47003)) << local;
  }
  // Addresses reserved for documentation, which no interface should carry.
  EXPECT_FALSE((*policy)->Refuses(asio::ip::make_address("192.0.2.1"), 47001));
  EXPECT_FALSE((*policy)->Refuses(asio::ip::make_address("2001:db8::1"), 47001));
}

TEST(DialPolicy, RefusalsAreToldFromOtherFailures) {
  Error forbidden = ForbiddenError("127.0.0.1:80", "why");
  EXPECT_EQ(forbidden.Text(), "dial tcp 127.0.0.1:80: forbidden: why");
  EXPECT_TRUE(IsForbidden(forbidden));
  EXPECT_TRUE(IsForbidden(Error("wrapped", forbidden)));
  // The same wording without the marker as cause is not a refusal.
  EXPECT_FALSE(IsForbidden(Error("dial tcp 127.0.0.1:80: forbidden: why")));
}

}  // namespace
}  // namespace vantrel::net
