#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>

// Time limits of server connections (slow heads, idle keep-alive, stalled
// bodies, handshakes) without a timer per connection: every connection with a
// limit running is on its loop's list, which one timer looks through a few
// times per limit. A connection arms and disarms its deadline with a store
// and never reads the clock: the list keeps a time that its timer refreshes.
namespace vantrel::http::internal {

class DeadlineList;

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Deadline(boost::asio::io_context& loop) : loop_(loop) {}
  virtual ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // Expires `span` from now, or later by at most the list's look-through
  // period (never sooner); a span of zero or less disarms it.
  void ArmIn(std::chrono::nanoseconds span);
  // Expires at the list's next look-through; only once armed before.
  void ArmAtNextLook();
  void Disarm() { at_ = Clock::time_point::max(); }
  bool armed() const { return at_ != Clock::time_point::max(); }

 protected:
  // Called on the loop once the deadline has passed, after it was disarmed.
  // It may arm it again, and must not destroy this object: closing sockets
  // and cancelling their operations is what it is for.
  virtual void Expired() = 0;

 private:
  friend class DeadlineList;

  boost::asio::io_context& loop_;
  DeadlineList* list_ = nullptr;
  Deadline* prev_ = nullptr;
  Deadline* next_ = nullptr;
  Clock::time_point at_ = Clock::time_point::max();
};

}  // namespace vantrel::http::internal
