#include "h2/memory_pipe.h"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <utility>
#include <vector>

namespace vantrel::h2 {

namespace {

// The pipes of one loop: their owners' handlers go when the loop shuts down,
// as a socket's pending operations do, so that an owner the handlers keep
// alive is freed with the loop.
class Pipes final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Pipes(asio::execution_context& context) : service(context) {}
  void Add(const std::shared_ptr<MemoryPipe>& pipe) {
    std::erase_if(pipes_, [](const std::weak_ptr<MemoryPipe>& p) { return p.expired(); });
    pipes_.push_back(pipe);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<MemoryPipe>> pipes;
    pipes.swap(pipes_);
    for (auto& weak : pipes) {
      if (std::shared_ptr<MemoryPipe> pipe = weak.lock()) {
        pipe->Close(0);
        pipe->Close(1);
      }
    }
  }

  std::vector<std::weak_ptr<MemoryPipe>> pipes_;
};

asio::execution_context::id Pipes::id;

}  // namespace

std::pair<MemoryPipe::End, MemoryPipe::End> MemoryPipe::Open(asio::any_io_executor executor) {
  auto pipe = std::make_shared<MemoryPipe>(executor);
  asio::use_service<Pipes>(asio::query(executor, asio::execution::context)).Add(pipe);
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
