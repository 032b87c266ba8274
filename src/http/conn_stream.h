#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/connection_gate.h"
#include "http/handler.h"
#include "metrics/metrics.h"
#include "net/socket_wait.h"

// Server-side connection streams. All their operations run on the connection's
// loop: the server calls them from there, and once a connection is taken
// over (Release) calls from any other executor hop onto it, because a TLS
// stream's state must never be touched by two threads at once. A stream may be
// closed while operations are in progress, but not destroyed.
namespace vantrel::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// A connection's loop: the executor of the io_context that accepted it, which
// one thread runs, so its work runs one piece at a time without a strand.
using Loop = asio::io_context::executor_type;

// The loop of a connection whose socket was made on an io_context.
inline Loop ConnectionLoop(tcp::socket& socket) {
  return *socket.get_executor().target<asio::io_context::executor_type>();
}

class WatchStarter;

class ConnStream : public Stream {
 public:
  explicit ConnStream(Loop loop) : loop_(std::move(loop)) {}
  ~ConnStream() override;

  Task<Result<size_t>> ReadSome(std::span<char> buffer) final;
  Task<Result<void>> WriteAll(std::span<const char> data) final;
  Task<Result<void>> WriteBuffers(std::span<const asio::const_buffer> buffers);

  // Watches for the peer going away while the handler runs and no request
  // data is read, and then fires `cancel` on the loop. The watch itself
  // begins only once the handler has run for kWatchDelay to twice that: most
  // requests are answered sooner, and a watch costs looks at the socket and a
  // cancellation. (The cancellation is held as it is, not in a function: a
  // function holding it would cost an allocation per request.)
  virtual void StartWatch(std::shared_ptr<Cancellation> cancel);
  virtual void StopWatch();

  // Ends the connection: finishes the sending side, lets the peer read what
  // was sent (a brief drain of its unread bytes), then closes.
  virtual Task<void> Shutdown() = 0;

  // After a takeover: operations may come from any executor.
  virtual void Release();

  const Loop& loop() const { return loop_; }
  virtual tcp::socket& socket() = 0;

  // The listener's count of this connection, which ends with the stream
  // (after a takeover too).
  void CountAs(metrics::OpenConnection counted) { counted_ = std::move(counted); }
  // The listener's place for this connection, given back when the stream
  // goes (after a takeover, when the tunnel lets it go).
  void Hold(ConnectionSlot slot) { slot_ = std::move(slot); }

  // What a receive through the reactor (a read, a peeking watch) must find
  // out first, straight from the socket: the end or an error already there,
  // once the reactor can no longer be trusted to report them (see TcpStream);
  // nothing when the receive itself will.
  virtual std::optional<boost::system::error_code> ReadableBeforeWait() {
    return net::ReadableNow(socket());
  }
  // The outcome of a read or peek the reactor carried out on the socket.
  virtual void NoteReactorRead(const boost::system::error_code&, size_t) {}

 protected:
  virtual Task<Result<size_t>> DoReadSome(std::span<char> buffer) = 0;
  virtual Task<Result<void>> DoWrite(std::span<const asio::const_buffer> buffers) = 0;
  // The watch proper, begun and ended on the loop. A TLS stream reads to
  // see the peer go; what it reads is returned by the next ReadSome.
  virtual void BeginWatch(std::function<void()> gone) = 0;
  virtual void EndWatch() = 0;

  // Whether an operation may run where it is called: before a takeover, or
  // after one when the caller runs on the connection's loop already.
  bool OnLoop() const { return !released_ || loop_.running_in_this_thread(); }

  Loop loop_;
  bool released_ = false;
  metrics::OpenConnection counted_;

 private:
  friend class WatchStarter;
  struct PendingWatch;
  ConnectionSlot slot_;
  std::shared_ptr<PendingWatch> pending_watch_;
  // The loop's watch starter, looked up at the first watch rather than at
  // every one (the lookup takes the io_context's service registry lock).
  WatchStarter* starter_ = nullptr;
};

// How long a handler runs before the watch for its client going away begins.
inline constexpr auto kWatchDelay = std::chrono::milliseconds(50);

class TcpStream : public ConnStream {
 public:
  TcpStream(tcp::socket socket, Loop loop);
  ~TcpStream() override;

  int PlainFd() const override;
  void Close() override;
  Task<Result<void>> WaitReadable() override;
  Task<Result<void>> WaitWritable() override;
  void Release() override;
  Task<void> Shutdown() override;
  tcp::socket& socket() override { return *socket_; }
  std::optional<boost::system::error_code> ReadableBeforeWait() override;
  void NoteReactorRead(const boost::system::error_code& ec, size_t n) override {
    NoteRead(*reads_, ec, n);
  }

 protected:
  Task<Result<size_t>> DoReadSome(std::span<char> buffer) override;
  Task<Result<void>> DoWrite(std::span<const asio::const_buffer> buffers) override;
  void BeginWatch(std::function<void()> gone) override;
  void EndWatch() override;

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
  // stay, so finding nothing there means it met neither).
  struct Reads {
    bool met_end = false;
    bool unseen = false;
  };
  static void NoteRead(Reads& reads, const boost::system::error_code& ec, size_t n) {
    if (net::MetEnd(ec, n)) reads.met_end = true;
  }

  std::shared_ptr<tcp::socket> socket_;
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<Reads> reads_ = std::make_shared<Reads>();
};

class TlsStream : public ConnStream {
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

 protected:
  Task<Result<size_t>> DoReadSome(std::span<char> buffer) override;
  Task<Result<void>> DoWrite(std::span<const asio::const_buffer> buffers) override;
  void BeginWatch(std::function<void()> gone) override;
  void EndWatch() override;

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

}  // namespace vantrel::http::internal
