#include "grpc_proxy/call.h"

#include "base/format.h"
#include "grpc_proxy/links.h"
#include "metrics/access.h"
#include "metrics/metrics.h"

namespace vantrel::grpc_proxy {

std::vector<nghttp2_nv>& Fields() {
  thread_local std::vector<nghttp2_nv> fields;
  fields.clear();
  return fields;
}

namespace {

constexpr CreditPolicy kCreditPolicy;

// Gives a sender back the credit owed for bytes taken from it, unless the
// other side lags behind.
void Credit(Session* sender, int32_t id, size_t& owed, const MessageStream& taken, Held held) {
  const size_t waiting = taken.Waiting();
  if (!kCreditPolicy.MayCredit(owed, waiting, waiting > 0 ? MessageStream::HeldByAll() : 0)) {
    return;
  }
  if (sender) {
    Release(sender->session(), id, owed, held);
    sender->Wake();
  }
  owed = 0;
}

// Tells a session that a stream's data source has bytes again.
void Resume(Session* receiver, int32_t id) {
  if (receiver) {
    nghttp2_session_resume_data(receiver->session(), id);
    receiver->Wake();
  }
}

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

}  // namespace

// A gateway stream gets its full window once its caller shows it reads, or
// at once for a caller that grants a window as large itself (such callers
// may give credit back only after a large part of it), so that an answer a
// caller with a small window never takes holds only the opening window here.
void Widen(Call* c) {
  if (c->widened || !c->gateway || c->gateway_id < 0) return;
  const bool wide_caller =
      c->caller && nghttp2_session_get_remote_settings(c->caller->session(),
                                                       NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) >=
                       static_cast<uint32_t>(Session::kStreamWindow);
  if (!c->caller_reads && !wide_caller) return;
  c->widened = c->gateway->WidenStream(c->gateway_id);
}

void CreditCaller(Call* c) {
  Credit(c->caller, c->caller_id, c->up_owed, c->up, Held::kStreamAndConnection);
}
void CreditGateway(Call* c) {
  Credit(c->gateway, c->gateway_id, c->down_owed, c->down, Held::kStream);
}

void ResumeToGateway(Call* c) { Resume(c->gateway, c->gateway_id); }
void ResumeToCaller(Call* c) {
  if (c->answered()) Resume(c->caller, c->caller_id);
}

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

ssize_t ReadToCaller(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                     nghttp2_data_source* source, void*) {
  auto* c = static_cast<Call*>(source->ptr);
  const size_t ready = c->down.Ready().size();
  const size_t n = std::min(length, ready);
  if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  // A message being decompressed has more to come once these are taken.
  if (n == ready && (n == 0 || !c->down.Draining())) {
    if (c->decided()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
      SubmitTrailers(c);
    } else if (n == 0) {
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

void StartResponse(Call* c) {
  c->state = CallState::kAnswering;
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

namespace {

// Decides the call's outcome (moving it to `to`): the caller gets it after
// the messages ready for it when it has the answer's head (`answering`), else
// in one header block; what is left of the outgoing stream is cancelled.
void Decide(Call* c, CallState to, bool answering, Status status, Metadata trailers,
            std::string details) {
  c->state = to;
  c->status = std::move(status);
  c->trailers = std::move(trailers);
  c->details = std::move(details);
  if (c->timer) c->timer->cancel();
  CancelGateway(c);
  if (!c->caller) return;
  if (answering) {
    ResumeToCaller(c);
    return;
  }
  // No message went out: status and trailers in one header block.
  std::vector<nghttp2_nv>& nv = Fields();
  nv.push_back(Nv(":status", "200"));
  nv.push_back(Nv("content-type", "application/grpc"));
  std::string code, message;
  AppendStatus(c, nv, code, message);
  nghttp2_submit_response(c->caller->session(), c->caller_id, nv.data(), nv.size(), nullptr);
  c->caller->Wake();
}

}  // namespace

void Finish(Call* c, Status status, Metadata trailers, std::string details) {
  if (c->decided()) return;
  Decide(c, CallState::kDecided, c->state == CallState::kAnswering, std::move(status),
         std::move(trailers), std::move(details));
}

void RefuseHttp(Call* c, std::string_view status, int http_status) {
  c->state = CallState::kDecided;
  c->status.code = CodeOfHttpStatus(http_status);
  nghttp2_nv nv[] = {Nv(":status", status)};
  nghttp2_submit_response(c->caller->session(), c->caller_id, nv, 1, nullptr);
  c->caller->Wake();
}

void FailMessage(Call* c, const MessageStream& stream) {
  if (std::optional<Status> status = FaultStatus(stream)) Finish(c, std::move(*status));
}

void CallerGone(Call* c) {
  CallRef held = CallRef::Adopt(c);
  c->caller = nullptr;
  if (!c->decided()) {
    // The caller cancelled, or its stream was reset, or its connection lost.
    c->state = CallState::kDecided;
    c->status.code = Code::kCancelled;
    if (c->timer) c->timer->cancel();
    CancelGateway(c);
  }
}

void Call::Fail(const std::string& error) { Finish(this, {Code::kUnavailable, error}); }

void Overrule(Call* c, Status status) {
  // Only messages the caller is being sent can be at fault: it has the
  // answer's head.
  Decide(c, CallState::kOverruled, true, std::move(status), {}, {});
}

void Commit(Call* c) {
  // Once only; a call decided first lets go of what it kept all the same.
  if (!c->up.keeping()) return;
  if (c->state == CallState::kOpen) c->state = CallState::kCommitted;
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
  auto* link = static_cast<Session*>(user);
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
    if (stream.fault() != MessageStream::Fault::kNone && c->state != CallState::kOverruled) {
      if (std::optional<Status> status = FaultStatus(stream)) Overrule(c, std::move(*status));
    }
    CreditGateway(c);
  }
  return 0;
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

bool Absorb(nghttp2_session* session, Session& link, int32_t id, Call* c,
            MessageStream Call::*stream, size_t Call::*owed, std::string_view data, Held held) {
  if (!c || c->decided() || !(c->*stream).Feed(data)) {
    Release(session, id, data.size(), held);
    link.Wake();
    if (c && !c->decided()) FailMessage(c, c->*stream);
    return false;
  }
  c->*owed += data.size();
  return true;
}

}  // namespace vantrel::grpc_proxy
