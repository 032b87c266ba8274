#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <expected>
#include <functional>
#include <future>
#include <optional>

#include "base/format.h"
#include "http/conn_stream.h"
#include "http/deadline.h"
#include "http/dial_policy.h"
#include "http/drain.h"
#include "http/h1_conn.h"
#include "http/h2_conn.h"
#include "runtime/io_runtime.h"
#include "http/socket_wait.h"
#include "logger/std_logger.h"

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using internal::ConnStream;
using internal::EndpointText;
using internal::IoErrorText;
using internal::Loop;
using internal::TcpStream;
using internal::TlsStream;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kFirstRetry = std::chrono::milliseconds(5);
constexpr auto kMaxRetry = std::chrono::milliseconds(1000);
// Keep-alive probes find peers that vanished from idle connections, which
// otherwise stay open for ever.
constexpr int kKeepAliveSeconds = 15;

// Accept failures that pass: the process or system is short of something, or
// a connection failed before it was accepted.
bool TemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
      return true;
    default:
      return false;
  }
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d >= std::chrono::seconds(1) && d.count() % 1000 == 0) return Format("%ds", d.count() / 1000);
  return Format("%dms", d.count());
}

std::string ListenerText(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  tcp::endpoint local = acceptor.local_endpoint(ec);
  return ec ? std::string("listener") : EndpointText(local);
}

using ConnStarter = std::function<void(tcp::socket, const tcp::endpoint& peer, ConnectionSlot)>;
using Clock = std::chrono::steady_clock;

// How long the accept loop waits at its cap before it looks again, should
// a wake-up have been missed.
constexpr auto kCapRecheck = std::chrono::seconds(1);

// Connections taken at once from the backlog after each wake-up.
constexpr int kAcceptBatch = 64;

// Accepted connections take their socket options from the listener (Linux
// copies them to each connection as its handshake completes, so they must be
// set before listening): no delay and keep-alive probes, set once instead of
// four calls per connection.
void SetConnectionOptions(tcp::acceptor& acceptor) {
  boost::system::error_code ignored;
  acceptor.set_option(tcp::no_delay(true), ignored);
  acceptor.set_option(asio::socket_base::keep_alive(true), ignored);
  int seconds = kKeepAliveSeconds;
  setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Takes one connection from the backlog, without waiting: its descriptor,
// made non-blocking, or would_block when none is waiting.
std::expected<int, boost::system::error_code> AcceptNow(tcp::acceptor& acceptor,
                                                        tcp::endpoint& peer) {
  for (;;) {
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    int fd =
        ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.resize(length);
      return fd;
    }
    // A connection that failed before it was taken is not the listener's
    // failure: take the next.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(make_error_code(asio::error::would_block));
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
}

// Ends with the failure that stopped accepting, or none when the drain shut
// the listener.
Task<std::optional<Error>> AcceptLoop(tcp::acceptor& acceptor, ConnStarter start,
                                      std::shared_ptr<ConnectionGate> gate) {
  std::chrono::milliseconds delay(0);
  asio::steady_timer timer(acceptor.get_executor());
  // At the cap, the loop waits on this until a connection closes.
  auto room = std::make_shared<asio::steady_timer>(acceptor.get_executor());
  if (gate) {
    gate->SetWaker([room, executor = acceptor.get_executor()] {
      asio::post(executor, [room] { room->cancel(); });
    });
  }
  tcp::endpoint peer;
  auto& own = static_cast<asio::io_context&>(acceptor.get_executor().context());
  runtime::ConnectionLoops& loops = asio::use_service<runtime::ConnectionLoops>(own);
  // The backlog is taken without waiting.
  boost::system::error_code setup;
  tcp protocol = acceptor.local_endpoint(setup).protocol();
  if (!setup) acceptor.non_blocking(true, setup);
  if (setup) {
    co_return Error(Format("accept tcp %s: %s", ListenerText(acceptor), IoErrorText(setup)));
  }
  for (;;) {
    // Take the whole backlog at each wake-up, up to a batch: each wait for
    // the next connection completes only after every other ready handler
    // has run, so a busy loop would otherwise accept one connection per turn.
    boost::system::error_code ec;
    if (gate && !gate->HasRoom()) {
      // Connections wait in the backlog until one of ours closes.
      if (gate->Pause()) {
        room->expires_after(kCapRecheck);
        co_await room->async_wait(kTuple);
      }
      if (Draining()) co_return std::nullopt;
      continue;
    }
    for (int i = 0; i < kAcceptBatch && (!gate || gate->HasRoom()); ++i) {
      auto fd = AcceptNow(acceptor, peer);
      if (!fd) {
        ec = fd.error();
        break;
      }
      delay = std::chrono::milliseconds(0);
      // The next loop in turn takes the connection, once there is one.
      tcp::socket socket(loops.Next(own));
      ec = AdoptNewSocket(socket, protocol, *fd);
      if (ec) break;
      start(std::move(socket), peer, gate ? gate->Take() : ConnectionSlot());
    }
    if (gate && !gate->HasRoom() && (!ec || ec == asio::error::would_block)) continue;
    if (!ec || ec == asio::error::would_block) {
      auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
      ec = waited;
      if (!ec) continue;
    }
    if (Draining()) co_return std::nullopt;
    std::string text =
        Format("accept tcp %s: accept4: %s", ListenerText(acceptor), IoErrorText(ec));
    if (!TemporaryAcceptError(ec)) co_return Error(text);
    delay = delay.count() == 0 ? kFirstRetry : std::min(delay * 2, kMaxRetry);
    logger::StdPrint(Format("http: Accept error: %s; retrying in %s", text, DurationText(delay)));
    timer.expires_after(delay);
    co_await timer.async_wait(kTuple);
  }
}

// Runs the accept loop on the io_context and blocks until it ends: with the
// failure, or with success once the drain has shut the listener.
Result<void> RunAcceptLoop(tcp::acceptor& acceptor, ConnStarter start,
                           std::shared_ptr<ConnectionGate> gate) {
  ListenerWatch watch(acceptor.native_handle());
  std::promise<std::optional<Error>> done;
  auto ended = done.get_future();
  asio::co_spawn(acceptor.get_executor(), AcceptLoop(acceptor, std::move(start), std::move(gate)),
                 [&done](std::exception_ptr failure, std::optional<Error> error) {
                   if (failure) error = Error("http: accept loop failed");
                   done.set_value(std::move(error));
                 });
  std::optional<Error> failure = ended.get();
  if (!failure) return {};
  return Fail(std::move(*failure));
}

// The first bytes of a plain HTTP request in origin form.
bool LooksLikeHttp(const char head[5]) {
  std::string_view text(head, 5);
  return text == "GET /" || text == "HEAD " || text == "POST " || text == "PUT /" ||
         text == "OPTIO";
}

std::string HandshakeErrorText(TlsStream::SslStream& ssl, const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  std::string text = ec.message();
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long result = SSL_get_verify_result(ssl.native_handle());
    if (result != X509_V_OK) text += Format(": %s", X509_verify_cert_error_string(result));
  }
  return text;
}

