#include "http/h2_conn.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <vector>

#include "base/format.h"
#include "h2/session.h"
#include "http/date.h"
#include "http/deadline.h"
#include "http/h1_conn.h"
#include "http/reply.h"
#include "http/sniff.h"
#include "http/status.h"
#include "http/url.h"
#include "logger/std_logger.h"
#include "runtime/drain.h"
#include "runtime/event.h"

namespace vantrel::http::internal {
namespace {

using runtime::PulseEvent;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr uint32_t kMaxConcurrentStreams = 250;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr size_t kSendBatch = 64 << 10;
// How long a drained connection waits for its client to close its side.
constexpr std::chrono::seconds kLingerTime{1};
constexpr size_t kMaxHeaderListBytes = kMaxHeaderBytes;
// Header blocks over the limit a connection may send before it is closed: one
// is a mistake, a stream of them an attack on the decoder.
constexpr int kMaxOversizedBlocks = 8;

const Error kErrStreamClosed("http2: stream closed");
const Error kErrContentLength("http: wrote more than the declared Content-Length");

// Fields HTTP/2 carries in its framing, never as header fields.
bool ConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade";
}

class H2Conn;

struct H2Stream;

class H2Body final : public BodyReader {
 public:
  explicit H2Body(H2Stream& stream) : stream_(stream) {}
  Task<Result<size_t>> Read(std::span<char> out) override;
  void Abandon() override;

 private:
  H2Stream& stream_;
};

class H2Writer final : public ResponseWriter {
 public:
  explicit H2Writer(H2Stream& stream) : stream_(stream) {}
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = (status < 100 || status > 999) ? 500 : status;
  }
  Task<Result<void>> Write(std::span<const char> data) override;
  Task<Result<void>> Flush() override;
  bool CanTakeOver() const override { return false; }
  Result<Takeover> TakeOver() override { return Fail("Hijacking not supported"); }

  // Completes the response once the handler has returned.
  void Finish();
  // nghttp2's pull of response body bytes.
  ssize_t ReadData(uint8_t* buf, size_t length, uint32_t* flags);

 private:
  friend class H2Conn;
  // Submits the response header; `final` when the handler has returned.
  // False when bytes written beyond the declared Content-Length were dropped.
  bool Submit(bool final);
  // Waits until nghttp2 has taken every held and pending byte.
  Task<Result<void>> Drain();

  H2Stream& stream_;
  Header header_;
  int status_ = 0;
  bool submitted_ = false;
  bool has_body_ = false;  // a data provider was submitted
  bool deferred_ = false;  // nghttp2 waits for resume_data
  bool eof_ = false;
  int64_t content_length_ = -1;
  int64_t written_ = 0;
  std::string held_;
  size_t held_pos_ = 0;
  std::span<const char> pending_;
};

struct H2Stream {
  H2Stream(H2Conn& conn, int32_t id, const Loop& loop)
      : conn(conn), id(id), body(*this), writer(*this), body_signal(loop), write_signal(loop) {}

  H2Conn& conn;
  int32_t id;
  Request request;
  std::string authority;
  std::string path;
  H2Body body;
  H2Writer writer;

  std::string in;         // received body bytes not yet read
  uint64_t received = 0;  // body bytes the handler read
  size_t in_pos = 0;
  bool in_ended = false;
  bool abandoned = false;  // the handler wants no more of the body
  bool closed = false;
  bool started = false;                             // the header block is complete
  std::chrono::steady_clock::time_point begun;      // the header block began
  std::chrono::steady_clock::time_point body_wait;  // the handler waits for body bytes since
  bool waiting_for_body = false;
  bool handler_running = false;
  // The handler left a body unread: refuse the rest once the answer is out.
  bool reset_after_answer = false;
  PulseEvent body_signal;
  PulseEvent write_signal;
};

class H2Conn : public std::enable_shared_from_this<H2Conn> {
 public:
  using Clock = std::chrono::steady_clock;

  H2Conn(std::unique_ptr<TlsStream> stream, std::string remote_addr,
         std::shared_ptr<Handler> handler, ConnLimits limits)
      : stream_(std::move(stream)),
        remote_addr_(std::move(remote_addr)),
        handler_(std::move(handler)),
        send_signal_(stream_->loop()),
        limits_(limits),
        checks_(*this),
        drain_(&H2Conn::WindDown, this) {}
  ~H2Conn() {
    destroying_ = true;
    if (session_) nghttp2_session_del(session_);
  }

