#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "base/error.h"
#include "net/byte_stream.h"
#include "net/socket_wait.h"
#include "runtime/task.h"

// Connected byte streams over TCP, plain or with TLS on it. Asio's epoll
// reactor stops trying reads on a socket once one of them has met the end of
// the stream or an error, and then waits for an edge that a gone peer never
// sends (see socket_wait.h): every receive and watch on a plain stream notes
// or consults the one account of that kept here (a readable wait re-arms the
// descriptor and needs none).
namespace vantrel::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using runtime::Task;

// A connection's loop: the executor of the io_context its socket was made on,
// which one thread runs, so its work runs one piece at a time without a strand.
using Loop = asio::io_context::executor_type;

// The loop of a socket made on an io_context, whatever executor (a strand of
// it) the socket was given.
inline Loop LoopOf(tcp::socket& socket) {
  if (const Loop* loop = socket.get_executor().target<Loop>()) return *loop;
  return static_cast<asio::io_context&>(socket.get_executor().context()).get_executor();
}

// A connection's stream, owned on its loop. All its operations run there:
// its owner calls them from there, and once it is let go (Release) calls from
// any other executor hop onto it, because a TLS stream's state must never be
// touched by two threads at once. A stream may be closed while operations are
// in progress, but not destroyed; the socket itself is closed on the loop,
// after what was queued there.
class SocketStream : public Stream {
 public:
  explicit SocketStream(Loop loop) : loop_(std::move(loop)) {}

  Task<Result<size_t>> ReadSome(std::span<char> buffer) final;
  Task<Result<void>> WriteAll(std::span<const char> data) final;
  Task<Result<void>> WriteBuffers(std::span<const asio::const_buffer> buffers);

  // Ends the connection: finishes the sending side, lets the peer read what
  // was sent (a brief drain of its unread bytes), then closes.
  virtual Task<void> Shutdown() = 0;

  // Watches for the peer's end of the stream or an error while nothing else
  // reads, and calls `gone` on the loop when one comes; bytes waiting say
  // nothing. Ended by EndWatch (or Release), or once it has called `gone`.
  // A TLS stream reads to see the peer go; what it reads is returned by the
  // next ReadSome.
  virtual void WatchEnd(std::function<void()> gone) = 0;
  virtual void EndWatch() = 0;

  // After a takeover: operations may come from any executor.
  virtual void Release();

  const Loop& loop() const { return loop_; }
  virtual tcp::socket& socket() = 0;

  // What a receive through the reactor (a read, a peeking watch) must find
  // out first, straight from the socket: the end or an error already there,
  // once the reactor can no longer be trusted to report them (see TcpStream);
  // nothing when the receive itself will.
  virtual std::optional<boost::system::error_code> ReadableBeforeWait() {
    return ReadableNow(socket());
  }

 protected:
  virtual Task<Result<size_t>> DoReadSome(std::span<char> buffer) = 0;
  virtual Task<Result<void>> DoWrite(std::span<const asio::const_buffer> buffers) = 0;

  // Whether an operation may run where it is called: before a takeover, or
  // after one when the caller runs on the connection's loop already.
  bool OnLoop() const { return !released_ || loop_.running_in_this_thread(); }

  Loop loop_;
  bool released_ = false;
};

class TcpStream : public SocketStream {
 public:
  TcpStream(tcp::socket socket, Loop loop);
  ~TcpStream() override;

  int PlainFd() const override;
  tcp::socket* PlainSocket() override;
  void Close() override;
  Task<Result<void>> WaitReadable() override;
  Task<Result<void>> WaitWritable() override;
  void Release() override;
  Task<void> Shutdown() override;
  tcp::socket& socket() override { return shared_->socket; }
  std::optional<boost::system::error_code> ReadableBeforeWait() override;
  void WatchEnd(std::function<void()> gone) override;
  void EndWatch() override;

  // Waits for bytes, the end or an error and receives into `buffer` through
  // the reactor, as (error, bytes): for a reader that has found nothing
  // waiting (ReadableBeforeWait first). The operation is returned as it is,
  // without a coroutine frame of its own, to be co_awaited: an idle
  // connection keeps only the frame that waits. The stream must stay until
  // the operation completes.
  auto ReceiveSome(std::span<char> buffer) {
    return shared_->socket.async_receive(
        asio::buffer(buffer.data(), buffer.size()),
        asio::deferred([reads = &shared_->reads](boost::system::error_code ec, size_t n) {
          Note(*reads, ec, n);
          return asio::deferred.values(std::tuple(ec, n));
        }));
  }

 protected:
  Task<Result<size_t>> DoReadSome(std::span<char> buffer) override;
  Task<Result<void>> DoWrite(std::span<const asio::const_buffer> buffers) override;

 private:
  Task<Result<void>> DoWait(tcp::socket::wait_type type);

  struct Watch {
    bool stopped = false;
    char byte = 0;  // where the watch peeks
    asio::cancellation_signal cancel;
  };
  // Asio's epoll reactor tries a read at once, before waiting for an edge,
  // until one of its reads on the socket has met the end of the stream or an
  // error; from then on it waits for a fresh edge, which a gone peer never
  // sends. While no read can have met them the reactor's own first try does
  // what a look at the socket would, and the look is skipped. A stopped watch
  // may have met them unseen: the next look settles it (the end and errors
  // stay, so finding nothing there, or bytes, means it met neither).
  struct Reads {
    bool met_end = false;
    bool unseen = false;
    bool Trusted() const { return !met_end && !unseen; }
  };
  static void Note(Reads& reads, const boost::system::error_code& ec, size_t n) {
    if (MetEnd(ec, n)) reads.met_end = true;
  }
  // The socket and its account, kept alive by work queued on the loop after
  // the stream has gone.
  struct Shared {
    explicit Shared(tcp::socket socket) : socket(std::move(socket)) {}
    tcp::socket socket;
    Reads reads;
  };

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Watch> watch_;
};

class TlsStream : public SocketStream {
 public:
  using SslStream = asio::ssl::stream<tcp::socket>;

  TlsStream(std::shared_ptr<SslStream> ssl, Loop loop);
  ~TlsStream() override;

  int PlainFd() const override { return -1; }
  // Sends close_notify first when it can go at once (no write under way);
  // Abort never does.
  void Close() override;
  void Abort() override;
  Task<void> Shutdown() override;
  tcp::socket& socket() override { return ssl_->next_layer(); }
  SslStream& ssl() { return *ssl_; }
  void WatchEnd(std::function<void()> gone) override;
  void EndWatch() override;

 protected:
  Task<Result<size_t>> DoReadSome(std::span<char> buffer) override;
  Task<Result<void>> DoWrite(std::span<const asio::const_buffer> buffers) override;

 private:
  // A read started while no request data was wanted, kept for the next ReadSome.
  struct BackgroundRead {
    explicit BackgroundRead(const Loop& loop) : wake(loop) {}
    std::string data;
    size_t begin = 0;
    size_t end = 0;
    bool active = false;
    boost::system::error_code ec;
    std::function<void()> gone;
    asio::steady_timer wake;
  };
  void CloseSocket(bool notify);

  std::shared_ptr<SslStream> ssl_;
  std::shared_ptr<BackgroundRead> background_;
  std::shared_ptr<bool> writing_ = std::make_shared<bool>(false);
};

}  // namespace vantrel::net
