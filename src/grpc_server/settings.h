#pragma once

#include <chrono>
#include <cstdint>

#include "mtls/settings.h"

namespace vantrel::grpc_server {

// The gRPC listener's settings, `server.grpc`.
struct ServerGRPCConfig {
  int64_t port = 0;
  std::chrono::nanoseconds start_timeout{0};
  mtls::ServerConfig mtls;
};

}  // namespace vantrel::grpc_server
