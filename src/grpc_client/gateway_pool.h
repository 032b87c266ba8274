#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "grpc_client/dialer.h"
#include "h2/memory_pipe.h"
#include "h2/session.h"
#include "metrics/metrics.h"
#include "runtime/task.h"

namespace vantrel::grpc_client {

class Endpoint;

// A gateway connection without streams for this long is closed; the next
// stream opens a new one.
inline constexpr std::chrono::minutes kIdleLimit{30};
// Reconnection back-off towards a gateway address.
inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxBackoff{120000};

// An HTTP/2 connection to a gateway address, kept by the address's endpoint.
class PooledLink : public Session {
 public:
  // The endpoint it was made for: set before it starts, and never freed
  // before the link (the loop's pool frees its endpoints with the loop).
  Endpoint* endpoint() const { return endpoint_; }
  // Whether it carries no stream.
  virtual bool idle() const = 0;
  using Session::Start;

 protected:
  // `io`: a Transport, or one end of an in-memory pipe.
  template <class Io>
  PooledLink(Io io, const nghttp2_session_callbacks* callbacks, uint32_t max_header_list)
      : Session(std::move(io), false, callbacks, 0, max_header_list) {}

 private:
  friend class Endpoint;
  Endpoint* endpoint_ = nullptr;
};

// Makes the connection on a transport dialled to a gateway address.
using MakeLink = std::shared_ptr<PooledLink> (*)(Transport transport);

// Makes one loop's connections to a gateway's addresses: the dialer's byte
// stream with the connection MakeLink makes on it, or (in tests) connections
// in memory.
class Connector {
 public:
  virtual ~Connector() = default;
  // Opens a connection to `address` on the calling coroutine's loop; the
  // error text says which step failed and why.
  virtual runtime::Task<Result<std::shared_ptr<PooledLink>>> Connect(
      const GatewayAddress& address) = 0;
};

// The connector of the dialer's connections.
class DialingConnector final : public Connector {
 public:
  DialingConnector(const GatewayDialer& dialer, MakeLink make_link)
      : dialer_(dialer), make_link_(make_link) {}
  runtime::Task<Result<std::shared_ptr<PooledLink>>> Connect(
      const GatewayAddress& address) override;

 private:
  const GatewayDialer& dialer_;
  MakeLink make_link_;
};

// A stream to be opened towards a gateway address, counted while it waits
// for the connection.
class PendingStream {
 public:
  virtual void Hold() = 0;
  virtual void Drop() = 0;
  // Whether it wants a stream no more.
  virtual bool abandoned() const = 0;
  // Opens the stream on the endpoint's connection.
  virtual void OpenOn(Endpoint& endpoint) = 0;
  // Waits for the endpoint's connection being made.
  virtual void Waiting() = 0;
  // No connection can be made now: `error` says why.
  virtual void Fail(const std::string& error) = 0;

 protected:
  ~PendingStream() = default;
};

// One gateway address as one loop sees it: its connection, the streams
// waiting for it, and its reconnection back-off.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // `connector` and `address` (one of the dialer's addresses) outlive the
  // endpoint: its LoopGateway holds both.
  Endpoint(Connector& connector, const GatewayAddress& address, bool tls,
           asio::any_io_executor executor)
      : connector_(connector),
        address_(address),
        tls_(tls),
        executor_(std::move(executor)),
        metrics_id_(metrics::GatewayAddressId(address.address)) {
    metrics::GatewayMoved(metrics_id_, metrics::GatewayState::kIdle, metrics::GatewayState::kIdle);
  }

  enum class State : uint8_t { kIdle, kConnecting, kReady, kFailing };
  State state() const { return state_; }
  const GatewayAddress& address() const { return address_; }
  bool tls() const { return tls_; }
  // The connection, while it takes streams.
  PooledLink* link() const { return link_.get(); }

  // Opens the stream now, once connected, or fails it.
  void Open(PendingStream* stream);
  void Connect();
  // The connection will take no more streams (GOAWAY) or is gone.
  void Retire(PooledLink* link);
  void Used() { last_used_ = std::chrono::steady_clock::now(); }

 private:
  void OnConnected(Result<std::shared_ptr<PooledLink>> link);
  void WatchIdle();
  void SetState(State state) {
    metrics::GatewayMoved(metrics_id_, static_cast<metrics::GatewayState>(state_),
                          static_cast<metrics::GatewayState>(state));
    state_ = state;
  }

  Connector& connector_;
  const GatewayAddress& address_;
  bool tls_;
  asio::any_io_executor executor_;
  State state_ = State::kIdle;
  std::shared_ptr<PooledLink> link_;
  std::vector<PendingStream*> waiting_;  // each held
  std::string last_error_;
  std::chrono::milliseconds backoff_{0};
  std::unique_ptr<asio::steady_timer> retry_;
  // When the connection last started or ended a stream, and the watch that
  // closes it once it has had none for kIdleLimit.
  std::chrono::steady_clock::time_point last_used_;
  std::unique_ptr<asio::steady_timer> idle_;
  int metrics_id_;
};

// The gateway as one loop sees it: an endpoint per address, taken in turn.
// It keeps the dialer alive, and is kept by its loop's pool.
class LoopGateway {
 public:
  LoopGateway(std::shared_ptr<const GatewayDialer> dialer, const asio::any_io_executor& executor,
              std::unique_ptr<Connector> connector);
  const GatewayDialer* dialer() const { return dialer_.get(); }

  // The endpoint for the next stream: a single address always; several in
  // turn, the next connected one first, else the next one connecting, else
  // the next one (which fails the stream at once). Null without addresses.
  // Addresses whose connection ended connect again, so that a gateway that
  // comes back takes its share once more.
  Endpoint* Pick();
  void ConnectAll();

 private:
  std::shared_ptr<const GatewayDialer> dialer_;
  std::unique_ptr<Connector> connector_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  size_t next_ = 0;
};

// The gateway pool of one loop: the loop's view of each gateway its streams
// go to, made on first use and freed with the loop (a service of its context).
class GatewayPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit GatewayPool(asio::execution_context& context) : service(context) {}

  // The pool of the loop `loop` runs on; only on that loop.
  static GatewayPool& Of(const asio::any_io_executor& loop);

  // The loop's view of the gateway `dialer` dials (owned by a shared_ptr),
  // its connections made by `make_link`.
  LoopGateway& Gateway(const GatewayDialer& dialer, const asio::any_io_executor& loop,
                       MakeLink make_link);
  // The same, its connections made by `connector` if the loop has no view of
  // the gateway yet (tests: connections in memory).
  LoopGateway& Gateway(const GatewayDialer& dialer, const asio::any_io_executor& loop,
                       std::unique_ptr<Connector> connector);

 private:
  void shutdown() override { gateways_.clear(); }
  LoopGateway* Find(const GatewayDialer& dialer);
  LoopGateway& Add(const GatewayDialer& dialer, const asio::any_io_executor& loop,
                   std::unique_ptr<Connector> connector);

  std::vector<std::unique_ptr<LoopGateway>> gateways_;
};

}  // namespace vantrel::grpc_client