  bool Init();
  Task<void> Run();
  // Whether any time limit applies; then the connection is looked at every
  // tick, see Check.
  bool Limited() const {
    return limits_.read_header.count() > 0 || limits_.idle.count() > 0 || limits_.body.count() > 0;
  }
  const ConnLimits& limits() const { return limits_; }

  nghttp2_session* session() { return session_; }
  void WakeSender() { send_signal_.Raise(); }
  bool dead() const { return dead_; }
  // Gives back flow-control credit for body bytes the application took.
  void Consumed(int32_t id, size_t n) {
    if (!dead_ && n > 0) {
      nghttp2_session_consume(session_, id, n);
      WakeSender();
    }
  }

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  // A header block past the limit: answered 431 when it opens a request.
  int Oversized(const nghttp2_frame* frame);
  static int OnDataChunkRecv(nghttp2_session*, uint8_t flags, int32_t stream_id,
                             const uint8_t* data, size_t len, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);

  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void StartRequest(H2Stream& stream, bool ended);
  Task<void> RunHandler(std::shared_ptr<H2Conn> self, H2Stream* stream);
  Task<void> SendLoop(std::shared_ptr<H2Conn> self);
  void Teardown();
  void Release(H2Stream& stream);
  // Resets streams whose head or body is late, and ends the connection once
  // it has idled too long.
  void Check();

  class Checks final : public Deadline {
   public:
    explicit Checks(H2Conn& conn) : Deadline(conn.stream_->loop().context()), conn_(conn) {}

   private:
    void Expired() override { conn_.Check(); }
    H2Conn& conn_;
  };

  std::unique_ptr<TlsStream> stream_;
  std::string remote_addr_;
  std::shared_ptr<Handler> handler_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::unique_ptr<H2Stream>> streams_;
  PulseEvent send_signal_;
  std::string out_;
  bool dead_ = false;
  bool destroying_ = false;
  // The header block being received, as HTTP/2 counts its size, and how many
  // blocks went over the limit.
  size_t block_bytes_ = 0;
  int oversized_blocks_ = 0;
  // Frames written ahead of the session's own (answers to oversized blocks).
  std::string answers_ahead_;
  bool closing_ = false;
  bool send_done_ = false;
  PulseEvent* send_done_signal_ = nullptr;
  ConnLimits limits_;
  Checks checks_;
  Clock::time_point idle_since_ = Clock::now();

  runtime::DrainWatch drain_;

  // Tells the client to open no more streams; those it has go on, and the
  // connection ends after the last.
  void GoAway() {
    if (dead_ || goaway_sent_) return;
    goaway_sent_ = true;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
    WakeSender();
  }
  static void WindDown(void* self) { static_cast<H2Conn*>(self)->GoAway(); }
  bool goaway_sent_ = false;
  bool lingering_ = false;
  asio::steady_timer linger_{stream_->loop()};
};

// ---- body -----------------------------------------------------------------

Task<Result<size_t>> H2Body::Read(std::span<char> out) {
  H2Stream& s = stream_;
  if (out.empty()) co_return size_t{0};
  while (s.in_pos == s.in.size() && !s.in_ended && !s.closed && !s.abandoned && !s.conn.dead()) {
    if (s.conn.limits().body.count() > 0) {
      s.waiting_for_body = true;
      s.body_wait = std::chrono::steady_clock::now();
    }
    co_await s.body_signal.Wait();
    s.waiting_for_body = false;
  }
  if (s.in_pos < s.in.size()) {
    size_t n = std::min(out.size(), s.in.size() - s.in_pos);
    std::memcpy(out.data(), s.in.data() + s.in_pos, n);
    s.in_pos += n;
    s.received += n;
    if (s.in_pos == s.in.size()) {
      s.in.clear();
      s.in_pos = 0;
    }
    s.conn.Consumed(s.id, n);
    co_return n;
  }
  if (s.in_ended) co_return size_t{0};
  if (s.abandoned) co_return Fail(Error("http2: request body abandoned"));
  co_return Fail(Error("http2: client disconnected"));
}

void H2Body::Abandon() {
  stream_.abandoned = true;
  stream_.body_signal.Raise();
}

// ---- writer ---------------------------------------------------------------

