#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>
#include <vector>

namespace vantrel::http {

// The HTTP side's event loop: one io_context run by a small pool of threads.
// The threads run until the process ends.
class IoRuntime {
 public:
  explicit IoRuntime(unsigned threads) : context_(static_cast<int>(threads)), threads_(threads) {}

  boost::asio::io_context& context() { return context_; }

  void Run() {
    for (unsigned i = 0; i < threads_; ++i) std::thread([this] { context_.run(); }).detach();
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{
      context_.get_executor()};
  unsigned threads_;
};

}  // namespace vantrel::http
