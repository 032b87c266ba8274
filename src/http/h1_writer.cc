// The HTTP/1 response writer: the status line, the header block and the
// body's framing, and the body as the handler writes it.
#include <boost/asio/buffer.hpp>
#include <charconv>

#include "base/format.h"
#include "http/date.h"
#include "http/h1_parts.h"
#include "http/reply.h"
#include "http/sniff.h"
#include "http/status.h"
#include "logger/std_logger.h"

namespace vantrel::http::internal::h1 {

// ---- Http1Writer ----------------------------------------------------------

void Http1Writer::WriteHeader(int status) {
  // The first status sticks, including the implied 200 that Write, Flush and Finish set when
  // status_ is still 0.
  if (status_ != 0 || taken_over_) return;
  // Codes outside the three-digit range cannot be written in a status line.
  status_ = (status < 100 || status > 999) ? 500 : status;
}

// Moves the stream to the caller with the bytes read ahead of it. From then on Write and Flush
// fail with kErrHijacked and Finish does nothing.
Result<Takeover> Http1Writer::TakeOver() {
  if (taken_over_) return Fail(kErrHijacked);
  taken_over_ = true;
  Http1Conn& conn = conn_;
  // A tunnel has no time limits of the server's.
  conn.deadline_.Disarm();
  conn.phase_ = Http1Conn::Phase::kNone;
  conn.watch_.Stop();
  conn.stream_->Release();
  Takeover takeover;
  // Copied out before the indices are reset and the buffer may go, or the client's bytes already
  // read would be lost.
  takeover.read_ahead.assign(conn.unread_data(), conn.unread());
  conn.begin_ = conn.end_ = 0;
  // The connection reads no more: its buffer goes, unless a body read
  // started before the takeover still fills it.
  if (!conn.reading_) conn.Reallocate(0);
  takeover.stream = std::move(conn.stream_);
  return takeover;
}

// A failed write is remembered in failed_: later Write and Flush calls are refused, and Finish
// sends no terminator.
Task<Result<void>> Http1Writer::Send(std::span<const boost::asio::const_buffer> buffers) {
  auto ok = co_await conn_.stream_->WriteBuffers(buffers);
  if (!ok) failed_ = true;
  co_return ok;
}

// Body bytes are held back until they outgrow kHttp1BufferBeforeHeader, so a short reply reaches
// Finish whole and its head is planned with the full size known.
Task<Result<void>> Http1Writer::Write(std::span<const char> data) {
  if (taken_over_) co_return Fail(kErrHijacked);
  if (conn_.abort_status_ != 0 && !header_sent_) co_return Fail(kErrRequestAborted);
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) co_return Fail(kErrBodyNotAllowed);
  if (failed_) co_return Fail(Error("http: connection failed"));
  // An empty write must stop here: as a chunk it would read "0", CRLF, CRLF, which ends a chunked
  // body.
  if (data.empty()) co_return Result<void>();
  if (!header_sent_) {
    if (held_.size() + data.size() <= kHttp1BufferBeforeHeader) {
      held_.append(data.data(), data.size());
      co_return Result<void>();
    }
    // The held bytes and the new ones go out with the head in one write. held_ is cleared only
    // after the await, as the buffers point into it.
    auto ok = co_await SendHeader(held_, data, false);
    held_.clear();
    co_return ok;
  }
  co_return co_await SendBody(data);
}

// Forces out the head and what is held, even if that is nothing. Once the head is sent, writes are
// no longer held, so there is nothing left to flush.
Task<Result<void>> Http1Writer::Flush() {
  if (taken_over_) co_return Fail(kErrHijacked);
  if (conn_.abort_status_ != 0 && !header_sent_) co_return Fail(kErrRequestAborted);
  if (failed_) co_return Fail(Error("http: connection failed"));
  if (header_sent_) co_return Result<void>();
  if (status_ == 0) WriteHeader(200);
  auto ok = co_await SendHeader(held_, {}, false);
  held_.clear();
  co_return ok;
}