bool H2Writer::Submit(bool final) {
  submitted_ = true;
  if (status_ == 0) status_ = 200;
  H2Stream& s = stream_;
  bool head = s.request.method == "HEAD";
  bool body_allowed = BodyAllowedForStatus(status_);

  std::string_view prefix(held_);
  std::string joined;
  if (held_.size() < kSniffLength && !pending_.empty()) {
    joined = held_;
    joined.append(pending_.data(), std::min(pending_.size(), kSniffLength - held_.size()));
    prefix = joined;
  }
  if (const auto* values = header_.Values("Content-Length");
      values && !values->empty() && !ParseContentLength(values->front())) {
    header_.Del("Content-Length");
  }
  ReplyAdditions plan =
      PlanReply(header_, status_, head, final, prefix, held_.size() + pending_.size());
  content_length_ = plan.content_length;
  bool within = true;
  if (content_length_ >= 0) {
    // Never more than was declared.
    auto limit = static_cast<size_t>(content_length_);
    if (held_.size() > limit) {
      held_.resize(limit);
      within = false;
      pending_ = {};
    } else if (held_.size() + pending_.size() > limit) {
      pending_ = pending_.first(limit - held_.size());
      within = false;
    }
  }

  // nghttp2 copies the fields while submitting; until then these own them.
  std::vector<std::string> storage;
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string name, std::string_view value) {
    storage.push_back(std::move(name));
    const std::string& n = storage.back();
    storage.emplace_back(value);
    const std::string& v = storage.back();
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  };
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, status_).ptr;
  std::string scratch;
  // Reserve enough that the pointers taken above stay valid.
  size_t fields = 4;
  for (const auto& [name, values] : header_) fields += values.size();
  storage.reserve(2 * fields + 2);
  add(":status", std::string_view(digits, static_cast<size_t>(end - digits)));
  for (const auto& [name, values] : header_) {
    if (!ValidFieldName(name)) continue;
    std::string lower = ToLower(name);
    if (ConnectionSpecific(lower)) continue;
    for (const std::string& value : values) {
      if (lower == "te" && value != "trailers") continue;
      add(lower, CleanFieldValue(value, scratch));
    }
  }
  if (plan.add_date) add("date", HttpDateNow());
  if (plan.add_content_length) {
    end = std::to_chars(digits, digits + sizeof digits, plan.content_length).ptr;
    add("content-length", std::string_view(digits, static_cast<size_t>(end - digits)));
  }
  if (!plan.content_type.empty()) add("content-type", plan.content_type);

  bool no_body =
      !body_allowed || (final && (held_.empty() || head)) || (final && content_length_ == 0);
  if (no_body) {
    eof_ = true;
    nghttp2_submit_response(s.conn.session(), s.id, nva.data(), nva.size(), nullptr);
  } else {
    has_body_ = true;
    nghttp2_data_provider provider;
    provider.source.ptr = this;
    provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                                uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      return static_cast<H2Writer*>(source->ptr)->ReadData(buf, length, flags);
    };
    nghttp2_submit_response(s.conn.session(), s.id, nva.data(), nva.size(), &provider);
  }
  s.conn.WakeSender();
  return within;
}

