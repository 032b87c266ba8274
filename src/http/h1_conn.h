#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "http/conn_stream.h"
#include "http/handler.h"

namespace vantrel::http::internal {

// The request header block limit: 1 MiB of fields plus 4 KiB of slack.
inline constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;

// A connection's time limits (see ServerLimits); zero switches one off.
struct ConnLimits {
  std::chrono::nanoseconds read_header{0};
  std::chrono::nanoseconds idle{0};
  std::chrono::nanoseconds body{0};
  // What has gone of the first request's header limit already (a TLS
  // handshake).
  std::chrono::nanoseconds spent{0};
};

// Serves HTTP/1.0 and HTTP/1.1 requests on `stream`, one after another, until
// the connection ends or a handler takes it over. Runs on the stream's loop.
// On a plain TCP stream the task ends once the connection waits idle for a
// request: the serving goes on from the receive's handler.
Task<void> ServeHttp1(std::unique_ptr<ConnStream> stream, std::string remote_addr,
                      std::shared_ptr<Handler> handler, ConnLimits limits = {});

// The same for a plain TCP connection, from any thread: it begins on its
// loop, and holds no coroutine while it waits for a request.
void StartHttp1(std::unique_ptr<net::TcpStream> stream, std::string remote_addr,
                std::shared_ptr<Handler> handler, ConnLimits limits = {});

// Answers `OPTIONS *` as the server itself: 200 with an empty body.
Task<void> ServeGlobalOptions(ResponseWriter& writer, Request& request);

}  // namespace vantrel::http::internal
