/*
 * Accepts connections and starts an HTTP session on each, on the event loop that its socket
 * belongs to. Serve and ServeTLS both block in the local RunAcceptLoop, which wraps each new
 * descriptor in a socket and passes it to their start function. Plain connections go straight to
 * HTTP/1; TLS ones run ServeTlsConnection, which peeks for plain HTTP, does the handshake and
 * picks the session by the ALPN result. The slot from the accept loop and the open-connection
 * count travel with the connection into its session.
 */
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
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>

#include "base/format.h"
#include "http/conn_stream.h"
#include "http/deadline.h"
#include "http/h1_conn.h"
#include "http/h2_conn.h"
#include "logger/std_logger.h"
#include "net/address.h"
#include "net/listener.h"
#include "net/socket_wait.h"

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using internal::ConnStream;
using internal::Loop;
using internal::TcpStream;
using internal::TlsStream;
using net::EndpointText;

// Errors come back as values in a tuple, so a failed write or handshake does not throw out of the
// coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Keep-alive probes find peers that vanished from idle connections, which
// otherwise stay open for ever.
constexpr int kKeepAliveSeconds = 15;

using Clock = std::chrono::steady_clock;

// Runs the accept loop, `start` taking each connection as a socket on its
// loop, and blocks until it ends: with the failure, or with success once the
// drain has shut the listener.
template <class Start>
Result<void> RunAcceptLoop(tcp::acceptor& acceptor, Start start,
                           std::shared_ptr<ConnectionGate> gate) {
  boost::system::error_code ignored;
  tcp protocol = acceptor.local_endpoint(ignored).protocol();
  std::optional<net::AcceptFailure> failure = net::RunAcceptLoop(
      acceptor,
      [start = std::move(start), protocol](asio::io_context& loop, int fd,
                                           const tcp::endpoint& peer, ConnectionSlot slot) {
        tcp::socket socket(loop);
        boost::system::error_code ec = net::AdoptNewSocket(socket, protocol, fd);
        if (!ec) start(std::move(socket), peer, std::move(slot));
        // The error goes back to the accept loop; when adopting fails, `start` is not called and
        // the slot ends with this call.
        return ec;
      },
      net::AcceptOptions{.gate = std::move(gate)});
  if (!failure) return {};
  return Fail(std::move(failure->text));
}

// The first bytes of a plain HTTP request in origin form.
bool LooksLikeHttp(const char head[5]) {
  std::string_view text(head, 5);
  return text == "GET /" || text == "HEAD " || text == "POST " || text == "PUT /" ||
         text == "OPTIO";
}

std::string HandshakeErrorText(TlsStream::SslStream& ssl, const boost::system::error_code& ec) {
  // A peer that closes TCP and one that leaves without a TLS close look the same in the log.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "EOF";
  std::string text = ec.message();
  if (ec.category() == asio::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(ec.value())) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    // The library's message says only that verification failed; the reason is kept in the SSL
    // object, so it must be read before that goes away.
    long result = SSL_get_verify_result(ssl.native_handle());
    if (result != X509_V_OK) text += Format(": %s", X509_verify_cert_error_string(result));
  }
  return text;
}

// Ends a handshake that takes too long: its socket's waits are cancelled.
class HandshakeDeadline final : public internal::Deadline {
 public:
  // Keeps a reference to the socket, so the deadline must be destroyed or replaced once that
  // socket is moved elsewhere.
  HandshakeDeadline(asio::io_context& loop, tcp::socket& socket)
      : internal::Deadline(loop), socket_(socket) {}
  bool expired() const { return expired_; }

 private:
  void Expired() override {
    // The cancelled operation ends with an ordinary error; this flag lets the coroutine tell a
    // time-out from other failures.
    expired_ = true;
    boost::system::error_code ignored;
    socket_.cancel(ignored);
  }
  tcp::socket& socket_;
  bool expired_ = false;
};

