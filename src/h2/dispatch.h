#pragma once

// The event handlers of the sessions' own, shared by the session and the
// code that moves its bytes.

#include "h2/session.h"

namespace vantrel::h2 {
namespace internal {

// The sessions' own event handlers under way on this thread.
extern constinit thread_local int dispatching;

}  // namespace internal

// Marks an event handler of the sessions' own: the frames of every session
// woken meanwhile are written as the outermost one ends.
struct Session::Dispatch {
  Dispatch() { ++internal::dispatching; }
  // The flush counts as part of the handler: what it wakes joins it.
  ~Dispatch() {
    if (internal::dispatching == 1) FlushWoken();
    --internal::dispatching;
  }
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;
};

}  // namespace vantrel::h2
