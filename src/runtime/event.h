#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/task.h"

// Wake-ups for one waiting coroutine. The two differ in a raise that comes
// while nobody waits: a LatchedEvent keeps it for the next wait, a PulseEvent
// lets it pass.
namespace vantrel::runtime {

// Keeps an unawaited raise: the next Wait returns at once. Safe to raise from
// any thread.
class LatchedEvent {
 public:
  explicit LatchedEvent(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}
  void Raise() { channel_.try_send(boost::system::error_code()); }
  Task<void> Wait() {
    co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// Drops an unawaited raise: only a Wait in progress is woken. Raised and
// awaited on its own loop only.
class PulseEvent {
 public:
  template <class Executor>
  explicit PulseEvent(const Executor& executor) : timer_(executor) {}
  Task<void> Wait() {
    timer_.expires_at(boost::asio::steady_timer::time_point::max());
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  void Raise() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

}  // namespace vantrel::runtime
