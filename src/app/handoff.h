#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/error.h"

namespace vantrel::app {

// Carries one failure from a serving thread to the runner with no buffer: Post
// returns only once the runner has taken the error. The runner waits on fd().
class FailureHandoff {
 public:
  FailureHandoff() : fd_(eventfd(0, EFD_CLOEXEC)) {}
  ~FailureHandoff() { close(fd_); }
  FailureHandoff(const FailureHandoff&) = delete;
  FailureHandoff& operator=(const FailureHandoff&) = delete;

  int fd() const { return fd_; }

  void Post(Error error) {
    std::unique_lock lock(mutex_);
    taken_.wait(lock, [&] { return !pending_; });
    pending_ = std::move(error);
    uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
    taken_.wait(lock, [&] { return !pending_; });
  }

  std::optional<Error> Take() {
    std::lock_guard lock(mutex_);
    std::optional<Error> error = std::move(pending_);
    pending_.reset();
    taken_.notify_all();
    return error;
  }

 private:
  int fd_;
  std::mutex mutex_;
  std::condition_variable taken_;
  std::optional<Error> pending_;
};

}  // namespace vantrel::app
