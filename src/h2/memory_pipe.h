#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace vantrel::h2 {

namespace asio = boost::asio;

// A byte stream in memory between two parties on one loop, as a socket pair
// would carry it: what one end writes, the other is handed in a later event
// of the loop, in order. Bytes written before the other end's owner listens
// wait for it. Tests join two HTTP/2 sessions with it.
class MemoryPipe : public std::enable_shared_from_this<MemoryPipe> {
 public:
  // What the owner of an end is told: bytes have come, or the other end has
  // shut its side and every byte before has been handed over.
  using OnBytes = std::function<void(std::string_view bytes)>;
  using OnEnd = std::function<void()>;

  // One end: the pipe, and which of its two sides this is.
  struct End {
    std::shared_ptr<MemoryPipe> pipe;
    int side = 0;
    const asio::any_io_executor& executor() const { return pipe->executor_; }
  };

  // A pipe on the loop of `executor`, and its two ends.
  static std::pair<End, End> Open(asio::any_io_executor executor);

  explicit MemoryPipe(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Starts handing `side`'s bytes to its owner.
  void Listen(int side, OnBytes on_bytes, OnEnd on_end);
  // Writes bytes from `side` to the other end.
  void Write(int side, std::string_view bytes);
  // `side` writes no more: the other end sees the end once it has the rest.
  void Shut(int side);
  // `side` is gone: it writes no more and is handed nothing more.
  void Close(int side);
  // Bytes written towards `side` that its owner has not been handed yet.
  size_t Pending(int side) const { return ends_[side].inbox.size(); }

 private:
  struct Side {
    std::string inbox;  // towards this side
    OnBytes on_bytes;
    OnEnd on_end;
    bool posted = false;    // a hand-over is on its way
    bool shut = false;      // this side writes no more
    bool closed = false;    // this side listens no more
    bool told_end = false;  // its owner has been told the other side shut
  };
  // Hands `side` what waits for it, in an event of its own.
  void Post(int side);
  void HandOver(int side);

  asio::any_io_executor executor_;
  Side ends_[2];
};

}  // namespace vantrel::h2
