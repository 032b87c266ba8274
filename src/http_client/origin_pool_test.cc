#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "fixtures/origin.h"
#include "http_client/client_test_support.h"

// The kept origin connections: their limits, and the loops that keep them.
namespace vantrel::http_client {
namespace {

using namespace client_testing;
using testing::Origin;
using testing::OriginExchange;

TEST(ClientTest, KeepsTwoIdleConnectionsPerOriginOnceABurstHasPassed) {
  Barrier first(4), second(4), third(3);
  Origin origin([&](OriginExchange& e) {
    (e.request.target == "/first"    ? first
     : e.request.target == "/second" ? second
                                     : third)
        .Arrive();
    e.Respond(200, {}, "ok");
  });
  auto all_ok = [](const std::vector<Fetched>& results) {
    for (const Fetched& got : results) {
      if (got.error || got.body != "ok") return false;
    }
    return true;
  };
  ASSERT_TRUE(all_ok(SendTogether(origin.authority(), "/first", 4)));
  EXPECT_EQ(origin.connections(), 4);
  // Right after a burst its connections serve the next one.
  ASSERT_TRUE(all_ok(SendTogether(origin.authority(), "/second", 4)));
  EXPECT_EQ(origin.connections(), 4);
  // Once it has passed, two are kept: the third request needs a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(all_ok(SendTogether(origin.authority(), "/third", 3)));
  EXPECT_EQ(origin.connections(), 5);
}

TEST(ClientTest, ABurstBeyondTheIdleCapFindsItsConnectionsForTheNextBurst) {
  // More requests at once than the 100 idle connections kept in all: right
  // after the burst every one of its connections still serves the next.
  constexpr int kBurst = 120;
  Barrier first(kBurst), second(kBurst);
  Origin origin([&](OriginExchange& e) {
    (e.request.target == "/first" ? first : second).Arrive();
    e.Respond(200, {}, "ok");
  });
  auto all_ok = [](const std::vector<Fetched>& results) {
    for (const Fetched& got : results) {
      if (got.error || got.body != "ok") return false;
    }
    return true;
  };
  ASSERT_TRUE(all_ok(SendTogether(origin.authority(), "/first", kBurst)));
  EXPECT_EQ(origin.connections(), kBurst);
  ASSERT_TRUE(all_ok(SendTogether(origin.authority(), "/second", kBurst)));
  EXPECT_EQ(origin.connections(), kBurst);
}

TEST(ClientTest, ARequestTakesAConnectionMadeOnItsOwnLoopFirst) {
  asio::io_context* loops = TwoLoops();
  Barrier together(2);
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> peers;  // path -> connections it came on
  Origin origin([&](OriginExchange& e) {
    if (e.request.target == "/together") together.Arrive();
    {
      std::lock_guard lock(mutex);
      peers[e.request.target].insert(e.request.peer);
    }
    e.Respond(200, {}, "ok");
  });
  auto send_on = [&](asio::io_context& loop, const std::string& path) {
    Request request = Get(origin.authority(), path);
    std::promise<Fetched> done;
    asio::co_spawn(loop.get_executor(), Fetch(request),
                   [&done](std::exception_ptr, Fetched got) { done.set_value(std::move(got)); });
    return done.get_future().get();
  };
  // Two requests at once: each loop dials a connection of its own.
  auto first = std::async(std::launch::async, [&] { return send_on(loops[0], "/together"); });
  auto second = std::async(std::launch::async, [&] { return send_on(loops[1], "/together"); });
  ASSERT_EQ(first.get().body, "ok");
  ASSERT_EQ(second.get().body, "ok");
  ASSERT_EQ(peers["/together"].size(), 2u);
  // Taking turns, each loop's requests keep to one connection, and not the
  // other's, whichever was freed last.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send_on(loops[0], "/zero").body, "ok");
    ASSERT_EQ(send_on(loops[1], "/one").body, "ok");
  }
  EXPECT_EQ(origin.connections(), 2);
  EXPECT_EQ(peers["/zero"].size(), 1u);
  EXPECT_EQ(peers["/one"].size(), 1u);
  EXPECT_NE(peers["/zero"], peers["/one"]);
}

// A connection kept by one loop serves a request of the other, handed over by
// the loop that kept it; it then stays with its new loop, whose requests take
// it without the old loop's help, and goes back the same way.
TEST(ClientTest, AConnectionKeptByAnotherLoopIsHandedOverAndStaysWithItsNewLoop) {
  asio::io_context* loops = TwoLoops();
  std::mutex mutex;
  std::set<std::string> peers;
  Origin origin([&](OriginExchange& e) {
    {
      std::lock_guard lock(mutex);
      peers.insert(e.request.peer);
    }
    e.Respond(200, {}, e.request.target);
  });
  auto send_on = [&](asio::io_context& loop, const std::string& path) {
    Request request = Get(origin.authority(), path);
    return SendOn(loop, request).body;
  };
  ASSERT_EQ(send_on(loops[0], "/zero"), "/zero");
  ASSERT_EQ(send_on(loops[1], "/one"), "/one");
  EXPECT_EQ(origin.connections(), 1);
  // Loop 0 held up: loop 1 is served by the connection it keeps now.
  std::promise<void> release;
  std::promise<void> held;
  asio::post(loops[0], [&held, wait = release.get_future().share()] {
    held.set_value();
    wait.wait();
  });
  held.get_future().wait();
  auto alone = std::async(std::launch::async, [&] { return send_on(loops[1], "/alone"); });
  bool served = alone.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(served);
  EXPECT_EQ(alone.get(), "/alone");
  ASSERT_EQ(send_on(loops[0], "/back"), "/back");
  EXPECT_EQ(origin.connections(), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(peers.size(), 1u);
}

// An origin that answers the first request of each connection, then closes
// the connection when the next one arrives, without a word.
TEST(ClientTest, RequestsLostWithAKeptConnectionAreSentAgainOnlyWhenReplayable) {
  testing::TcpServer origin([](int fd) {
    if (ReadHead(fd).empty()) return;
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ReadHead(fd);
  });
  std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  auto send = [&](const std::string& method, const char* key) {
    Request request = Get(authority, "/");
    request.method = method;
    if (key) request.header.Add(std::string_view(key), "k1");
    return Send(request);
  };
  ASSERT_FALSE(send("GET", nullptr).error);
  // Kept connection dropped: a GET goes again on a new connection.
  Fetched again = send("GET", nullptr);
  ASSERT_FALSE(again.error) << again.error->Text();
  EXPECT_EQ(again.body, "ok");
  EXPECT_EQ(origin.accepted(), 2);
  // A POST is not sent twice, unless it carries an idempotency key.
  Fetched post = send("POST", nullptr);
  ASSERT_TRUE(post.error);
  EXPECT_EQ(post.error->Text(), "origin closed the connection before answering");
  ASSERT_FALSE(send("GET", nullptr).error);
  Fetched keyed = send("POST", "Idempotency-Key");
  ASSERT_FALSE(keyed.error) << keyed.error->Text();
  EXPECT_EQ(keyed.body, "ok");
}

// What an origin may do to a kept connection while it idles: neither leaves
// it fit for the next request, which must go on a new connection (even a
// POST, which is never sent twice) and get its own answer.
TEST(ClientTest, AKeptConnectionTheOriginClosedOrSpokeOnIsNotUsedAgain) {
  struct Case {
    const char* name;
    const char* after_answer;  // null: the origin closes the connection
  };
  const Case cases[] = {
      {"closed", nullptr},
      {"unasked answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> spoke{0};
    testing::TcpServer origin([&](int fd) {
      if (ReadHead(fd).empty()) return;
      testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (c.after_answer) {
        // Later, apart from the answer, while the connection idles.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        testing::SendAll(fd, c.after_answer);
        ++spoke;
        ReadHead(fd);
      } else {
        ++spoke;
      }
    });
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    Request first = Get(authority, "/");
    ASSERT_EQ(Send(first).body, "ok");
    for (int i = 0; i < 100 && spoke.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(spoke.load(), 1);
    // Time for the origin's close (once its handler returns) or its bytes to
    // reach the client's end of the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Request post = Get(authority, "/");
    post.method = "POST";
    Fetched got = Send(post);
    ASSERT_FALSE(got.error) << got.error->Text();
    EXPECT_EQ(got.body, "ok");
    EXPECT_EQ(origin.accepted(), 2);
  }
}

// A loop's kept connections close when the loop goes; the loops that remain
// dial afresh rather than ask it for one.
TEST(ClientTest, ALoopsKeptConnectionsCloseWithTheLoop) {
  std::atomic<int> closed{0};
  testing::TcpServer origin([&](int fd) {
    while (!ReadHead(fd).empty()) {
      testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    ++closed;
  });
  std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  {
    asio::io_context loop(1);
    auto busy = asio::make_work_guard(loop);
    std::thread runner([&loop] { loop.run(); });
    Request request = Get(authority, "/");
    EXPECT_EQ(SendOn(loop, request).body, "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(closed.load(), 0);  // kept
    busy.reset();
    loop.stop();
    runner.join();
  }
  for (int i = 0; i < 250 && closed.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(closed.load(), 1);
  Request again = Get(authority, "/");
  EXPECT_EQ(SendOn(TwoLoops()[1], again).body, "ok");
  EXPECT_EQ(origin.accepted(), 2);
}

}  // namespace
}  // namespace vantrel::http_client
