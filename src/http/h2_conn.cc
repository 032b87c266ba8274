// HTTP/2 serving on the TLS listener: the callbacks of a server session of
// the h2/ driver, turned into requests for the handler, and the connection's
// time limits.
#include "http/h2_conn.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "http/date.h"
#include "http/h2_parts.h"
#include "http/reply.h"
#include "http/url.h"
#include "logger/std_logger.h"

namespace vantrel::http::internal {
namespace http2 {

H2Conn::H2Conn(h2::TcpTlsSocket tls, const Loop& loop, std::string remote_addr,
               std::shared_ptr<Handler> handler, ConnLimits limits, metrics::OpenConnection counted,
               ConnectionSlot slot)
    : Session(std::move(tls), true, Callbacks(), kMaxConcurrentStreams,
              static_cast<uint32_t>(kMaxHeaderListBytes)),
      loop_(loop),
      remote_addr_(std::move(remote_addr)),
      handler_(std::move(handler)),
      limits_(limits),
      checks_(*this, loop),
      counted_(std::move(counted)),
      slot_(std::move(slot)) {}

// The streams go before the session, which holds pointers to their writers;
// it calls nothing of ours as it goes.
H2Conn::~H2Conn() = default;

const nghttp2_session_callbacks* H2Conn::Callbacks() {
  static const nghttp2_session_callbacks* const callbacks = [] {
    nghttp2_session_callbacks* c = nullptr;
    nghttp2_session_callbacks_new(&c);
    nghttp2_session_callbacks_set_on_begin_headers_callback(c, OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(c, OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(c, OnFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(c, OnDataChunkRecv);
    nghttp2_session_callbacks_set_on_stream_close_callback(c, OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(c, OnFrameSend);
    return c;
  }();
  return callbacks;
}

void H2Conn::Start() {
  // The TLS suite is checked first: a connection that HTTP/2 refuses is not
  // told to go away as well.
  Session::Start();
  if (runtime::Draining()) GoAway();
  if (Limited()) {
    std::chrono::nanoseconds shortest = std::chrono::hours(24);
    for (auto limit : {limits_.read_header, limits_.idle, limits_.body}) {
      if (limit.count() > 0) shortest = std::min(shortest, limit);
    }
    // The first look comes after the shortest limit; then one at every
    // look-through of the loop's deadlines (an eighth of that limit).
    idle_since_ = Clock::now();
    checks_.ArmIn(shortest);
  }
}

int H2Conn::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  conn->block_bytes_ = 0;
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  int32_t id = frame->hd.stream_id;
  auto& s = conn->streams_[id] = std::make_unique<H2Stream>(*conn, id, conn->loop_);
  if (conn->limits_.read_header.count() > 0) s->begun = Clock::now();
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                     size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  conn->block_bytes_ += namelen + valuelen + 32;
  if (conn->block_bytes_ > kMaxHeaderListBytes) return conn->Oversized(frame);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  H2Stream* s = conn->Find(frame->hd.stream_id);
  if (!s) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!n.empty() && n.front() == ':') {
    if (n == ":method") {
      s->request.method = std::string(v);
    } else if (n == ":path") {
      s->path = std::string(v);
    } else if (n == ":authority") {
      s->authority = std::string(v);
    }
    return 0;
  }
  s->request.header.Add(n, std::string(v));
  return 0;
}

void H2Conn::StartRequest(H2Stream& s, bool ended) {
  s.started = true;
  Request& r = s.request;
  r.proto_major = 2;
  r.proto_minor = 0;
  r.remote_addr = remote_addr_;
  r.body = &s.body;
  s.in_ended = ended;
  // Several cookie fields make one, as HTTP/1 carries them.
  if (const auto* cookies = r.header.Values("Cookie"); cookies && cookies->size() > 1) {
    std::string joined;
    for (const std::string& c : *cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    r.header.Set("Cookie", std::move(joined));
  }
  if (r.method == "CONNECT") {
    r.url.host = s.authority;
    r.request_uri = s.authority;
  } else {
    auto url = ParseRequestTarget(s.path, false);
    if (!url) {
      s.writer.WriteHeader(400);
      s.writer.Finish();
      handler_->Finished(r, ExchangeOutcome{.status = 400, .refused = true});
      return;
    }
    r.url = std::move(*url);
    r.request_uri = s.path;
  }
  r.host = s.authority;
  if (r.host.empty()) r.host = std::string(r.header.Get("Host"));
  r.header.Del("Host");
  if (ended) {
    r.content_length = 0;
  } else if (auto n = ParseContentLength(r.header.Get("Content-Length"))) {
    r.content_length = *n;
  } else {
    r.content_length = -1;
  }
  r.has_body = !ended && r.content_length != 0;
  s.handler_running = true;
  asio::co_spawn(loop_, RunHandler(std::static_pointer_cast<H2Conn>(shared_from_this()), &s),
                 asio::detached);
}

Task<void> H2Conn::RunHandler(std::shared_ptr<H2Conn> self, H2Stream* s) {
  const auto started = std::chrono::steady_clock::now();
  try {
    if (s->request.method == "OPTIONS" && s->request.request_uri == "*") {
      co_await ServeGlobalOptions(s->writer, s->request);
    } else {
      co_await handler_->ServeHTTP(s->writer, s->request);
    }
    s->writer.Finish();
    handler_->Finished(s->request,
                       ExchangeOutcome{.status = s->writer.status(),
                                       .received = s->received,
                                       .sent = static_cast<uint64_t>(s->writer.written()),
                                       .duration = std::chrono::steady_clock::now() - started});
  } catch (const std::exception& e) {
    logger::StdPrint(Format("http2: panic serving %s: %s", remote_addr_, e.what()));
    if (!s->closed && !dead())
      nghttp2_submit_rst_stream(session(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
  } catch (...) {
    logger::StdPrint(Format("http2: panic serving %s: unknown exception", remote_addr_));
    if (!s->closed && !dead())
      nghttp2_submit_rst_stream(session(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
  }
  s->handler_running = false;
  s->request.cancel->Fire();
  if (!s->closed && !dead() && !s->in_ended) {
    // The client may still be sending a body nobody reads: credit what is
    // buffered and stop the rest, but only after the answer's last frame, as
    // a reset discards whatever of the stream is still queued.
    Consumed(s->id, s->in.size() - s->in_pos);
    s->in.clear();
    s->in_pos = 0;
    if (nghttp2_session_get_stream_local_close(session(), s->id) == 1) {
      nghttp2_submit_rst_stream(session(), NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    } else {
      s->reset_after_answer = true;
    }
  }
  Wake();
  if (s->closed || dead()) Release(*s);
  (void)self;
}

void H2Conn::Release(H2Stream& s) {
  if (!dead() && s.in_pos < s.in.size()) {
    nghttp2_session_consume_connection(session(), s.in.size() - s.in_pos);
  }
  streams_.erase(s.id);
  if (streams_.empty() && limits_.idle.count() > 0) idle_since_ = Clock::now();
}

void H2Conn::Check() {
  if (dead()) return;
  Clock::time_point now = Clock::now();
  if (streams_.empty()) {
    if (limits_.idle.count() > 0 && now - idle_since_ >= limits_.idle) {
      // GOAWAY goes out, and the connection ends once it has, as on a drain.
      GoAway();
      return;
    }
  } else {
    for (auto& [id, s] : streams_) {
      if (s->closed) continue;
      bool late_head =
          !s->started && limits_.read_header.count() > 0 && now - s->begun >= limits_.read_header;
      bool late_body = s->waiting_for_body && now - s->body_wait >= limits_.body;
      if (late_head || late_body) {
        nghttp2_submit_rst_stream(session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        Wake();
      }
    }
  }
  checks_.ArmAtNextLook();
}

int H2Conn::Oversized(const nghttp2_frame* frame) {
  // The rest of the block is skipped undecoded and the stream reset; a
  // request gets its answer first. The session sends nothing more on a stream
  // it resets, so the answer goes out ahead of its frames (the driver writes
  // what AppendData is given in order with what it serialises), its fields
  // literal and never indexed, leaving the client's decoding table as it was.
  H2Stream* s = Find(frame->hd.stream_id);
  if (s && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    std::string block =
        "\x08\x03"
        "431"
        "\x0f\x0d\x01"
        "0";  // :status, content-length
    const std::string date = HttpDateNow();
    block += "\x0f\x12";  // date
    block += static_cast<char>(date.size());
    block += date;
    const uint32_t id = static_cast<uint32_t>(frame->hd.stream_id);
    const char head[9] = {0,
                          static_cast<char>(block.size() >> 8),
                          static_cast<char>(block.size()),
                          NGHTTP2_HEADERS,
                          NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS,
                          static_cast<char>(id >> 24),
                          static_cast<char>(id >> 16),
                          static_cast<char>(id >> 8),
                          static_cast<char>(id)};
    AppendData(std::string_view(head, sizeof head), block, 0);
    // Counted and recorded with what the block said before the limit.
    Request& r = s->request;
    r.proto_major = 2;
    r.proto_minor = 0;
    r.remote_addr = remote_addr_;
    r.request_uri = s->path;
    r.host = s->authority;
    handler_->Finished(r, ExchangeOutcome{.status = 431, .refused = true});
  }
  if (++oversized_blocks_ > h2::Session::kMaxOversizedBlocks) {
    nghttp2_session_terminate_session(session(), NGHTTP2_ENHANCE_YOUR_CALM);
  }
  Wake();
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  H2Stream* s = conn->Find(frame->hd.stream_id);
  if (!s) return 0;
  bool end_stream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS:
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
        conn->StartRequest(*s, end_stream);
        return 0;
      }
      break;
    case NGHTTP2_DATA:
      break;
    default:
      return 0;
  }
  if (end_stream) {
    s->in_ended = true;
    s->body_signal.Raise();
  }
  return 0;
}

int H2Conn::OnDataChunkRecv(nghttp2_session* session, uint8_t, int32_t stream_id,
                            const uint8_t* data, size_t len, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  H2Stream* s = conn->Find(stream_id);
  if (!s) {
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  if (!s->handler_running) {
    // The handler has returned and the stream is reset once its answer is
    // out: the connection's credit goes back, not the stream's, so a client
    // still sending stops at its stream window.
    nghttp2_session_consume_connection(session, len);
    return 0;
  }
  s->in.append(reinterpret_cast<const char*>(data), len);
  s->body_signal.Raise();
  return 0;
}

int H2Conn::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2Stream* s = conn->Find(frame->hd.stream_id);
  if (!s || !s->reset_after_answer || s->in_ended || s->closed) return 0;
  s->reset_after_answer = false;
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  H2Stream* s = conn->Find(stream_id);
  if (!s) return 0;
  s->closed = true;
  s->request.cancel->Fire();
  s->body_signal.Raise();
  s->write_signal.Raise();
  if (!s->handler_running) conn->Release(*s);
  return 0;
}

void H2Conn::OnClosed() {
  checks_.Disarm();
  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->request.cancel->Fire();
    s->body_signal.Raise();
    s->write_signal.Raise();
  }
  for (auto it = streams_.begin(); it != streams_.end();) {
    if (it->second->handler_running) {
      ++it;
    } else {
      it = streams_.erase(it);
    }
  }
  drain_.Done();
}

}  // namespace http2

void ServeHttp2(h2::TcpTlsSocket tls, const Loop& loop, std::string remote_addr,
                std::shared_ptr<Handler> handler, ConnLimits limits,
                metrics::OpenConnection counted, ConnectionSlot slot) {
  auto conn = std::make_shared<http2::H2Conn>(std::move(tls), loop, std::move(remote_addr),
                                              std::move(handler), limits, std::move(counted),
                                              std::move(slot));
  conn->Start();
}

}  // namespace vantrel::http::internal
