#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/connection_gate.h"
#include "base/error.h"
#include "base/swappable.h"
#include "http/handler.h"

// The HTTP server: listening, the accept loop, and serving connections in
// plaintext (HTTP/1.x) or over TLS (HTTP/1.1, or HTTP/2 when ALPN picks "h2").
// Every connection is a coroutine on one of the event loops, the one it was
// accepted onto. Time limits and a cap on open connections come with the
// listener's limits; without them a connection may take as long as it likes.
namespace vantrel::http {

// A listener's limits; zero switches each off.
struct ServerLimits {
  // From accept (or the first byte of a kept connection's next request) to
  // the end of the request head: HTTP/1 answers 408 and closes, HTTP/2
  // resets the stream.
  std::chrono::nanoseconds read_header_timeout{0};
  // A kept HTTP/1 connection between requests, an HTTP/2 one without open
  // streams, is closed after it (HTTP/2 with GOAWAY).
  std::chrono::nanoseconds idle_timeout{0};
  // A request body that brings nothing for so long ends its request (its
  // reads fail) and the connection (HTTP/2: the stream).
  std::chrono::nanoseconds body_timeout{0};
  // From accept to the end of the TLS handshake.
  std::chrono::nanoseconds handshake_timeout{0};
  // Open connections: at its cap the listener accepts no more until one
  // closes. Null: no cap.
  std::shared_ptr<ConnectionGate> gate;
};

// Listens on ":port": every local address, IPv4 and IPv6 (one dual-stack
// socket where the host has IPv6). Connections accepted from it start without
// Nagle's delay and with keep-alive probes after 15 s idle, every 15 s.
// Errors read like "listen tcp :8080: bind: address already in use". The
// bound port counts among the process's own (see net::NoteOwnPort).
Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& context, int64_t port);

// Serves plain HTTP/1.x on the listener until accepting fails for good;
// blocks the calling thread, which must not be one that runs the io_context.
// Returns the accept failure.
Result<void> Serve(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Handler> handler,
                   const ServerLimits& limits = {});

// Serves HTTPS on the listener with the given TLS settings (which must select
// the application protocol, see SelectAlpn); blocks like Serve.
Result<void> ServeTLS(boost::asio::ip::tcp::acceptor& acceptor,
                      std::shared_ptr<boost::asio::ssl::context> tls,
                      std::shared_ptr<Handler> handler, const ServerLimits& limits = {});

// The same with settings that may be replaced while serving: each handshake
// takes the ones in place when it begins.
Result<void> ServeTLS(boost::asio::ip::tcp::acceptor& acceptor,
                      std::shared_ptr<const Swappable<boost::asio::ssl::context>> tls,
                      std::shared_ptr<Handler> handler, const ServerLimits& limits = {});

// Installs ALPN selection on a server TLS context: "h2", then "http/1.1"; a
// client offering neither is refused, one offering nothing speaks HTTP/1.1.
void SelectAlpn(boost::asio::ssl::context& tls);

}  // namespace vantrel::http
