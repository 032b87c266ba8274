#include "http_client/origin_pool.h"

#include <algorithm>
#include <boost/asio/detail/scheduler.hpp>
#include <boost/asio/post.hpp>

#include "net/socket_wait.h"

namespace vantrel::http_client::origin_pool {

namespace {

// Idle connections kept by all loops, against kIdleInAll.
std::atomic<size_t> idle_in_all{0};

// The origins' records, by host:port.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<OriginShare>> shares;
};

Registry& Shares() {
  static Registry* const registry = new Registry;  // lives as long as the process
  return *registry;
}

// Takes one from `count` if that leaves it at `limit` or more: a surplus
// connection that this loop may close. Another loop closing one at the same
// time cannot take the count below the limit.
bool ClaimSurplus(std::atomic<size_t>& count, size_t limit) {
  size_t now = count.load(std::memory_order_relaxed);
  while (now > limit) {
    if (count.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

// Whether the loop's io_context runs on one thread only (it was made for one).
bool RunByOneThread(asio::io_context& loop) {
  int hint = asio::use_service<asio::detail::scheduler>(loop).concurrency_hint();
  return hint == 1 || !BOOST_ASIO_CONCURRENCY_HINT_IS_LOCKING(SCHEDULER, hint);
}

// An answer to a loop's request for a connection: raised with nothing when
// the loop asked goes before it could answer.
struct Answer {
  explicit Answer(std::shared_ptr<ConnWaiter> ask) : ask(std::move(ask)) {}
  Answer(Answer&&) = default;
  ~Answer() {
    if (ask) ask->handed.Raise();
  }
  std::shared_ptr<ConnWaiter> ask;
};

}  // namespace

std::unique_ptr<DetachedConn> Detach(std::unique_ptr<OriginConn> conn) {
  boost::system::error_code ec;
  tcp protocol = conn->socket.local_endpoint(ec).protocol();
  if (ec) return nullptr;
  // Nothing waits on an idle connection: its descriptor leaves the reactor
  // as it is.
  int fd = conn->socket.release(ec);
  if (ec) return nullptr;
  return std::make_unique<DetachedConn>(fd, protocol, std::move(conn->key), conn->used);
}

std::unique_ptr<OriginConn> Adopt(std::unique_ptr<DetachedConn> conn, asio::io_context& loop) {
  tcp::socket socket(loop);
  int fd = std::exchange(conn->fd, -1);
  if (net::AdoptNewSocket(socket, conn->protocol, fd)) return nullptr;
  auto adopted = std::make_unique<OriginConn>(std::move(socket), std::move(conn->key));
  adopted->used = conn->used;
  return adopted;
}

std::shared_ptr<OriginShare> OriginShare::Of(const std::string& key) {
  Registry& registry = Shares();
  std::lock_guard lock(registry.mutex);
  std::weak_ptr<OriginShare>& slot = registry.shares[key];
  std::shared_ptr<OriginShare> share = slot.lock();
  if (!share) {
    share = std::make_shared<OriginShare>(key);
    slot = share;
  }
  return share;
}

OriginShare::~OriginShare() {
  Registry& registry = Shares();
  std::lock_guard lock(registry.mutex);
  // A later record of the same origin may have taken the slot meanwhile.
  if (auto it = registry.shares.find(key); it != registry.shares.end() && it->second.expired()) {
    registry.shares.erase(it);
  }
}

OriginPool::OriginPool(asio::io_context& loop)
    : loop_(loop), shared_(!RunByOneThread(loop)), sweep_(loop) {}

OriginPool::~OriginPool() { Shutdown(); }

void OriginPool::Shutdown() {
  auto lock = Lock();
  if (closed_) return;
  closed_ = true;
  sweep_.cancel();
  for (auto& [key, kept] : kept_) Leave(*kept);
  kept_.clear();
  count_ = 0;
}

// Takes this loop's entry out of its origin's record, with what it keeps.
void OriginPool::Leave(Kept& kept) {
  OriginShare& share = *kept.share;
  {
    std::lock_guard lock(share.mutex);
    std::erase(share.keepers, &kept);
  }
  share.idle.fetch_sub(kept.conns.size(), std::memory_order_relaxed);
  idle_in_all.fetch_sub(kept.conns.size(), std::memory_order_relaxed);
  count_ -= kept.conns.size();
  kept.conns.clear();
  kept.count.store(0, std::memory_order_relaxed);
}

std::unique_ptr<OriginConn> OriginPool::Take(const std::string& key) {
  auto lock = Lock();
  return TakeLocked(key);
}

std::unique_ptr<OriginConn> OriginPool::TakeLocked(const std::string& key) {
  auto it = kept_.find(key);
  if (it == kept_.end()) return nullptr;
  Kept& kept = *it->second;
  while (!kept.conns.empty()) {
    std::unique_ptr<OriginConn> conn = std::move(kept.conns.back());  // the most recently used
    kept.conns.pop_back();
    kept.count.store(kept.conns.size(), std::memory_order_relaxed);
    kept.share->idle.fetch_sub(1, std::memory_order_relaxed);
    idle_in_all.fetch_sub(1, std::memory_order_relaxed);
    --count_;
    // Anything readable on an idle connection (its end, or bytes nobody
    // asked for) makes it unfit for another request.
    if (Clock::now() - conn->idle_since >= kIdleTimeout || net::ReadableNow(conn->socket)) {
      continue;
    }
    return conn;
  }
  return nullptr;
}

std::shared_ptr<OriginShare> OriginPool::ShareOf(const std::string& key) {
  {
    auto lock = Lock();
    if (auto it = kept_.find(key); it != kept_.end()) return it->second->share;
  }
  return OriginShare::Of(key);
}

std::shared_ptr<ConnWaiter> OriginPool::AskAnother(OriginShare& share,
                                                   const asio::any_io_executor& executor) {
  if (share.idle.load(std::memory_order_relaxed) == 0) return nullptr;
  std::lock_guard lock(share.mutex);
  for (Kept* kept : share.keepers) {
    if (kept->pool == this || kept->count.load(std::memory_order_relaxed) == 0) continue;
    auto ask = std::make_shared<ConnWaiter>(executor, loop_);
    // A pool in the record is not yet shut down, so its loop is still there.
    asio::post(kept->pool->loop_, [pool = kept->pool->weak_from_this(), key = share.key,
                                   answer = Answer(ask)]() mutable {
      if (std::shared_ptr<OriginPool> owner = pool.lock()) {
        owner->HandOver(key, std::move(answer.ask));
      }
    });
    return ask;
  }
  return nullptr;
}

// On this loop: gives `ask` one of the idle connections to `key`, detached.
void OriginPool::HandOver(const std::string& key, std::shared_ptr<ConnWaiter> ask) {
  {
    auto lock = Lock();
    if (!closed_) {
      if (std::unique_ptr<OriginConn> conn = TakeLocked(key))
        ask->conn.moved = Detach(std::move(conn));
    }
  }
  ask->handed.Raise();
}

void OriginPool::Dialed(OriginShare& share, const std::shared_ptr<ConnWaiter>& waiter,
                        std::unique_ptr<OriginConn> conn) {
  {
    std::lock_guard lock(share.mutex);
    if (share.RemoveLocked(waiter)) {
      waiter->conn.conn = std::move(conn);
      waiter->handed.Raise();
      return;
    }
  }
  Put(std::move(conn));
}

// This loop's entry for `key`, made and entered in the origin's record when
// it has none.
Kept& OriginPool::KeptLocked(const std::string& key) {
  auto it = kept_.find(key);
  if (it != kept_.end()) return *it->second;
  auto kept = std::make_unique<Kept>();
  kept->pool = this;
  kept->share = OriginShare::Of(key);
  {
    std::lock_guard lock(kept->share->mutex);
    kept->share->keepers.push_back(kept.get());
  }
  return *kept_.emplace(key, std::move(kept)).first->second;
}

void OriginPool::Put(std::unique_ptr<OriginConn> conn) {
  auto lock = Lock();
  if (closed_) return;
  Kept& kept = KeptLocked(conn->key);
  OriginShare& share = *kept.share;
  // A request dialing for this origin, on any loop, takes it at once.
  if (share.waiting.load(std::memory_order_relaxed) > 0) {
    std::lock_guard share_lock(share.mutex);
    if (!share.waiters.empty()) {
      std::shared_ptr<ConnWaiter> waiter = std::move(share.waiters.front());
      share.waiters.pop_front();
      share.waiting.store(share.waiters.size(), std::memory_order_relaxed);
      if (waiter->loop == &loop_) {
        waiter->conn.conn = std::move(conn);
      } else if (!(waiter->conn.moved = Detach(std::move(conn)))) {
        // It could not leave this loop: the request waits for its own dial.
        share.waiters.push_front(std::move(waiter));
        share.waiting.store(share.waiters.size(), std::memory_order_relaxed);
        return;
      }
      waiter->handed.Raise();
      return;
    }
  }
  conn->idle_since = Clock::now();
  Clock::time_point idle_since = conn->idle_since;
  kept.conns.push_back(std::move(conn));
  kept.count.store(kept.conns.size(), std::memory_order_relaxed);
  ++count_;
  size_t of_origin = share.idle.fetch_add(1, std::memory_order_relaxed) + 1;
  size_t in_all = idle_in_all.fetch_add(1, std::memory_order_relaxed) + 1;
  Clock::time_point due = of_origin > kIdlePerOrigin || in_all > kIdleInAll
                              ? kept.conns.front()->idle_since + kSurplusGrace
                              : idle_since + kIdleTimeout;
  if (!sweeping_ || due < sweep_at_) ArmSweepLocked(due);
}

// This loop's entry whose oldest connection is its oldest; called only while
// it keeps some.
Kept* OriginPool::OldestLocked() {
  Kept* from = nullptr;
  for (auto& [key, kept] : kept_) {
    if (!kept->conns.empty() &&
        (!from || kept->conns.front()->idle_since < from->conns.front()->idle_since)) {
      from = kept.get();
    }
  }
  return from;
}

void OriginPool::ArmSweepLocked(Clock::time_point at) {
  sweeping_ = true;
  sweep_at_ = at;
  sweep_.expires_at(at);  // a wait for a later time ends as aborted
  sweep_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->Sweep();
  });
}

// Closes connections idle for too long, and surplus ones past their grace:
// those beyond kIdlePerOrigin of their origin, then the oldest beyond
// kIdleInAll, counted over all loops.
void OriginPool::Sweep() {
  std::vector<std::unique_ptr<OriginConn>> closing;
  auto lock = Lock();
  sweeping_ = false;
  if (closed_) return;
  Clock::time_point now = Clock::now();
  Clock::time_point next = Clock::time_point::max();
  auto drop_front = [&](Kept& kept) {
    closing.push_back(std::move(kept.conns.front()));
    kept.conns.erase(kept.conns.begin());
    kept.count.store(kept.conns.size(), std::memory_order_relaxed);
    --count_;
  };
  for (auto& [key, kept] : kept_) {
    OriginShare& share = *kept->share;
    while (!kept->conns.empty()) {  // oldest first
      auto idle = now - kept->conns.front()->idle_since;
      if (idle >= kIdleTimeout) {
        share.idle.fetch_sub(1, std::memory_order_relaxed);
      } else if (idle < kSurplusGrace || !ClaimSurplus(share.idle, kIdlePerOrigin)) {
        break;
      }
      idle_in_all.fetch_sub(1, std::memory_order_relaxed);
      drop_front(*kept);
    }
  }
  while (count_ > 0 && idle_in_all.load(std::memory_order_relaxed) > kIdleInAll) {
    Kept* from = OldestLocked();
    if (now - from->conns.front()->idle_since < kSurplusGrace) break;
    if (!ClaimSurplus(idle_in_all, kIdleInAll)) break;
    from->share->idle.fetch_sub(1, std::memory_order_relaxed);
    drop_front(*from);
  }
  for (auto it = kept_.begin(); it != kept_.end();) {
    Kept& kept = *it->second;
    if (kept.conns.empty()) {
      Leave(kept);
      it = kept_.erase(it);
      continue;
    }
    next = std::min(next, kept.share->idle.load(std::memory_order_relaxed) > kIdlePerOrigin
                              ? kept.conns.front()->idle_since + kSurplusGrace
                              : kept.conns.front()->idle_since + kIdleTimeout);
    ++it;
  }
  if (count_ > 0 && idle_in_all.load(std::memory_order_relaxed) > kIdleInAll) {
    next = std::min(next, OldestLocked()->conns.front()->idle_since + kSurplusGrace);
  }
  if (next != Clock::time_point::max()) ArmSweepLocked(next);
}

}  // namespace vantrel::http_client::origin_pool
