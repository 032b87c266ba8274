/*
 * Runs real accept loops against loopback connections, with starters that record each connection
 * instead of serving it. The fixture spawns the accept loop on the runtime's first loop, while the
 * test thread connects clients, polls the record and finally closes the listener through that same
 * loop. The tests cover listen failures, dealing between loops, the cap and failing starters.
 */
#include "net/listener.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "net/address.h"
#include "runtime/io_runtime.h"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// What a starter saw: the loop and the descriptor of each connection.
struct Started {
  // Starters append on the listener's loop while the test thread counts.
  std::mutex mutex;
  std::vector<asio::io_context*> loops;
  std::vector<int> fds;
  // Held so that each connection keeps its place under the cap until its slot is replaced.
  std::vector<ConnectionSlot> slots;

  size_t count() {
    std::lock_guard lock(mutex);
    return loops.size();
  }
  // Polls every 5 ms; the deadline turns a connection that never arrives into a test failure
  // instead of a hang.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // A starter owns the descriptors it is given, so closing them falls to the record.
  ~Started() {
    for (int fd : fds) ::close(fd);
  }
};

ConnStarter Record(Started& started) {
  return [&started](asio::io_context& loop, int fd, const tcp::endpoint&, ConnectionSlot slot) {
    // One lock covers the three appends, so an index means the same connection in each vector.
    std::lock_guard lock(started.mutex);
    started.loops.push_back(&loop);
    started.fds.push_back(fd);
    started.slots.push_back(std::move(slot));
    return boost::system::error_code();
  };
}

// A listener on the runtime's first loop, its accept loop spawned there.
class ListenerTest : public testing::Test {
 protected:
  void SetUp() override { runtime_.Run(); }

  // Listens on port 0, which lets the system pick a free port, and returns the one it picked.
  uint16_t Start(ConnStarter start, AcceptOptions options) {
    auto acceptor = Listen(runtime_.context(), 0, ListenOptions{.no_delay = true});
    EXPECT_TRUE(acceptor.has_value());
    // AcceptLoop works on a reference, so the acceptor lives in the fixture until Stop has seen
    // the loop end.
    acceptor_.emplace(std::move(*acceptor));
    uint16_t port = acceptor_->local_endpoint().port();
    listener_text_ = EndpointText(acceptor_->local_endpoint());
    // Shared with the completion handler, which runs after Start has returned.
    auto ended = std::make_shared<std::promise<std::optional<AcceptFailure>>>();
    ended_ = ended->get_future();
    asio::co_spawn(runtime_.context(), AcceptLoop(*acceptor_, std::move(start), options),
                   [ended](std::exception_ptr, std::optional<AcceptFailure> failure) {
                     ended->set_value(std::move(failure));
                   });
    return port;
  }

  // A client connection to the listener, kept open by the test.
  tcp::socket Connect(uint16_t port) {
    // The kernel completes the handshake before the listener accepts, so this returns even for a
    // connection left in the backlog.
    tcp::socket client(client_context_);
    client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return client;
  }

  // Closes the listener and waits for its accept loop to end.
  void Stop() {
    if (!acceptor_) return;
    // Closed on its own loop, as an acceptor must not be used from two threads at once. A pending
    // wait for connections then fails with a code that is not retried, which ends the accept loop.
    asio::post(runtime_.context(), [this] {
      boost::system::error_code ignored;
      acceptor_->close(ignored);
    });
    // No longer valid once a test has taken the result with get().
    if (ended_.valid()) ended_.wait();
    acceptor_.reset();
  }

  void TearDown() override { Stop(); }

  // Two loops, so that dealing in turn can be told from staying on one.
  runtime::IoRuntime runtime_{2};
  // Never run: the clients connect synchronously.
  asio::io_context client_context_;
  std::optional<tcp::acceptor> acceptor_;
  std::string listener_text_;
  std::future<std::optional<AcceptFailure>> ended_;
};

TEST_F(ListenerTest, ListenFailuresNameTheStep) {
  // Above 65535, so refused before a socket is opened.
  auto invalid = Listen(runtime_.context(), 70000);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "listen tcp: address 70000: invalid port");

  // Stays open, so that its port is taken when the second listener asks for it.
  auto first = Listen(runtime_.context(), 0);
  ASSERT_TRUE(first);
  uint16_t port = first->local_endpoint().port();
  auto taken = Listen(runtime_.context(), port);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(),
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
}