// Ends a handshake that takes too long: its socket's waits are cancelled.
class HandshakeDeadline final : public internal::Deadline {
 public:
  HandshakeDeadline(asio::io_context& loop, tcp::socket& socket)
      : internal::Deadline(loop), socket_(socket) {}
  bool expired() const { return expired_; }

 private:
  void Expired() override {
    expired_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  tcp::socket& socket_;
  bool expired_ = false;
};

Task<void> ServeTlsConnection(tcp::socket socket, Loop loop, std::string remote,
                              std::shared_ptr<asio::ssl::context> tls,
                              std::shared_ptr<Handler> handler, metrics::OpenConnection counted,
                              internal::ConnLimits limits, std::chrono::nanoseconds handshake_limit,
                              ConnectionSlot slot) {
  // Time spent here counts against the first request's header limit.
  const bool timed = handshake_limit.count() > 0 || limits.read_header.count() > 0;
  const Clock::time_point accepted = timed ? Clock::now() : Clock::time_point();
  std::optional<HandshakeDeadline> deadline;
  if (handshake_limit.count() > 0) {
    deadline.emplace(loop.context(), socket);
    deadline->ArmIn(handshake_limit);
  }
  auto timed_out = [&] { return deadline && deadline->expired(); };
  auto log_timeout = [&] {
    logger::StdPrint(Format("http: TLS handshake error from %s: i/o timeout", remote));
  };
  // Look at the first five bytes before the handshake, without taking them: a
  // plain HTTP request gets a plain answer instead of a failed handshake.
  int fd = socket.native_handle();
  int low_water = 5;
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water);
  boost::system::error_code wait_ec = co_await AwaitPollReadable(socket);
  low_water = 1;
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water);
  if (timed_out()) {
    log_timeout();
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return;
  }
  if (!wait_ec) {
    char head[5];
    ssize_t n = recv(fd, head, sizeof head, MSG_PEEK | MSG_DONTWAIT);
    if (n == 5 && LooksLikeHttp(head)) {
      static constexpr std::string_view kAnswer =
          "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n";
      co_await asio::async_write(socket, asio::buffer(kAnswer), kTuple);
      TcpStream plain(std::move(socket), loop);
      // The request is still unread: closing now would reset the connection
      // and could lose the answer.
      co_await plain.Shutdown();
      co_return;
    }
  }

  auto ssl = std::make_shared<TlsStream::SslStream>(std::move(socket), *tls);
  deadline.reset();
  if (handshake_limit.count() > 0) {
    // The socket has moved into the TLS stream.
    deadline.emplace(loop.context(), ssl->next_layer());
    deadline->ArmIn(handshake_limit - (Clock::now() - accepted));
  }
  auto [ec] = co_await ssl->async_handshake(asio::ssl::stream_base::server, kTuple);
  if (ec || timed_out()) {
    if (timed_out()) {
      log_timeout();
    } else {
      logger::StdPrint(
          Format("http: TLS handshake error from %s: %s", remote, HandshakeErrorText(*ssl, ec)));
    }
    boost::system::error_code ignored;
    ssl->next_layer().close(ignored);
    co_return;
  }
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl->native_handle(), &protocol, &length);
  deadline.reset();
  if (timed) limits.spent = Clock::now() - accepted;
  auto stream = std::make_unique<TlsStream>(std::move(ssl), loop);
  stream->CountAs(std::move(counted));
  stream->Hold(std::move(slot));
  if (length == 2 && std::memcmp(protocol, "h2", 2) == 0) {
    co_await internal::ServeHttp2(std::move(stream), std::move(remote), std::move(handler), limits);
  } else {
    co_await internal::ServeHttp1(std::move(stream), std::move(remote), std::move(handler), limits);
  }
}

