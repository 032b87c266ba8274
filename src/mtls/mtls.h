#pragma once

#include <memory>
#include <vector>

#include "base/error.h"
#include "logger/level_logger.h"
#include "mtls/settings.h"

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}
}  // namespace boost::asio

namespace vantrel::http {
class Handler;
struct ServerLimits;
}  // namespace vantrel::http

namespace vantrel::mtls {

// The server mutual-TLS builder of one listener: its PEM material and port.
class ServerMTLS {
 public:
  ServerMTLS(ServerConfig config, logger::LevelLogger logger)
      : config_(std::move(config)), logger_(std::move(logger)) {}

  const ServerConfig& config() const { return config_; }

  // Serves `handler` over mutual TLS (HTTP/1.1 and HTTP/2) on the config's
  // port within the listener's limits; blocks while serving and returns the
  // failure that ended it.
  Result<void> StartHttpsServer(boost::asio::io_context& context,
                                std::shared_ptr<http::Handler> handler,
                                const http::ServerLimits& limits) const;

  // The gRPC listener's TLS settings: this key pair, a client certificate
  // required and verified against the CA bundle, ALPN "h2".
  Result<std::shared_ptr<boost::asio::ssl::context>> LoadGRPCKeyPair() const;

  // The settings the gRPC listener serves TLS with, or the failure.
  Result<std::shared_ptr<boost::asio::ssl::context>> GRPCServerMTLSOpts() const;

 private:
  ServerConfig config_;
  logger::LevelLogger logger_;
};

inline ServerMTLS NewServerMTLS(ServerConfig config, logger::LevelLogger logger) {
  return ServerMTLS(std::move(config), std::move(logger));
}

}  // namespace vantrel::mtls
