#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "http/handler.h"
#include "http/socket_wait.h"

// Server-side connection streams. All their operations run on the connection's
// strand: the server calls them from there, and once a connection is taken
// over (Release) calls from any other executor hop onto it, because a TLS
// stream's state must never be touched by two threads at once. A stream may be
// closed while operations are in progress, but not destroyed.
namespace vantrel::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

class ConnStream : public Stream {
 public:
  explicit ConnStream(Strand strand) : strand_(std::move(strand)) {}

  Task<Result<size_t>> ReadSome(std::span<char> buffer) final;
  Task<Result<void>> WriteAll(std::span<const char> data) final;
  Task<Result<void>> WriteBuffers(std::span<const asio::const_buffer> buffers);

  // Watches for the peer going away while the handler runs and no request
  // data is read; `gone` runs on the strand. A TLS stream reads to see this;
  // what it reads is returned by the next ReadSome.
  virtual void StartWatch(std::function<void()> gone) = 0;
  virtual void StopWatch() = 0;

  // Ends the connection: finishes the sending side, lets the peer read what
  // was sent (a brief drain of its unread bytes), then closes.
  virtual Task<void> Shutdown() = 0;

  // After a takeover: operations may come from any executor.
  virtual void Release() { released_ = true; }

  const Strand& strand() const { return strand_; }
  virtual tcp::socket& socket() = 0;

  // What a readable wait must find out first, straight from the socket: the
  // end or an error already there, once the reactor can no longer be trusted
  // to report them (see TcpStream); nothing when the wait itself will.
  virtual std::optional<boost::system::error_code> ReadableBeforeWait() {
    return ReadableNow(socket());
  }
  // The outcome of a read or peek the reactor carried out on the socket.
  virtual void NoteReactorRead(const boost::system::error_code&, size_t) {}

 protected:
  virtual Task<Result<size_t>> DoReadSome(std::span<char> buffer) = 0;
  virtual Task<Result<void>> DoWrite(std::span<const asio::const_buffer> buffers) = 0;

  Strand strand_;
  bool released_ = false;
};

class TcpStream : public ConnStream {
 public:
  TcpStream(tcp::socket socket, Strand strand);
  ~TcpStream() override;

  int PlainFd() const override;
  void Close() override;
  Task<Result<void>> WaitReadable() override;
  Task<Result<void>> WaitWritable() override;
  void StartWatch(std::function<void()> gone) override;
  void StopWatch() override;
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
    if (MetEnd(ec, n)) reads.met_end = true;
  }

  std::shared_ptr<tcp::socket> socket_;
  std::shared_ptr<Watch> watch_;
  std::shared_ptr<Reads> reads_ = std::make_shared<Reads>();
  char peek_ = 0;  // where readable waits peek
};

class TlsStream : public ConnStream {
 public:
  using SslStream = asio::ssl::stream<tcp::socket>;

  TlsStream(std::shared_ptr<SslStream> ssl, Strand strand);
  ~TlsStream() override;

  int PlainFd() const override { return -1; }
  void Close() override;
  void StartWatch(std::function<void()> gone) override;
  void StopWatch() override;
  Task<void> Shutdown() override;
  tcp::socket& socket() override { return ssl_->next_layer(); }
  SslStream& ssl() { return *ssl_; }

 protected:
  Task<Result<size_t>> DoReadSome(std::span<char> buffer) override;
  Task<Result<void>> DoWrite(std::span<const asio::const_buffer> buffers) override;

 private:
  // A read started while no request data was wanted, kept for the next ReadSome.
  struct BackgroundRead {
    explicit BackgroundRead(const Strand& strand) : wake(strand) {}
    std::string data;
    size_t begin = 0;
    size_t end = 0;
    bool active = false;
    boost::system::error_code ec;
    std::function<void()> gone;
    asio::steady_timer wake;
  };
  std::shared_ptr<SslStream> ssl_;
  std::shared_ptr<BackgroundRead> background_;
};

// "host:port" of an endpoint, IPv6 in brackets, IPv4-mapped IPv6 as IPv4.
std::string EndpointText(const tcp::endpoint& endpoint);

// The text of an I/O error as the engine reports it.
std::string IoErrorText(const boost::system::error_code& ec);

}  // namespace vantrel::http::internal
