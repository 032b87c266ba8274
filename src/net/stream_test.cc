#include "net/stream.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace vantrel::net {
namespace {

using namespace std::chrono_literals;

// One accepted loopback connection served by a TcpStream on a loop of its
// own; the test holds the client's end as a plain descriptor.
class TcpStreamTest : public testing::Test {
 protected:
  TcpStreamTest() : work_(asio::make_work_guard(context_)), acceptor_(context_) {
    thread_ = std::thread([this] { context_.run(); });
    tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
    acceptor_.open(local.protocol());
    acceptor_.bind(local);
    acceptor_.listen();
    client_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(acceptor_.local_endpoint().port());
    EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    tcp::socket accepted = acceptor_.accept();
    stream_ = std::make_unique<TcpStream>(std::move(accepted), context_.get_executor());
  }
  ~TcpStreamTest() override {
    if (client_ >= 0) ::close(client_);
    // The stream closes its socket on the loop.
    Run<bool>([this]() -> Task<bool> {
      stream_.reset();
      co_return true;
    });
    work_.reset();
    thread_.join();
  }

  // Runs `make` on the loop; fails the test when it has not ended in 5 s (a
  // read that waits for an edge that never comes).
  template <class T>
  std::optional<T> Run(std::function<Task<T>()> make) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    asio::co_spawn(context_, make(), [promise](std::exception_ptr, T value) {
      promise->set_value(std::move(value));
    });
    if (future.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "still waiting after 5 s";
      // Whatever waits ends with the connection.
      stream_->Close();
      future.wait();
      return std::nullopt;
    }
    return future.get();
  }

  // The outcome of a read on the stream: its bytes, "" at the end of the
  // stream, or "error: ..." for a failure.
  std::optional<std::string> Read() {
    return Run<std::string>([this]() -> Task<std::string> {
      char buffer[64];
      Result<size_t> n = co_await stream_->ReadSome(buffer);
      if (!n) co_return "error: " + n.error().Text();
      co_return std::string(buffer, *n);
    });
  }

  void ClientSends(std::string_view data) {
    ASSERT_EQ(::send(client_, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
  }
  // Ends the client's sending side, and lets the end reach the server.
  void ClientEnds() {
    ::shutdown(client_, SHUT_WR);
    std::this_thread::sleep_for(20ms);
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  tcp::acceptor acceptor_;
  int client_ = -1;
  std::unique_ptr<TcpStream> stream_;
};

// Once a receive through the reactor has met the end of the stream, the
// reactor reads again only on a fresh edge: the stream's next read, wait and
// look must still see the end at once.
TEST_F(TcpStreamTest, AfterAnIdleReceiveMetTheEndEveryReadSeesIt) {
  ClientSends("ab");
  auto first = Run<std::string>([this]() -> Task<std::string> {
    EXPECT_FALSE(stream_->ReadableBeforeWait());
    char buffer[8];
    auto [ec, n] = co_await stream_->ReceiveSome(buffer);
    co_return ec ? ec.message() : std::string(buffer, n);
  });
  EXPECT_EQ(first, "ab");
  ClientEnds();
  auto idle = Run<bool>([this]() -> Task<bool> {
    char buffer[8];
    auto [ec, n] = co_await stream_->ReceiveSome(buffer);
    co_return ec == asio::error::eof&& n == 0;
  });
  EXPECT_EQ(idle, true);
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(Read(), "");
  auto waited =
      Run<bool>([this]() -> Task<bool> { co_return bool(co_await stream_->WaitReadable()); });
  EXPECT_EQ(waited, true);
  auto now = Run<bool>([this]() -> Task<bool> {
    auto before = stream_->ReadableBeforeWait();
    co_return before&&* before == asio::error::eof;
  });
  EXPECT_EQ(now, true);
}

// A watch sees the peer's end, not its bytes; what it saw stays for the reads.
TEST_F(TcpStreamTest, AWatchReportsThePeersEndButNotItsBytes) {
  auto gone = std::make_shared<std::atomic<int>>(0);
  ClientSends("request");
  Run<bool>([&]() -> Task<bool> {
    stream_->WatchEnd([gone] { ++*gone; });
    co_return true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*gone, 0);
  Run<bool>([&]() -> Task<bool> {
    stream_->EndWatch();
    co_return true;
  });
  EXPECT_EQ(Read(), "request");

  Run<bool>([&]() -> Task<bool> {
    stream_->WatchEnd([gone] { ++*gone; });
    co_return true;
  });
  ClientEnds();
  for (int i = 0; i < 100 && *gone == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(*gone, 1);
  EXPECT_EQ(Read(), "");
}

// A watch ended while the end it met was still on its way to it: the next
// read looks at the socket first.
TEST_F(TcpStreamTest, AWatchEndedUnseenLeavesTheEndToTheNextRead) {
  ClientEnds();
  auto read = Run<std::string>([this]() -> Task<std::string> {
    int gone = 0;
    // Nothing read has met the end yet, so the watch starts its receive,
    // which meets the end at once; it is ended before it can report it.
    stream_->WatchEnd([&gone] { ++gone; });
    stream_->EndWatch();
    char buffer[8];
    Result<size_t> n = co_await stream_->ReadSome(buffer);
    if (!n) co_return "error: " + n.error().Text();
    co_return gone == 0 ? std::string(buffer, *n) : "reported";
  });
  EXPECT_EQ(read, "");
}

// Shutdown sends the end after what was written, and the peer's unread bytes
// do not turn it into a reset.
TEST_F(TcpStreamTest, ShutdownLetsThePeerReadWhatWasSent) {
  ClientSends("unread");
  std::thread client([this] {
    std::string got;
    char buffer[64];
    for (;;) {
      ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        EXPECT_EQ(n, 0) << "recv: " << std::strerror(errno);
        break;
      }
      got.append(buffer, n);
    }
    EXPECT_EQ(got, "bye");
    ::close(client_);
    client_ = -1;
  });
  auto done = Run<bool>([this]() -> Task<bool> {
    bool written = bool(co_await stream_->WriteAll(std::string_view("bye")));
    co_await stream_->Shutdown();
    co_return written;
  });
  client.join();
  EXPECT_EQ(done, true);
  EXPECT_EQ(stream_->PlainFd(), -1);
}

}  // namespace
}  // namespace vantrel::net
