// The request body of an HTTP/1 request as its handler reads it: by length or in chunks.
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <cstring>

#include "http/h1_parts.h"

namespace vantrel::http::internal::h1 {

// ---- Http1Body ------------------------------------------------------------

void Http1Body::Abandon() {
  // Reads then meet the end of the stream (what the client sent already
  // comes first), and the body is broken off.
  if (done_ || !conn_.stream_) return;
  boost::system::error_code ignored;
  conn_.stream_->socket().shutdown(tcp::socket::shutdown_receive, ignored);
}

Task<Result<size_t>> Http1Body::Read(std::span<char> out) {
  if (done_ || out.empty()) co_return size_t{0};
  if (broken_) co_return Fail(error_);
  if (conn_.abort_status_ != 0) co_return Broken(kErrRequestAborted);
  if (!conn_.stream_) co_return Fail(kErrHijacked);
  if (expect_continue && !continue_sent && conn_.writer_ && !conn_.writer_->header_sent()) {
    continue_sent = true;
    if (auto ok =
            co_await conn_.stream_->WriteAll(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
        !ok) {
      co_return Broken(ok.error());
    }
  }
  Result<size_t> result;
  if (chunked_) {
    result = co_await ReadChunked(out);
  } else {
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(out.size()), remaining_));
    if (conn_.unread() > 0) {
      size_t n = std::min(want, conn_.unread());
      std::memcpy(out.data(), conn_.unread_data(), n);
      conn_.begin_ += n;
      result = n;
    } else {
      // Straight into the caller's buffer: large bodies are not copied twice.
      conn_.Enter(Http1Conn::Phase::kBody);
      result = co_await conn_.stream_->ReadSome(out.first(want));
      conn_.deadline_.Disarm();
      conn_.phase_ = Http1Conn::Phase::kNone;
      if (result && *result == 0) result = Broken(kErrUnexpectedEof);
    }
    if (result) {
      remaining_ -= static_cast<int64_t>(*result);
      if (remaining_ == 0) done_ = true;
    }
  }
  if (!result && !broken_) result = Broken(result.error());
  if (result) received += *result;
  if (done_ && conn_.handler_running_ && conn_.stream_) {
    // With the body read, the end of the connection now means the client has gone.
    conn_.watch_.Start(cancel_);
  }
  co_return result;
}

Task<Result<size_t>> Http1Body::ReadChunked(std::span<char> out) {
  parser_.sink = out;
  parser_.produced = 0;
  for (;;) {
    if (conn_.unread() > 0) {
      boost::beast::error_code ec;
      size_t n = parser_.put(boost::asio::buffer(conn_.unread_data(), conn_.unread()), ec);
      conn_.begin_ += n;
      if (parser_.is_done()) {
        done_ = true;
        break;
      }
      if (parser_.produced > 0) break;
      if ((ec && ec != bhttp::error::need_more) ||
          (ec && parser_.between_chunks() &&
           HasBareLineFeed(conn_.unread_data(), conn_.unread()))) {
        // Faulty framing: the request ends here with 400.
        conn_.AbortRequest(400);
        co_return Broken(Error("malformed chunked encoding"));
      }
      if (!ec) continue;
      if (conn_.unread() > kMaxChunkLine) {
        conn_.AbortRequest(400);
        co_return Broken(Error("chunk line too long"));
      }
    }
    conn_.Enter(Http1Conn::Phase::kBody);
    auto n = co_await conn_.Fill();
    conn_.deadline_.Disarm();
    conn_.phase_ = Http1Conn::Phase::kNone;
    if (!n) co_return Broken(n.error());
    if (*n == 0) co_return Broken(kErrUnexpectedEof);
  }
  co_return parser_.produced;
}

Task<bool> Http1Body::Discard(int64_t limit) {
  char sink[8192];
  while (!done_ && !broken_ && limit > 0) {
    auto n =
        co_await Read(std::span(sink, static_cast<size_t>(std::min<int64_t>(limit, sizeof sink))));
    if (!n) co_return false;
    limit -= static_cast<int64_t>(*n);
  }
  co_return done_;
}

}  // namespace vantrel::http::internal::h1