ssize_t H2Writer::ReadData(uint8_t* buf, size_t length, uint32_t* flags) {
  bool head = stream_.request.method == "HEAD";
  size_t n = 0;
  if (!head) {
    size_t from_held = std::min(length, held_.size() - held_pos_);
    if (from_held > 0) std::memcpy(buf, held_.data() + held_pos_, from_held);
    held_pos_ += from_held;
    n = from_held;
    size_t from_pending = std::min(length - n, pending_.size());
    if (from_pending > 0) std::memcpy(buf + n, pending_.data(), from_pending);
    pending_ = pending_.subspan(from_pending);
    n += from_pending;
  } else {
    held_pos_ = held_.size();
    pending_ = {};
  }
  if (held_pos_ == held_.size() && pending_.empty()) {
    held_.clear();
    held_pos_ = 0;
    stream_.write_signal.Raise();
    if (eof_) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
  }
  if (n == 0) {
    deferred_ = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(n);
}

Task<Result<void>> H2Writer::Drain() {
  H2Stream& s = stream_;
  if (has_body_ && deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(s.conn.session(), s.id);
  }
  s.conn.WakeSender();
  while ((held_pos_ < held_.size() || !pending_.empty()) && !s.closed && !s.conn.dead()) {
    co_await s.write_signal.Wait();
  }
  if (held_pos_ < held_.size() || !pending_.empty()) {
    pending_ = {};
    co_return Fail(kErrStreamClosed);
  }
  co_return Result<void>();
}

Task<Result<void>> H2Writer::Write(std::span<const char> data) {
  H2Stream& s = stream_;
  if (status_ == 0) status_ = 200;
  if (!BodyAllowedForStatus(status_)) co_return Fail(kErrBodyNotAllowed);
  if (s.closed || s.conn.dead()) co_return Fail(kErrStreamClosed);
  if (data.empty()) co_return Result<void>();
  if (submitted_ && content_length_ >= 0 &&
      written_ + static_cast<int64_t>(data.size()) > content_length_) {
    co_return Fail(kErrContentLength);
  }
  written_ += static_cast<int64_t>(data.size());
  if (!submitted_) {
    if (held_.size() + data.size() <= kHttp2BufferBeforeHeader) {
      held_.append(data.data(), data.size());
      co_return Result<void>();
    }
    pending_ = data;
    // What goes beyond the declared length is dropped, and the write fails.
    bool within = Submit(false);
    Result<void> drained = co_await Drain();
    if (drained && !within) co_return Fail(kErrContentLength);
    co_return drained;
  }
  pending_ = data;
  co_return co_await Drain();
}

Task<Result<void>> H2Writer::Flush() {
  H2Stream& s = stream_;
  if (s.closed || s.conn.dead()) co_return Fail(kErrStreamClosed);
  bool within = submitted_ || Submit(false);
  Result<void> drained = co_await Drain();
  if (drained && !within) co_return Fail(kErrContentLength);
  co_return drained;
}

void H2Writer::Finish() {
  H2Stream& s = stream_;
  if (s.closed || s.conn.dead()) return;
  if (!submitted_) Submit(true);
  eof_ = true;
  if (has_body_ && deferred_) {
    deferred_ = false;
    nghttp2_session_resume_data(s.conn.session(), s.id);
  }
  s.conn.WakeSender();
}

// ---- connection -------------------------------------------------------------

bool H2Conn::Init() {
  nghttp2_session_callbacks* callbacks;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, OnDataChunkRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, OnFrameSend);
  nghttp2_option* option;
  nghttp2_option_new(&option);
  // Request bodies are credited back as the handler reads them.
  nghttp2_option_set_no_auto_window_update(option, 1);
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<uint32_t>(kMaxHeaderListBytes)},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

int H2Conn::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  if (conn->destroying_) return 0;
  conn->block_bytes_ = 0;
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  int32_t id = frame->hd.stream_id;
  auto& s = conn->streams_[id] = std::make_unique<H2Stream>(*conn, id, conn->stream_->loop());
  if (conn->limits_.read_header.count() > 0) s->begun = Clock::now();
  return 0;
}

int H2Conn::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                     size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  if (conn->destroying_) return 0;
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
  asio::co_spawn(stream_->loop(), RunHandler(shared_from_this(), &s), asio::detached);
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
                       ExchangeOutcome{.status = s->writer.status_,
                                       .received = s->received,
                                       .sent = static_cast<uint64_t>(s->writer.written_),
                                       .duration = std::chrono::steady_clock::now() - started});
  } catch (const std::exception& e) {
    logger::StdPrint(Format("http2: panic serving %s: %s", remote_addr_, e.what()));
    if (!s->closed && !dead_)
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
  } catch (...) {
    logger::StdPrint(Format("http2: panic serving %s: unknown exception", remote_addr_));
    if (!s->closed && !dead_)
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
  }
  s->handler_running = false;
  s->request.cancel->Fire();
  if (!s->closed && !dead_ && !s->in_ended) {
    // The client may still be sending a body nobody reads: credit what is
    // buffered and stop the rest, but only after the answer's last frame, as
    // a reset discards whatever of the stream is still queued.
    Consumed(s->id, s->in.size() - s->in_pos);
    s->in.clear();
    s->in_pos = 0;
    if (nghttp2_session_get_stream_local_close(session_, s->id) == 1) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    } else {
      s->reset_after_answer = true;
    }
  }
  WakeSender();
  if (s->closed || dead_) Release(*s);
  (void)self;
}

void H2Conn::Release(H2Stream& s) {
  if (!dead_ && s.in_pos < s.in.size()) {
    nghttp2_session_consume_connection(session_, s.in.size() - s.in_pos);
  }
  streams_.erase(s.id);
  if (streams_.empty() && limits_.idle.count() > 0) idle_since_ = Clock::now();
}

void H2Conn::Check() {
  if (dead_) return;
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
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        WakeSender();
      }
    }
  }
  checks_.ArmAtNextLook();
}

