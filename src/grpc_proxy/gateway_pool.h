#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "grpc_client/dialer.h"
#include "grpc_proxy/call.h"
#include "metrics/metrics.h"

namespace vantrel::grpc_proxy {

using grpc_client::GatewayAddress;
using grpc_client::GatewayDialer;
using grpc_client::Transport;

class GatewayLink;

// A gateway connection without calls for this long is closed; the next call
// opens a new one.
inline constexpr std::chrono::minutes kIdleLimit{30};
// Reconnection back-off towards a gateway address.
inline constexpr std::chrono::milliseconds kFirstBackoff{1000};
inline constexpr std::chrono::milliseconds kMaxBackoff{120000};
// What a call keeps of the bytes it sent to the gateway until the gateway
// answers, so that a stream the gateway refused unprocessed (going away) can
// be opened again on a new connection; a call that sent more is not retried.
inline constexpr size_t kReplayLimit = 64 << 10;
inline constexpr int kMaxRetries = 3;

// One gateway address as one loop sees it: its connection, the calls waiting
// for it, and its reconnection back-off.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // `dialer` and `address` (one of its addresses) outlive the endpoint: its
  // LoopGateway holds the dialer.
  Endpoint(const GatewayDialer& dialer, const GatewayAddress& address, bool tls,
           asio::any_io_executor executor)
      : dialer_(dialer),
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

  // Opens the call's outgoing stream now, once connected, or fails it.
  void Open(Call* c);
  void Connect();
  // The connection will take no more streams (GOAWAY) or is gone.
  void Retire(GatewayLink* link);
  void Used() { last_used_ = Clock::now(); }

 private:
  void Submit(Call* c);
  void OnConnected(Result<Transport> transport);
  void WatchIdle();
  void SetState(State state) {
    metrics::GatewayMoved(metrics_id_, static_cast<metrics::GatewayState>(state_),
                          static_cast<metrics::GatewayState>(state));
    state_ = state;
  }

  const GatewayDialer& dialer_;
  const GatewayAddress& address_;
  bool tls_;
  asio::any_io_executor executor_;
  State state_ = State::kIdle;
  std::shared_ptr<GatewayLink> link_;
  std::vector<CallRef> waiting_;
  std::string last_error_;
  std::chrono::milliseconds backoff_{0};
  std::unique_ptr<asio::steady_timer> retry_;
  // When the connection last started or ended a call, and the watch that
  // closes it once it has had none for kIdleLimit.
  Clock::time_point last_used_;
  std::unique_ptr<asio::steady_timer> idle_;
  int metrics_id_;
};

// The gateway as one loop sees it: an endpoint per address, taken in turn.
// It keeps the dialer alive, and is kept by its loop's pool.
class LoopGateway {
 public:
  LoopGateway(std::shared_ptr<const GatewayDialer> dialer, const asio::any_io_executor& executor)
      : dialer_(std::move(dialer)) {
    for (const GatewayAddress& a : dialer_->addresses()) {
      endpoints_.push_back(std::make_shared<Endpoint>(*dialer_, a, dialer_->tls(), executor));
    }
  }
  const GatewayDialer* dialer() const { return dialer_.get(); }

  // The endpoint for the next call: a single address always; several in
  // turn, the next connected one first, else the next one connecting, else
  // the next one (which fails the call at once). Null without addresses.
  // Addresses whose connection ended connect again, so that a gateway that
  // comes back takes its share once more.
  Endpoint* Pick() {
    const size_t n = endpoints_.size();
    if (n == 0) return nullptr;
    if (n == 1) return endpoints_[0].get();
    ConnectAll();
    const size_t start = next_++;
    size_t trying = n;
    for (size_t i = 0; i < n; ++i) {
      size_t k = (start + i) % n;
      Endpoint::State s = endpoints_[k]->state();
      if (s == Endpoint::State::kReady) return endpoints_[k].get();
      if (trying == n && s != Endpoint::State::kFailing) trying = k;
    }
    return endpoints_[trying == n ? start % n : trying].get();
  }

  void ConnectAll() {
    for (auto& e : endpoints_) {
      if (e->state() == Endpoint::State::kIdle) e->Connect();
    }
  }

 private:
  std::shared_ptr<const GatewayDialer> dialer_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  size_t next_ = 0;
};

// The gateway pool of one loop: the loop's view of each gateway its calls go
// to, made on first use and freed with the loop (a service of its context).
class GatewayPool : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit GatewayPool(asio::execution_context& context) : service(context) {}

  // The pool of the loop `loop` runs on; only on that loop.
  static GatewayPool& Of(const asio::any_io_executor& loop);

  // The loop's view of the gateway `dialer` dials (owned by a shared_ptr).
  LoopGateway& Gateway(const GatewayDialer& dialer, const asio::any_io_executor& loop);

 private:
  void shutdown() override { gateways_.clear(); }

  std::vector<std::unique_ptr<LoopGateway>> gateways_;
};

}  // namespace vantrel::grpc_proxy
