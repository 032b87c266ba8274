// The gateway's side of the relay: the callbacks of the sessions with the
// gateway, translated into the calls' operations.

#include "base/format.h"
#include "grpc_client/gateway_pool.h"
#include "grpc_proxy/links.h"

namespace vantrel::grpc_proxy {

constexpr std::string_view kUserAgent = "vantrel";

std::shared_ptr<grpc_client::PooledLink> MakeGatewayLink(Transport transport) {
  return std::make_shared<GatewayLink>(std::move(transport));
}

std::shared_ptr<grpc_client::PooledLink> MakeGatewayLink(h2::MemoryPipe::End end) {
  return std::make_shared<GatewayLink>(std::move(end));
}

void Call::OpenOn(Endpoint& endpoint) {
  if (!endpoint.link()) return endpoint.Open(this);
  // Every connection of the pool's is made by MakeGatewayLink.
  auto* link = static_cast<GatewayLink*>(endpoint.link());
  std::string timeout;
  std::vector<nghttp2_nv>& nv = Fields();
  nv.push_back(Nv(":method", "POST"));
  nv.push_back(Nv(":scheme", endpoint.tls() ? "https" : "http"));
  nv.push_back(Nv(":path", method));
  nv.push_back(Nv(":authority", endpoint.address().authority));
  nv.push_back(Nv("content-type", "application/grpc"));
  nv.push_back(Nv("user-agent", kUserAgent));
  nv.push_back(Nv("te", "trailers"));
  if (deadline) {
    timeout = FormatTimeout(std::max(Clock::duration::zero(), *deadline - Clock::now()));
    nv.push_back(Nv("grpc-timeout", timeout));
  }
  for (const auto& [k, v] : metadata) nv.push_back(Nv(k, v));
  nghttp2_data_provider provider{};
  provider.source.ptr = this;
  provider.read_callback = ReadToGateway;
  // The stream's reference, taken back when it closes.
  CallRef stream_ref(this);
  int32_t id =
      nghttp2_submit_request(link->session(), nullptr, nv.data(), nv.size(), &provider, this);
  if (id < 0) {
    // The connection takes no more streams (the gateway is going away, or
    // the stream numbers are used up): nothing has been sent, so open the
    // call on a new connection.
    endpoint.Retire(link);
    return endpoint.Open(this);
  }
  gateway = link;
  gateway_id = id;
  target = &endpoint.address();
  widened = false;
  state = CallState::kOpen;
  stream_ref.Release();
  link->calls().Add(this);
  link->Wake();
  endpoint.Used();
}

void GatewayLink::OnClosed() {
  endpoint()->Retire(this);
  while (Call* c = calls_.front()) {
    CallRef held = Detach(c);
    Finish(c, {Code::kUnavailable, "the gateway connection was lost"});
  }
}

CallRef GatewayLink::Detach(Call* c) {
  calls_.Remove(c);
  c->down_owed = 0;
  c->gateway = nullptr;
  return CallRef::Adopt(c);  // the stream's
}

namespace {

int GatewayBeginHeaders(nghttp2_session*, const nghttp2_frame*, void* user) {
  static_cast<GatewayLink*>(user)->head() = GatewayHead();
  return 0;
}

int GatewayHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen,
                  const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  GatewayHead& head = static_cast<GatewayLink*>(user)->head();
  head.bytes += namelen + valuelen + 32;
  if (head.bytes > kMaxHeaderBlock) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  head.Add(View(name, namelen), View(value, valuelen));
  return 0;
}

// Why a gateway's answer head cannot start a gRPC answer, if it cannot.
// The gateway ended its side: its status (or what stands in for one) ends the call.
void GatewayEnded(Call* c, GatewayHead& head, bool trailers_only) {
  if (c->decided()) return;
  Metadata trailers;
  std::string details;
  Status status = EndStatus(head, trailers_only, c->down.Partial(), trailers, details);
  Finish(c, std::move(status), std::move(trailers), std::move(details));
}

int GatewayFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_GOAWAY) {
    auto* link = static_cast<GatewayLink*>(user);
    link->endpoint()->Retire(link);
    return 0;
  }
  Call* c = frame->hd.stream_id ? CallOf(session, frame->hd.stream_id) : nullptr;
  if (!c) return 0;
  const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) Commit(c);
  if (end) c->gateway_ended = true;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    GatewayHead& head = static_cast<GatewayLink*>(user)->head();
    // A block with a status is an answer head (trailers carry none); the
    // session files the one after an interim answer as plain headers.
    const bool answer_head = head.http_status != 0;
    if (answer_head && !end) {
      // An interim answer (100, 103...) is not the answer: the next block is.
      if (head.http_status >= 100 && head.http_status < 200) return 0;
      if (std::optional<Status> refused = RefusedHead(head)) {
        Finish(c, std::move(*refused));
      } else if (!c->decided()) {
        c->response_metadata = std::move(head.metadata);
        c->down.SetEncoding(head.encoding);
      }
    } else if (end) {
      GatewayEnded(c, head, answer_head);
    }
  } else if (frame->hd.type == NGHTTP2_DATA && end) {
    GatewayHead none;
    GatewayEnded(c, none, false);
  }
  return 0;
}

