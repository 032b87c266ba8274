#pragma once

#include <unistd.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "runtime/event.h"

// The kept origin connections behind OriginClient: one pool per event loop,
// owned by the loop and freed with it. A request takes an idle connection of
// its own loop first, without a lock; when its loop has none and another loop
// keeps one to the same origin, that loop takes it out of its reactor on its
// own thread and hands it over. The limits (per origin, in all) and the
// requests waiting for a connection are the process's.
namespace vantrel::http_client {

namespace origin_pool {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kIdlePerOrigin = 2;
inline constexpr size_t kIdleInAll = 100;
inline constexpr auto kIdleTimeout = std::chrono::seconds(90);
// Connections freed beyond kIdlePerOrigin, or beyond kIdleInAll, stay this
// long for the requests that follow under load: closing them at once would
// make nearly every request of a busy origin open a connection of its own
// (with more requests in flight than kIdleInAll, a loop's bursts of freed and
// wanted connections overflow the pool and each overflow costs a dial).
inline constexpr auto kSurplusGrace = std::chrono::seconds(1);

// One kept-alive connection to an origin, on the loop of the pool or the
// request that holds it.
struct OriginConn {
  OriginConn(tcp::socket socket, std::string key)
      : socket(std::move(socket)), key(std::move(key)) {}
  tcp::socket socket;
  std::string key;  // host:port it was dialed for
  Clock::time_point idle_since;
  bool used = false;  // has carried a whole exchange
};

// An idle connection taken out of its loop's reactor, on that loop's thread,
// on its way to a request on another loop. Closed unless adopted.
struct DetachedConn {
  DetachedConn(int fd, tcp protocol, std::string key, bool used)
      : fd(fd), protocol(protocol), key(std::move(key)), used(used) {}
  ~DetachedConn() {
    if (fd >= 0) ::close(fd);
  }
  DetachedConn(const DetachedConn&) = delete;
  DetachedConn& operator=(const DetachedConn&) = delete;

  int fd;
  tcp protocol;
  std::string key;
  bool used;
};

// Takes an idle connection out of its loop; called on that loop. Null when
// it cannot leave (it is then closed).
std::unique_ptr<DetachedConn> Detach(std::unique_ptr<OriginConn> conn);
// Puts a detached connection on `loop`; called on that loop. Null when it
// cannot (it is then closed).
std::unique_ptr<OriginConn> Adopt(std::unique_ptr<DetachedConn> conn, asio::io_context& loop);

// What a waiting request is handed: a connection of its own loop, or one
// detached from another loop for it to adopt.
struct Handed {
  std::unique_ptr<OriginConn> conn;
  std::unique_ptr<DetachedConn> moved;
  explicit operator bool() const { return conn || moved; }
};

// A request waiting for a connection: one that comes free, a new one, or one
// another loop hands over.
struct ConnWaiter {
  ConnWaiter(const asio::any_io_executor& executor, asio::io_context& loop)
      : handed(executor), loop(&loop) {}
  runtime::LatchedEvent handed;
  asio::io_context* const loop;  // the request's
  // Set before `handed` is raised (under the origin's lock when it waits
  // there); read once it has been.
  Handed conn;
  std::optional<Error> error;  // the dial made for it failed
};

struct Kept;

// One origin as all loops see it: the requests waiting for a connection to
// it, and the loops that keep idle ones. Lives while a loop keeps an entry
// for it or a request holds it.
class OriginShare {
 public:
  explicit OriginShare(std::string key) : key(std::move(key)) {}
  ~OriginShare();
  OriginShare(const OriginShare&) = delete;
  OriginShare& operator=(const OriginShare&) = delete;

  // The record of `key`, made when no loop or request holds one.
  static std::shared_ptr<OriginShare> Of(const std::string& key);

  // Registers a request that found no idle connection.
  void Wait(const std::shared_ptr<ConnWaiter>& waiter) {
    std::lock_guard lock(mutex);
    waiters.push_back(waiter);
    waiting.store(waiters.size(), std::memory_order_relaxed);
  }

