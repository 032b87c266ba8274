#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "grpc_client/dialer.h"
#include "grpc_client/gateway_pool.h"
#include "grpc_proxy/flow_control.h"
#include "grpc_proxy/message_stream.h"
#include "grpc_proxy/status.h"

namespace vantrel::grpc_proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

using grpc_client::Endpoint;
using grpc_client::GatewayDialer;
using grpc_client::LoopGateway;

class CallerLink;
class GatewayLink;

// What a call keeps of the bytes it sent to the gateway until the gateway
// answers, so that a stream the gateway refused unprocessed (going away) can
// be opened again on a new connection; a call that sent more is not retried.
inline constexpr size_t kReplayLimit = 64 << 10;
inline constexpr int kMaxRetries = 3;

// Where a call stands. Each step moves forward, except that a stream the
// gateway refused unprocessed takes its call from kOpen back to kConnecting
// or kOpen on another connection. Any step before kDecided may end in it.
enum class CallState : uint8_t {
  kHead,        // the caller's request head is arriving
  kConnecting,  // routed; waiting for a connection to the gateway
  kOpen,        // its stream to the gateway is open, or queued to open; what
                // was sent is kept, to be sent again should the gateway
                // refuse the stream unprocessed
  kCommitted,   // the gateway has taken it (it has answered), or more was
                // sent than is kept: it is not opened again
  kAnswering,   // the caller has the answer's head; messages follow
  kDecided,     // the outcome is decided: the caller gets it after the messages
                // ready before it, and the gateway's stream is ended
  kOverruled,   // decided by a message of the answer at fault, which nothing
                // overrules again
};

// One relayed call: the caller's stream and the gateway's. Whatever keeps a
// pointer to a call holds a counted reference (a CallRef, or one handed to a
// session as its stream's data): one per open stream (the data providers and
// the links' lists go with the stream), one while it waits for a gateway
// connection, one while its deadline timer waits.
struct Call final : grpc_client::PendingStream {
  Call(CallerLink* caller, int32_t id) : caller(caller), caller_id(id) {
    up.Keep(true);  // until the gateway has taken the call
  }
  // The call is counted (and recorded) once nothing holds it any more.
  ~Call();

  void Ref() { ++refs; }
  void Unref() {
    if (--refs == 0) delete this;
  }

  bool decided() const { return state >= CallState::kDecided; }
  // Whether the caller has the answer's head: a call decided has given it
  // its head with the outcome, unless the caller is gone.
  bool answered() const { return state >= CallState::kAnswering; }

  // As a stream waiting for a gateway connection.
  void Hold() override { Ref(); }
  void Drop() override { Unref(); }
  bool abandoned() const override { return decided(); }
  // Opens the outgoing stream on the endpoint's connection.
  void OpenOn(Endpoint& endpoint) override;
  void Waiting() override { state = CallState::kConnecting; }
  void Fail(const std::string& error) override;

  int refs = 0;
  CallState state = CallState::kHead;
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
  int retries = 0;
  std::optional<Clock::time_point> deadline;
  std::unique_ptr<asio::steady_timer> timer;

  MessageStream up, down;             // caller to gateway, gateway to caller
  size_t up_owed = 0, down_owed = 0;  // flow-control credit not yet given back
  // What each side's stream has said, whatever the call's state: the ends
  // of the two streams, and their windows.
  bool caller_half_closed = false;  // the caller's END_STREAM has arrived
  bool gateway_ended = false;       // the gateway's END_STREAM has arrived
  bool caller_reads = false;        // the caller has given credit for its stream
  bool widened = false;             // the gateway stream has its full window
  Metadata response_metadata;       // the gateway's, until its first message

  // The outcome, once decided.
  Status status;
  std::string details;
  Metadata trailers;

  // For the call's count and access record.
  Clock::time_point started = Clock::now();
  uint64_t bytes_up = 0, bytes_down = 0;  // DATA payload from and to the caller
  const grpc_client::GatewayAddress* target = nullptr;
  std::string peer;  // only with access records on
};

