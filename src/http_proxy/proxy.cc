/*
 * Routes each proxy request and accounts for it afterwards. ServeHTTP answers the health paths,
 * then checks credentials, attaches the destination policy and hands over to handleTunneling for
 * CONNECT or handleHTTP for the rest. Both give up through ReplyError, with DialFailureStatus
 * choosing the status after a failed dial. Finished turns the outcome of an exchange into metrics
 * and an access record.
 */
#include "http_proxy/proxy.h"

#include <string>

#include "metrics/access.h"
#include "metrics/metrics.h"

namespace vantrel::http_proxy {

std::shared_ptr<http::Handler> NewProxy(logger::LevelLogger logger, ProxyPolicy policy) {
  return std::make_shared<Proxy>(std::move(logger), std::move(policy));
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
  // This has to come before the dispatch, because handleHTTP strips Proxy-Authorization from the
  // request. The health paths above need no credentials.
  if (policy_.auth) {
    // The users as the file was last read; a reload does not change them
    // under a request.
    std::shared_ptr<const ProxyAuth> users = policy_.auth->Get();
    if (!co_await users->Allows(request)) {
      writer.header().Set("Proxy-Authenticate", "Basic realm=\"vantrel\"");
      co_await ReplyError(writer, "proxy authentication required", 407);
      co_return;
    }
  }
  // A raw pointer: policy_ keeps ownership, so the proxy must outlive the request's dials.
  request.dial_policy = policy_.destinations.get();
  if (request.method == "CONNECT") {
    co_await handleTunneling(writer, request);
  } else {
    co_await handleHTTP(writer, request);
  }
}

void Proxy::Finished(const http::Request& request, const http::ExchangeOutcome& exchange) {
  // A reply that handleHTTP breaks off is taken over too, but after WriteHeader; a nonzero status
  // sends it on to the ordinary count and record below.
  if (exchange.taken_over && exchange.status == 0) {
    // A tunnel, answered 200 on the connection itself; its record comes
    // when it ends.
    metrics::HttpRequest(request.method, 200, exchange.duration);
    return;
  }
  if (exchange.refused) {
    metrics::HttpRefused(request.method, exchange.status);
  } else {
    metrics::HttpRequest(request.method, exchange.status, exchange.duration);
  }
  if (!metrics::AccessLogOn()) return;
  metrics::WriteAccess({.kind = "http",
                        .peer = request.remote_addr,
                        .method = request.method,
                        .host = request.host,
                        .status = exchange.status,
                        .received = exchange.received,
                        .sent = exchange.sent,
                        .duration = exchange.duration});
}

// Failures other than a policy refusal, such as an error from UpstreamProxyFor, also become 503.
int DialFailureStatus(const Error& error) { return net::IsForbidden(error) ? 403 : 503; }

http::Task<void> ReplyError(http::ResponseWriter& writer, std::string_view message, int status) {
  http::Header& header = writer.header();
  header.Set("Content-Type", "text/plain; charset=utf-8");
  header.Set("X-Content-Type-Options", "nosniff");
  writer.WriteHeader(status);
  // The body stays in this coroutine's frame until the write ends. "Hijacking not supported", 23
  // characters, goes out as 24 bytes.
  std::string body;
  body.reserve(message.size() + 1);
  body.append(message);
  body.push_back('\n');
  co_await writer.Write(body);
}

}  // namespace vantrel::http_proxy
