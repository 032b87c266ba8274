/*
 * Picks the transport for the proxy listener when it is started: the mutual TLS builder or a plain
 * listener, both given the same shared handler. In plain mode a failed listen is returned before
 * anything is served.
 */
#include "http_server/server.h"

#include "http/server.h"
#include "http_proxy/proxy.h"

namespace vantrel::http_server {

Result<void> StartHttpServer(boost::asio::io_context& context, int64_t port,
                             std::shared_ptr<http::Handler> handler) {
  auto acceptor = http::Listen(context, port);
  if (!acceptor) return Fail(acceptor.error());
  return http::Serve(*acceptor, std::move(handler));
}

Result<void> Server::Start(boost::asio::io_context& context) const {
  if (config_.mtls.enabled) return mtls_builder_.StartHttpsServer(context, proxy_);
  return StartHttpServer(context, config_.port, proxy_);
}

Server NewServer(logger::LevelLogger logger, mtls::ServerMTLS mtls_builder,
                 ServerHTTPConfig config) {
  // The child is made in its own statement because the call below moves from `logger`, and
  // arguments have no fixed evaluation order.
  logger::LevelLogger child = logger.Named("HTTP PROXY");
  return Server(http_proxy::NewProxy(std::move(child)), std::move(config), std::move(logger),
                std::move(mtls_builder));
}

}  // namespace vantrel::http_server
