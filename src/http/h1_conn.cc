#include <sys/socket.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include "base/format.h"
#include "http/date.h"
#include "http/deadline.h"
#include "http/h1_parts.h"
#include "http/reply.h"
#include "http/sniff.h"
#include "http/status.h"
#include "http/url.h"
#include "logger/std_logger.h"
#include "net/socket_wait.h"
#include "runtime/drain.h"

namespace vantrel::http::internal {
namespace h1 {

// A line feed without the carriage return before it: the parser would wait
// for a line end that never comes.
bool HasBareLineFeed(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return true;
  }
  return false;
}

bool ValidHostHeader(std::string_view host) {
  // One look-up for each byte rather than six comparisons.
  static constexpr auto kRefused = [] {
    std::array<bool, 256> refused{};
    for (int c = 0; c <= 0x20; ++c) refused[c] = true;
    for (char c : std::string_view("\x7F/?#\\")) refused[static_cast<unsigned char>(c)] = true;
    return refused;
  }();
  for (unsigned char c : host) {
    if (kRefused[c]) return false;
  }
  return true;
}

// ---- Http1Conn ------------------------------------------------------------

void Http1Conn::Reallocate(size_t capacity) {
  std::unique_ptr<char[]> fresh;
  if (capacity > 0) {
    fresh.reset(new char[capacity]);
    if (unread() > 0) std::memcpy(fresh.get(), unread_data(), unread());
  }
  end_ = unread();
  begin_ = 0;
  buffer_ = std::move(fresh);
  capacity_ = capacity;
}

void Http1Conn::Enter(Phase phase) {
  phase_ = phase;
  std::chrono::nanoseconds span{0};
  switch (phase) {
    case Phase::kIdle:
      span = limits_.idle;
      break;
    case Phase::kHeader:
      span = limits_.read_header;
      // The first request's limit counts from accept.
      if (first_request_ && span.count() > 0) {
        span = std::max(span - limits_.spent, std::chrono::nanoseconds(1));
      }
      break;
    case Phase::kBody:
      span = limits_.body;
      break;
    case Phase::kNone:
      break;
  }
  deadline_.ArmIn(span);
}

void Http1Conn::EnterHeadWait(size_t head_bytes) {
  if (phase_ == Phase::kHeader) return;
  if (head_bytes > 0 || first_request_) {
    Enter(Phase::kHeader);
  } else if (phase_ != Phase::kIdle) {
    Enter(Phase::kIdle);
  }
}

void Http1Conn::OnDeadline() {
  if (!stream_ || phase_ == Phase::kNone) return;
  expired_ = phase_;
  phase_ = Phase::kNone;
  if (expired_ == Phase::kBody) {
    AbortRequest(408);
    return;
  }
  // The read under way fails, and its caller ends the connection.
  boost::system::error_code ignored;
  stream_->socket().cancel(ignored);
}

void Http1Conn::AbortRequest(int status) {
  if (abort_status_ == 0) abort_status_ = status;
  // Whatever waits on the connection ends: it closes after the handler.
  if (stream_) {
    boost::system::error_code ignored;
    stream_->socket().cancel(ignored);
  }
  if (cancel_) cancel_->Fire();
}

Task<Result<size_t>> Http1Conn::Fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (capacity_ - end_ < kMinRead) {
    if (begin_ > 0) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (capacity_ - end_ < kMinRead) Reallocate(std::max<size_t>(kInitialBuffer, capacity_ * 2));
  }
  reading_ = true;
  auto n = co_await stream_->ReadSome(std::span(buffer_.get() + end_, capacity_ - end_));
  reading_ = false;
  if (n) end_ += *n;
  co_return n;
}

Task<void> Http1Conn::Refuse(int status, std::string_view detail, Request* request) {
  std::string text = Format("%d %s", status, StatusText(status));
  if (!detail.empty()) text += Format(": %s", detail);
  std::string reply = Format(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s",
      status, StatusText(status), text);
  auto written = co_await stream_->WriteAll(reply);
  if (request) {
    request->remote_addr = remote_addr_;
    handler_->Finished(
        *request,
        ExchangeOutcome{.status = status, .refused = true, .sent = written ? text.size() : 0});
  }
  co_await stream_->Shutdown();
}

