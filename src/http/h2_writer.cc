// A stream's request body as the handler reads it, and its response as the
// handler writes it: bytes nghttp2 pulls through the stream's data provider.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "http/date.h"
#include "http/h2_parts.h"
#include "http/reply.h"
#include "http/sniff.h"
#include "http/status.h"

namespace vantrel::http::internal::http2 {
namespace {

const Error kErrStreamClosed("http2: stream closed");
const Error kErrContentLength("http: wrote more than the declared Content-Length");

// Fields HTTP/2 carries in its framing, never as header fields.
bool ConnectionSpecific(std::string_view lower_name) {
  return lower_name == "connection" || lower_name == "keep-alive" ||
         lower_name == "proxy-connection" || lower_name == "transfer-encoding" ||
         lower_name == "upgrade";
}

}  // namespace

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
  s.conn.Wake();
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
  s.conn.Wake();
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
  s.conn.Wake();
}

}  // namespace vantrel::http::internal::http2