int SelectProtocol(SSL*, const unsigned char** out, unsigned char* out_length,
                   const unsigned char* in, unsigned int in_length, void*) {
  for (std::string_view ours : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int i = 0; i < in_length;) {
      unsigned int length = in[i];
      if (i + 1 + length > in_length) break;
      if (length == ours.size() && std::memcmp(in + i + 1, ours.data(), length) == 0) {
        *out = in + i + 1;
        *out_length = static_cast<unsigned char>(length);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + length;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

internal::ConnLimits ConnLimitsOf(const ServerLimits& limits) {
  internal::ConnLimits conn;
  conn.read_header = limits.read_header_timeout;
  conn.idle = limits.idle_timeout;
  conn.body = limits.body_timeout;
  return conn;
}

}  // namespace

Result<tcp::acceptor> Listen(asio::io_context& context, int64_t port) {
  if (port < 0 || port > 65535) return Fail(Format("listen tcp: address %d: invalid port", port));
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Fail(Format("listen tcp :%d: %s: %s", port, op, IoErrorText(ec)));
  };
  boost::system::error_code ec;
  tcp::acceptor acceptor(context);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    // No IPv6 on this host: every IPv4 address then.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket", ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  SetConnectionOptions(acceptor);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  boost::system::error_code ignored;
  NoteOwnPort(acceptor.local_endpoint(ignored).port());
  return acceptor;
}

Result<void> Serve(tcp::acceptor& acceptor, std::shared_ptr<Handler> handler,
                   const ServerLimits& limits) {
  internal::ConnLimits conn = ConnLimitsOf(limits);
  return RunAcceptLoop(
      acceptor,
      [handler, conn](tcp::socket socket, const tcp::endpoint& peer, ConnectionSlot slot) {
        Loop loop = internal::ConnectionLoop(socket);
        auto stream = std::make_unique<TcpStream>(std::move(socket), loop);
        stream->CountAs(metrics::OpenConnection(metrics::Listener::kHttp));
        stream->Hold(std::move(slot));
        asio::co_spawn(loop,
                       internal::ServeHttp1(std::move(stream), EndpointText(peer), handler, conn),
                       asio::detached);
      },
      limits.gate);
}

Result<void> ServeTLS(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls,
                      std::shared_ptr<Handler> handler, const ServerLimits& limits) {
  return ServeTLS(acceptor, std::make_shared<const Swappable<asio::ssl::context>>(std::move(tls)),
                  std::move(handler), limits);
}

Result<void> ServeTLS(tcp::acceptor& acceptor,
                      std::shared_ptr<const Swappable<asio::ssl::context>> tls,
                      std::shared_ptr<Handler> handler, const ServerLimits& limits) {
  internal::ConnLimits conn = ConnLimitsOf(limits);
  auto handshake = limits.handshake_timeout;
  return RunAcceptLoop(
      acceptor,
      [tls, handler, conn, handshake](tcp::socket socket, const tcp::endpoint& peer,
                                      ConnectionSlot slot) {
        Loop loop = internal::ConnectionLoop(socket);
        asio::co_spawn(
            loop,
            ServeTlsConnection(std::move(socket), loop, EndpointText(peer), tls->Get(), handler,
                               metrics::OpenConnection(metrics::Listener::kHttp), conn, handshake,
                               std::move(slot)),
            asio::detached);
      },
      limits.gate);
}

void SelectAlpn(asio::ssl::context& tls) {
  SSL_CTX_set_alpn_select_cb(tls.native_handle(), SelectProtocol, nullptr);
}

}  // namespace vantrel::http
