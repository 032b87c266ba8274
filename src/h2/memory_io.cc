// The session's bytes through an in-memory pipe to another party on the
// same loop.

#include "h2/dispatch.h"
#include "h2/session.h"

namespace vantrel::h2 {

void Session::StartMemory() {
  // The pipe keeps the session until it closes, as a socket's pending read
  // does.
  pipe_.pipe->Listen(
      pipe_.side,
      [self = shared_from_this()](std::string_view bytes) { self->OnMemoryBytes(bytes); },
      [self = shared_from_this()] {
        Dispatch dispatch;
        // The other end is gone: as a socket's end of stream.
        self->Close();
      });
}

void Session::OnMemoryBytes(std::string_view bytes) {
  Dispatch dispatch;
  if (closed_) return;
  if (!Receive(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) {
    Close();
  } else {
    Wake();
  }
}

bool Session::SendMemory() {
  pipe_.pipe->Write(pipe_.side, sending_);
  sending_.clear();
  return true;
}

}  // namespace vantrel::h2
