/*
 * Routes each request to a local answer, the tunnel handler or the forwarding handler, and
 * supplies the plain-text error reply that both handlers use when they give up.
 */
#include "http_proxy/proxy.h"

#include <string>

namespace vantrel::http_proxy {

std::shared_ptr<http::Handler> NewProxy(logger::LevelLogger logger) {
  return std::make_shared<Proxy>(std::move(logger));
}

http::Task<void> Proxy::ServeHTTP(http::ResponseWriter& writer, http::Request& request) {
  // The local paths are told by the decoded path alone, whatever the method,
  // scheme, host or query.
  if (request.url.path == "/health-check") {
    writer.WriteHeader(204);
    co_return;
  }
  if (request.url.path == "/ping") {
    writer.header().Set("Content-Type", "text/plain; charset=utf-8");
    writer.WriteHeader(200);
    static constexpr std::string_view kPong = "ping ok";
    co_await writer.Write(kPong);
    co_return;
  }
  if (request.method == "CONNECT") {
    co_await handleTunneling(writer, request);
  } else {
    co_await handleHTTP(writer, request);
  }
}

// The coroutine keeps only a view of `message`, so the caller must keep the text alive until the
// body is built; the handlers do so by awaiting the call in the same expression that makes the
// text.
http::Task<void> ReplyError(http::ResponseWriter& writer, std::string_view message, int status) {
  http::Header& header = writer.header();
  header.Set("Content-Type", "text/plain; charset=utf-8");
  header.Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  co_await writer.Write(body);
}

}  // namespace vantrel::http_proxy
