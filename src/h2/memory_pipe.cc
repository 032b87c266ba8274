#include "h2/memory_pipe.h"

#include <boost/asio/post.hpp>
#include <utility>

namespace vantrel::h2 {

std::pair<MemoryPipe::End, MemoryPipe::End> MemoryPipe::Open(asio::any_io_executor executor) {
  auto pipe = std::make_shared<MemoryPipe>(std::move(executor));
  return {End{pipe, 0}, End{pipe, 1}};
}

void MemoryPipe::Listen(int side, OnBytes on_bytes, OnEnd on_end) {
  Side& s = ends_[side];
  s.on_bytes = std::move(on_bytes);
  s.on_end = std::move(on_end);
  Post(side);
}

void MemoryPipe::Write(int side, std::string_view bytes) {
  Side& to = ends_[1 - side];
  if (ends_[side].shut || to.closed || bytes.empty()) return;
  to.inbox.append(bytes);
  Post(1 - side);
}

void MemoryPipe::Shut(int side) {
  if (ends_[side].shut) return;
  ends_[side].shut = true;
  Post(1 - side);
}

void MemoryPipe::Close(int side) {
  Shut(side);
  Side& s = ends_[side];
  s.closed = true;
  std::string().swap(s.inbox);
  // The owner may be what the handlers keep alive.
  s.on_bytes = nullptr;
  s.on_end = nullptr;
}

void MemoryPipe::Post(int side) {
  Side& s = ends_[side];
  if (s.posted || s.closed || !s.on_bytes) return;
  s.posted = true;
  asio::post(executor_, [self = shared_from_this(), side] { self->HandOver(side); });
}

void MemoryPipe::HandOver(int side) {
  Side& s = ends_[side];
  s.posted = false;
  if (s.closed || !s.on_bytes) return;
  if (!s.inbox.empty()) {
    std::string bytes;
    bytes.swap(s.inbox);
    // The owner may write, shut or close from within.
    OnBytes on_bytes = s.on_bytes;
    on_bytes(bytes);
    if (s.closed) return;
  }
  if (ends_[1 - side].shut && s.inbox.empty() && !s.told_end) {
    s.told_end = true;
    OnEnd on_end = s.on_end;
    if (on_end) on_end();
  }
}

}  // namespace vantrel::h2