int H2Conn::Oversized(const nghttp2_frame* frame) {
  // The rest of the block is skipped undecoded and the stream reset; a
  // request gets its answer first. The session sends nothing more on a stream
  // it resets, so the answer goes out ahead of its frames, its fields literal
  // and never indexed, leaving the client's decoding table as it was.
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
    answers_ahead_.append(head, sizeof head);
    answers_ahead_ += block;
    // Counted and recorded with what the block said before the limit.
    Request& r = s->request;
    r.proto_major = 2;
    r.proto_minor = 0;
    r.remote_addr = remote_addr_;
    r.request_uri = s->path;
    r.host = s->authority;
    handler_->Finished(r, ExchangeOutcome{.status = 431, .refused = true});
  }
  if (++oversized_blocks_ > kMaxOversizedBlocks) {
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  WakeSender();
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int H2Conn::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  if (conn->destroying_) return 0;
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
  if (conn->destroying_) return 0;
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
  if (conn->destroying_ || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  H2Stream* s = conn->Find(frame->hd.stream_id);
  if (!s || !s->reset_after_answer || s->in_ended || s->closed) return 0;
  s->reset_after_answer = false;
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  return 0;
}

int H2Conn::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* conn = static_cast<H2Conn*>(user);
  if (conn->destroying_) return 0;
  H2Stream* s = conn->Find(stream_id);
  if (!s) return 0;
  s->closed = true;
  s->request.cancel->Fire();
  s->body_signal.Raise();
  s->write_signal.Raise();
  if (!s->handler_running) conn->Release(*s);
  return 0;
}

void H2Conn::Teardown() {
  if (dead_) return;
  dead_ = true;
  linger_.cancel();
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
  stream_->Close();
  WakeSender();
}

Task<void> H2Conn::SendLoop(std::shared_ptr<H2Conn> self) {
  while (!dead_) {
    out_.clear();
    out_.swap(answers_ahead_);
    for (;;) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Teardown();
        break;
      }
      if (n == 0) break;
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (out_.size() >= kSendBatch) break;
    }
    if (dead_) break;
    if (!out_.empty()) {
      if (!co_await stream_->WriteAll(out_)) {
        Teardown();
        break;
      }
      continue;
    }
    if (closing_) {
      // The reading side has ended and everything queued went out.
      co_await stream_->Shutdown();
      break;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      if (goaway_sent_ && !lingering_) {
        // Drained: the client may still be sending, and a close with its
        // bytes unread would reset the connection under the last frames it
        // has not read yet. Half-close; the reading side ends at its close,
        // or the wait ends it.
        lingering_ = true;
        ::shutdown(stream_->socket().native_handle(), SHUT_WR);
        linger_.expires_after(kLingerTime);
        linger_.async_wait([self](const boost::system::error_code& ec) {
          if (!ec) self->Teardown();
        });
      } else if (!lingering_) {
        // Both sides are done (a GOAWAY went out); this also ends the reading side.
        Teardown();
        break;
      }
    }
    co_await send_signal_.Wait();
  }
  send_done_ = true;
  if (send_done_signal_) send_done_signal_->Raise();
  (void)self;
}

Task<void> H2Conn::Run() {
  auto self = shared_from_this();
  PulseEvent send_done(stream_->loop());
  send_done_signal_ = &send_done;

  if (h2::Session::InadequateSecurity(stream_->ssl().native_handle())) {
    nghttp2_session_terminate_session(session_, NGHTTP2_INADEQUATE_SECURITY);
  }

  if (runtime::Draining()) GoAway();
  asio::co_spawn(stream_->loop(), SendLoop(self), asio::detached);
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
  std::vector<char> buffer(16 << 10);
  while (!dead_) {
    auto n = co_await stream_->ReadSome(buffer);
    if (!n || *n == 0 || dead_) break;
    ssize_t rv =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer.data()), *n);
    WakeSender();
    // On a protocol error nghttp2 has queued its GOAWAY: the sender flushes it.
    if (rv < 0) break;
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
  }
  closing_ = true;
  WakeSender();
  while (!send_done_) co_await send_done.Wait();
  send_done_signal_ = nullptr;
  Teardown();
  drain_.Done();
}

}  // namespace

Task<void> ServeHttp2(std::unique_ptr<TlsStream> stream, std::string remote_addr,
                      std::shared_ptr<Handler> handler, ConnLimits limits) {
  auto conn = std::make_shared<H2Conn>(std::move(stream), std::move(remote_addr),
                                       std::move(handler), limits);
  if (!conn->Init()) co_return;
  co_await conn->Run();
}

}  // namespace vantrel::http::internal
