// CONNECT tunnels through the HTTP proxy listener to raw TCP peers on loopback.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "e2e/http_proxy_e2e.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

const std::regex kImfDate(
    R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} GMT)");

class Tunnel : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vantrel_.ready()) << vantrel_.process().Stderr(); }

  static std::string Connect(int port, const std::string& extra = "",
                             const std::string& version = "HTTP/1.1") {
    std::string target = "127.0.0.1:" + std::to_string(port);
    return "CONNECT " + target + " " + version + "\r\nHost: " + target + "\r\n" + extra + "\r\n";
  }

  // Opens a tunnel and checks the proxy's answer; returns the client socket.
  std::unique_ptr<Client> Open(int port) {
    auto client = std::make_unique<Client>(vantrel_.port());
    client->Send(Connect(port));
    std::string answer = RecvUntil(client->fd(), "\r\n\r\n", 5s);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    return client;
  }

  Vantrel vantrel_;
};

TEST_F(Tunnel, AnswerIsExactlyStatusAndDate) {
  TcpServer origin([](int fd) {
    SendAll(fd, "greeting from origin");
    EchoUntilClosed(fd);
  });
  struct Case {
    std::string version;
    std::string extra;
    std::string status_line;
    std::string after_date;
  } cases[] = {
      {"HTTP/1.1", "", "HTTP/1.1 200 OK", ""},
      {"HTTP/1.0", "", "HTTP/1.0 200 OK", ""},
      {"HTTP/1.1", "Connection: keep-alive, Close\r\n", "HTTP/1.1 200 OK", "Connection: close\r\n"},
      {"HTTP/1.0", "Connection: close\r\n", "HTTP/1.0 200 OK", ""},
  };
  for (const Case& c : cases) {
    Client client(vantrel_.port());
    client.Send(Connect(origin.port(), c.extra, c.version));
    std::string answer = RecvUntil(client.fd(), "\r\n\r\n", 5s);
    std::smatch m;
    std::regex whole("^" + c.status_line + "\r\nDate: ([^\r]*)\r\n" + c.after_date + "\r\n$");
    ASSERT_TRUE(std::regex_match(answer, m, whole)) << answer;
    EXPECT_TRUE(std::regex_match(m[1].str(), kImfDate)) << m[1];
    // Then only the origin's bytes, and ours reach it unchanged.
    EXPECT_EQ(RecvExactly(client.fd(), 20, 5s), "greeting from origin");
    client.Send(std::string("\x00\x01 binary \xff\r\n\r\n", 16));
    EXPECT_EQ(RecvExactly(client.fd(), 16, 5s), std::string("\x00\x01 binary \xff\r\n\r\n", 16));
  }
  EXPECT_TRUE(vantrel_.ProxyErrors().empty());
}

TEST_F(Tunnel, BytesAfterTheHeaderGoFirst) {
  std::promise<std::string> first;
  TcpServer origin([&](int fd) {
    first.set_value(RecvExactly(fd, 11, 5s));
    SendAll(fd, "reply");
    EchoUntilClosed(fd);
  });
  Client client(vantrel_.port());
  client.Send(Connect(origin.port()) + "early bytes");
  EXPECT_EQ(first.get_future().get(), "early bytes");
  std::string answer = RecvUntil(client.fd(), "\r\n\r\n", 5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(RecvExactly(client.fd(), 5, 5s), "reply");
}

TEST_F(Tunnel, TargetWithoutPortIs503AndTheConnectionStays) {
  Client client(vantrel_.port());
  HttpResponse r = client.Exchange("CONNECT example HTTP/1.1\r\nHost: example\r\n\r\n");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "dial tcp: address example: missing port in address\n");
  EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body, "ping ok");
  std::vector<std::string> errors = vantrel_.WaitProxyErrors(1);
  EXPECT_EQ(errors, std::vector<std::string>{"dial tcp: address example: missing port in address"});
}

TEST_F(Tunnel, RefusedPortIs503AndOneRecord) {
  int port;
  {
    TcpServer gone([](int) {});
    port = gone.port();
  }
  Client client(vantrel_.port());
  HttpResponse r = client.Exchange(Connect(port));
  std::string text = "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused";
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, text + "\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(vantrel_.WaitProxyErrors(1), std::vector<std::string>{text});
}

TEST_F(Tunnel, ClientHalfCloseEndsBoth) {
  std::promise<std::string> origin_got;
  std::promise<bool> origin_closed;
  TcpServer origin([&](int fd) {
    origin_got.set_value(RecvExactly(fd, 4, 5s));
    // Still sending when the client finishes its side.
    std::thread talker([fd] {
      for (int i = 0; i < 200 && SendAll(fd, "tick"); ++i) std::this_thread::sleep_for(5ms);
    });
    bool closed = false;
    RecvUntilClose(fd, 10s, &closed);
    origin_closed.set_value(closed);
    talker.join();
  });
  auto client = Open(origin.port());
  client->Send("last");
  EXPECT_EQ(origin_got.get_future().get(), "last");
  shutdown(client->fd(), SHUT_WR);
  EXPECT_TRUE(origin_closed.get_future().get());
  bool closed = false;
  RecvUntilClose(client->fd(), 5s, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(Tunnel, OriginCloseEndsTheClientAfterItsLastBytes) {
  TcpServer origin([](int fd) { SendAll(fd, "goodbye"); });
  auto client = Open(origin.port());
  bool closed = false;
  EXPECT_EQ(RecvUntilClose(client->fd(), 5s, &closed), "goodbye");
  EXPECT_TRUE(closed);
}

TEST_F(Tunnel, ManyTunnelsAreIndependent) {
  TcpServer echo([](int fd) { EchoUntilClosed(fd); });
  constexpr int kTunnels = 24;
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kTunnels; ++i) clients.push_back(Open(echo.port()));
  // Closing every third tunnel leaves the others untouched.
  for (int i = 0; i < kTunnels; i += 3) clients[i].reset();
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kTunnels; ++i) {
      if (!clients[i]) continue;
      std::string message = "tunnel " + std::to_string(i) + " round " + std::to_string(round);
      ASSERT_TRUE(clients[i]->Send(message));
      EXPECT_EQ(RecvExactly(clients[i]->fd(), message.size(), 5s), message);
    }
  }
  EXPECT_TRUE(vantrel_.ProxyErrors().empty());
}

TEST_F(Tunnel, LargeTransfersBothWaysIntact) {
  constexpr size_t kSize = 64u << 20;
  std::string data(kSize, '\0');
  for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 13 + (i >> 11)) & 0xff);
  std::promise<bool> origin_intact;
  TcpServer origin([&](int fd) {
    std::thread sender([&] { SendAll(fd, data); });
    origin_intact.set_value(RecvExactly(fd, kSize, 60s) == data);
    sender.join();
  });
  auto client = Open(origin.port());
  std::thread sender([&] { client->Send(data); });
  std::string got = RecvExactly(client->fd(), kSize, 60s);
  sender.join();
  EXPECT_EQ(got.size(), kSize);
  EXPECT_TRUE(got == data);
  EXPECT_TRUE(origin_intact.get_future().get());
}

}  // namespace
}  // namespace vantrel::testing
