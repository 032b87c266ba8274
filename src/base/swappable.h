#pragma once

#include <atomic>
#include <memory>

namespace vantrel {

// A shared value that one thread may replace while others take it: each
// taker keeps what it took for as long as it holds the reference. Meant for
// what is taken once per connection (TLS settings), not per byte.
template <class T>
class Swappable {
 public:
  explicit Swappable(std::shared_ptr<T> value) : value_(std::move(value)) {}
  Swappable(const Swappable&) = delete;
  Swappable& operator=(const Swappable&) = delete;

  std::shared_ptr<T> Get() const { return value_.load(std::memory_order_acquire); }
  void Set(std::shared_ptr<T> value) { value_.store(std::move(value), std::memory_order_release); }

 private:
  std::atomic<std::shared_ptr<T>> value_;
};

}  // namespace vantrel
