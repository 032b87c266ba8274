#include "grpc_proxy/relay.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <atomic>

#include "fixtures/grpc_gateway.h"

namespace vantrel::grpc_proxy {
namespace {

// An in-process server whose every call goes to `handler`, and a channel to it.
struct Served {
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;
};

Served Serve(grpc::CallbackGenericService& handler) {
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterCallbackGenericService(&handler);
  Served served{builder.BuildAndStart(), nullptr};
  served.channel = testing::PlainChannel("127.0.0.1:" + std::to_string(port));
  return served;
}

// A director's refusal ends the call with the director's status, and no
// outgoing call is attempted.
TEST(TransparentHandler, DirectorErrorBecomesTheCallersStatus) {
  std::atomic<int> asked{0};
  auto handler =
      TransparentHandler([&](grpc::CallbackServerContext&,
                             const std::string& method) -> std::expected<Route, grpc::Status> {
        ++asked;
        EXPECT_EQ(method, "/pkg.Service/Method");
        return std::unexpected(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not you"));
      });
  Served served = Serve(*handler);
  ASSERT_TRUE(served.server);
  testing::CallResult r = testing::Unary(served.channel, "/pkg.Service/Method", "\x08\x01");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(r.status.error_message(), "not you");
  EXPECT_TRUE(r.responses.empty());
  EXPECT_EQ(asked.load(), 1);

  // A route without a connection has nowhere to go.
  auto nowhere = TransparentHandler([](grpc::CallbackServerContext& incoming,
                                       const std::string&) -> std::expected<Route, grpc::Status> {
    return Route{grpc::ClientContext::FromCallbackServerContext(incoming), nullptr};
  });
  Served nowhere_served = Serve(*nowhere);
  ASSERT_TRUE(nowhere_served.server);
  EXPECT_EQ(testing::Unary(nowhere_served.channel, "/pkg.Service/Method", "").status.error_code(),
            grpc::StatusCode::UNAVAILABLE);
  served.server->Shutdown();
  nowhere_served.server->Shutdown();
}

// A call announcing compressed messages is refused before the director is
// asked, even by a listener that would decompress it (vantrel's own listener
// refuses such calls itself, but one may still be handed over when that
// refusal and the call's arrival cross).
TEST(TransparentHandler, CompressedCallsAreRefusedBeforeAnyOutgoingCall) {
  std::atomic<int> asked{0};
  auto handler = TransparentHandler(
      [&](grpc::CallbackServerContext&, const std::string&) -> std::expected<Route, grpc::Status> {
        ++asked;
        return std::unexpected(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "asked"));
      });
  Served served = Serve(*handler);
  ASSERT_TRUE(served.server);
  auto channel = served.channel;

  for (auto [algorithm, name] :
       {std::pair{GRPC_COMPRESS_GZIP, "gzip"}, {GRPC_COMPRESS_DEFLATE, "deflate"}}) {
    testing::CallResult r =
        testing::Unary(channel, "/pkg.Service/Method", std::string(64, 'a'),
                       [&](grpc::ClientContext& c) { c.set_compression_algorithm(algorithm); });
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(
        r.status.error_message(),
        std::string("grpc: Decompressor is not installed for grpc-encoding \"") + name + "\"");
  }
  EXPECT_EQ(asked.load(), 0);
  // Uncompressed calls go on to the director.
  EXPECT_EQ(testing::Unary(channel, "/pkg.Service/Method", "").status.error_message(), "asked");
  EXPECT_EQ(asked.load(), 1);
  served.server->Shutdown();
}

}  // namespace
}  // namespace vantrel::grpc_proxy
