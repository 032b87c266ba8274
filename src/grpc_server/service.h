#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <memory>

#include "base/error.h"
#include "grpc_proxy/relay.h"
#include "grpc_server/settings.h"
#include "logger/level_logger.h"

namespace vantrel::grpc_server {

// The gRPC listener: no registered service, every call goes to the relay.
class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(grpc_proxy::StreamDirector director, logger::LevelLogger logger, ServerGRPCConfig config);
  ~Service();

  // Binds the port, serves on a thread of its own and waits start_timeout for an
  // early serving failure. Called once.
  Result<void> Start();

 private:
  friend Result<std::shared_ptr<Service>> New(grpc_proxy::StreamDirector director,
                                              logger::LevelLogger logger,
                                              const ServerGRPCConfig& config);
  struct Startup;

  void Serve(int listener, std::shared_ptr<Startup> startup);

  grpc_proxy::StreamDirector director_;
  ServerGRPCConfig config_;
  logger::LevelLogger logger_;
  std::unique_ptr<grpc::CallbackGenericService> handler_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::unique_ptr<grpc::Server> server_;
};

// Builds the service and its gRPC server (message limits of 2147483647 bytes,
// compressed calls refused, mutual TLS when server.grpc.tls.enabled).
Result<std::shared_ptr<Service>> New(grpc_proxy::StreamDirector director,
                                     logger::LevelLogger logger, const ServerGRPCConfig& config);

}  // namespace vantrel::grpc_server
