#pragma once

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
#include "net/socket_wait.h"
#include "runtime/event.h"

// The pool of kept origin connections behind OriginClient.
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

// One kept-alive connection to an origin.
struct OriginConn {
  OriginConn(tcp::socket socket, std::string key)
      : socket(std::move(socket)), key(std::move(key)) {}
  tcp::socket socket;
  std::string key;  // host:port it was dialed for
  Clock::time_point idle_since;
  bool used = false;  // has carried a whole exchange
};

// Puts an idle connection made on another loop on the caller's: left where
// it was, every read and write of the request would hop to that loop's
// thread and back. Nothing waits on an idle connection, so its descriptor can
// leave the other loop's reactor from here. False when it cannot move (it is
// then to be closed).
bool MoveTo(OriginConn& conn, const asio::any_io_executor& caller);

// A request waiting for a connection: one that comes free, or a new one.
struct ConnWaiter {
  explicit ConnWaiter(const asio::any_io_executor& executor) : handed(executor) {}
  runtime::LatchedEvent handed;
  // Under the pool's lock: what it was handed.
  std::unique_ptr<OriginConn> conn;
  std::optional<Error> error;  // the dial made for it failed
};

// The kept connections of all loops, and the requests waiting for one.
class OriginPool : public std::enable_shared_from_this<OriginPool> {
 public:
  explicit OriginPool(asio::io_context& context) : sweep_(context) {}

  // Registers a request that found no idle connection to `key`.
  std::shared_ptr<ConnWaiter> Wait(const std::string& key, const asio::any_io_executor& executor) {
    auto waiter = std::make_shared<ConnWaiter>(executor);
    std::lock_guard lock(mutex_);
    waiting_[key].push_back(waiter);
    return waiter;
  }

  // The request no longer waits; what it was handed is its to take.
  void StopWaiting(const std::string& key, const std::shared_ptr<ConnWaiter>& waiter,
                   std::unique_ptr<OriginConn>& conn, std::optional<Error>& error) {
    std::lock_guard lock(mutex_);
    RemoveWaiterLocked(key, waiter);
    conn = std::move(waiter->conn);
    error = std::move(waiter->error);
  }

  // A dial made for `waiter` succeeded: the connection is its own while it
  // waits, so that every request still waiting has a dial of its own under
  // way (and hears of that dial's failure); else it goes where a freed one goes.
  void Dialed(const std::string& key, const std::shared_ptr<ConnWaiter>& waiter,
              std::unique_ptr<OriginConn> conn) {
    {
      std::lock_guard lock(mutex_);
      if (RemoveWaiterLocked(key, waiter)) {
        waiter->conn = std::move(conn);
        waiter->handed.Raise();
        return;
      }
    }
    Put(std::move(conn));
  }

  // A dial made for `waiter` failed: it fails too, unless it has been served
  // by another connection meanwhile.
  void DialFailed(const std::string& key, const std::shared_ptr<ConnWaiter>& waiter, Error error) {
    std::lock_guard lock(mutex_);
    if (!RemoveWaiterLocked(key, waiter)) return;
    waiter->error = std::move(error);
    waiter->handed.Raise();
  }

  // A pooled connection to `key` that the origin has not closed, or null.
  // One made on the caller's own event loop comes first: its events then
  // reach the request without a hop to another thread.
  std::unique_ptr<OriginConn> Take(const std::string& key, const asio::any_io_executor& caller) {
    const auto* loop = caller.target<asio::io_context::executor_type>();
    for (;;) {
      std::unique_ptr<OriginConn> conn;
      {
        std::lock_guard lock(mutex_);
        auto it = idle_.find(key);
        if (it == idle_.end() || it->second.empty()) return nullptr;
        std::vector<std::unique_ptr<OriginConn>>& conns = it->second;
        auto pick = conns.end() - 1;  // the most recently used
        if (loop) {
          for (auto c = conns.rbegin(); c != conns.rend(); ++c) {
            const auto* own = (*c)->socket.get_executor().target<asio::io_context::executor_type>();
            if (own && &own->context() == &loop->context()) {
              pick = std::prev(c.base());
              break;
            }
          }
        }
        conn = std::move(*pick);
        conns.erase(pick);
        --count_;
      }
      // Anything readable on an idle connection (its end, or bytes nobody
      // asked for) makes it unfit for another request.
      if (Clock::now() - conn->idle_since >= kIdleTimeout || net::ReadableNow(conn->socket))
        continue;
      if (MoveTo(*conn, caller)) return conn;
    }
  }

