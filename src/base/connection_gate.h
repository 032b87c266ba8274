#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

// How many connections a listener holds open at once. At the cap its accept
// loop stops taking connections, which then wait in the listen backlog, and
// goes on once one closes: a connection is never accepted only to be dropped.
namespace vantrel {

class ConnectionGate;

// One open connection's place: given back when the slot goes, from any
// thread. It keeps its gate: connections may outlive their listener.
class ConnectionSlot {
 public:
  ConnectionSlot() = default;
  explicit ConnectionSlot(std::shared_ptr<ConnectionGate> gate) : gate_(std::move(gate)) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&& other) noexcept {
    if (this != &other) {
      Reset();
      gate_ = std::move(other.gate_);
    }
    return *this;
  }
  ~ConnectionSlot() { Reset(); }

  inline void Reset();

 private:
  std::shared_ptr<ConnectionGate> gate_;
};

class ConnectionGate : public std::enable_shared_from_this<ConnectionGate> {
 public:
  // `cap` <= 0: no cap (the count is still kept).
  explicit ConnectionGate(int64_t cap) : cap_(cap) {}
  ConnectionGate(const ConnectionGate&) = delete;
  ConnectionGate& operator=(const ConnectionGate&) = delete;

  int64_t cap() const { return cap_; }
  int64_t open() const { return open_.load(std::memory_order_acquire); }
  bool HasRoom() const { return cap_ <= 0 || open() < cap_; }

  // Made by make_shared: a slot holds the gate.
  ConnectionSlot Take() {
    open_.fetch_add(1, std::memory_order_acq_rel);
    return ConnectionSlot(shared_from_this());
  }

  // The accept loop's wake-up, called on the thread that gives back the
  // slot that made room while the loop waited (see Pause).
  void SetWaker(std::function<void()> waker) { waker_ = std::move(waker); }

  // The accept loop is about to wait for room: true when it must (no room
  // even after announcing the wait), false when it may go on at once. Once
  // it has waited, the next slot given back calls the waker.
  bool Pause() {
    waiting_.store(true, std::memory_order_seq_cst);
    if (HasRoom()) {
      waiting_.store(false, std::memory_order_relaxed);
      return false;
    }
    return true;
  }

  void Release() {
    open_.fetch_sub(1, std::memory_order_seq_cst);
    if (waiting_.load(std::memory_order_seq_cst) &&
        waiting_.exchange(false, std::memory_order_acq_rel) && waker_) {
      waker_();
    }
  }

 private:
  const int64_t cap_;
  std::atomic<int64_t> open_{0};
  std::atomic<bool> waiting_{false};
  std::function<void()> waker_;
};

void ConnectionSlot::Reset() {
  if (std::shared_ptr<ConnectionGate> gate = std::move(gate_)) gate->Release();
}

// The caps the two proxy listeners get when they are left to choose (0):
// shares of the process's descriptor limit after a reserve for its own files,
// loops, listeners and pooled origin connections. An HTTP connection may need
// an origin connection and a pipe pair per tunnel direction beside its own, a
// gRPC connection shares the gateway connections.
struct AutomaticCaps {
  int64_t http = 0;
  int64_t grpc = 0;
};

inline AutomaticCaps CapsForDescriptorLimit(int64_t limit) {
  int64_t reserve = std::max<int64_t>(64, limit / 8);
  int64_t usable = std::max<int64_t>(limit - reserve, 16);
  // Half of what is usable goes to HTTP clients at two descriptors each, a
  // quarter to gRPC callers; the rest is slack for pipes and the origin pool.
  return {std::max<int64_t>(usable / 4, 4), std::max<int64_t>(usable / 4, 4)};
}

// A listener's cap on open connections: the configured one, or for 0 its
// share of the current descriptor limit; negative: none.
inline int64_t ResolveConnectionCap(int64_t configured, bool http) {
  if (configured != 0) return configured;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  AutomaticCaps caps = CapsForDescriptorLimit(static_cast<int64_t>(limit.rlim_cur));
  return http ? caps.http : caps.grpc;
}

}  // namespace vantrel
