#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "grpc_client/connection.h"

namespace vantrel::grpc_proxy {

// Where one call goes: the outgoing call's context, derived from the caller's
// so that its deadline and cancellation carry over, and the connection.
struct Route {
  std::unique_ptr<grpc::ClientContext> context;
  grpc_client::GatewayConnection* connection = nullptr;
};

// Asked once per call with the caller's context and the full method name
// (/package.Service/Method); an error ends the call with that status.
using StreamDirector = std::function<std::expected<Route, grpc::Status>(
    grpc::CallbackServerContext& incoming, const std::string& full_method)>;

// Metadata keys the gRPC layer writes itself; they never pass either way.
bool IsReservedKey(std::string_view key);

// The handler of every call the listener receives: it relays the call to the
// connection the director names and back, messages, metadata and status.
std::unique_ptr<grpc::CallbackGenericService> TransparentHandler(StreamDirector director);

// The director that sends every call, with a copy of the caller's metadata, to
// the gateway connection.
StreamDirector NewStreamDirector(std::shared_ptr<grpc_client::GatewayConnection> connection);

}  // namespace vantrel::grpc_proxy