  // The request no longer waits; what it was handed is its to take.
  void StopWaiting(const std::shared_ptr<ConnWaiter>& waiter, Handed& handed,
                   std::optional<Error>& error) {
    std::lock_guard lock(mutex);
    RemoveLocked(waiter);
    handed = std::move(waiter->conn);
    error = std::move(waiter->error);
  }

  // A dial made for `waiter` failed: it fails too, unless it has been served
  // by another connection meanwhile.
  void DialFailed(const std::shared_ptr<ConnWaiter>& waiter, Error error) {
    std::lock_guard lock(mutex);
    if (!RemoveLocked(waiter)) return;
    waiter->error = std::move(error);
    waiter->handed.Raise();
  }

  bool RemoveLocked(const std::shared_ptr<ConnWaiter>& waiter) {
    size_t removed = std::erase(waiters, waiter);
    waiting.store(waiters.size(), std::memory_order_relaxed);
    return removed > 0;
  }

  const std::string key;
  std::atomic<size_t> idle{0};     // kept by all loops
  std::atomic<size_t> waiting{0};  // waiters.size(), read without the lock
  std::mutex mutex;
  std::deque<std::shared_ptr<ConnWaiter>> waiters;  // first come, first served
  std::vector<Kept*> keepers;                       // the loops' entries
};

class OriginPool;

// The idle connections one loop keeps to one origin.
struct Kept {
  OriginPool* pool = nullptr;
  std::shared_ptr<OriginShare> share;
  std::vector<std::unique_ptr<OriginConn>> conns;  // oldest first
  std::atomic<size_t> count{0};                    // conns.size(), for other loops
};

// The kept connections of one loop. Used from that loop only: a loop run by
// one thread, as the server's are, touches its pool without a lock; one run
// by several threads takes the pool's lock.
class OriginPool : public std::enable_shared_from_this<OriginPool> {
 public:
  explicit OriginPool(asio::io_context& loop);
  ~OriginPool();
  OriginPool(const OriginPool&) = delete;
  OriginPool& operator=(const OriginPool&) = delete;

  asio::io_context& loop() const { return loop_; }

  // Closes every kept connection and leaves the origins' records: the loop
  // is going. Connections freed afterwards are closed.
  void Shutdown();

  // A kept connection to `key` of this loop that the origin has not closed,
  // or null.
  std::unique_ptr<OriginConn> Take(const std::string& key);

  // The record of `key`, for a request that found no connection here.
  std::shared_ptr<OriginShare> ShareOf(const std::string& key);

  // Asks a loop that keeps an idle connection to the origin to hand one
  // over; raised with nothing when it had none left. Null when no other loop
  // keeps one.
  std::shared_ptr<ConnWaiter> AskAnother(OriginShare& share, const asio::any_io_executor& executor);

  // A dial made for `waiter` succeeded: the connection is its own while it
  // waits, so that every request still waiting has a dial of its own under
  // way (and hears of that dial's failure); else it goes where a freed one goes.
  void Dialed(OriginShare& share, const std::shared_ptr<ConnWaiter>& waiter,
              std::unique_ptr<OriginConn> conn);

  // A connection made on this loop is free: a request waiting for its
  // origin takes it at once, else this loop keeps it.
  void Put(std::unique_ptr<OriginConn> conn);

 private:
  std::unique_lock<std::mutex> Lock() {
    return shared_ ? std::unique_lock(mutex_) : std::unique_lock<std::mutex>();
  }
  std::unique_ptr<OriginConn> TakeLocked(const std::string& key);
  void HandOver(const std::string& key, std::shared_ptr<ConnWaiter> ask);
  Kept& KeptLocked(const std::string& key);
  void Leave(Kept& kept);
  Kept* OldestLocked();
  void ArmSweepLocked(Clock::time_point at);
  void Sweep();

  asio::io_context& loop_;
  const bool shared_;  // run by several threads
  std::mutex mutex_;   // when shared_
  std::unordered_map<std::string, std::unique_ptr<Kept>> kept_;
  size_t count_ = 0;  // kept by this loop
  bool closed_ = false;
  asio::steady_timer sweep_;
  bool sweeping_ = false;
  Clock::time_point sweep_at_;
};

}  // namespace origin_pool

using origin_pool::ConnWaiter;
using origin_pool::OriginConn;
using origin_pool::OriginPool;

}  // namespace vantrel::http_client
