#include "grpc_client/gateway_pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <random>

#include "base/format.h"

namespace vantrel::grpc_client {

void Endpoint::Open(PendingStream* stream) {
  switch (state_) {
    case State::kReady:
      stream->OpenOn(*this);
      break;
    case State::kIdle:
    case State::kConnecting:
      stream->Waiting();
      stream->Hold();
      waiting_.push_back(stream);
      // Last: a connection may be made at once.
      if (state_ == State::kIdle) Connect();
      break;
    case State::kFailing:
      stream->Fail(last_error_);
      break;
  }
}

runtime::Task<Result<std::shared_ptr<PooledLink>>> DialingConnector::Connect(
    const GatewayAddress& address) {
  Result<Transport> transport = co_await dialer_.Connect(address);
  if (!transport) co_return Fail(transport.error());
  co_return make_link_(std::move(*transport));
}

void Endpoint::Connect() {
  SetState(State::kConnecting);
  asio::co_spawn(
      executor_,
      [self = weak_from_this(), &connector = connector_,
       &address = address_]() -> runtime::Task<void> {
        Result<std::shared_ptr<PooledLink>> link = co_await connector.Connect(address);
        // The endpoint goes with its loop's pool.
        if (std::shared_ptr<Endpoint> endpoint = self.lock()) {
          endpoint->OnConnected(std::move(link));
        }
      },
      asio::detached);
}

void Endpoint::OnConnected(Result<std::shared_ptr<PooledLink>> link) {
  std::vector<PendingStream*> waiting;
  waiting.swap(waiting_);
  if (link) {
    SetState(State::kReady);
    backoff_ = std::chrono::milliseconds(0);
    link_ = std::move(*link);
    link_->endpoint_ = this;
    link_->Start();
    Used();
    WatchIdle();
    for (PendingStream* s : waiting) {
      if (!s->abandoned()) s->OpenOn(*this);
      s->Drop();
    }
    return;
  }
  SetState(State::kFailing);
  last_error_ = Format("connection error: %s", link.error().Text());
  for (PendingStream* s : waiting) {
    s->Fail(last_error_);
    s->Drop();
  }
  // Calls fail at once until the back-off has passed; then try again.
  backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(kMaxBackoff, backoff_ * 8 / 5);
  thread_local std::minstd_rand jitter(std::random_device{}());
  auto wait = backoff_ * (80 + static_cast<int>(jitter() % 41)) / 100;
  if (!retry_) retry_ = std::make_unique<asio::steady_timer>(executor_);
  retry_->expires_after(wait);
  retry_->async_wait([self = weak_from_this()](const boost::system::error_code& ec) {
    std::shared_ptr<Endpoint> endpoint = self.lock();
    if (ec || !endpoint || endpoint->state_ != State::kFailing) return;
    endpoint->Connect();
  });
}

void Endpoint::WatchIdle() {
  if (!idle_) idle_ = std::make_unique<asio::steady_timer>(executor_);
  idle_->expires_at(last_used_ + kIdleLimit);
  idle_->async_wait([self = weak_from_this(),
                     link = std::weak_ptr<PooledLink>(link_)](const boost::system::error_code& ec) {
    std::shared_ptr<Endpoint> endpoint = self.lock();
    std::shared_ptr<PooledLink> watched = link.lock();
    if (ec || !endpoint || !watched || watched != endpoint->link_) return;
    if (watched->idle() && std::chrono::steady_clock::now() >= endpoint->last_used_ + kIdleLimit) {
      endpoint->Retire(watched.get());
      nghttp2_session_terminate_session(watched->session(), NGHTTP2_NO_ERROR);
      watched->Wake();
      return;
    }
    // A call still open keeps the connection in use: look again a full
    // limit from now, not at a time already past.
    if (!watched->idle()) endpoint->Used();
    endpoint->WatchIdle();
  });
}

void Endpoint::Retire(PooledLink* link) {
  if (link_.get() != link) return;
  link_.reset();
  // The next call connects anew.
  SetState(State::kIdle);
}

LoopGateway::LoopGateway(std::shared_ptr<const GatewayDialer> dialer,
                         const asio::any_io_executor& executor,
                         std::unique_ptr<Connector> connector)
    : dialer_(std::move(dialer)), connector_(std::move(connector)) {
  for (const GatewayAddress& a : dialer_->addresses()) {
    endpoints_.push_back(std::make_shared<Endpoint>(*connector_, a, dialer_->tls(), executor));
  }
}

Endpoint* LoopGateway::Pick() {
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

void LoopGateway::ConnectAll() {
  for (auto& e : endpoints_) {
    if (e->state() == Endpoint::State::kIdle) e->Connect();
  }
}

asio::execution_context::id GatewayPool::id;

GatewayPool& GatewayPool::Of(const asio::any_io_executor& loop) {
  return asio::use_service<GatewayPool>(asio::query(loop, asio::execution::context));
}

LoopGateway& GatewayPool::Gateway(const GatewayDialer& dialer, const asio::any_io_executor& loop,
                                  MakeLink make_link) {
  if (LoopGateway* known = Find(dialer)) return *known;
  return Add(dialer, loop, std::make_unique<DialingConnector>(dialer, make_link));
}

LoopGateway& GatewayPool::Gateway(const GatewayDialer& dialer, const asio::any_io_executor& loop,
                                  std::unique_ptr<Connector> connector) {
  if (LoopGateway* known = Find(dialer)) return *known;
  return Add(dialer, loop, std::move(connector));
}

LoopGateway* GatewayPool::Find(const GatewayDialer& dialer) {
  // The LoopGateway holds its dialer, so a dialer's address here is never
  // that of another one.
  for (const std::unique_ptr<LoopGateway>& g : gateways_) {
    if (g->dialer() == &dialer) return g.get();
  }
  return nullptr;
}

LoopGateway& GatewayPool::Add(const GatewayDialer& dialer, const asio::any_io_executor& loop,
                              std::unique_ptr<Connector> connector) {
  gateways_.push_back(
      std::make_unique<LoopGateway>(dialer.shared_from_this(), loop, std::move(connector)));
  return *gateways_.back();
}

}  // namespace vantrel::grpc_client