std::optional<std::pair<int, std::string>> Http1Conn::Prepare(Request& request,
                                                              const RequestParser& parser) {
  request.proto_major = parser.version / 10;
  request.proto_minor = parser.version % 10;
  bool http11 = parser.version >= 11;
  const auto* hosts = request.header.Values("Host");
  if (http11 && !hosts && request.method != "CONNECT") {
    return std::pair(400, std::string("missing required Host header"));
  }
  if (hosts && hosts->size() > 1) return std::pair(400, std::string("too many Host headers"));
  if (hosts && !ValidHostHeader(hosts->front())) {
    return std::pair(400, std::string("malformed Host header"));
  }
  if (const auto* te = request.header.Values("Transfer-Encoding")) {
    // HTTP/1.0 has no transfer codings: such a body's end cannot be trusted.
    if (!http11) return std::pair(400, std::string("transfer encoding in an HTTP/1.0 request"));
    // Only "chunked" alone is understood; anything else would leave the body's
    // end unknown.
    if (!parser.chunked() || te->size() != 1 || !EqualFold(te->front(), "chunked")) {
      return std::pair(501, std::string("unsupported transfer encoding"));
    }
  }
  auto url = ParseRequestTarget(request.request_uri, request.method == "CONNECT");
  if (!url) return std::pair(400, std::string());
  request.url = std::move(*url);
  request.host = request.url.host;
  if (request.host.empty() && hosts) request.host = hosts->front();
  request.header.Del("Host");
  if (parser.chunked()) {
    request.chunked = true;
    request.content_length = -1;
    request.header.Del("Transfer-Encoding");
    request.header.Del("Content-Length");
  } else {
    uint64_t length = parser.content_length().value_or(0);
    // A length past the signed range would read as no body at all, and the
    // body would be taken for the next request.
    if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::pair(400, std::string());
    }
    request.content_length = static_cast<int64_t>(length);
  }
  request.has_body = request.chunked || request.content_length > 0;
  request.close = !parser.keep_alive();
  request.remote_addr = remote_addr_;
  return std::nullopt;
}

Http1Conn::Step Http1Conn::BeforeNextRequest() {
  // Once the drain has begun a connection takes no further request.
  if (unread() == 0 && runtime::Draining()) return Step::kEnd;
  // An idle keep-alive connection holds no state of a request and only a
  // small buffer: larger ones are taken once its next request has started
  // to arrive and needs them. (A TLS stream may hold decrypted bytes
  // already, so it reads at once.)
  if (unread() == 0 && plain_ && plain_->PlainFd() >= 0) {
    if (capacity_ != kIdleBuffer) Reallocate(kIdleBuffer);
    if (auto now = plain_->ReadableBeforeWait()) {
      return net::ReadableError({*now, 0}) ? Step::kEnd : Step::kRead;
    }
    // The reply buffers go too while nothing is coming.
    std::string().swap(held_);
    std::string().swap(block_);
    idle_ = true;
    EnterHeadWait(0);
    reading_ = true;
    return Step::kWait;
  }
  return Step::kRead;
}

Task<bool> Http1Conn::Serve(Step step) {
  // How the connection ends, when it does: each wait of a coroutine keeps
  // room of its own in its frame, so every way out meets the same two.
  bool refuse = false;
  for (;; step = Step::kLook) {
    if (step == Step::kLook) step = BeforeNextRequest();
    // The caller waits (AwaitRequest), once this frame has gone.
    if (step == Step::kWait) co_return true;
    if (step == Step::kWoke) {
      // The idle receive has completed.
      reading_ = false;
      idle_ = false;
      auto [ec, n] = waited_;
      begin_ = 0;
      end_ = n;
      if (expired_ != Phase::kNone) {
        refuse = expired_ == Phase::kHeader;
        break;
      }
      if (n > 0) EnterHeadWait(n);
      // The end of the stream is for the request's read to meet.
      if (n == 0 && net::ReadableError(waited_)) break;
    }
    if (step == Step::kEnd) break;
    if (!co_await ServeOne()) co_return false;
  }
  if (refuse) {
    co_await Refuse(408, "");
  } else {
    co_await stream_->Shutdown();
  }
  co_return false;
}

