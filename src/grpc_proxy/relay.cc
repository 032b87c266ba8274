/*
 * Turns each accepted transport into a CallerLink that asks a director where its calls go. The
 * handler owns one director and shares it with every link it starts. The stock director sends all
 * calls to a single dialer, whose gateway connections can also be opened ahead of the first call.
 */
#include "grpc_proxy/relay.h"

#include "grpc_client/gateway_pool.h"
#include "grpc_proxy/links.h"

namespace vantrel::grpc_proxy {
namespace {

// Streams a caller may keep open on one connection when no limit is set.
constexpr uint32_t kUnlimitedCallerStreams = 65536;

class Relay final : public Handler {
 public:
  Relay(StreamDirector director, uint32_t max_streams)
      : director_(std::make_shared<const StreamDirector>(std::move(director))),
        max_streams_(max_streams == 0 ? kUnlimitedCallerStreams : max_streams) {}

  void Start(Transport transport, metrics::OpenConnection counted, ConnectionSlot slot) override {
    // The handler keeps no reference to the link, so its own destruction closes no connection.
    auto link = std::make_shared<CallerLink>(std::move(transport), director_, max_streams_,
                                             std::move(counted), std::move(slot));
    link->Start();
  }

 private:
  std::shared_ptr<const StreamDirector> director_;
  // Never 0: the constructor turns 0 into 65536.
  uint32_t max_streams_;
};

}  // namespace

std::shared_ptr<Handler> TransparentHandler(StreamDirector director, uint32_t max_streams) {
  return std::make_shared<Relay>(std::move(director), max_streams);
}

StreamDirector NewStreamDirector(std::shared_ptr<GatewayDialer> dialer) {
  // Route carries a raw pointer, valid only while this closure, which shares ownership of the
  // dialer, lives.
  return [dialer = std::move(dialer)](const IncomingCall& call) -> std::expected<Route, Status> {
    // The caller's metadata, moved: the reserved keys never reach here.
    return Route{dialer.get(), std::move(call.metadata)};
  };
}

void ConnectInBackground(GatewayDialer& dialer, const asio::any_io_executor& loop) {
  // The pool is looked up by loop, so each loop needs its own call.
  grpc_client::GatewayPool::Of(loop).Gateway(dialer, loop, MakeGatewayLink).ConnectAll();
}

}  // namespace vantrel::grpc_proxy
