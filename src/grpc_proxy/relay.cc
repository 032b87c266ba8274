#include "grpc_proxy/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>
#include <cstring>
#include <random>

#include "base/format.h"
#include "grpc_proxy/message_stream.h"
#include "metrics/access.h"
#include "metrics/metrics.h"

namespace vantrel::grpc_proxy {
namespace {

using grpc_client::GatewayAddress;
using grpc_client::GatewayConnection;
using grpc_client::H2Link;
using grpc_client::Transport;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnmarshalFailed = "grpc: failed to unmarshal the received message: ";
constexpr std::string_view kUserAgent = "vantrel";
// Bytes waiting for the other side beyond which a direction stops giving back
// flow-control credit, so that a slow reader holds back a fast writer: a
// direction holds at most this and one flow-control window.
constexpr size_t kHighWater = 64 << 10;
// Bytes all calls together may hold before directions with bytes waiting stop
// giving back credit until the other side has taken them.
constexpr int64_t kHeldCap = int64_t{256} << 20;
// The most a header block may hold, names and values with 32 bytes each for
// their entry, as HTTP/2 counts them; a stream whose block is larger is reset.
constexpr size_t kMaxHeaderBlock = 64 << 10;
// What a call keeps of the bytes it sent to the gateway until the gateway
// answers, so that a stream the gateway refused unprocessed (going away) can
// be opened again on a new connection; a call that sent more is not retried.
constexpr size_t kReplayLimit = 64 << 10;
constexpr int kMaxRetries = 3;
// Streams a caller may keep open on one connection when no limit is set.
constexpr uint32_t kUnlimitedCallerStreams = 65536;
// Header blocks over the limit a caller connection may send before it is
// closed: one is a mistake, a stream of them an attack on the decoder.
constexpr int kMaxOversizedBlocks = 8;
// A gateway connection without calls for this long is closed; the next call
// opens a new one.
constexpr std::chrono::minutes kIdleLimit{30};
// Reconnection back-off towards a gateway address.
constexpr std::chrono::milliseconds kFirstBackoff{1000};
constexpr std::chrono::milliseconds kMaxBackoff{120000};

std::string_view View(const uint8_t* data, size_t n) {
  return {reinterpret_cast<const char*>(data), n};
}

// The header list being submitted: nghttp2 copies it, so one list per thread
// serves every submission.
std::vector<nghttp2_nv>& Fields() {
  thread_local std::vector<nghttp2_nv> fields;
  fields.clear();
  return fields;
}

nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// Go-style: the name, less one leading "/", must still hold a "/".
bool WellFormedMethod(std::string_view method) {
  if (method.starts_with('/')) method.remove_prefix(1);
  return method.find('/') != std::string_view::npos;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The status a gRPC client gives an answer whose HTTP status is not 200.
Code CodeOfHttpStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

// Whether a content type names gRPC: "application/grpc", alone or with a
// subtype ("+proto") or parameters (";...").
bool IsGrpcContentType(std::string_view v) {
  constexpr std::string_view kGrpc = "application/grpc";
  return v.starts_with(kGrpc) &&
         (v.size() == kGrpc.size() || v[kGrpc.size()] == '+' || v[kGrpc.size()] == ';');
}

// A header block of the gateway's: its answer's head, or its trailers.
struct GatewayHead {
  size_t bytes = 0;
  std::string encoding;  // grpc-encoding of the answer's messages
  int http_status = 0;
  std::optional<std::string> content_type;  // kept when it is not gRPC's
  std::optional<int> grpc_status;
  std::string grpc_message;  // as sent, percent-encoded
  std::string details;       // grpc-status-details-bin, as sent
  Metadata metadata;

  void Add(std::string_view name, std::string_view value) {
    if (name == ":status") {
      int v = 0;
      std::from_chars(value.data(), value.data() + value.size(), v);
      http_status = v;
    } else if (name == "grpc-status") {
      int v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      grpc_status = ec == std::errc() && p == value.data() + value.size() ? v : 2;
    } else if (name == "content-type") {
      content_type = IsGrpcContentType(value) ? std::string() : std::string(value);
    } else if (name == "grpc-message") {
      grpc_message = value;
    } else if (name == "grpc-status-details-bin") {
      details = value;
    } else if (name == "grpc-encoding") {
      encoding = value;
    } else if (!IsReservedKey(name)) {
      metadata.emplace_back(name, value);
    }
  }
};

class CallerLink;
class GatewayLink;
class Endpoint;
class LoopGateway;

// One relayed call: the caller's stream and the gateway's. Counted
// references: one per open stream, one while it waits for a gateway
// connection, one while its deadline timer waits.
struct Call {
  Call(CallerLink* caller, int32_t id) : caller(caller), caller_id(id) {
    up.Keep(true);  // until the gateway has taken the call
  }
  // The call is counted (and recorded) once nothing holds it any more.
  ~Call();

  void Ref() { ++refs; }
  void Unref() {
    if (--refs == 0) delete this;
  }

  int refs = 0;
  CallerLink* caller;  // null once the caller's stream is closed
  int32_t caller_id;
  GatewayLink* gateway = nullptr;  // null until opened and once closed
  int32_t gateway_id = -1;
  Call* caller_prev = nullptr;
  Call* caller_next = nullptr;
  Call* gateway_prev = nullptr;
  Call* gateway_next = nullptr;

  // The caller's request head, kept until the gateway answers.
  std::string method, encoding, timeout;
  bool post = false, grpc_content = false;  // POST, application/grpc...
  Metadata metadata;
  LoopGateway* route = nullptr;
  bool committed = false;
  int retries = 0;
  std::optional<Clock::time_point> deadline;
  std::unique_ptr<asio::steady_timer> timer;

  MessageStream up, down;             // caller to gateway, gateway to caller
  size_t up_owed = 0, down_owed = 0;  // flow-control credit not yet given back
  bool caller_half_closed = false;
  bool gateway_ended = false;     // the gateway's END_STREAM has arrived
  bool response_started = false;  // the caller has the response head
  bool caller_reads = false;      // the caller has given credit for its stream
  bool widened = false;           // the gateway stream has its full window
  bool down_failed = false;       // an answer message at fault decided the outcome
  Metadata response_metadata;     // the gateway's, until its first message

  // The outcome, once decided: the caller gets it after the messages ready
  // before it.
  bool done = false;
  Status status;
  std::string details;
  Metadata trailers;

  // For the call's count and access record.
  Clock::time_point started = Clock::now();
  uint64_t bytes_up = 0, bytes_down = 0;  // DATA payload from and to the caller
  const GatewayAddress* target = nullptr;
  std::string peer;  // only with access records on
};

void Finish(Call* c, Status status, Metadata trailers = {}, std::string details = {});

// ------------------------------------------------------------ links

template <Call* Call::*Prev, Call* Call::*Next>
class CallList {
 public:
  bool empty() const { return head_ == nullptr; }
  void Add(Call* c) {
    c->*Prev = nullptr;
    c->*Next = head_;
    if (head_) head_->*Prev = c;
    head_ = c;
  }
  void Remove(Call* c) {
    if (c->*Prev) {
      c->*Prev->*Next = c->*Next;
    } else if (head_ == c) {
      head_ = c->*Next;
    }
    if (c->*Next) c->*Next->*Prev = c->*Prev;
    c->*Prev = c->*Next = nullptr;
  }
  // Takes every call out of the list.
  template <class F>
  void Drain(F f) {
    while (head_) {
      Call* c = head_;
      Remove(c);
      f(c);
    }
  }

 private:
  Call* head_ = nullptr;
};

const nghttp2_session_callbacks* CallerCallbacks();
const nghttp2_session_callbacks* GatewayCallbacks();

class CallerLink final : public H2Link {
 public:
  CallerLink(Transport transport, std::shared_ptr<const StreamDirector> director,
             uint32_t max_streams, metrics::OpenConnection counted, ConnectionSlot slot)
      : H2Link(std::move(transport), true, CallerCallbacks(), max_streams, kMaxHeaderBlock),
        director_(std::move(director)),
        counted_(std::move(counted)),
        slot_(std::move(slot)) {
    if (metrics::AccessLogOn()) peer_ = PeerText();
  }
  using H2Link::Start;

  const StreamDirector& director() const { return *director_; }
  const std::string& peer() const { return peer_; }
  CallList<&Call::caller_prev, &Call::caller_next>& calls() { return calls_; }

  // The header block being received, as HTTP/2 counts its size; a block
  // past the limit is decoded no further and its stream reset.
  size_t& block_bytes() { return block_bytes_; }
  // Counts a block over the limit; true once the connection has sent too many.
  bool Oversized() { return ++oversized_ > kMaxOversizedBlocks; }

 private:
  void OnClosed() override;
  std::string PeerText();

  std::shared_ptr<const StreamDirector> director_;
  CallList<&Call::caller_prev, &Call::caller_next> calls_;
  metrics::OpenConnection counted_;
  std::string peer_;
  ConnectionSlot slot_;
  size_t block_bytes_ = 0;
  int oversized_ = 0;
};

class GatewayLink final : public H2Link {
 public:
  GatewayLink(Transport transport, Endpoint* endpoint)
      : H2Link(std::move(transport), false, GatewayCallbacks(), 0, kMaxHeaderBlock),
        endpoint_(endpoint) {}
  using H2Link::Start;

  Endpoint* endpoint() const { return endpoint_; }
  CallList<&Call::gateway_prev, &Call::gateway_next>& calls() { return calls_; }
  // The header block being received: a block's frames come one after
  // another on a connection, but other connections' bytes may come between.
  GatewayHead& head() { return head_; }

 private:
  void OnClosed() override;

  Endpoint* endpoint_;
  GatewayHead head_;
  CallList<&Call::gateway_prev, &Call::gateway_next> calls_;
};

// One gateway address as one loop sees it: its connection, the calls waiting
// for it, and its reconnection back-off.
class Endpoint {
 public:
  Endpoint(const GatewayConnection& connection, const GatewayAddress& address, bool tls,
           asio::any_io_executor executor)
      : connection_(connection),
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

  const GatewayConnection& connection_;
  const GatewayAddress& address_;
  bool tls_;
  asio::any_io_executor executor_;
  State state_ = State::kIdle;
  std::shared_ptr<GatewayLink> link_;
  std::vector<Call*> waiting_;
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
class LoopGateway {
 public:
  LoopGateway(GatewayConnection& connection, const asio::any_io_executor& executor)
      : connection_(connection) {
    for (const GatewayAddress& a : connection.addresses()) {
      endpoints_.push_back(std::make_unique<Endpoint>(connection, a, connection.tls(), executor));
    }
  }
  GatewayConnection* connection() const { return &connection_; }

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
  GatewayConnection& connection_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;
  size_t next_ = 0;
};

// This thread's view of a gateway connection. Loops live as long as the
// process, and so do these.
LoopGateway& GatewayOf(GatewayConnection& connection, const asio::any_io_executor& loop) {
  thread_local std::vector<LoopGateway*> gateways;
  for (LoopGateway* g : gateways) {
    if (g->connection() == &connection) return *g;
  }
  gateways.push_back(new LoopGateway(connection, loop));
  return *gateways.back();
}

// ------------------------------------------------------------ flow control

// Whose window a byte taken from a sender holds until it is passed on. A
// caller's bytes hold its stream's and its connection's, so a caller
// connection never has more than its connection window waiting here. The
// gateway connection carries every caller's calls on the loop: its
// connection credit goes back as bytes arrive, and a caller that reads
// slowly holds back only its own stream, never the others' calls.
enum class Held : uint8_t { kStreamAndConnection, kStream };

// Gives back credit for bytes the call dropped or never needs.
void Release(nghttp2_session* session, int32_t id, size_t n, Held held) {
  if (held == Held::kStream) {
    nghttp2_session_consume_stream(session, id, n);
  } else {
    nghttp2_session_consume(session, id, n);
  }
}

// Gives a sender back the credit owed for bytes taken from it, unless the
// other side lags behind.
void Credit(H2Link* sender, int32_t id, size_t& owed, const MessageStream& taken, Held held) {
  if (owed == 0 || taken.Waiting() >= kHighWater) return;
  // Past the process's cap a direction gets credit only once the other side
  // has taken what waits: what it holds then is one message being assembled
  // at most, and it would never complete without.
  if (taken.Waiting() > 0 && MessageStream::HeldByAll() > kHeldCap) return;
  if (sender) {
    Release(sender->session(), id, owed, held);
    sender->Wake();
  }
  owed = 0;
}

// A gateway stream gets its full window once its caller shows it reads, or
// at once for a caller that grants a window as large itself (such callers
// may give credit back only after a large part of it), so that an answer a
// caller with a small window never takes holds only the opening window here.
void Widen(Call* c) {
  if (c->widened || !c->gateway || c->gateway_id < 0) return;
  const bool wide_caller =
      c->caller && nghttp2_session_get_remote_settings(c->caller->session(),
                                                       NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) >=
                       static_cast<uint32_t>(H2Link::kStreamWindow);
  if (!c->caller_reads && !wide_caller) return;
  c->widened = c->gateway->WidenStream(c->gateway_id);
}

void CreditCaller(Call* c) {
  Credit(c->caller, c->caller_id, c->up_owed, c->up, Held::kStreamAndConnection);
}
void CreditGateway(Call* c) {
  Credit(c->gateway, c->gateway_id, c->down_owed, c->down, Held::kStream);
}

// Tells a session that a stream's data source has bytes again.
void Resume(H2Link* receiver, int32_t id) {
  if (receiver) {
    nghttp2_session_resume_data(receiver->session(), id);
    receiver->Wake();
  }
}

void ResumeToGateway(Call* c) { Resume(c->gateway, c->gateway_id); }
void ResumeToCaller(Call* c) {
  if (c->response_started) Resume(c->caller, c->caller_id);
}

// Ends whatever is left of the outgoing stream.
void CancelGateway(Call* c) {
  if (!c->gateway) return;
  nghttp2_session* s = c->gateway->session();
  // A stream both sides have ended closes by itself. The session marks the
  // gateway's end only after the frame's callbacks, so the call keeps its own.
  const bool remote_ended =
      c->gateway_ended || nghttp2_session_get_stream_remote_close(s, c->gateway_id) == 1;
  // A stream whose request is still queued has no stream yet: the reset
  // takes the request out of the queue, and the stream closes unsent.
  const bool queued = !nghttp2_session_find_stream(s, c->gateway_id);
  if (queued || !(nghttp2_session_get_stream_local_close(s, c->gateway_id) == 1 && remote_ended)) {
    // A gateway that has ended the call only hears that the rest of the
    // request will not come.
    const uint32_t code = remote_ended && !queued ? NGHTTP2_NO_ERROR : NGHTTP2_CANCEL;
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, c->gateway_id, code);
    c->gateway->Wake();
  }
}

// ------------------------------------------------------------ towards the caller

void AppendStatus(Call* c, std::vector<nghttp2_nv>& nv, std::string& code, std::string& message) {
  code = std::to_string(static_cast<int>(c->status.code));
  nv.push_back(Nv("grpc-status", code));
  if (!c->status.message.empty()) {
    message = PercentEncode(c->status.message);
    nv.push_back(Nv("grpc-message", message));
  }
  if (!c->details.empty()) nv.push_back(Nv("grpc-status-details-bin", c->details));
  for (const auto& [k, v] : c->trailers) nv.push_back(Nv(k, v));
}

// The trailers after the last message; from the data source, once drained.
void SubmitTrailers(Call* c) {
  std::vector<nghttp2_nv>& nv = Fields();
  std::string code, message;
  AppendStatus(c, nv, code, message);
  nghttp2_submit_trailer(c->caller->session(), c->caller_id, nv.data(), nv.size());
}

// The data sources below only measure the next DATA frame; SendData writes
// it, payload straight from the message bytes, and takes them.
ssize_t ReadToCaller(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                     nghttp2_data_source* source, void*) {
  auto* c = static_cast<Call*>(source->ptr);
  const size_t ready = c->down.Ready().size();
  const size_t n = std::min(length, ready);
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  // A message being decompressed has more to come once these are taken.
  if (n == ready && (n == 0 || !c->down.Draining())) {
    if (c->done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      SubmitTrailers(c);
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// The response head, just before the gateway's first message.
void StartResponse(Call* c) {
  c->response_started = true;
  std::vector<nghttp2_nv>& nv = Fields();
  nv.push_back(Nv(":status", "200"));
  nv.push_back(Nv("content-type", "application/grpc"));
  for (const auto& [k, v] : c->response_metadata) nv.push_back(Nv(k, v));
  nghttp2_data_provider provider{};
  provider.source.ptr = c;
  provider.read_callback = ReadToCaller;
  nghttp2_submit_response(c->caller->session(), c->caller_id, nv.data(), nv.size(), &provider);
  Metadata().swap(c->response_metadata);
  c->caller->Wake();
}

// Decides the call's outcome: the caller gets it after the messages already
// ready for it, and whatever is left of the outgoing stream is cancelled.
void Finish(Call* c, Status status, Metadata trailers, std::string details) {
  if (c->done) return;
  c->done = true;
  c->status = std::move(status);
  c->trailers = std::move(trailers);
  c->details = std::move(details);
  if (c->timer) c->timer->cancel();
  CancelGateway(c);
  if (!c->caller) return;
  if (c->response_started) {
    ResumeToCaller(c);
    return;
  }
  // No message went out: status and trailers in one header block.
  std::vector<nghttp2_nv>& nv = Fields();
  nv.push_back(Nv(":status", "200"));
  nv.push_back(Nv("content-type", "application/grpc"));
  std::string code, message;
  AppendStatus(c, nv, code, message);
  c->response_started = true;
  nghttp2_submit_response(c->caller->session(), c->caller_id, nv.data(), nv.size(), nullptr);
  c->caller->Wake();
}

// An answer that is no gRPC answer at all: plain HTTP status, no body.
void RefuseHttp(Call* c, std::string_view status, int http_status) {
  c->done = true;
  c->status.code = CodeOfHttpStatus(http_status);
  c->response_started = true;
  nghttp2_nv nv[] = {Nv(":status", status)};
  nghttp2_submit_response(c->caller->session(), c->caller_id, nv, 1, nullptr);
  c->caller->Wake();
}

void FailMessage(Call* c, const MessageStream& stream) {
  switch (stream.fault()) {
    case MessageStream::Fault::kInvalidPayload:
      Finish(c, {Code::kInternal, std::string(kUnmarshalFailed) + stream.wire().Text()});
      break;
    case MessageStream::Fault::kCompressed:
      Finish(c, {Code::kInternal, "grpc: compressed flag set with identity or empty encoding"});
      break;
    case MessageStream::Fault::kUnknownEncoding:
      Finish(c, {Code::kUnimplemented,
                 Format("grpc: Decompressor is not installed for grpc-encoding %q",
                        stream.encoding())});
      break;
    case MessageStream::Fault::kCorrupt:
      Finish(c, {Code::kInternal, "grpc: failed to decompress the received message: " +
                                      std::string(stream.corrupt())});
      break;
    case MessageStream::Fault::kTooLargeInflated:
      Finish(c, {Code::kResourceExhausted,
                 Format("grpc: received message after decompression larger than max %d",
                        MessageStream::kMaxMessageBytes)});
      break;
    case MessageStream::Fault::kCompressedTooLarge:
      Finish(c, {Code::kResourceExhausted,
                 Format("grpc: received compressed message larger than max (%d vs. %d)",
                        stream.too_large(), MessageStream::kMaxCompressedBytes)});
      break;
    case MessageStream::Fault::kTooLarge:
      Finish(c, {Code::kResourceExhausted,
                 Format("grpc: received message larger than max (%d vs. %d)", stream.too_large(),
                        MessageStream::kMaxMessageBytes)});
      break;
    case MessageStream::Fault::kNone:
      break;
  }
}

// ------------------------------------------------------------ towards the gateway

// The gateway has taken the call (or it can no longer be sent again): what
// was kept to open it again goes.
void Commit(Call* c) {
  if (c->committed) return;
  c->committed = true;
  c->up.Keep(false);
  if (!metrics::AccessLogOn()) std::string().swap(c->method);
  Metadata().swap(c->metadata);
}

ssize_t ReadToGateway(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                      nghttp2_data_source* source, void*) {
  auto* c = static_cast<Call*>(source->ptr);
  const size_t ready = c->up.Ready().size();
  const size_t n = std::min(length, ready);
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == ready) {
    if (c->caller_half_closed) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// Writes a DATA frame the data source above measured: its header, then the
// payload from the message bytes, which it takes.
int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* header, size_t length,
             nghttp2_data_source* source, void* user) {
  auto* link = static_cast<H2Link*>(user);
  auto* c = static_cast<Call*>(source->ptr);
  const bool to_gateway = link == c->gateway;
  MessageStream& stream = to_gateway ? c->up : c->down;
  const std::string_view payload = stream.Ready().substr(0, length);
  link->AppendData(View(header, 9), payload, frame->data.padlen);
  // Bytes to the gateway are kept while the call may be sent again, up to a
  // limit.
  if (to_gateway && stream.Kept() + length > kReplayLimit) Commit(c);
  stream.Take(length);
  if (to_gateway) {
    CreditCaller(c);
  } else {
    // Taking may have let bytes that waited behind a decompressed message
    // through, and found one at fault: it decides the call's outcome.
    if (stream.fault() != MessageStream::Fault::kNone && !c->down_failed) {
      c->down_failed = true;
      c->done = false;
      FailMessage(c, stream);
    }
    CreditGateway(c);
  }
  return 0;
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
  c->Ref();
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
      c->Ref();
      waiting_.push_back(c);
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
      [this]() -> http::Task<void> {
        Result<Transport> transport = co_await connection_.Connect(address_);
        OnConnected(std::move(transport));
        H2Link::FlushWoken();
      },
      asio::detached);
}

void Endpoint::OnConnected(Result<Transport> transport) {
  std::vector<Call*> waiting;
  waiting.swap(waiting_);
  if (transport) {
    SetState(State::kReady);
    backoff_ = std::chrono::milliseconds(0);
    link_ = std::make_shared<GatewayLink>(std::move(*transport), this);
    link_->Start();
    Used();
    WatchIdle();
    for (Call* c : waiting) {
      if (!c->done) Submit(c);
      c->Unref();
    }
    return;
  }
  SetState(State::kFailing);
  last_error_ = Format("connection error: %s", transport.error().Text());
  for (Call* c : waiting) {
    Finish(c, {Code::kUnavailable, last_error_});
    c->Unref();
  }
  // Calls fail at once until the back-off has passed; then try again.
  backoff_ = backoff_.count() == 0 ? kFirstBackoff : std::min(kMaxBackoff, backoff_ * 8 / 5);
  thread_local std::minstd_rand jitter(std::random_device{}());
  auto wait = backoff_ * (80 + static_cast<int>(jitter() % 41)) / 100;
  if (!retry_) retry_ = std::make_unique<asio::steady_timer>(executor_);
  retry_->expires_after(wait);
  retry_->async_wait([this](const boost::system::error_code& ec) {
    if (ec || state_ != State::kFailing) return;
    Connect();
  });
}

void Endpoint::WatchIdle() {
  if (!idle_) idle_ = std::make_unique<asio::steady_timer>(executor_);
  idle_->expires_at(last_used_ + kIdleLimit);
  idle_->async_wait(
      [this, link = std::weak_ptr<GatewayLink>(link_)](const boost::system::error_code& ec) {
        std::shared_ptr<GatewayLink> watched = link.lock();
        if (ec || !watched || watched != link_) return;
        if (watched->calls().empty() && Clock::now() >= last_used_ + kIdleLimit) {
          Retire(watched.get());
          nghttp2_session_terminate_session(watched->session(), NGHTTP2_NO_ERROR);
          watched->Wake();
          H2Link::FlushWoken();
          return;
        }
        // A call still open keeps the connection in use: look again a full
        // limit from now, not at a time already past.
        if (!watched->calls().empty()) Used();
        WatchIdle();
      });
}

void Endpoint::Retire(GatewayLink* link) {
  if (link_.get() != link) return;
  link_.reset();
  // The next call connects anew.
  SetState(State::kIdle);
}

void GatewayLink::OnClosed() {
  endpoint_->Retire(this);
  calls_.Drain([](Call* c) {
    c->gateway = nullptr;
    Finish(c, {Code::kUnavailable, "the gateway connection was lost"});
    c->Unref();
  });
}

void CallerLink::OnClosed() {
  slot_.Reset();
  calls_.Drain([](Call* c) {
    c->caller = nullptr;
    if (!c->done) {
      c->done = true;
      c->status.code = Code::kCancelled;
      if (c->timer) c->timer->cancel();
      CancelGateway(c);
    }
    c->Unref();
  });
}

Call::~Call() {
  const Clock::duration took = Clock::now() - started;
  metrics::GrpcCall(static_cast<int>(status.code), bytes_up, bytes_down, took);
  if (!metrics::AccessLogOn()) return;
  metrics::WriteAccess({.kind = "grpc",
                        .peer = peer,
                        .method = method,
                        .host = target ? std::string_view(target->address) : std::string_view(),
                        .grpc_status = metrics::GrpcCodeName(static_cast<int>(status.code)),
                        .received = bytes_up,
                        .sent = bytes_down,
                        .duration = took});
}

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
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
    inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], host, sizeof host);
    return Format("%s:%d", host, ntohs(v6.sin6_port));
  }
  inet_ntop(AF_INET6, &v6.sin6_addr, host, sizeof host);
  return Format("[%s]:%d", host, ntohs(v6.sin6_port));
}

// ------------------------------------------------------------ the caller's session

Call* CallOf(nghttp2_session* session, int32_t id) {
  return static_cast<Call*>(nghttp2_session_get_stream_user_data(session, id));
}

// Opens the outgoing stream for a caller's complete request head.
void OpenCall(CallerLink* link, Call* c) {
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
    c->Ref();
    c->timer->async_wait([c](const boost::system::error_code& ec) {
      if (!ec) Finish(c, {Code::kDeadlineExceeded, "context deadline exceeded"});
      c->Unref();
      H2Link::FlushWoken();
    });
  }
  // The rest of the head is not needed any more.
  std::string().swap(c->encoding);
  std::string().swap(c->timeout);
  std::expected<Route, Status> route = link->director()(IncomingCall{c->method, c->metadata});
  if (!route) return Finish(c, std::move(route.error()));
  c->metadata = std::move(route->metadata);
  c->route = route->connection ? &GatewayOf(*route->connection, link->executor()) : nullptr;
  Endpoint* endpoint = c->route ? c->route->Pick() : nullptr;
  if (!endpoint) return Finish(c, {Code::kUnavailable, "no gateway address to connect to"});
  endpoint->Open(c);
}

