// One loop's view of a gateway: its addresses taken in turn, streams that
// wait for a connection, and the back-off after a failed one. Connections
// are made in memory, by a connector the test says which addresses answer.

#include "grpc_client/gateway_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "h2/memory_pipe.h"

namespace vantrel::grpc_client {
namespace {

// A connection that carries nothing.
class QuietLink final : public PooledLink {
 public:
  explicit QuietLink(h2::MemoryPipe::End end) : PooledLink(std::move(end), Callbacks(), 0) {}
  bool idle() const override { return true; }

 private:
  void OnClosed() override {}
  static const nghttp2_session_callbacks* Callbacks() {
    static nghttp2_session_callbacks* callbacks = [] {
      nghttp2_session_callbacks* cb = nullptr;
      nghttp2_session_callbacks_new(&cb);
      return cb;
    }();
    return callbacks;
  }
};

// Connects to the addresses marked up, a turn of the loop later; the others
// refuse.
class TestConnector final : public Connector {
 public:
  TestConnector(asio::io_context& io, std::map<std::string, bool>& up,
                std::map<std::string, int>& attempts)
      : io_(io), up_(up), attempts_(attempts) {}
  runtime::Task<Result<std::shared_ptr<PooledLink>>> Connect(
      const GatewayAddress& address) override {
    ++attempts_[address.address];
    co_await asio::post(io_.get_executor(), asio::use_awaitable);
    if (!up_[address.address]) co_return Fail("connection refused");
    auto [ours, theirs] = h2::MemoryPipe::Open(io_.get_executor());
    co_return std::make_shared<QuietLink>(std::move(ours));
  }

 private:
  asio::io_context& io_;
  std::map<std::string, bool>& up_;
  std::map<std::string, int>& attempts_;
};

// A stream to open, as the pool tells it what becomes of it.
struct TestStream final : PendingStream {
  void Hold() override { ++holds; }
  void Drop() override { --holds; }
  bool abandoned() const override { return false; }
  void OpenOn(Endpoint& endpoint) override { opened_on = &endpoint; }
  void Waiting() override { waited = true; }
  void Fail(const std::string& error) override { failed = error; }

  int holds = 0;
  Endpoint* opened_on = nullptr;
  bool waited = false;
  std::string failed;
};

class GatewayPoolTest : public ::testing::Test {
 protected:
  // A gateway of `n` addresses, "a0" to "a<n-1>", all up.
  LoopGateway& Gateway(size_t n) {
    std::vector<GatewayAddress> addresses;
    for (size_t i = 0; i < n; ++i) {
      GatewayAddress a;
      a.address = a.authority = a.host_port = "a" + std::to_string(i);
      up_[a.address] = true;
      addresses.push_back(a);
    }
    dialer_ = std::make_shared<GatewayDialer>(std::move(addresses), nullptr, false);
    return GatewayPool::Of(io_.get_executor())
        .Gateway(*dialer_, io_.get_executor(),
                 std::make_unique<TestConnector>(io_, up_, attempts_));
  }
  void Settle() {
    do {
      io_.restart();
    } while (io_.poll() > 0);
  }
  static std::string Name(Endpoint* e) { return e ? e->address().address : "<none>"; }

  asio::io_context io_;
  std::shared_ptr<GatewayDialer> dialer_;
  std::map<std::string, bool> up_;
  std::map<std::string, int> attempts_;
};

// Several addresses are taken in turn, connected ones first; the first
// stream connects them all.
TEST_F(GatewayPoolTest, AddressesTakeTurnsConnectedOnesFirst) {
  LoopGateway& gateway = Gateway(3);
  up_["a1"] = false;
  EXPECT_EQ(Name(gateway.Pick()), "a0");  // connecting, none ready yet
  Settle();
  EXPECT_EQ(attempts_, (std::map<std::string, int>{{"a0", 1}, {"a1", 1}, {"a2", 1}}));
  std::vector<std::string> picked;
  for (int i = 0; i < 5; ++i) picked.push_back(Name(gateway.Pick()));
  // a1 refused: its turns go to the next connected address.
  EXPECT_EQ(picked, (std::vector<std::string>{"a2", "a2", "a0", "a2", "a2"}));

  // A gateway with one address is always that one.
  LoopGateway& single =
      GatewayPool::Of(io_.get_executor())
          .Gateway(*std::make_shared<GatewayDialer>(
                       std::vector<GatewayAddress>{{.address = "only"}}, nullptr, false),
                   io_.get_executor(), std::make_unique<TestConnector>(io_, up_, attempts_));
  EXPECT_EQ(Name(single.Pick()), "only");
  EXPECT_EQ(Name(single.Pick()), "only");
  EXPECT_EQ(attempts_.count("only"), 0u);  // picking does not connect it
}

// Streams wait, held, for the connection being made, and open on it once it
// is; a connection retired (gone away) is made anew for the next stream.
TEST_F(GatewayPoolTest, StreamsWaitForTheConnection) {
  Endpoint& endpoint = *Gateway(1).Pick();
  TestStream first, second, later;
  endpoint.Open(&first);
  endpoint.Open(&second);
  EXPECT_TRUE(first.waited && second.waited);
  EXPECT_EQ(first.holds + second.holds, 2);
  EXPECT_EQ(endpoint.state(), Endpoint::State::kConnecting);
  Settle();
  EXPECT_EQ(endpoint.state(), Endpoint::State::kReady);
  EXPECT_EQ(first.opened_on, &endpoint);
  EXPECT_EQ(second.opened_on, &endpoint);
  EXPECT_EQ(first.holds + second.holds, 0);
  endpoint.Open(&later);  // at once
  EXPECT_EQ(later.opened_on, &endpoint);
  EXPECT_FALSE(later.waited);
  EXPECT_EQ(attempts_["a0"], 1);

  ASSERT_NE(endpoint.link(), nullptr);
  EXPECT_EQ(endpoint.link()->endpoint(), &endpoint);
  endpoint.Retire(endpoint.link());
  EXPECT_EQ(endpoint.state(), Endpoint::State::kIdle);
  TestStream next;
  endpoint.Open(&next);
  Settle();
  EXPECT_EQ(next.opened_on, &endpoint);
  EXPECT_EQ(attempts_["a0"], 2);
}

// A failed connection fails the streams waiting for it, and every stream
// after at once until its back-off has passed; then it is tried again.
TEST_F(GatewayPoolTest, AFailedAddressBacksOff) {
  Endpoint& endpoint = *Gateway(1).Pick();
  up_["a0"] = false;
  TestStream waiting;
  endpoint.Open(&waiting);
  Settle();
  EXPECT_EQ(waiting.failed, "connection error: connection refused");
  EXPECT_EQ(waiting.holds, 0);
  EXPECT_EQ(endpoint.state(), Endpoint::State::kFailing);

  TestStream during;
  endpoint.Open(&during);
  EXPECT_EQ(during.failed, "connection error: connection refused");
  EXPECT_FALSE(during.waited);
  EXPECT_EQ(attempts_["a0"], 1);

  // The first back-off is about a second.
  up_["a0"] = true;
  io_.restart();
  io_.run_for(std::chrono::milliseconds(600));
  EXPECT_EQ(attempts_["a0"], 1);
  for (int i = 0; i < 100 && endpoint.state() != Endpoint::State::kReady; ++i) {
    io_.restart();
    io_.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(attempts_["a0"], 2);
  EXPECT_EQ(endpoint.state(), Endpoint::State::kReady);
  TestStream after;
  endpoint.Open(&after);
  EXPECT_EQ(after.opened_on, &endpoint);
}

}  // namespace
}  // namespace vantrel::grpc_client