// A counted reference to a call.
class CallRef {
 public:
  CallRef() = default;
  explicit CallRef(Call* c) : c_(c) {
    if (c_) c_->Ref();
  }
  CallRef(CallRef&& other) noexcept : c_(std::exchange(other.c_, nullptr)) {}
  CallRef& operator=(CallRef&& other) noexcept {
    if (this != &other) {
      Reset();
      c_ = std::exchange(other.c_, nullptr);
    }
    return *this;
  }
  CallRef(const CallRef&) = delete;
  CallRef& operator=(const CallRef&) = delete;
  ~CallRef() { Reset(); }

  Call* get() const { return c_; }
  Call* operator->() const { return c_; }
  void Reset() {
    if (Call* c = std::exchange(c_, nullptr)) c->Unref();
  }
  // Hands the reference to a session, as a stream's data; Adopt takes it
  // back when the stream closes.
  Call* Release() { return std::exchange(c_, nullptr); }
  static CallRef Adopt(Call* c) {
    CallRef ref;
    ref.c_ = c;
    return ref;
  }

 private:
  Call* c_ = nullptr;
};

// An intrusive list of calls through one pair of their links.
template <Call* Call::*Prev, Call* Call::*Next>
class CallList {
 public:
  bool empty() const { return head_ == nullptr; }
  Call* front() const { return head_; }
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

 private:
  Call* head_ = nullptr;
};

// The most a header block may hold, names and values with 32 bytes each for
// their entry, as HTTP/2 counts them; a stream whose block is larger is reset.
inline constexpr size_t kMaxHeaderBlock = 64 << 10;

inline std::string_view View(const uint8_t* data, size_t n) {
  return {reinterpret_cast<const char*>(data), n};
}

// The header list being submitted: nghttp2 copies it, so one list per thread
// serves every submission.
std::vector<nghttp2_nv>& Fields();

inline nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

// The call of a stream of either session.
inline Call* CallOf(nghttp2_session* session, int32_t id) {
  return static_cast<Call*>(nghttp2_session_get_stream_user_data(session, id));
}

// Decides the call's outcome: the caller gets it after the messages already
// ready for it, and whatever is left of the outgoing stream is cancelled.
void Finish(Call* c, Status status, Metadata trailers = {}, std::string details = {});
// The same for a call whose answer, as it drains, has a message at fault:
// that decides the outcome, whatever was decided before.
void Overrule(Call* c, Status status);
// An answer that is no gRPC answer at all: plain HTTP status, no body.
void RefuseHttp(Call* c, std::string_view status, int http_status);
// Ends the call with the fault of one of its directions.
void FailMessage(Call* c, const MessageStream& stream);
// The caller's stream is gone (closed, reset, or its connection lost): the
// call is cancelled unless decided, and the caller's stream's reference goes.
void CallerGone(Call* c);
// Ends whatever is left of the outgoing stream.
void CancelGateway(Call* c);
// The gateway has taken the call (or it can no longer be sent again): what
// was kept to open it again goes.
void Commit(Call* c);
// The response head, just before the gateway's first message.
void StartResponse(Call* c);

// Flow control between the two streams of a call.
void Widen(Call* c);
void CreditCaller(Call* c);
void CreditGateway(Call* c);
void ResumeToGateway(Call* c);
void ResumeToCaller(Call* c);

// Takes a DATA chunk into one direction of a call. False when nothing more is
// to be done with it: no call, a call already decided, or a message at fault
// (the chunk's credit then goes back at once).

bool Absorb(nghttp2_session* session, h2::Session& link, int32_t id, Call* c,
            MessageStream Call::*stream, size_t Call::*owed, std::string_view data, Held held);

// The data sources of both directions, which only measure the next DATA
// frame; SendData writes it, payload straight from the message bytes, and
// takes them.
ssize_t ReadToCaller(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                     nghttp2_data_source* source, void*);
ssize_t ReadToGateway(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                      nghttp2_data_source* source, void*);
int SendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* header, size_t length,
             nghttp2_data_source* source, void* user);

}  // namespace vantrel::grpc_proxy
