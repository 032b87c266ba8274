#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include "base/connection_gate.h"
#include "http/handler.h"
#include "metrics/metrics.h"
#include "net/stream.h"

// The server's connection streams: net's streams (net/stream.h), each holding
// the listener's count and place of its connection, and the watch for a
// client that goes away while its request is handled.
namespace vantrel::http::internal {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using net::Loop;
using ConnStream = net::SocketStream;

// The loop of a connection whose socket was made on an io_context.
inline Loop ConnectionLoop(tcp::socket& socket) { return net::LoopOf(socket); }

// What the listener holds for one connection: it ends with the stream (after a
// takeover too), once the stream has closed its socket.
struct ConnHoldings {
  metrics::OpenConnection counted;
  ConnectionSlot slot;
};

template <class S>
class ServedStream final : private ConnHoldings, public S {
 public:
  template <class... Args>
  explicit ServedStream(Args&&... args) : S(std::forward<Args>(args)...) {}

  // The listener's count of this connection.
  void CountAs(metrics::OpenConnection counted) { this->counted = std::move(counted); }
  // The listener's place for this connection, given back when the stream
  // goes (after a takeover, when the tunnel lets it go).
  void Hold(ConnectionSlot slot) { this->slot = std::move(slot); }
};

using TcpStream = ServedStream<net::TcpStream>;
using TlsStream = ServedStream<net::TlsStream>;

// How long a handler runs before the watch for its client going away begins.
inline constexpr auto kWatchDelay = std::chrono::milliseconds(50);

class WatchStarter;

// Watches for the client going away while the handler runs and no request
// data is read, and then fires `cancel` on the loop. The watch itself (the
// stream's WatchEnd) begins only once the handler has run for kWatchDelay to
// twice that: most requests are answered sooner, and a watch costs looks at
// the socket and a cancellation. (The cancellation is held as it is, not in a
// function: a function holding it would cost an allocation per request.)
// Used on the connection's loop, while the connection owns its stream.
class ClientWatch {
 public:
  explicit ClientWatch(ConnStream& stream) : stream_(stream) {}
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  void Start(std::shared_ptr<Cancellation> cancel);
  void Stop();

 private:
  friend class WatchStarter;
  struct Pending;
  ConnStream& stream_;
  std::shared_ptr<Pending> pending_;
  // The loop's watch starter, looked up at the first watch rather than at
  // every one (the lookup takes the io_context's service registry lock).
  WatchStarter* starter_ = nullptr;
};

}  // namespace vantrel::http::internal
