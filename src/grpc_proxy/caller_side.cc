// The caller's side of the relay: the callbacks of the session with a
// caller, translated into the calls' operations.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/format.h"
#include "grpc_client/gateway_pool.h"
#include "grpc_proxy/links.h"
#include "metrics/access.h"

namespace vantrel::grpc_proxy {

// Keeps the last dialer's gateway at hand, so a run of calls routed to the same dialer looks it up
// in the loop's pool only once. Comparing addresses is enough because the pool's gateway holds its
// dialer, whose address therefore can't pass to another one.
LoopGateway& CallerLink::GatewayOf(const grpc_client::GatewayDialer& dialer) {
  if (last_dialer_ != &dialer) {
    last_gateway_ =
        &grpc_client::GatewayPool::Of(executor()).Gateway(dialer, executor(), MakeGatewayLink);
    last_dialer_ = &dialer;
  }
  return *last_gateway_;
}

// Takes the front call again on each turn instead of walking the links, because Detach unlinks the
// call and may drop its last reference.
void CallerLink::OnClosed() {
  drain_.Done();
  slot_.Reset();
  while (Call* c = calls_.front()) Detach(c);
}

// Reached when one stream closes and, through OnClosed, for each call left when the connection
// goes. The call leaves the list first, since CallerGone gives up the stream's reference and the
// call may not outlive it.
void CallerLink::Detach(Call* c) {
  calls_.Remove(c);
  // Credit held back for bytes never passed on goes back to the connection,
  // or its window would shrink for good.
  if (c->up_owed > 0 && !closed()) nghttp2_session_consume_connection(session(), c->up_owed);
  // Cleared so that the same bytes can't be credited a second time by whatever still holds the
  // call.
  c->up_owed = 0;
  CallerGone(c);
}

// Gives the remote end as host and port, or an empty string when the socket has no peer any more
// or is neither IPv4 nor IPv6.
std::string CallerLink::PeerText() {
  int fd =
      std::visit([](auto& stream) { return stream.lowest_layer().native_handle(); }, transport());
  sockaddr_storage peer = {};
  socklen_t length = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "";
  char host[INET6_ADDRSTRLEN] = "";
  if (peer.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(peer);
    inet_ntop(AF_INET, &v4.sin_addr, host, sizeof host);
    return Format("%s:%d", host, ntohs(v4.sin_port));
  }
  if (peer.ss_family != AF_INET6) return "";
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(peer);
  // An IPv4 caller on a dual-stack socket shows up as a mapped IPv6 address; its last four bytes,
  // from offset 12, are the IPv4 address, so it prints the same as on an IPv4 socket.
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], host, sizeof host);
    return Format("%s:%d", host, ntohs(v6.sin6_port));
  }
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return Format("[%s]:%d", host, ntohs(v6.sin6_port));
}

namespace {

// Opens the outgoing stream for a caller's complete request head.
void OpenCall(CallerLink* link, Call* c) {
  // The checks run from the outside in: a request that isn't gRPC gets a plain HTTP status, and
  // only past these two lines can the caller be expected to understand a gRPC status.
  if (!c->post) return RefuseHttp(c, "405", 405);
  if (!c->grpc_content) return RefuseHttp(c, "415", 415);
  if (c->method.empty()) {
    return Finish(c, {Code::kInternal, "lowLevelServerStream not exists in context"});
  }
  if (!WellFormedMethod(c->method)) {
    return Finish(c, {Code::kUnimplemented, Format("malformed method name: %q", c->method)});
  }
  if (!c->encoding.empty() && c->encoding != "identity") {
    return Finish(
        c, {Code::kUnimplemented,
            Format("grpc: Decompressor is not installed for grpc-encoding %q", c->encoding)});
  }
  if (!c->timeout.empty()) {
    std::optional<std::chrono::nanoseconds> timeout = ParseTimeout(c->timeout);
    if (!timeout) {
      return Finish(c, {Code::kInternal, Format("malformed grpc-timeout: %q", c->timeout)});
    }
    c->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(*timeout);
    c->timer = std::make_unique<asio::steady_timer>(link->executor(), *c->deadline);
    // The timer's wait owns one counted reference, carried as a raw pointer. The handler adopts it
    // before looking at the error code, so a cancelled wait gives it back too. Even a deadline
    // already past doesn't run the handler inside async_wait, so routing below goes ahead first.
    c->timer->async_wait([c = CallRef(c).Release()](const boost::system::error_code& ec) {
      CallRef held = CallRef::Adopt(c);
      if (!ec) Finish(c, {Code::kDeadlineExceeded, "context deadline exceeded"});
      held.Reset();
    });
  }
  // The rest of the head is not needed any more.
  std::string().swap(c->encoding);
  std::string().swap(c->timeout);
  // The director sees the caller's metadata and returns the set to send on, which replaces it. A
  // route without a gateway and a gateway with no endpoint to pick end alike, as kUnavailable.
  std::expected<Route, Status> route = link->director()(IncomingCall{c->method, c->metadata});
  if (!route) return Finish(c, std::move(route.error()));
  c->metadata = std::move(route->metadata);
  c->route = route->gateway ? &link->GatewayOf(*route->gateway) : nullptr;
  Endpoint* endpoint = c->route ? c->route->Pick() : nullptr;
  if (!endpoint) return Finish(c, {Code::kUnavailable, "no gateway address to connect to"});
  // Depending on the endpoint's state this submits the stream now, queues the call until the
  // connection is up, or finishes it with the last connection error.
  endpoint->Open(c);
}

void CallerEnded(Call* c) {
  if (c->caller_half_closed) return;
  // Recorded even for a decided call, because CallerFrameSent reads it to tell whether the caller
  // must still be told to stop.
  c->caller_half_closed = true;
  if (c->decided()) return;
  // The caller ended its stream inside a message: the bytes left over can never become a whole
  // one.
  if (c->up.Partial() > 0) {
    return Finish(c, {Code::kInternal, std::string(kUnmarshalFailed) + "unexpected EOF"});
  }
  ResumeToGateway(c);
}

int CallerBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* link = static_cast<CallerLink*>(user);
  // Reset for every header block, trailers included, so the limit applies to each block and not to
  // the connection's total.
  link->block_bytes() = 0;
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* c = new Call(link, frame->hd.stream_id);
  if (metrics::AccessLogOn()) c->peer = link->peer();
  // The stream's reference: CallerGone takes it back.
  link->calls().Add(c);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, CallRef(c).Release());
  return 0;
}

int CallerHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                 size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* link = static_cast<CallerLink*>(user);
  // A ":method" of "POST" counts 7 + 4 + 32 = 43 bytes. A block of exactly kMaxHeaderBlock still
  // passes.
  link->block_bytes() += namelen + valuelen + 32;
  if (link->block_bytes() > kMaxHeaderBlock) {
    // The rest of the block is skipped undecoded and the stream reset; a
    // connection that keeps sending such blocks is closed.
    if (link->Oversized()) {
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
      link->Wake();
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  Call* c = CallOf(session, frame->hd.stream_id);
  // A caller's trailers count towards the limit above but are then dropped; only the request head
  // fills the call.
  if (!c || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  std::string_view n = View(name, namelen), v = View(value, valuelen);
  if (n.starts_with(':')) {
    // Other pseudo-headers are reserved: they go nowhere.
    if (n == ":path") {
      c->method = v;
    } else if (n == ":method") {
      c->post = v == "POST";
    }
  } else if (n == "content-type") {
    c->grpc_content = IsGrpcContentType(v);
  } else if (n == "grpc-encoding") {
    c->encoding = v;
  } else if (n == "grpc-timeout") {
    c->timeout = v;
  } else if (!IsReservedKey(n)) {
    // A repeated key stays as separate entries in order of arrival, whereas for the named fields
    // above the last value wins.
    c->metadata.emplace_back(n, v);
  }
  return 0;
}

// nghttp2 reports a frame here once it is complete: a request head after all its fields went
// through CallerHeader, a DATA frame after its chunks went through CallerData. That is why
// OpenCall sees the whole head and CallerEnded the final partial count.
int CallerFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  Call* c = CallOf(session, frame->hd.stream_id);
  if (!c) return 0;
  const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    // Set before OpenCall, which may finish the call or open its stream at once; a request without
    // a body has no later frame to report its end.
    c->caller_half_closed = end;
    OpenCall(static_cast<CallerLink*>(user), c);
  } else if (frame->hd.type == NGHTTP2_WINDOW_UPDATE) {
    c->caller_reads = true;
    Widen(c);
  } else if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end) {
    CallerEnded(c);
  }
  return 0;
}

int CallerData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
               void* user) {
  Call* c = CallOf(session, id);
  // Counted before Absorb, so the record includes bytes that arrive after the call was decided.
  if (c) c->bytes_up += len;
  if (!Absorb(session, *static_cast<CallerLink*>(user), id, c, &Call::up, &Call::up_owed,
              View(data, len), Held::kStreamAndConnection)) {
    return 0;
  }
  CreditCaller(c);
  ResumeToGateway(c);
  return 0;
}

int CallerFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  // A call ended while the caller still sends: tell it to stop.
  if (frame->hd.type != NGHTTP2_HEADERS || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  Call* c = CallOf(session, frame->hd.stream_id);
  // The answer is complete but the caller's half is still open. NO_ERROR asks it to stop sending
  // without marking the answer as failed; if it had ended too, the stream would close by itself.
  if (c && !c->caller_half_closed) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int CallerStreamClosed(nghttp2_session* session, int32_t id, uint32_t, void* user) {
  if (Call* c = CallOf(session, id)) static_cast<CallerLink*>(user)->Detach(c);
  return 0;
}

nghttp2_session_callbacks* MakeCallbacks() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, CallerBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, CallerHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, CallerFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, CallerData);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, CallerFrameSent);
  nghttp2_session_callbacks_set_send_data_callback(cb, SendData);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, CallerStreamClosed);
  return cb;
}

}  // namespace

const nghttp2_session_callbacks* CallerCallbacks() {
  // Built once, on first use, and shared by all caller sessions for the life of the process. That
  // works because the callbacks keep no state: each gets its link through the user pointer.
  static const nghttp2_session_callbacks* callbacks = MakeCallbacks();
  return callbacks;
}

}  // namespace vantrel::grpc_proxy
