#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>

#include "base/connection_gate.h"
#include "base/error.h"
#include "base/swappable.h"
#include "grpc_proxy/relay.h"
#include "grpc_server/settings.h"
#include "logger/level_logger.h"

namespace vantrel::grpc_server {

// The gRPC listener: every call, whatever its method, goes to the relay.
class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(grpc_proxy::StreamDirector director, logger::LevelLogger logger, ServerGRPCConfig config,
          boost::asio::io_context& context);
  ~Service();

  // Binds the port, accepts on the event loops and waits start_timeout for an
  // early serving failure. Called once.
  Result<void> Start();

 private:
  friend Result<std::shared_ptr<Service>> New(grpc_proxy::StreamDirector director,
                                              logger::LevelLogger logger,
                                              const ServerGRPCConfig& config,
                                              boost::asio::io_context& context);
  struct Startup;

  void Serve(int listener, std::shared_ptr<Startup> startup);
  // Serves one accepted connection on the loop it was dealt to.
  void Adopt(boost::asio::io_context& loop, int fd, ConnectionSlot slot);

  ServerGRPCConfig config_;
  logger::LevelLogger logger_;
  boost::asio::io_context& context_;
  std::shared_ptr<grpc_proxy::Handler> handler_;
  // Replaced by a reload; each handshake takes the settings in place.
  std::shared_ptr<Swappable<boost::asio::ssl::context>> tls_;
  int64_t cap_ = -1;  // open connections at once; -1: no cap
  std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
};

// Builds the service: the relay over the director, and mutual TLS when
// server.grpc.tls.enabled. Its connections are served on the event loops of
// `context`'s runtime.
Result<std::shared_ptr<Service>> New(grpc_proxy::StreamDirector director,
                                     logger::LevelLogger logger, const ServerGRPCConfig& config,
                                     boost::asio::io_context& context);

}  // namespace vantrel::grpc_server
