/*
 * Plain holders for gRPC client settings: timeouts, retries and addresses, with a TLS client
 * certificate added for the gateway; timeouts and counts start at zero.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "mtls/settings.h"

namespace vantrel::grpc_client {

struct GRPC {
  std::chrono::nanoseconds default_timeout{0};
  int64_t default_call_retry_count = 0;
  std::chrono::nanoseconds time_between_retry{0};
  std::vector<std::string> addresses;
};

// The gateway connection's settings, `client.grpc.grpc_gateway`.
struct GRPCConfig : GRPC {
  mtls::ClientCertificate tls;
};

}  // namespace vantrel::grpc_client
