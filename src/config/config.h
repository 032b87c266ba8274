#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "grpc_client/settings.h"
#include "grpc_server/settings.h"
#include "http_server/settings.h"
#include "logger/settings.h"

namespace vantrel::config {

struct Http : http_server::ServerHTTPConfig {};
struct Grpc : grpc_server::ServerGRPCConfig {};

struct Server {
  Http http;
  Grpc grpc;
  // How long a stop signal lets calls, requests and tunnels in flight go on;
  // 0 ends the process at once.
  std::chrono::nanoseconds drain_timeout{0};
  // Event loops; 0 (or less): one per CPU the process may use.
  int64_t workers = 0;
};

struct GRPCClients {
  grpc_client::GRPCConfig grpc_gateway;
};

struct Client {
  GRPCClients grpc;
};

struct Config {
  std::string env;
  Server server;
  Client client;
  logger::Logging logger;
};

// Loads the configuration file at `path` in two passes (exact YAML, then the
// overlay with environment overrides).
Result<std::shared_ptr<const Config>> NewConfig(const std::string& path);

}  // namespace vantrel::config
