#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mtls/settings.h"

namespace vantrel::http_server {

// The HTTP proxy listener's settings, `server.http`. The limits start at
// their defaults; 0 (0s) switches one off.
struct ServerHTTPConfig {
  int64_t port = 0;
  int64_t pprof_port = 0;
  mtls::ServerConfig mtls;
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::nanoseconds body_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // 0: chosen from the descriptor limit; negative: no cap.
  int64_t max_connections = 0;
  // CIDR blocks that forwarding and tunnels may not dial.
  std::vector<std::string> deny_networks;
  // `user:bcrypt-hash` lines; empty: no proxy authentication.
  std::string auth_file;
};

}  // namespace vantrel::http_server
