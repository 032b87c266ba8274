#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/handler.h"

namespace vantrel::http {

// A wake-up for one waiting coroutine, safe to raise from any thread; a raise
// with nobody waiting is kept for the next wait.
class Signal {
 public:
  explicit Signal(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}
  void Raise() { channel_.try_send(boost::system::error_code()); }
  Task<void> Wait() {
    co_await channel_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace vantrel::http
