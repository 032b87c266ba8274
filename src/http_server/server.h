#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "http/handler.h"
#include "http/server.h"
#include "http_proxy/proxy.h"
#include "http_server/settings.h"
#include "logger/level_logger.h"
#include "mtls/mtls.h"

namespace vantrel::http_server {

// Serves `handler` over plain HTTP/1.0 and HTTP/1.1 on ":port" (every local
// address, IPv4 and IPv6) within the limits; blocks the calling thread while
// serving. Returns the listen error, or the accept failure that ended serving.
Result<void> StartHttpServer(boost::asio::io_context& context, int64_t port,
                             std::shared_ptr<http::Handler> handler,
                             const http::ServerLimits& limits = {});

// The proxy's users and refused destinations from `server.http`: the auth
// file read, the denied networks parsed. Either failing ends start-up.
Result<http_proxy::ProxyPolicy> LoadProxyPolicy(const ServerHTTPConfig& config);

// The HTTP proxy listener: the forwarding handler on `server.http.port`, in
// plaintext or behind mutual TLS.
class Server {
 public:
  Server(std::shared_ptr<http::Handler> proxy, ServerHTTPConfig config, logger::LevelLogger logger,
         mtls::ServerMTLS mtls_builder)
      : proxy_(std::move(proxy)),
        config_(std::move(config)),
        logger_(std::move(logger)),
        mtls_builder_(std::move(mtls_builder)) {}

  // Serves until the listener fails; TLS when `server.http.tls.enabled`. Blocks.
  Result<void> Start(boost::asio::io_context& context) const;

 private:
  std::shared_ptr<http::Handler> proxy_;
  ServerHTTPConfig config_;
  logger::LevelLogger logger_;
  mtls::ServerMTLS mtls_builder_;
};

// Builds the listener: the handler is the proxy with the named child
// "HTTP PROXY" of `logger`, under the policy.
Server NewServer(logger::LevelLogger logger, mtls::ServerMTLS mtls_builder, ServerHTTPConfig config,
                 http_proxy::ProxyPolicy policy = {});

}  // namespace vantrel::http_server
