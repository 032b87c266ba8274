// The upstream proxy chosen from the environment. Every proxy and origin here
// listens on loopback; targets named 0.0.0.0 are not loopback addresses (so
// they are proxied) yet a direct connection to them stays on this machine.
#include <gtest/gtest.h>

#include "e2e/http_proxy_e2e.h"

namespace vantrel::testing {
namespace {

// A forward proxy that answers every request itself, naming the target.
Origin::Handler ProxyAnswer() {
  return [](OriginExchange& e) { e.Respond(200, {}, "proxy saw " + e.request.target); };
}

std::string Get(const std::string& url) { return "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

TEST(Upstream, HttpProxyCarriesOtherHosts) {
  Origin proxy(ProxyAnswer());
  Origin origin([](OriginExchange& e) { e.Respond(200, {}, "direct"); });
  Vantrel vantrel({{"http_proxy", "127.0.0.1:" + std::to_string(proxy.port())},
                   {"no_proxy", "192.0.2.0/24,0.0.0.0:1"}});
  ASSERT_TRUE(vantrel.ready());
  Client client(vantrel.port());
  std::string far = "http://0.0.0.0:" + std::to_string(origin.port()) + "/far?q=1";
  HttpResponse r = client.Exchange(Get(far));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "proxy saw " + far);
  OriginRequest seen = proxy.requests().at(0);
  EXPECT_EQ(seen.Get("Host"), "0.0.0.0:" + std::to_string(origin.port()));
  EXPECT_FALSE(seen.Has("Proxy-Connection"));

  // localhost and loopback addresses never go through a proxy.
  for (std::string host : {"localhost", "127.0.0.1"}) {
    HttpResponse direct =
        client.Exchange(Get("http://" + host + ":" + std::to_string(origin.port()) + "/near"));
    EXPECT_EQ(direct.body, "direct") << host;
  }
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST(Upstream, NoProxyEntriesGoDirect) {
  Origin proxy(ProxyAnswer());
  Origin origin([](OriginExchange& e) { e.Respond(200, {}, "direct"); });
  std::string port = std::to_string(origin.port());
  for (const std::string& no_proxy :
       std::vector<std::string>{"0.0.0.0", "0.0.0.0:" + port, "0.0.0.0/8", "*"}) {
    Vantrel vantrel({{"HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port())},
                     {"NO_PROXY", "example.com, " + no_proxy}});
    ASSERT_TRUE(vantrel.ready());
    Client client(vantrel.port());
    EXPECT_EQ(client.Exchange(Get("http://0.0.0.0:" + port + "/")).body, "direct") << no_proxy;
  }
  EXPECT_TRUE(proxy.requests().empty());
}

TEST(Upstream, CgiEnvironmentRefusesTheHttpProxy) {
  Origin proxy(ProxyAnswer());
  Origin origin([](OriginExchange& e) { e.Respond(200, {}, "direct"); });
  Vantrel vantrel(
      {{"HTTP_PROXY", "127.0.0.1:" + std::to_string(proxy.port())}, {"REQUEST_METHOD", "GET"}});
  ASSERT_TRUE(vantrel.ready());
  Client client(vantrel.port());
  HttpResponse r = client.Exchange(Get(origin.url("/")));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "refusing to use HTTP_PROXY value in CGI environment\n");
  EXPECT_EQ(vantrel.WaitProxyErrors(1),
            std::vector<std::string>{"refusing to use HTTP_PROXY value in CGI environment"});
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_TRUE(origin.requests().empty());
}

TEST(Upstream, HttpsProxyGetsTheTunnelRequest) {
  Origin proxy([](OriginExchange& e) {
    e.Respond(403, {}, "no");
    e.Close();
  });
  Vantrel vantrel(
      {{"HTTPS_PROXY", "http://user:secret@127.0.0.1:" + std::to_string(proxy.port())}});
  ASSERT_TRUE(vantrel.ready());
  Client client(vantrel.port());
  HttpResponse r = client.Exchange(Get("https://0.0.0.0:9/"));
  EXPECT_EQ(r.status, 503);
  ASSERT_EQ(proxy.requests().size(), 1u);
  OriginRequest seen = proxy.requests()[0];
  EXPECT_EQ(seen.method, "CONNECT");
  EXPECT_EQ(seen.target, "0.0.0.0:9");
  EXPECT_EQ(seen.Get("Proxy-Authorization"), "Basic dXNlcjpzZWNyZXQ=");
  EXPECT_FALSE(seen.Has("Proxy-Connection"));
}

}  // namespace
}  // namespace vantrel::testing
