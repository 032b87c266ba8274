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
  // An unfinished TLS handshake is closed after it; 0s: never.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // 0: chosen from the descriptor limit; negative: no cap.
  int64_t max_connections = 0;
  // Streams a caller may keep open on one connection (0: 65536).
  int64_t max_concurrent_streams = 1000;
};

}  // namespace vantrel::grpc_server