void CallerEnded(Call* c) {
  if (c->caller_half_closed) return;
  c->caller_half_closed = true;
  if (c->done) return;
  if (c->up.Partial() > 0) {
    return Finish(c, {Code::kInternal, std::string(kUnmarshalFailed) + "unexpected EOF"});
  }
  ResumeToGateway(c);
}

int CallerBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* link = static_cast<CallerLink*>(user);
  link->block_bytes() = 0;
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* c = new Call(link, frame->hd.stream_id);
  if (metrics::AccessLogOn()) c->peer = link->peer();
  c->Ref();
  link->calls().Add(c);
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, c);
  return 0;
}

int CallerHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                 size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* link = static_cast<CallerLink*>(user);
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
  if (!c || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  std::string_view n = View(name, namelen), v = View(value, valuelen);
  if (n == ":path") {
    c->method = v;
  } else if (n == ":method") {
    c->post = v == "POST";
  } else if (n == "content-type") {
    c->grpc_content = IsGrpcContentType(v);
  } else if (n == "grpc-encoding") {
    c->encoding = v;
  } else if (n == "grpc-timeout") {
    c->timeout = v;
  } else if (!IsReservedKey(n)) {
    c->metadata.emplace_back(n, v);
  }
  return 0;
}

int CallerFrame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  Call* c = CallOf(session, frame->hd.stream_id);
  if (!c) return 0;
  const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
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

