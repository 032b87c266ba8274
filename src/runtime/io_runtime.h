#pragma once

#include <algorithm>
#include <atomic>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace vantrel::runtime {

// Where a listener puts the connections it accepts: the loops of the runtime
// its io_context belongs to, in turn, or that io_context itself when it
// belongs to none.
class ConnectionLoops : public boost::asio::execution_context::service {
 public:
  using key_type = ConnectionLoops;
  static inline boost::asio::execution_context::id id;

  explicit ConnectionLoops(boost::asio::execution_context& owner)
      : boost::asio::execution_context::service(owner) {}

  // Set once, before anything is accepted.
  void Set(std::vector<boost::asio::io_context*> loops) { loops_ = std::move(loops); }

  const std::vector<boost::asio::io_context*>& all() const { return loops_; }

  boost::asio::io_context& Next(boost::asio::io_context& fallback) {
    if (loops_.empty()) return fallback;
    return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  }

 private:
  void shutdown() override {}

  std::vector<boost::asio::io_context*> loops_;
  std::atomic<size_t> next_{0};
};

// The process's event loops: an io_context per thread. A connection stays on
// the loop that accepted it until it closes, so its work needs no strand and
// its events never wake another thread. The first loop also carries the
// listeners and the process's own timers. The threads run until the runtime
// is destroyed (the process ends without destroying it).
class IoRuntime {
 public:
  explicit IoRuntime(unsigned loops) {
    std::vector<boost::asio::io_context*> contexts;
    for (unsigned i = 0; i < std::max(loops, 1u); ++i) {
      // One thread runs each loop; other threads may still post to it.
      loops_.push_back(std::make_unique<boost::asio::io_context>(1));
      guards_.emplace_back(loops_.back()->get_executor());
      // Open the loop's reactor (its epoll, wake-up and timer descriptors) now
      // rather than with its first connection, so that the process holds the
      // same descriptors from start-up on.
      boost::asio::steady_timer open_reactor(*loops_.back());
      contexts.push_back(loops_.back().get());
    }
    boost::asio::use_service<ConnectionLoops>(context()).Set(std::move(contexts));
  }

  ~IoRuntime() {
    guards_.clear();
    for (auto& loop : loops_) loop->stop();
    for (auto& thread : threads_) thread.join();
  }

  IoRuntime(const IoRuntime&) = delete;
  IoRuntime& operator=(const IoRuntime&) = delete;

  boost::asio::io_context& context() { return *loops_.front(); }

  void Run() {
    for (auto& loop : loops_) threads_.emplace_back([&context = *loop] { context.run(); });
  }

 private:
  std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace vantrel::runtime
