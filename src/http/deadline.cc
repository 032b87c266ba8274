#include "http/deadline.h"

#include <algorithm>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vantrel::http::internal {

namespace asio = boost::asio;

// The loop's list of deadlines and the timer that looks through it. The
// timer runs only while the list holds an entry.
class DeadlineList : public asio::execution_context::service {
 public:
  using key_type = DeadlineList;
  static inline asio::execution_context::id id;
  using Clock = Deadline::Clock;

  explicit DeadlineList(asio::execution_context& owner)
      : asio::execution_context::service(owner), timer_(static_cast<asio::io_context&>(owner)) {}

  // A look-through every eighth of the shortest limit seen, within bounds.
  void Fit(std::chrono::nanoseconds span) {
    if (span >= period_ * 8) return;
    period_ =
        std::clamp(std::chrono::duration_cast<Clock::duration>(span / 8), kMinPeriod, kMaxPeriod);
  }

  void Add(Deadline* entry, std::chrono::nanoseconds span) {
    Fit(span);
    entry->list_ = this;
    entry->prev_ = nullptr;
    entry->next_ = head_;
    if (head_) head_->prev_ = entry;
    head_ = entry;
    if (!running_) {
      now_ = Clock::now();
      Schedule();
    }
  }

  void Remove(Deadline* entry) {
    if (entry->prev_) {
      entry->prev_->next_ = entry->next_;
    } else {
      head_ = entry->next_;
    }
    if (entry->next_) entry->next_->prev_ = entry->prev_;
    if (cursor_ == entry) cursor_ = entry->next_;
    entry->list_ = nullptr;
    entry->prev_ = entry->next_ = nullptr;
  }

  Clock::time_point now() const { return now_; }
  Clock::duration period() const { return period_; }

 private:
  static constexpr Clock::duration kMinPeriod = std::chrono::milliseconds(10);
  static constexpr Clock::duration kMaxPeriod = std::chrono::seconds(1);

  void Schedule() {
    running_ = true;
    timer_.expires_after(period_);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) {
        running_ = false;
        return;
      }
      Sweep();
    });
  }

  void Sweep() {
    now_ = Clock::now();
    // An entry may disarm or arm others, or remove itself, while it runs.
    for (Deadline* entry = head_; entry;) {
      cursor_ = entry->next_;
      if (entry->at_ <= now_) {
        entry->at_ = Clock::time_point::max();
        entry->Expired();
      }
      entry = cursor_;
    }
    cursor_ = nullptr;
    if (head_) {
      Schedule();
    } else {
      running_ = false;
    }
  }

  void shutdown() override {
    for (Deadline* entry = head_; entry;) {
      Deadline* next = entry->next_;
      entry->list_ = nullptr;
      entry->prev_ = entry->next_ = nullptr;
      entry = next;
    }
    head_ = nullptr;
  }

  asio::steady_timer timer_;
  Deadline* head_ = nullptr;
  Deadline* cursor_ = nullptr;
  Clock::time_point now_ = Clock::now();
  Clock::duration period_ = kMaxPeriod;
  bool running_ = false;
};

Deadline::~Deadline() {
  if (list_) list_->Remove(this);
}

void Deadline::ArmIn(std::chrono::nanoseconds span) {
  if (span.count() <= 0) {
    Disarm();
    return;
  }
  if (!list_) {
    asio::use_service<DeadlineList>(loop_).Add(this, span);
  } else {
    list_->Fit(span);
  }
  // The list's time lags by up to one period: the deadline never comes early.
  at_ = list_->now() + std::chrono::duration_cast<Clock::duration>(span) + list_->period();
}

void Deadline::ArmAtNextLook() {
  if (list_) at_ = list_->now();
}

}  // namespace vantrel::http::internal