int GatewayFrameSent(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  // The request's head opens the stream: a caller that grants a large window
  // gets the full one towards the gateway now.
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    if (Call* c = CallOf(session, frame->hd.stream_id)) Widen(c);
  }
  return 0;
}

int GatewayData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                void* user) {
  // The connection's credit goes back at once (see Held).
  nghttp2_session_consume_connection(session, len);
  Call* c = CallOf(session, id);
  if (c) c->bytes_down += len;
  if (!Absorb(session, *static_cast<GatewayLink*>(user), id, c, &Call::down, &Call::down_owed,
              View(data, len), Held::kStream)) {
    return 0;
  }
  CreditGateway(c);
  if (c->down.Ready().empty() || !c->caller) return 0;
  if (!c->answered()) {
    StartResponse(c);
  } else {
    ResumeToCaller(c);
  }
  return 0;
}

int GatewayStreamClosed(nghttp2_session* session, int32_t id, uint32_t error, void* user) {
  Call* c = CallOf(session, id);
  if (!c) return 0;
  auto* link = static_cast<GatewayLink*>(user);
  CallRef held = link->Detach(c);
  link->endpoint()->Used();
  if (c->state == CallState::kOpen && error == NGHTTP2_REFUSED_STREAM && c->retries < kMaxRetries &&
      c->route) {
    // Refused unprocessed (the gateway is going away): open it again, with
    // what was sent so far, on the next connection.
    ++c->retries;
    c->up.Rewind();
    if (Endpoint* endpoint = c->route->Pick()) endpoint->Open(c);
  } else if (!c->decided()) {
    switch (error) {
      case NGHTTP2_REFUSED_STREAM:
        Finish(c, {Code::kUnavailable, "the gateway refused the stream"});
        break;
      case NGHTTP2_CANCEL:
        Finish(c, {Code::kCancelled, "the gateway cancelled the stream"});
        break;
      default:
        Finish(c, {Code::kInternal,
                   Format("Received RST_STREAM with error code %d", static_cast<int>(error))});
    }
  }
  return 0;
}

nghttp2_session_callbacks* MakeCallbacks() {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, GatewayBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, GatewayHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, GatewayFrame);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, GatewayData);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, GatewayFrameSent);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, GatewayStreamClosed);
  nghttp2_session_callbacks_set_send_data_callback(cb, SendData);
  return cb;
}

}  // namespace

const nghttp2_session_callbacks* GatewayCallbacks() {
  static const nghttp2_session_callbacks* callbacks = MakeCallbacks();
  return callbacks;
}

}  // namespace vantrel::grpc_proxy