  void Put(std::unique_ptr<OriginConn> conn) {
    std::lock_guard lock(mutex_);
    // A request dialing for this origin takes it at once.
    if (auto it = waiting_.find(conn->key); it != waiting_.end()) {
      std::shared_ptr<ConnWaiter> waiter = std::move(it->second.front());
      it->second.pop_front();
      if (it->second.empty()) waiting_.erase(it);
      waiter->conn = std::move(conn);
      waiter->handed.Raise();
      return;
    }
    std::vector<std::unique_ptr<OriginConn>>& same = idle_[conn->key];
    conn->idle_since = Clock::now();
    same.push_back(std::move(conn));
    ++count_;
    Clock::time_point due = same.size() > kIdlePerOrigin || count_ > kIdleInAll
                                ? same.front()->idle_since + kSurplusGrace
                                : same.back()->idle_since + kIdleTimeout;
    if (!sweeping_ || due < sweep_at_) ArmSweepLocked(due);
  }

 private:
  bool RemoveWaiterLocked(const std::string& key, const std::shared_ptr<ConnWaiter>& waiter) {
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return false;
    size_t removed = std::erase(it->second, waiter);
    if (it->second.empty()) waiting_.erase(it);
    return removed > 0;
  }

  // The idle connections of the origin whose oldest is the oldest of all;
  // called only while some are idle.
  std::vector<std::unique_ptr<OriginConn>>* OldestLocked() {
    std::vector<std::unique_ptr<OriginConn>>* from = nullptr;
    for (auto& [key, conns] : idle_) {
      if (!conns.empty() && (!from || conns.front()->idle_since < from->front()->idle_since)) {
        from = &conns;
      }
    }
    return from;
  }

  void ArmSweepLocked(Clock::time_point at) {
    sweeping_ = true;
    sweep_at_ = at;
    sweep_.expires_at(at);  // a wait for a later time ends as aborted
    sweep_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Sweep();
    });
  }

  // Closes connections idle for too long, and surplus ones past their grace:
  // those beyond kIdlePerOrigin of their origin, then the oldest beyond
  // kIdleInAll.
  void Sweep() {
    std::vector<std::unique_ptr<OriginConn>> closing;
    std::lock_guard lock(mutex_);
    Clock::time_point now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (auto& [key, conns] : idle_) {
      size_t drop = 0;  // oldest first
      while (drop < conns.size() && (now - conns[drop]->idle_since >= kIdleTimeout ||
                                     (conns.size() - drop > kIdlePerOrigin &&
                                      now - conns[drop]->idle_since >= kSurplusGrace))) {
        ++drop;
      }
      std::move(conns.begin(), conns.begin() + static_cast<ptrdiff_t>(drop),
                std::back_inserter(closing));
      conns.erase(conns.begin(), conns.begin() + static_cast<ptrdiff_t>(drop));
      count_ -= drop;
    }
    while (count_ > kIdleInAll) {
      std::vector<std::unique_ptr<OriginConn>>* from = OldestLocked();
      if (now - from->front()->idle_since < kSurplusGrace) {
        next = from->front()->idle_since + kSurplusGrace;
        break;
      }
      closing.push_back(std::move(from->front()));
      from->erase(from->begin());
      --count_;
    }
    for (auto it = idle_.begin(); it != idle_.end();) {
      auto& conns = it->second;
      if (!conns.empty()) {
        next = std::min(next, conns.size() > kIdlePerOrigin
                                  ? conns.front()->idle_since + kSurplusGrace
                                  : conns.front()->idle_since + kIdleTimeout);
      }
      it = conns.empty() ? idle_.erase(it) : std::next(it);
    }
    sweeping_ = false;
    if (next != Clock::time_point::max()) ArmSweepLocked(next);
  }

  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<std::unique_ptr<OriginConn>>> idle_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<ConnWaiter>>> waiting_;
  size_t count_ = 0;
  asio::steady_timer sweep_;
  bool sweeping_ = false;
  Clock::time_point sweep_at_;
};

}  // namespace origin_pool

using origin_pool::ConnWaiter;
using origin_pool::MoveTo;
using origin_pool::OriginConn;
using origin_pool::OriginPool;

}  // namespace vantrel::http_client