TEST_F(ListenerTest, ConnectionsAreDealtToTheLoopsInTurnOrKeptOnTheListenersOwn) {
  for (bool deal : {true, false}) {
    SCOPED_TRACE(deal ? "dealt" : "kept");
    Started started;
    uint16_t port = Start(Record(started), AcceptOptions{.deal = deal, .drained = false});
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(Connect(port));
      ASSERT_TRUE(started.WaitFor(i + 1));
    }
    const auto& loops = asio::use_service<runtime::ConnectionLoops>(runtime_.context()).all();
    for (size_t i = 0; i < started.loops.size(); ++i) {
      if (deal) {
        // The modulo also compares the last with the first. With two loops and four connections
        // the order is A B A B, so these differ too.
        EXPECT_NE(started.loops[i], started.loops[(i + 1) % started.loops.size()]);
        EXPECT_TRUE(started.loops[i] == loops[0] || started.loops[i] == loops[1]);
      } else {
        EXPECT_EQ(started.loops[i], &runtime_.context());
      }
    }
    Stop();
  }
}

TEST_F(ListenerTest, AtTheCapConnectionsWaitInTheBacklogUntilOneCloses) {
  Started started;
  auto gate = std::make_shared<ConnectionGate>(2);
  uint16_t port = Start(Record(started), AcceptOptions{.gate = gate, .drained = false});
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(Connect(port));
  ASSERT_TRUE(started.WaitFor(2));
  // Time for a third start to show up if the cap did not hold.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started.count(), 2u);  // the third waits in the backlog
  EXPECT_EQ(gate->open(), 2);
  {
    std::lock_guard lock(started.mutex);
    // Replacing the slot gives its place back, which should wake the accept loop.
    started.slots[0] = ConnectionSlot();  // one closes
  }
  EXPECT_TRUE(started.WaitFor(3, 900ms));  // sooner than the cap's recheck (1 s)
}

TEST_F(ListenerTest, AStarterFailureCountsAsAFailedAccept) {
  struct Case {
    int error;
    bool passes;  // retried after a pause, with a log line; else the loop ends
  };
  // The first three are among the errors the accept loop retries; EBADF is not.
  for (Case c : {Case{EMFILE, true}, Case{ENOBUFS, true}, Case{EPERM, true}, Case{EBADF, false}}) {
    SCOPED_TRACE(c.error);
    Started started;
    int failures = 1;
    // Capturing starts before the accept loop does, so that its retry line is not missed.
    testing::internal::CaptureStderr();
    uint16_t port = Start(
        [&, c](asio::io_context& loop, int fd, const tcp::endpoint& peer, ConnectionSlot slot) {
          // Only the first connection fails. Its descriptor is closed here, because the starter
          // owns it even when it returns an error.
          if (failures-- > 0) {
            ::close(fd);
            return boost::system::error_code(c.error, boost::system::system_category());
          }
          return Record(started)(loop, fd, peer, std::move(slot));
        },
        AcceptOptions{.drained = false});
    tcp::socket first = Connect(port);
    // The first connection is lost to the failure, so a second one is needed to show that
    // accepting went on.
    tcp::socket second = Connect(port);
    const std::string& listener = listener_text_;
    if (c.passes) {
      EXPECT_TRUE(started.WaitFor(1));
      std::string log = testing::internal::GetCapturedStderr();
      EXPECT_NE(log.find("http: Accept error: accept tcp " + listener + ": accept4: "),
                std::string::npos)
          << log;
      // The pause starts at 5 ms and doubles only on failures in a row; here there is just one.
      EXPECT_NE(log.find("; retrying in 5ms"), std::string::npos) << log;
      // A zero wait only asks whether the loop has ended.
      EXPECT_EQ(ended_.wait_for(0s), std::future_status::timeout);
    } else {
      ASSERT_EQ(ended_.wait_for(5s), std::future_status::ready);
      std::optional<AcceptFailure> failure = ended_.get();
      // Ends the capture, since the next case cannot start one while another is active.
      testing::internal::GetCapturedStderr();
      ASSERT_TRUE(failure);
      EXPECT_EQ(failure->code.value(), EBADF);
      EXPECT_EQ(failure->text, "accept tcp " + listener + ": accept4: bad file descriptor");
      EXPECT_EQ(started.count(), 0u);
    }
    Stop();
  }
}

}  // namespace
}  // namespace vantrel::net