// Ends the reply. If the head is still unsent, SendHeader is told that the body is complete and
// writes any last chunk itself.
Task<void> Http1Writer::Finish() {
  if (taken_over_ || failed_) co_return;
  if (status_ == 0) WriteHeader(200);
  if (!header_sent_) {
    (void)co_await SendHeader(held_, {}, true);
    held_.clear();
  } else if (framing_ == Framing::kChunked) {
    static constexpr std::string_view kLastChunk = "0\r\n\r\n";
    boost::asio::const_buffer last(kLastChunk.data(), kLastChunk.size());
    (void)co_await Send(std::span(&last, 1));
  }
  // A client promised 10 bytes and given 7 would take the next reply's first 3 as body, so the
  // connection cannot be reused.
  if (framing_ == Framing::kLength && written_ != content_length_) close_after_ = true;
  if (framing_ == Framing::kClose) close_after_ = true;
}

// Settles the framing, then sends the head with the body so far, a followed by b. With final set,
// no more body follows.
Task<Result<void>> Http1Writer::SendHeader(std::span<const char> a, std::span<const char> b,
                                           bool final) {
  header_sent_ = true;
  bool body_allowed = BodyAllowedForStatus(status_);

  std::string_view prefix(a.data(), a.size());
  std::string joined;
  // Joins the two pieces only when a alone is too short to sniff, and copies no more of b than
  // fills kSniffLength.
  if (a.size() < kSniffLength && !b.empty()) {
    joined.assign(a.data(), a.size());
    joined.append(b.data(), std::min(b.size(), kSniffLength - a.size()));
    prefix = joined;
  }
  // Must come before PlanReply, so that an unparsable length neither reaches the client nor
  // decides the framing.
  if (const auto* values = header_.Values("Content-Length");
      values && !values->empty() && !ParseContentLength(values->front())) {
    logger::StdPrint(Format("http: invalid Content-Length of %q", values->front()));
    header_.Del("Content-Length");
  }
  ReplyAdditions plan = PlanReply(header_, status_, head_, final, prefix, a.size() + b.size());
  content_length_ = plan.content_length;

  std::string_view te = header_.Get("Transfer-Encoding");
  std::string_view connection;
  close_after_ = close_after_ || request_close_ || HasToken(header_, "Connection", "close") ||
                 runtime::Draining();
  // Tested first, as a reply to HEAD may declare a length and still carry no body.
  if (head_ || !body_allowed) {
    framing_ = Framing::kNone;
    if (!body_allowed) header_.Del("Transfer-Encoding");
  } else if (content_length_ >= 0) {
    // A known length wins over the handler's Transfer-Encoding, since the two must not be sent
    // together.
    framing_ = Framing::kLength;
    header_.Del("Transfer-Encoding");
  } else if (http11_) {
    if (!te.empty() && EqualFold(te, "identity")) {
      framing_ = Framing::kClose;
    } else {
      framing_ = Framing::kChunked;
    }
    // Whatever the handler set is dropped; a chunked reply gets its own single field further down.
    header_.Del("Transfer-Encoding");
  } else {
    framing_ = Framing::kClose;
    header_.Del("Transfer-Encoding");
  }
  if (framing_ == Framing::kClose) close_after_ = true;
  if (!http11_ && !request_close_) {
    // An HTTP/1.0 client asked to keep the connection: possible only when it
    // can tell where this reply ends.
    if (framing_ != Framing::kClose) {
      if (!header_.Has("Connection")) connection = "keep-alive";
    } else {
      close_after_ = true;
    }
  }
  if (close_after_ && !HasToken(header_, "Connection", "close")) {
    header_.Del("Connection");
    // HTTP/1.0 closes by default, so no field is needed there.
    connection = http11_ ? "close" : "";
  }

  block_.clear();
  // Room for a usual head at once (the buffer is dropped while the connection
  // idles), rather than growing it two or three times as it is written.
  block_.reserve(kTypicalHead);
  block_ += http11_ ? "HTTP/1.1 " : "HTTP/1.0 ";
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, status_).ptr;
  block_.append(digits, end);
  block_ += ' ';
  if (std::string_view text = StatusText(status_); !text.empty()) {
    block_ += text;
  } else {
    block_ += ReasonPhrase(status_);
  }
  block_ += "\r\n";
  AppendFieldLines(block_, header_);
  if (plan.add_date) {
    block_ += "Date: ";
    AppendHttpDateNow(block_);
    block_ += "\r\n";
  }
  if (plan.add_content_length) {
    end = std::to_chars(digits, digits + sizeof digits, plan.content_length).ptr;
    block_ += "Content-Length: ";
    block_.append(digits, end);
    block_ += "\r\n";
  }
  if (!plan.content_type.empty()) {
    block_ += "Content-Type: ";
    block_ += plan.content_type;
    block_ += "\r\n";
  }
  if (!connection.empty()) {
    block_ += "Connection: ";
    block_ += connection;
    block_ += "\r\n";
  }
  if (framing_ == Framing::kChunked) block_ += "Transfer-Encoding: chunked\r\n";
  block_ += "\r\n";

  size_t header_size = block_.size();
  size_t body_size = a.size() + b.size();
  bool too_long = false;
  // With 5 declared, a of 3 and b of 4, b is cut to 2: 5 bytes go out and the call then returns
  // kErrContentLength.
  if (framing_ == Framing::kLength && static_cast<int64_t>(body_size) > content_length_) {
    // Never more than was declared: the excess is refused.
    too_long = true;
    size_t allowed = static_cast<size_t>(content_length_);
    if (a.size() > allowed) {
      a = a.first(allowed);
      b = {};
    } else {
      b = b.first(allowed - a.size());
    }
    body_size = allowed;
  }
  // Both pieces form one chunk: 10 and 16 bytes give the size line "1a".
  if (framing_ == Framing::kChunked && body_size > 0) {
    char size_line[24];
    auto e = std::to_chars(size_line, size_line + sizeof size_line, body_size, 16).ptr;
    block_.append(size_line, e);
    block_ += "\r\n";
  }
  boost::asio::const_buffer buffers[4];
  size_t count = 0;
  // Taken once block_ is complete, since a later append could move its storage.
  buffers[count++] = boost::asio::buffer(block_.data(), block_.size());
  bool send_body = framing_ != Framing::kNone && body_size > 0;
  if (send_body) {
    if (!a.empty()) buffers[count++] = boost::asio::buffer(a.data(), a.size());
    if (!b.empty()) buffers[count++] = boost::asio::buffer(b.data(), b.size());
  }
  // The tail closes the chunk, ends the body, or both. With no body and final unset there is none,
  // as a zero chunk would end the reply early.
  std::string_view tail;
  if (framing_ == Framing::kChunked) {
    if (body_size > 0 && final) {
      tail = "\r\n0\r\n\r\n";
    } else if (body_size > 0) {
      tail = "\r\n";
    } else if (final) {
      tail = "0\r\n\r\n";
    }
  }
  if (!tail.empty()) buffers[count++] = boost::asio::buffer(tail.data(), tail.size());
  (void)header_size;
  written_ += static_cast<int64_t>(body_size);
  auto ok = co_await Send(std::span(buffers, count));
  // The last chunk is already out, so another Finish must not send a second.
  if (final && framing_ == Framing::kChunked) framing_ = Framing::kNone;
  if (!ok) co_return ok;
  if (too_long) co_return Fail(kErrContentLength);
  co_return Result<void>();
}

