#pragma once

#include <memory>

#include "base/swappable.h"
#include "http/handler.h"
#include "http_proxy/auth.h"
#include "logger/level_logger.h"
#include "net/dial_policy.h"

namespace vantrel::http_proxy {

// Who may use the proxy and where it may go.
struct ProxyPolicy {
  // Null: every client may use it. The users in place may be replaced while
  // requests are served (the file is read again on reload).
  std::shared_ptr<Swappable<const ProxyAuth>> auth;
  // What forwarding and tunnels may not dial; null: anywhere.
  std::shared_ptr<const net::DialPolicy> destinations;
};

// The HTTP proxy listener's one handler: answers the two local health paths,
// opens tunnels for CONNECT and forwards everything else to its origin.
// Immutable after construction and shared by every request.
class Proxy : public http::Handler {
 public:
  explicit Proxy(logger::LevelLogger logger, ProxyPolicy policy = {})
      : logger_(std::move(logger)), policy_(std::move(policy)) {}

  http::Task<void> ServeHTTP(http::ResponseWriter& writer, http::Request& request) override;
  // Counts the exchange and, with access records on, records it; a tunnel is
  // recorded when it ends.
  void Finished(const http::Request& request, const http::ExchangeOutcome& exchange) override;

  // Forwards one request through the outgoing client and copies the answer back.
  http::Task<void> handleHTTP(http::ResponseWriter& writer, http::Request& request);
  // Dials the CONNECT target, takes the client connection over and relays
  // bytes both ways until either side ends.
  http::Task<void> handleTunneling(http::ResponseWriter& writer, http::Request& request);

 private:
  logger::LevelLogger logger_;
  ProxyPolicy policy_;
};

std::shared_ptr<http::Handler> NewProxy(logger::LevelLogger logger, ProxyPolicy policy = {});

// The status of the error reply to a request whose dial failed: 403 when
// the destination policy refused it, else 503.
int DialFailureStatus(const Error& error);

// The reply of a request the proxy gives up on: the status, a plain-text
// body of the message and a line feed.
http::Task<void> ReplyError(http::ResponseWriter& writer, std::string_view message, int status);

}  // namespace vantrel::http_proxy
