#pragma once

#include <cstdint>

#include "mtls/settings.h"

namespace vantrel::http_server {

// The HTTP proxy listener's settings, `server.http`.
struct ServerHTTPConfig {
  int64_t port = 0;
  int64_t pprof_port = 0;
  mtls::ServerConfig mtls;
};

}  // namespace vantrel::http_server
