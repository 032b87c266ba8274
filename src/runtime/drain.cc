#include "runtime/drain.h"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <mutex>

namespace vantrel::runtime {
namespace {

std::atomic<bool> draining{false};
std::atomic<int64_t> in_flight{0};

int IdleFd() {
  static const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

void NoteIdle() {
  uint64_t one = 1;
  (void)!write(IdleFd(), &one, sizeof one);
}

// The next watch a wind-down in progress will visit (a wind-down may end
// other watches as it goes).
thread_local DrainWatch* visiting_next = nullptr;

struct Listeners {
  std::mutex mutex;
  std::vector<int> fds;
};

Listeners& TheListeners() {
  static Listeners* listeners = new Listeners;
  return *listeners;
}

}  // namespace

// The watches of one thread, newest first. A watch can outlive its thread:
// what a loop still held when its thread ended is destroyed later, by the
// thread that destroys the loop. The list lets its watches go when the
// thread ends, so that they never reach into the ended thread's storage.
struct DrainWatch::List {
  DrainWatch* head = nullptr;
  ~List() {
    for (DrainWatch* w = head; w != nullptr;) {
      DrainWatch* next = w->next_;
      w->list_ = nullptr;
      w->prev_ = w->next_ = nullptr;
      w = next;
    }
    head = nullptr;
  }
};

namespace {
thread_local DrainWatch::List watches;
}  // namespace

bool Draining() { return draining.load(std::memory_order_relaxed); }

DrainWatch::DrainWatch(WindDown wind_down, void* arg)
    : wind_down_(wind_down), arg_(arg), list_(&watches) {
  in_flight.fetch_add(1, std::memory_order_relaxed);
  next_ = list_->head;
  if (next_) next_->prev_ = this;
  list_->head = this;
}

void DrainWatch::Done() {
  if (done_) return;
  done_ = true;
  if (list_ != nullptr) {
    if (visiting_next == this) visiting_next = next_;
    if (prev_) {
      prev_->next_ = next_;
    } else if (list_->head == this) {
      list_->head = next_;
    }
    if (next_) next_->prev_ = prev_;
    prev_ = next_ = nullptr;
    list_ = nullptr;
  }
  if (in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1 && Draining()) NoteIdle();
}

void DrainWatch::WindDownThisThread() {
  for (DrainWatch* w = watches.head; w != nullptr; w = visiting_next) {
    visiting_next = w->next_;
    if (w->wind_down_) w->wind_down_(w->arg_);
  }
  visiting_next = nullptr;
}

ListenerWatch::ListenerWatch(int fd) : fd_(fd) {
  Listeners& listeners = TheListeners();
  std::lock_guard lock(listeners.mutex);
  // A listener that comes up once the drain has begun takes nobody.
  if (Draining()) ::shutdown(fd, SHUT_RD);
  listeners.fds.push_back(fd);
}

ListenerWatch::~ListenerWatch() {
  Listeners& listeners = TheListeners();
  std::lock_guard lock(listeners.mutex);
  std::erase(listeners.fds, fd_);
}

void BeginDrain(const std::vector<boost::asio::io_context*>& loops) {
  if (draining.exchange(true)) return;
  {
    // Shutting a listening socket ends its listening state at once: new
    // connections are refused and a waiting accept wakes up.
    Listeners& listeners = TheListeners();
    std::lock_guard lock(listeners.mutex);
    for (int fd : listeners.fds) ::shutdown(fd, SHUT_RD);
  }
  for (boost::asio::io_context* loop : loops) {
    boost::asio::post(*loop, [] { DrainWatch::WindDownThisThread(); });
  }
  if (InFlight() == 0) NoteIdle();
}

int64_t InFlight() { return in_flight.load(std::memory_order_acquire); }

int DrainIdleFd() { return IdleFd(); }

}  // namespace vantrel::runtime
