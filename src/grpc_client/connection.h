#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/generic/generic_stub.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "grpc_client/settings.h"

namespace vantrel::grpc_client {

// The one client connection to the gateway, shared by every relayed call: one
// gRPC channel per configured address, each keeping its own name and authority.
class GatewayConnection {
 public:
  struct Endpoint {
    std::string address;
    std::shared_ptr<grpc::Channel> channel;
    std::unique_ptr<grpc::GenericStub> stub;
  };

  explicit GatewayConnection(std::vector<Endpoint> endpoints);
  ~GatewayConnection();

  // The stub for the next call. A single address is always used; several are
  // taken in turn, skipping those not ready while another one is; null when no
  // address is configured.
  grpc::GenericStub* Pick();

  const std::vector<Endpoint>& endpoints() const { return endpoints_; }

 private:
  std::vector<Endpoint> endpoints_;
  std::atomic<uint64_t> next_{0};
};

// Builds the gateway connection: credentials (TLS from PEM files, or plaintext),
// message limits of 2147483647 bytes both ways, the proxy decision for each
// address. Connecting starts in the background; New does not wait for it.
Result<std::shared_ptr<GatewayConnection>> New(const GRPCConfig& config);

}  // namespace vantrel::grpc_client