// Sends body bytes once SendHeader has fixed the framing.
Task<Result<void>> Http1Writer::SendBody(std::span<const char> data) {
  if (framing_ == Framing::kNone) {
    // A reply to HEAD: the body is counted, not sent.
    written_ += static_cast<int64_t>(data.size());
    co_return Result<void>();
  }
  // Unlike in SendHeader, the whole write is refused: with 10 declared and 8 written, 5 more send
  // nothing and leave written_ at 8.
  if (framing_ == Framing::kLength &&
      written_ + static_cast<int64_t>(data.size()) > content_length_) {
    co_return Fail(kErrContentLength);
  }
  written_ += static_cast<int64_t>(data.size());
  if (framing_ != Framing::kChunked) {
    boost::asio::const_buffer buffer(data.data(), data.size());
    co_return co_await Send(std::span(&buffer, 1));
  }
  // Sizes are in hex: 300 bytes give "12c". A 64-bit size takes at most 16 digits, which leaves
  // room for the CRLF.
  char size_line[24];
  auto end = std::to_chars(size_line, size_line + sizeof size_line, data.size(), 16).ptr;
  *end++ = '\r';
  *end++ = '\n';
  static constexpr std::string_view kCrlf = "\r\n";
  boost::asio::const_buffer buffers[3] = {
      boost::asio::buffer(size_line, static_cast<size_t>(end - size_line)),
      boost::asio::buffer(data.data(), data.size()),
      boost::asio::buffer(kCrlf.data(), kCrlf.size())};
  co_return co_await Send(buffers);
}

}  // namespace vantrel::http::internal::h1
