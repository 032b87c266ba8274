#include "http_proxy/tunnel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <future>
#include <thread>
#include <utility>

#include "fixtures/origin.h"
#include "net/dial.h"

namespace vantrel::http_proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::RecvExactly;
using testing::RecvUntilClose;
using testing::SendAll;
using testing::TcpServer;

class TunnelTest : public ::testing::Test {
 protected:
  TunnelTest() : guard_(asio::make_work_guard(context_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { context_.run(); });
  }
  ~TunnelTest() override {
    guard_.reset();
    context_.stop();
    for (auto& t : threads_) t.join();
  }

  template <class T>
  T Run(std::function<http::Task<T>()> make) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(asio::make_strand(context_), make(), [&promise](std::exception_ptr, T value) {
      promise.set_value(std::move(value));
    });
    return future.get();
  }

  Result<std::unique_ptr<http::Stream>> Dial(std::string target) {
    return Run<Result<std::unique_ptr<http::Stream>>>([target] { return DialTcp(target); });
  }

  // Relays between two dialled connections, both directions on one strand.
  void Relay(std::shared_ptr<http::Stream> a, std::shared_ptr<http::Stream> b) {
    auto strand = asio::make_strand(context_);
    asio::co_spawn(strand, transfer(a, b), asio::detached);
    asio::co_spawn(strand, transfer(b, a), asio::detached);
  }
  // The same relay as the proxy's tunnels run it, started on its strand.
  void Tunnel(std::shared_ptr<http::Stream> origin, std::shared_ptr<http::Stream> client) {
    asio::any_io_executor strand = asio::make_strand(context_);
    asio::post(strand, [strand, origin, client] { StartTunnel(strand, client, origin, nullptr); });
  }
  using RelayFn = void (TunnelTest::*)(std::shared_ptr<http::Stream>,
                                       std::shared_ptr<http::Stream>);
  // Both relays, with their names for the failure messages.
  static constexpr std::pair<RelayFn, const char*> kRelays[] = {
      {&TunnelTest::Relay, "transfer"}, {&TunnelTest::Tunnel, "StartTunnel"}};

  asio::io_context context_{2};
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A stream that hides its socket, so the relay has to copy.
class Opaque : public http::Stream {
 public:
  explicit Opaque(std::unique_ptr<http::Stream> inner) : inner_(std::move(inner)) {}
  http::Task<Result<size_t>> ReadSome(std::span<char> b) override { return inner_->ReadSome(b); }
  http::Task<Result<void>> WriteAll(std::span<const char> d) override {
    return inner_->WriteAll(d);
  }
  void Close() override { inner_->Close(); }
  int PlainFd() const override { return -1; }

 private:
  std::unique_ptr<http::Stream> inner_;
};

TEST_F(TunnelTest, DialErrorsNameTheCause) {
  auto missing = Dial("example");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "dial tcp: address example: missing port in address");

  int port;
  {
    TcpServer gone([](int) {});
    port = gone.port();
  }
  auto refused = Dial("127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  TcpServer v6([](int) {}, /*ipv6=*/true);
  auto dialled = Dial("[::1]:" + std::to_string(v6.port()));
  ASSERT_TRUE(dialled) << dialled.error().Text();
  EXPECT_GE((*dialled)->PlainFd(), 0);
}

// A listener that never accepts and whose queue is full drops further
// handshakes: a dial with a time limit gives up with the address it tried,
// and one that got through is made in full.
TEST_F(TunnelTest, DialsWithinTheirTimeLimit) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string target = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  // Each dial that completes keeps its connection, holding its place.
  auto dial = [&](std::chrono::milliseconds limit) {
    return Run<Result<int>>([&]() -> http::Task<Result<int>> {
      auto socket = co_await net::DialSocket(target, 15, limit);
      if (!socket) co_return Fail(socket.error());
      co_return socket->release();
    });
  };
  std::vector<int> held;
  Result<int> last = Fail("not dialled");
  for (int i = 0; i < 8; ++i) {
    last = dial(300ms);
    if (!last) break;
    held.push_back(*last);
  }
  ASSERT_FALSE(last) << "the listener's queue never filled";
  EXPECT_EQ(last.error().Text(), "dial tcp " + target + ": i/o timeout");
  EXPECT_FALSE(held.empty());
  for (int fd : held) close(fd);
  close(listener);
}