// Takes a DATA chunk into one direction of a call. False when nothing more is
// to be done with it: no call, a call already decided, or a message at fault
// (the chunk's credit then goes back at once).
bool Absorb(nghttp2_session* session, H2Link& link, int32_t id, Call* c,
            MessageStream Call::*stream, size_t Call::*owed, std::string_view data, Held held) {
  if (!c || c->done || !(c->*stream).Feed(data)) {
    Release(session, id, data.size(), held);
    link.Wake();
    if (c && !c->done) FailMessage(c, c->*stream);
    return false;
  }
  c->*owed += data.size();
  return true;
}

int CallerData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
               void* user) {
  Call* c = CallOf(session, id);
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
  if (c && !c->caller_half_closed) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

int CallerStreamClosed(nghttp2_session* session, int32_t id, uint32_t, void* user) {
  Call* c = CallOf(session, id);
  if (!c) return 0;
  static_cast<CallerLink*>(user)->calls().Remove(c);
  // Credit held back for bytes never passed on goes back to the connection,
  // or its window would shrink for good.
  if (c->up_owed > 0) nghttp2_session_consume_connection(session, c->up_owed);
  c->up_owed = 0;
  c->caller = nullptr;
  if (!c->done) {
    // The caller cancelled, or its stream was reset.
    c->done = true;
    c->status.code = Code::kCancelled;
    if (c->timer) c->timer->cancel();
    CancelGateway(c);
  }
  c->Unref();
  return 0;
}

// ------------------------------------------------------------ the gateway's session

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
std::optional<Status> RefusedHead(const GatewayHead& head) {
  if (head.http_status != 200) {
    return Status{CodeOfHttpStatus(head.http_status),
                  Format("Received http2 header with status: %d", head.http_status)};
  }
  if (!head.content_type) {
    return Status{Code::kUnknown, "malformed header: missing HTTP content-type"};
  }
  if (!head.content_type->empty()) {
    return Status{Code::kUnknown,
                  Format("transport: received unexpected content-type %q", *head.content_type)};
  }
  return std::nullopt;
}

// The gateway ended its side: its status (or what stands in for one) ends the call.
void GatewayEnded(Call* c, GatewayHead& head, bool trailers_only) {
  if (c->done) return;
  if (trailers_only) {
    if (std::optional<Status> refused = RefusedHead(head)) return Finish(c, std::move(*refused));
  }
  if (c->down.Partial() > 0) {
    return Finish(c, {Code::kInternal, std::string(kUnmarshalFailed) + "unexpected EOF"});
  }
  if (!head.grpc_status) {
    return Finish(c, {Code::kUnknown, "the gateway ended the call without a status"},
                  std::move(head.metadata));
  }
  Finish(c, {static_cast<Code>(*head.grpc_status), PercentDecode(head.grpc_message)},
         std::move(head.metadata), std::move(head.details));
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
      } else if (!c->done) {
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
  if (!c->response_started) {
    StartResponse(c);
  } else {
    ResumeToCaller(c);
  }
  return 0;
}

int GatewayStreamClosed(nghttp2_session* session, int32_t id, uint32_t error, void* user) {
  Call* c = CallOf(session, id);
  if (!c) return 0;
  static_cast<GatewayLink*>(user)->calls().Remove(c);
  static_cast<GatewayLink*>(user)->endpoint()->Used();
  c->down_owed = 0;
  c->gateway = nullptr;
  if (!c->done && error == NGHTTP2_REFUSED_STREAM && !c->committed && c->retries < kMaxRetries &&
      c->route) {
    // Refused unprocessed (the gateway is going away): open it again, with
    // what was sent so far, on the next connection.
    ++c->retries;
    c->up.Rewind();
    if (Endpoint* endpoint = c->route->Pick()) endpoint->Open(c);
  } else if (!c->done) {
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
  c->Unref();
  return 0;
}

nghttp2_session_callbacks* MakeCallbacks(bool caller) {
  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  if (caller) {
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, CallerBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, CallerHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, CallerFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, CallerData);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, CallerFrameSent);
    nghttp2_session_callbacks_set_send_data_callback(cb, SendData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, CallerStreamClosed);
  } else {
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, GatewayBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, GatewayHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, GatewayFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, GatewayData);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, GatewayFrameSent);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, GatewayStreamClosed);
    nghttp2_session_callbacks_set_send_data_callback(cb, SendData);
  }
  return cb;
}