void Http1Conn::Begin(std::unique_ptr<Http1Conn> conn) {
  Step step = conn->BeforeNextRequest();
  if (step == Step::kWait) return AwaitRequest(std::move(conn));
  Http1Conn& c = *conn;
  runtime::StartOnThisThread(Continue(std::move(conn), step), c.stream_->loop());
}

void Http1Conn::AwaitRequest(std::unique_ptr<Http1Conn> conn) {
  Http1Conn& c = *conn;
  // Straight on the socket, with a plain handler that holds the connection:
  // while the connection is idle no coroutine frame is kept.
  c.plain_->ReceiveSome(std::span(c.buffer_.get(), c.capacity_))(
      [conn = std::move(conn)](std::tuple<boost::system::error_code, size_t> waited) mutable {
        conn->waited_ = waited;
        Http1Conn& c = *conn;
        runtime::StartOnThisThread(Continue(std::move(conn), Step::kWoke), c.stream_->loop());
      });
}

runtime::Entry Http1Conn::Continue(std::unique_ptr<Http1Conn> conn, Step step) {
  bool idle = false;
  try {
    idle = co_await conn->Serve(step);
  } catch (...) {
    // As for a connection spawned detached: it just ends.
  }
  if (idle) AwaitRequest(std::move(conn));
}

// A request is read here and handled in Handle: a coroutine's frame keeps
// room for every local and every wait, and one frame for both would pass
// 1 KiB, which Asio does not recycle and the allocator does not cache, so
// that it would search its free lists for it at every request.
Task<bool> Http1Conn::ServeOne() {
  Request request;
  RequestParser parser(request);
  // A connection that ends here is refused with a status (telling the
  // handler of the request when there is one), or else shut down. Each wait
  // of a coroutine keeps room of its own in its frame, so every way out
  // meets the same two.
  int refuse = 0;
  bool with_request = true;
  bool whole = false;  // the head has been read
  size_t consumed = 0;
  for (;;) {
    if (unread() > 0) {
      boost::beast::error_code ec;
      size_t n = parser.put(boost::asio::buffer(unread_data(), unread()), ec);
      begin_ += n;
      consumed += n;
      if (!ec && parser.is_header_done()) {
        whole = true;
        break;
      }
      if (ec == bhttp::error::header_limit) {
        refuse = 431;
        break;
      }
      if (ec && ec != bhttp::error::need_more) {
        refuse = 400;
        break;
      }
      if (!ec) continue;
    }
    if (consumed + unread() > kMaxHeaderBytes) {
      refuse = 431;
      break;
    }
    idle_ = consumed == 0 && unread() == 0;
    EnterHeadWait(consumed + unread());
    auto n = co_await Fill();
    idle_ = false;
    if (Phase late = TimedOut(n); late != Phase::kNone) {
      // A head that took too long is answered; an idle connection just goes.
      if (late == Phase::kHeader) {
        refuse = 408;
        with_request = false;
      }
      break;
    }
    // The client went away, between requests or in the middle of one.
    if (!n || *n == 0) break;
  }

  std::string detail;
  if (whole) {
    deadline_.Disarm();
    phase_ = Phase::kNone;
    first_request_ = false;
    if (auto refused = Prepare(request, parser)) {
      refuse = refused->first;
      detail = std::move(refused->second);
    } else {
      co_return co_await Handle(request, parser);
    }
  }
  if (refuse == 0) {
    co_await stream_->Shutdown();
  } else {
    co_await Refuse(refuse, detail, with_request ? &request : nullptr);
  }
  co_return false;
}

