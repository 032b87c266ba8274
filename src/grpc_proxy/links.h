#pragma once

#include <memory>
#include <string>

#include "base/connection_gate.h"
#include "grpc_proxy/call.h"
#include "grpc_proxy/relay.h"
#include "h2/session.h"
#include "metrics/access.h"
#include "metrics/metrics.h"
#include "runtime/drain.h"

namespace vantrel::grpc_proxy {

using grpc_client::Transport;
using h2::Session;

// The callbacks of each side's session: they translate its events into the
// calls' operations.
const nghttp2_session_callbacks* CallerCallbacks();
const nghttp2_session_callbacks* GatewayCallbacks();

// Makes the pool's connections to the gateway; the second on one end of an
// in-memory pipe (tests).
std::shared_ptr<grpc_client::PooledLink> MakeGatewayLink(Transport transport);
std::shared_ptr<grpc_client::PooledLink> MakeGatewayLink(h2::MemoryPipe::End end);

class CallerLink final : public Session {
 public:
  // `io`: a Transport, or one end of an in-memory pipe (tests).
  template <class Io>
  CallerLink(Io io, std::shared_ptr<const StreamDirector> director, uint32_t max_streams,
             metrics::OpenConnection counted, ConnectionSlot slot)
      : Session(std::move(io), true, CallerCallbacks(), max_streams, kMaxHeaderBlock),
        director_(std::move(director)),
        counted_(std::move(counted)),
        slot_(std::move(slot)) {
    if (metrics::AccessLogOn()) peer_ = PeerText();
  }
  // Starts serving; a caller that comes during a drain is told to go away
  // at once.
  void Start() {
    if (runtime::Draining()) GoAway();
    Session::Start();
  }

  const StreamDirector& director() const { return *director_; }
  const std::string& peer() const { return peer_; }
  CallList<&Call::caller_prev, &Call::caller_next>& calls() { return calls_; }

  // The header block being received, as HTTP/2 counts its size; a block
  // past the limit is decoded no further and its stream reset.
  size_t& block_bytes() { return block_bytes_; }
  // Counts a block over the limit; true once the connection has sent too many.
  bool Oversized() { return ++oversized_ > Session::kMaxOversizedBlocks; }

  // The loop's view of the gateway `dialer` dials, from the loop's pool; the
  // last one asked for is kept at hand.
  LoopGateway& GatewayOf(const grpc_client::GatewayDialer& dialer);

  // The call's stream is gone (closed, reset, or the connection lost): the
  // call leaves the list, the connection gets back the credit held for its
  // bytes, and the call learns that its caller is gone, taking back the
  // stream's reference.
  void Detach(Call* c);

 private:
  void OnClosed() override;
  std::string PeerText();

  const grpc_client::GatewayDialer* last_dialer_ = nullptr;
  LoopGateway* last_gateway_ = nullptr;

  std::shared_ptr<const StreamDirector> director_;
  // The connection is in flight for the drain until it closes.
  runtime::DrainWatch drain_{[](void* self) { static_cast<CallerLink*>(self)->GoAway(); }, this};
  CallList<&Call::caller_prev, &Call::caller_next> calls_;
  metrics::OpenConnection counted_;
  std::string peer_;
  ConnectionSlot slot_;
  size_t block_bytes_ = 0;
  int oversized_ = 0;
};

class GatewayLink final : public grpc_client::PooledLink {
 public:
  template <class Io>
  explicit GatewayLink(Io io) : PooledLink(std::move(io), GatewayCallbacks(), kMaxHeaderBlock) {}

  bool idle() const override { return calls_.empty(); }
  CallList<&Call::gateway_prev, &Call::gateway_next>& calls() { return calls_; }
  // The header block being received: a block's frames come one after
  // another on a connection, but other connections' bytes may come between.
  GatewayHead& head() { return head_; }

  // The call's stream is gone (closed, or the connection lost): the call
  // leaves the list and the link, and the stream's reference comes back.
  CallRef Detach(Call* c);

 private:
  void OnClosed() override;

  GatewayHead head_;
  CallList<&Call::gateway_prev, &Call::gateway_next> calls_;
};

}  // namespace vantrel::grpc_proxy