const nghttp2_session_callbacks* CallerCallbacks() {
  static const nghttp2_session_callbacks* callbacks = MakeCallbacks(true);
  return callbacks;
}

const nghttp2_session_callbacks* GatewayCallbacks() {
  static const nghttp2_session_callbacks* callbacks = MakeCallbacks(false);
  return callbacks;
}

class Relay final : public Handler {
 public:
  Relay(StreamDirector director, uint32_t max_streams)
      : director_(std::make_shared<const StreamDirector>(std::move(director))),
        max_streams_(max_streams == 0 ? kUnlimitedCallerStreams : max_streams) {}

  void Serve(Transport transport, metrics::OpenConnection counted, ConnectionSlot slot) override {
    auto link = std::make_shared<CallerLink>(std::move(transport), director_, max_streams_,
                                             std::move(counted), std::move(slot));
    link->Start();
    H2Link::FlushWoken();
  }

 private:
  std::shared_ptr<const StreamDirector> director_;
  uint32_t max_streams_;
};

}  // namespace

bool IsReservedKey(std::string_view key) {
  if (key.starts_with(':')) return true;
  for (std::string_view reserved :
       {"content-type", "user-agent", "te", "grpc-status", "grpc-message", "grpc-message-type",
        "grpc-timeout", "grpc-encoding"}) {
    if (key == reserved) return true;
  }
  return false;
}

