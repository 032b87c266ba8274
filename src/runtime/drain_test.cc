#include "runtime/drain.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace vantrel::runtime {
namespace {

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

// The drain is once per process: one test walks through all of it.
TEST(Drain, WindsDownEveryWatchOnItsLoopAndTellsWhenNoneIsLeft) {
  boost::asio::io_context loop;
  auto guard = boost::asio::make_work_guard(loop);
  std::thread runner([&] { loop.run(); });
  auto on_loop = [&](auto f) {
    std::promise<void> done;
    boost::asio::post(loop, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  };

  // Three watches on the loop; winding down the first ends the second, which
  // the walk must then skip; the third has nothing to do.
  struct State {
    std::unique_ptr<DrainWatch> a, b, c;
    int a_wound = 0, b_wound = 0;
  } s;
  on_loop([&] {
    s.b = std::make_unique<DrainWatch>([](void* state) { ++static_cast<State*>(state)->b_wound; },
                                       &s);
    s.a = std::make_unique<DrainWatch>(
        [](void* state) {
          auto* st = static_cast<State*>(state);
          ++st->a_wound;
          st->b.reset();
        },
        &s);
    s.c = std::make_unique<DrainWatch>();
  });
  EXPECT_EQ(InFlight(), 3);
  EXPECT_FALSE(Draining());

  // A listener: the drain shuts it, so connecting is refused.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length);
  auto watch = std::make_unique<ListenerWatch>(listener);

  BeginDrain({&loop});
  EXPECT_TRUE(Draining());
  on_loop([] {});  // the wind-down posted before this has run
  EXPECT_EQ(s.a_wound, 1);
  EXPECT_EQ(s.b_wound, 0);
  EXPECT_EQ(InFlight(), 2);
  int client = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(client);
  watch.reset();
  close(listener);

  // Idle is told once the last watch is done, not before.
  uint64_t count;
  while (read(DrainIdleFd(), &count, sizeof count) > 0) {
  }
  on_loop([&] { s.a.reset(); });
  EXPECT_FALSE(Readable(DrainIdleFd(), 50));
  on_loop([&] { s.c->Done(); });
  EXPECT_EQ(InFlight(), 0);
  EXPECT_TRUE(Readable(DrainIdleFd(), 1000));
  on_loop([&] { s.c.reset(); });  // Done twice counts once
  EXPECT_EQ(InFlight(), 0);

  guard.reset();
  runner.join();
}

// What a loop still held when its thread ended is destroyed by another thread
// (the one that destroys the loop). Its watch must not reach into the ended
// thread's storage, which may be gone by then: here the thread runs on a
// stack of our own, which holds its thread-local storage and is made
// unreadable once the thread has ended.
TEST(DrainWatchTest, AWatchThatOutlivesItsThreadEndsWithoutTouchingIt) {
  constexpr size_t kStack = 1 << 20;
  void* stack = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(stack, MAP_FAILED);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  ASSERT_EQ(pthread_attr_setstack(&attr, stack, kStack), 0);
  struct Made {
    std::unique_ptr<DrainWatch> first, second;
  } made;
  const int64_t before = InFlight();
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* m = static_cast<Made*>(arg);
                  m->first = std::make_unique<DrainWatch>();
                  m->second = std::make_unique<DrainWatch>();
                  return nullptr;
                },
                &made),
            0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(InFlight(), before + 2);
  ASSERT_EQ(mprotect(stack, kStack, PROT_NONE), 0);
  made.second.reset();  // the head of the ended thread's list
  made.first.reset();
  EXPECT_EQ(InFlight(), before);
  munmap(stack, kStack);
}

}  // namespace
}  // namespace vantrel::runtime
