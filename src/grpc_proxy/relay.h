#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/connection_gate.h"
#include "grpc_client/dialer.h"
#include "h2/session.h"
#include "grpc_proxy/status.h"
#include "metrics/metrics.h"

namespace vantrel::grpc_proxy {

namespace asio = boost::asio;

// What a director learns of an incoming call.
struct IncomingCall {
  std::string_view method;  // /package.Service/Method
  // The caller's, less the reserved keys. The call keeps only what the route
  // carries, so a director may move them into its route.
  Metadata& metadata;
};

// Where one call goes: the gateway (its dialer, which a shared_ptr owns)
// and the metadata it carries.
struct Route {
  grpc_client::GatewayDialer* gateway = nullptr;
  Metadata metadata;
};

// Asked once per call; an error ends the call with that status, and no
// outgoing call is made.
using StreamDirector = std::function<std::expected<Route, Status>(const IncomingCall& call)>;

// The relay of every call on the connections it serves: each HTTP/2 stream a
// caller opens is relayed as a stream to the gateway the director names, its
// messages checked on the way, and the gateway's headers, messages, trailers
// and status relayed back.
class Handler {
 public:
  virtual ~Handler() = default;
  // Starts serving one connection on the calling thread's loop and returns
  // at once; the connection is served there until it closes. `counted` (the
  // listener's count of it) ends with it, and the listener's slot for it is
  // given back then.
  virtual void Start(grpc_client::Transport transport, metrics::OpenConnection counted = {},
                     ConnectionSlot slot = {}) = 0;
};

// Streams a caller may keep open on one connection, unless told otherwise.
inline constexpr uint32_t kDefaultMaxConcurrentStreams = 1000;

// `max_streams`: how many streams a caller may keep open on one connection,
// advertised to it; those beyond are refused (REFUSED_STREAM) and never reach
// the gateway. 0 allows 65536.
std::shared_ptr<Handler> TransparentHandler(StreamDirector director,
                                            uint32_t max_streams = kDefaultMaxConcurrentStreams);

// The director that sends every call, with the caller's metadata, to the
// gateway `dialer` dials.
StreamDirector NewStreamDirector(std::shared_ptr<grpc_client::GatewayDialer> dialer);

// Starts connecting the calling thread's loop to every gateway address in the
// background, as a call would.
void ConnectInBackground(grpc_client::GatewayDialer& dialer, const asio::any_io_executor& loop);

}  // namespace vantrel::grpc_proxy
