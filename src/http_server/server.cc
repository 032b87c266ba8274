/*
 * Turns the listener's settings into a running proxy. LoadProxyPolicy builds the policy that
 * NewServer moves into the handler; Server::Start then derives the limits and serves that handler
 * over mutual TLS or plain HTTP. Failures to load or to listen come back as errors in the Result.
 */
#include "http_server/server.h"

#include "http/server.h"
#include "http_proxy/proxy.h"

namespace vantrel::http_server {

namespace {

http::ServerLimits LimitsOf(const ServerHTTPConfig& config) {
  http::ServerLimits limits;
  limits.read_header_timeout = config.read_header_timeout;
  limits.idle_timeout = config.idle_timeout;
  limits.body_timeout = config.body_timeout;
  limits.handshake_timeout = config.handshake_timeout;
  // The resolved cap decides, not the raw setting: at zero or below, the gate keeps its default.
  int64_t cap = ResolveConnectionCap(config.max_connections, /*http=*/true);
  if (cap > 0) limits.gate = std::make_shared<ConnectionGate>(cap);
  return limits;
}

}  // namespace

Result<void> StartHttpServer(boost::asio::io_context& context, int64_t port,
                             std::shared_ptr<http::Handler> handler,
                             const http::ServerLimits& limits) {
  auto acceptor = http::Listen(context, port);
  if (!acceptor) return Fail(acceptor.error());
  return http::Serve(*acceptor, std::move(handler), limits);
}

Result<void> Server::Start(boost::asio::io_context& context) const {
  http::ServerLimits limits = LimitsOf(config_);
  // The mutual TLS builder is passed no port; `config_.port` goes to the plain listener alone.
  if (config_.mtls.enabled) return mtls_builder_.StartHttpsServer(context, proxy_, limits);
  return StartHttpServer(context, config_.port, proxy_, limits);
}

Result<http_proxy::ProxyPolicy> LoadProxyPolicy(const ServerHTTPConfig& config) {
  http_proxy::ProxyPolicy policy;
  auto destinations = net::DialPolicy::New(config.deny_networks);
  if (!destinations) return Fail(destinations.error());
  policy.destinations = std::move(*destinations);
  if (!config.auth_file.empty()) {
    auto auth = http_proxy::ProxyAuth::Load(config.auth_file);
    if (!auth) return Fail(auth.error());
    policy.auth = std::make_shared<Swappable<const http_proxy::ProxyAuth>>(std::move(*auth));
  }
  return policy;
}

Server NewServer(logger::LevelLogger logger, mtls::ServerMTLS mtls_builder, ServerHTTPConfig config,
                 http_proxy::ProxyPolicy policy) {
  // Named before the call below, because the order in which arguments are evaluated is
  // unspecified: inside it, `logger` could already have been moved from.
  logger::LevelLogger child = logger.Named("HTTP PROXY");
  return Server(http_proxy::NewProxy(std::move(child), std::move(policy)), std::move(config),
                std::move(logger), std::move(mtls_builder));
}

}  // namespace vantrel::http_server