Task<bool> Http1Conn::Handle(Request& request, RequestParser& parser) {
  Http1Body body(*this, parser, request);
  std::string_view expect = request.header.Get("Expect");
  if (!expect.empty()) {
    if (!EqualFold(expect, "100-continue")) {
      co_await Refuse(417, "", &request);
      co_return false;
    }
    // The field goes on to the origin, which may answer before the body.
    body.expect_continue = request.proto_minor >= 1 && request.has_body;
  }
  request.body = &body;
  held_.clear();
  Http1Writer writer(*this, request, held_, block_);
  writer_ = &writer;

  auto cancel = request.cancel;
  cancel_ = cancel.get();
  if (body.done()) watch_.Start(cancel);
  const auto started = std::chrono::steady_clock::now();
  handler_running_ = true;
  bool panicked = false;
  try {
    if (request.method == "OPTIONS" && request.request_uri == "*") {
      co_await ServeGlobalOptions(writer, request);
    } else {
      co_await handler_->ServeHTTP(writer, request);
    }
  } catch (const std::exception& e) {
    logger::StdPrint(Format("http: panic serving %s: %s", remote_addr_, e.what()));
    panicked = true;
  } catch (...) {
    logger::StdPrint(Format("http: panic serving %s: unknown exception", remote_addr_));
    panicked = true;
  }
  handler_running_ = false;
  const uint64_t received = body.received;
  auto finished = [&] {
    handler_->Finished(request,
                       ExchangeOutcome{.status = writer.status(),
                                       .taken_over = writer.taken_over(),
                                       .received = received,
                                       .sent = static_cast<uint64_t>(writer.written()),
                                       .duration = std::chrono::steady_clock::now() - started});
  };
  cancel_ = nullptr;

  if (writer.taken_over()) {
    writer_ = nullptr;
    finished();
    cancel->Fire();
    co_return false;
  }
  watch_.Stop();
  if (abort_status_ != 0) {
    // The request was ended under the handler: the answer is the
    // connection's own, unless the handler's has begun already.
    writer_ = nullptr;
    cancel->Fire();
    if (!writer.header_sent()) {
      co_await Refuse(abort_status_, "", &request);
    } else {
      finished();
      co_await stream_->Shutdown();
    }
    co_return false;
  }
  if (panicked) {
    writer_ = nullptr;
    cancel->Fire();
    co_await stream_->Shutdown();
    co_return false;
  }

  // A body the handler left unread: its client either never sent it (it
  // waits for 100 Continue) or it is read away, within limits, so that the
  // next request can be found.
  auto settle_body = [&]() -> Task<void> {
    if (body.done() || body.broken()) co_return;
    if ((body.expect_continue && !body.continue_sent) ||
        body.known_remaining() >= kMaxPostHandlerRead) {
      writer.set_close_after();
      co_return;
    }
    if (!co_await body.Discard(kMaxPostHandlerRead)) writer.set_close_after();
  };
  // Before the reply when it can still say to close; after it when the
  // handler has sent its header already.
  const bool header_sent_before = writer.header_sent();
  if (!header_sent_before) co_await settle_body();
  co_await writer.Finish();
  if (header_sent_before) co_await settle_body();
  writer_ = nullptr;
  finished();
  cancel->Fire();

  if (writer.close_after() || body.broken() || !body.done()) {
    co_await stream_->Shutdown();
    co_return false;
  }
  if (block_.capacity() > kKeptBuffer) std::string().swap(block_);
  if (capacity_ > kKeptBuffer && unread() < kKeptBuffer) {
    Reallocate(std::max(kInitialBuffer, unread()));
  }
  co_return true;
}

}  // namespace h1

Task<void> ServeGlobalOptions(ResponseWriter& writer, Request& request) {
  writer.header().Set("Content-Length", "0");
  if (request.has_body) {
    char sink[4096];
    int64_t left = 4 << 10;
    while (left > 0) {
      auto n = co_await request.body->Read(sink);
      if (!n || *n == 0) break;
      left -= static_cast<int64_t>(*n);
    }
  }
  co_return;
}

Task<void> ServeHttp1(std::unique_ptr<ConnStream> stream, std::string remote_addr,
                      std::shared_ptr<Handler> handler, ConnLimits limits) {
  auto conn = std::make_unique<h1::Http1Conn>(std::move(stream), std::move(remote_addr),
                                              std::move(handler), limits);
  if (co_await conn->Serve()) h1::Http1Conn::AwaitRequest(std::move(conn));
}

void StartHttp1(std::unique_ptr<net::TcpStream> stream, std::string remote_addr,
                std::shared_ptr<Handler> handler, ConnLimits limits) {
  Loop loop = stream->loop();
  auto begin = [stream = std::move(stream), remote_addr = std::move(remote_addr),
                handler = std::move(handler), limits]() mutable {
    // Made on its loop, where its drain watch and deadline live.
    h1::Http1Conn::Begin(std::make_unique<h1::Http1Conn>(std::move(stream), std::move(remote_addr),
                                                         std::move(handler), limits));
  };
  if (loop.running_in_this_thread()) return begin();
  asio::post(loop, std::move(begin));
}

}  // namespace vantrel::http::internal