// The parameters are taken by value because the coroutine outlives the accept callback that starts
// it. Leaving by co_return at any point releases whatever has not been handed on.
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
  // Holds back readability until five bytes have arrived. With the usual mark of one, a request
  // that trickles in would wake the wait too early for the peek to recognise it.
  int low_water = 5;
  setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &low_water, sizeof low_water);
  boost::system::error_code wait_ec = co_await net::AwaitPollReadable(socket);
  // Put back before the handshake, whose later reads may have fewer than five bytes to wait for.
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
    // Peeking leaves the bytes for the handshake to read, and the call must not block the event
    // loop. A client that closed early gives fewer than five bytes and goes on to the handshake.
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
  // The old deadline refers to the socket just moved from. No co_await stands between the move and
  // this line, so the coroutine does not suspend with it still in place.
  deadline.reset();
  if (handshake_limit.count() > 0) {
    // The socket has moved into the TLS stream.
    deadline.emplace(loop.context(), ssl->next_layer());
    // The new deadline gets only what is left: with a limit of 10 s and 3 s spent waiting for the
    // first bytes, 7 s remain.
    deadline->ArmIn(handshake_limit - (Clock::now() - accepted));
  }
  auto [ec] = co_await ssl->async_handshake(asio::ssl::stream_base::server, kTuple);
  // The deadline can expire just as the handshake succeeds, so it is asked even without an error,
  // and the connection is then closed too.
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
  // The name is not terminated and belongs to the SSL object, so it is compared by length before
  // that object is moved. A client without ALPN leaves length 0 and gets HTTP/1.1.
  if (length == 2 && std::memcmp(protocol, "h2", 2) == 0) {
    // The HTTP/2 session driver takes the TLS stream itself.
    internal::ServeHttp2(std::move(*ssl), loop, std::move(remote), std::move(handler), limits,
                         std::move(counted), std::move(slot));
    co_return;
  }
  auto stream = std::make_unique<TlsStream>(std::move(ssl), loop);
  stream->CountAs(std::move(counted));
  stream->Hold(std::move(slot));
  co_await internal::ServeHttp1(std::move(stream), std::move(remote), std::move(handler), limits);
}

// The client's list holds names that each follow a length byte: "h2" then "http/1.1" takes 12
// bytes, with entries at 0 and 3. Our names form the outer loop, so our order decides, not the
// client's. The result points into the client's list.
int SelectProtocol(SSL*, const unsigned char** out, unsigned char* out_length,
                   const unsigned char* in, unsigned int in_length, void*) {
  for (std::string_view ours : {std::string_view("h2"), std::string_view("http/1.1")}) {
    for (unsigned int i = 0; i < in_length;) {
      unsigned int length = in[i];
      // An entry that claims more bytes than are left ends the scan, before the comparison could
      // read past the list.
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

// The handshake limit and the gate are left out because they are used before a session starts.
internal::ConnLimits ConnLimitsOf(const ServerLimits& limits) {
  internal::ConnLimits conn;
  conn.read_header = limits.read_header_timeout;
  conn.idle = limits.idle_timeout;
  conn.body = limits.body_timeout;
  return conn;
}

}  // namespace

Result<tcp::acceptor> Listen(asio::io_context& context, int64_t port) {
  return net::Listen(context, port,
                     net::ListenOptions{.no_delay = true, .keep_alive_seconds = kKeepAliveSeconds});
}

Result<void> Serve(tcp::acceptor& acceptor, std::shared_ptr<Handler> handler,
                   const ServerLimits& limits) {
  internal::ConnLimits conn = ConnLimitsOf(limits);
  return RunAcceptLoop(
      acceptor,
      [handler, conn](tcp::socket socket, const tcp::endpoint& peer, ConnectionSlot slot) {
        // Must come before the next line, which moves the socket away.
        Loop loop = internal::ConnectionLoop(socket);
        auto stream = std::make_unique<TcpStream>(std::move(socket), loop);
        stream->CountAs(metrics::OpenConnection(metrics::Listener::kHttp));
        stream->Hold(std::move(slot));
        internal::StartHttp1(std::move(stream), net::EndpointText(peer), handler, conn);
      },
      limits.gate);
}

Result<void> ServeTLS(tcp::acceptor& acceptor, std::shared_ptr<asio::ssl::context> tls,
                      std::shared_ptr<Handler> handler, const ServerLimits& limits) {
  // A holder that is not replaced lets the fixed settings share the code of the other overload.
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
        // tls->Get() runs here, as the connection is accepted, so a later swap leaves this
        // connection on the settings it took.
        asio::co_spawn(
            loop,
            ServeTlsConnection(std::move(socket), loop, net::EndpointText(peer), tls->Get(),
                               handler, metrics::OpenConnection(metrics::Listener::kHttp), conn,
                               handshake, std::move(slot)),
            asio::detached);
      },
      limits.gate);
}

void SelectAlpn(asio::ssl::context& tls) {
  SSL_CTX_set_alpn_select_cb(tls.native_handle(), SelectProtocol, nullptr);
}

}  // namespace vantrel::http