// Large transfers both ways through a relay between two TCP peers, by splice
// and by copy.
TEST_F(TunnelTest, RelaysLargeTransfersIntact) {
  for (auto [relay, name] : kRelays) {
    for (bool opaque : {false, true}) {
      constexpr size_t kSize = 8u << 20;
      std::string data(kSize, '\0');
      for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 7 + (i >> 13)) & 0xff);

      TcpServer echo([](int fd) { testing::EchoUntilClosed(fd); });
      std::promise<std::string> back;
      TcpServer client_peer([&](int fd) {
        // The far end of the "client" connection: sends, reads the echo.
        std::thread writer([&] { SendAll(fd, data); });
        back.set_value(RecvExactly(fd, kSize, 30s));
        writer.join();
      });
      auto origin = Dial("127.0.0.1:" + std::to_string(echo.port()));
      auto client = Dial("127.0.0.1:" + std::to_string(client_peer.port()));
      ASSERT_TRUE(origin && client);
      std::shared_ptr<http::Stream> client_stream =
          opaque ? Share(std::make_unique<Opaque>(std::move(*client))) : Share(std::move(*client));
      (this->*relay)(Share(std::move(*origin)), client_stream);
      std::string got = back.get_future().get();
      EXPECT_EQ(got.size(), kSize) << name << " opaque=" << opaque;
      EXPECT_TRUE(got == data) << name << " opaque=" << opaque;
    }
  }
}

// An interactive tunnel: each direction runs dry after every message and
// must wake for the next, after pauses short and long.
TEST_F(TunnelTest, WakesForEveryMessageAfterItsSourceRanDry) {
  for (auto [relay, name] : kRelays) {
    TcpServer echo([](int fd) { testing::EchoUntilClosed(fd); });
    std::promise<int> rounds;
    TcpServer client_peer([&](int fd) {
      int done = 0;
      for (; done < 60; ++done) {
        if (done % 6 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(done));
        std::string message = "message " + std::to_string(done);
        SendAll(fd, message);
        if (RecvExactly(fd, message.size(), 5s) != message) break;
      }
      rounds.set_value(done);
    });
    auto origin = Dial("127.0.0.1:" + std::to_string(echo.port()));
    auto client = Dial("127.0.0.1:" + std::to_string(client_peer.port()));
    ASSERT_TRUE(origin && client);
    (this->*relay)(Share(std::move(*origin)), Share(std::move(*client)));
    EXPECT_EQ(rounds.get_future().get(), 60) << name;
  }
}

// A destination that takes nothing for a while fills up: the relay waits
// until it can write again, and nothing is lost or cut short.
TEST_F(TunnelTest, WaitsForADestinationThatFilledUp) {
  for (auto [relay, name] : kRelays) {
    constexpr size_t kSize = 32u << 20;
    std::string data(kSize, '\0');
    for (size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>((i * 13 + (i >> 11)) & 0xff);
    TcpServer origin_peer([&](int fd) {
      SendAll(fd, data);
      shutdown(fd, SHUT_WR);
      RecvUntilClose(fd, 30s);
    });
    std::promise<std::string> got;
    TcpServer client_peer([&](int fd) {
      std::this_thread::sleep_for(300ms);
      got.set_value(RecvExactly(fd, kSize, 30s));
    });
    auto origin = Dial("127.0.0.1:" + std::to_string(origin_peer.port()));
    auto client = Dial("127.0.0.1:" + std::to_string(client_peer.port()));
    ASSERT_TRUE(origin && client);
    (this->*relay)(Share(std::move(*origin)), Share(std::move(*client)));
    std::string received = got.get_future().get();
    EXPECT_EQ(received.size(), kSize) << name;
    EXPECT_TRUE(received == data) << name;
  }
}

// The end of either side ends both: whatever the other side still sends is
// dropped, and both peers see their connection closed.
TEST_F(TunnelTest, EitherEndClosesBoth) {
  for (auto [relay, name] : kRelays) {
    for (bool client_ends : {true, false}) {
      std::promise<bool> origin_closed, client_closed;
      TcpServer origin_peer([&](int fd) {
        SendAll(fd, "from origin");
        if (!client_ends) {
          shutdown(fd, SHUT_WR);
        }
        bool closed = false;
        RecvUntilClose(fd, 10s, &closed);
        origin_closed.set_value(closed);
      });
      TcpServer client_peer([&](int fd) {
        std::string first = RecvExactly(fd, 11, 10s);
        EXPECT_EQ(first, "from origin");
        if (client_ends) shutdown(fd, SHUT_WR);  // a half-close
        bool closed = false;
        RecvUntilClose(fd, 10s, &closed);
        client_closed.set_value(closed);
      });
      auto origin = Dial("127.0.0.1:" + std::to_string(origin_peer.port()));
      auto client = Dial("127.0.0.1:" + std::to_string(client_peer.port()));
      ASSERT_TRUE(origin && client);
      (this->*relay)(Share(std::move(*origin)), Share(std::move(*client)));
      EXPECT_TRUE(origin_closed.get_future().get()) << name << " client_ends=" << client_ends;
      EXPECT_TRUE(client_closed.get_future().get()) << name << " client_ends=" << client_ends;
    }
  }
}

}  // namespace
}  // namespace vantrel::http_proxy