std::shared_ptr<Handler> TransparentHandler(StreamDirector director, uint32_t max_streams) {
  return std::make_shared<Relay>(std::move(director), max_streams);
}

StreamDirector NewStreamDirector(std::shared_ptr<GatewayConnection> connection) {
  return [connection =
              std::move(connection)](const IncomingCall& call) -> std::expected<Route, Status> {
    // The caller's metadata, moved: the reserved keys never reach here.
    return Route{connection.get(), std::move(call.metadata)};
  };
}

void ConnectInBackground(GatewayConnection& connection, const asio::any_io_executor& loop) {
  GatewayOf(connection, loop).ConnectAll();
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  constexpr uint64_t kCenturyHours = 24 * 365 * 100;
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  uint64_t value = 0;
  std::string_view digits = text.substr(0, text.size() - 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  using namespace std::chrono;
  switch (text.back()) {
    case 'H':
      // Eight digits of hours overflow the clock: beyond a century is as good
      // as no deadline.
      return duration_cast<nanoseconds>(hours(std::min<uint64_t>(value, kCenturyHours)));
    case 'M':
      return duration_cast<nanoseconds>(minutes(value));
    case 'S':
      return duration_cast<nanoseconds>(seconds(value));
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(value));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(value));
    case 'n':
      return nanoseconds(value);
    default:
      return std::nullopt;
  }
}

std::string FormatTimeout(std::chrono::nanoseconds left) {
  // The finest unit whose count fits in 8 digits, rounded up.
  constexpr std::pair<int64_t, char> kUnits[] = {{1, 'n'},           {1000, 'u'},
                                                 {1000000, 'm'},     {1000000000, 'S'},
                                                 {60000000000, 'M'}, {3600000000000, 'H'}};
  const int64_t ns = std::max<int64_t>(left.count(), 0);
  for (auto [unit, suffix] : kUnits) {
    int64_t count = (ns + unit - 1) / unit;
    if (count < 100000000) return std::to_string(count) + suffix;
  }
  return "99999999H";
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto b = static_cast<uint8_t>(ch);
    if (b < 0x20 || b > 0x7e || b == '%') {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace vantrel::grpc_proxy
