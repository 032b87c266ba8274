#include "grpc_proxy/gateway_pool.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <random>

#include "base/format.h"
#include "grpc_proxy/links.h"

namespace vantrel::grpc_proxy {

constexpr std::string_view kUserAgent = "vantrel";

asio::execution_context::id GatewayPool::id;

GatewayPool& GatewayPool::Of(const asio::any_io_executor& loop) {
  return asio::use_service<GatewayPool>(asio::query(loop, asio::execution::context));
}

LoopGateway& GatewayPool::Gateway(const GatewayDialer& dialer, const asio::any_io_executor& loop) {
  // The LoopGateway holds its dialer, so a dialer's address here is never
  // that of another one.
  for (const std::unique_ptr<LoopGateway>& g : gateways_) {
    if (g->dialer() == &dialer) return *g;
  }
  gateways_.push_back(std::make_unique<LoopGateway>(dialer.shared_from_this(), loop));
  return *gateways_.back();
}

void Endpoint::Submit(Call* c) {
  if (!link_) return Open(c);
  GatewayLink* link = link_.get();
  std::string timeout;
  std::vector<nghttp2_nv>& nv = Fields();
  nv.push_back(Nv(":method", "POST"));
  nv.push_back(Nv(":scheme", tls_ ? "https" : "http"));
  nv.push_back(Nv(":path", c->method));
  nv.push_back(Nv(":authority", address_.authority));
  nv.push_back(Nv("content-type", "application/grpc"));
  nv.push_back(Nv("user-agent", kUserAgent));
  nv.push_back(Nv("te", "trailers"));
  if (c->deadline) {
    timeout = FormatTimeout(std::max(Clock::duration::zero(), *c->deadline - Clock::now()));
    nv.push_back(Nv("grpc-timeout", timeout));
  }
  for (const auto& [k, v] : c->metadata) nv.push_back(Nv(k, v));
  nghttp2_data_provider provider{};
  provider.source.ptr = c;
  provider.read_callback = ReadToGateway;
  // The stream's reference, taken back when it closes.
  CallRef stream_ref(c);
  int32_t id = nghttp2_submit_request(link->session(), nullptr, nv.data(), nv.size(), &provider, c);
  if (id < 0) {
    // The connection takes no more streams (the gateway is going away, or
    // the stream numbers are used up): nothing has been sent, so open the
    // call on a new connection.
    Retire(link);
    return Open(c);
  }
  c->gateway = link;
  c->gateway_id = id;
  c->target = &address_;
  c->widened = false;
  c->state = CallState::kOpen;
  stream_ref.Release();
  link->calls().Add(c);
  link->Wake();
  Used();
}

void Endpoint::Open(Call* c) {
  switch (state_) {
    case State::kReady:
      Submit(c);
      break;
    case State::kIdle:
      Connect();
      [[fallthrough]];
    case State::kConnecting:
      c->state = CallState::kConnecting;
      waiting_.emplace_back(c);
      break;
    case State::kFailing:
      Finish(c, {Code::kUnavailable, last_error_});
      break;
  }
}

void Endpoint::Connect() {
  SetState(State::kConnecting);
  asio::co_spawn(
      executor_,
      [self = weak_from_this(), &dialer = dialer_, &address = address_]() -> http::Task<void> {
        Result<Transport> transport = co_await dialer.Connect(address);
        // The endpoint goes with its loop's pool.
        if (std::shared_ptr<Endpoint> endpoint = self.lock()) {
          endpoint->OnConnected(std::move(transport));
          H2Link::FlushWoken();
        }
      },
      asio::detached);
}

void Endpoint::OnConnected(Result<Transport> transport) {
  std::vector<CallRef> waiting;
  waiting.swap(waiting_);
  if (transport) {
    SetState(State::kReady);
    backoff_ = std::chrono::milliseconds(0);
    link_ = std::make_shared<GatewayLink>(std::move(*transport), this);
    link_->Start();
    Used();
    WatchIdle();
    for (CallRef& c : waiting) {
      if (!c->decided()) Submit(c.get());
      c.Reset();
    }
    return;
  }
  SetState(State::kFailing);
  last_error_ = Format("connection error: %s", transport.error().Text());
  for (CallRef& c : waiting) {
    Finish(c.get(), {Code::kUnavailable, last_error_});
    c.Reset();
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
  idle_->async_wait([self = weak_from_this(), link = std::weak_ptr<GatewayLink>(link_)](
                        const boost::system::error_code& ec) {
    std::shared_ptr<Endpoint> endpoint = self.lock();
    std::shared_ptr<GatewayLink> watched = link.lock();
    if (ec || !endpoint || !watched || watched != endpoint->link_) return;
    if (watched->calls().empty() && Clock::now() >= endpoint->last_used_ + kIdleLimit) {
      endpoint->Retire(watched.get());
      nghttp2_session_terminate_session(watched->session(), NGHTTP2_NO_ERROR);
      watched->Wake();
      H2Link::FlushWoken();
      return;
    }
    // A call still open keeps the connection in use: look again a full
    // limit from now, not at a time already past.
    if (!watched->calls().empty()) endpoint->Used();
    endpoint->WatchIdle();
  });
}

void Endpoint::Retire(GatewayLink* link) {
  if (link_.get() != link) return;
  link_.reset();
  // The next call connects anew.
  SetState(State::kIdle);
}

}  // namespace vantrel::grpc_proxy
