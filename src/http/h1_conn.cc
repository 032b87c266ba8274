#include "http/h1_conn.h"

#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

#include "base/format.h"
#include "http/date.h"
#include "http/deadline.h"
#include "http/reply.h"
#include "http/sniff.h"
#include "http/status.h"
#include "http/url.h"
#include "logger/std_logger.h"
#include "net/socket_wait.h"
#include "runtime/drain.h"

namespace vantrel::http::internal {
namespace {

namespace bhttp = boost::beast::http;

// Unread request body a finished handler leaves that is still read and dropped
// to keep the connection; beyond it the connection is closed instead.
constexpr int64_t kMaxPostHandlerRead = 256 << 10;
// A chunk header line (with extensions) longer than this is refused.
constexpr size_t kMaxChunkLine = 64 << 10;
constexpr size_t kMinRead = 4096;
constexpr size_t kInitialBuffer = 8192;
// A buffer grown by a large header block is given back after its request.
constexpr size_t kKeptBuffer = 64 << 10;
// What a reply's status line and fields usually take.
constexpr size_t kTypicalHead = 512;
// The buffer an idle connection keeps for the start of its next request:
// most requests fit, and are then read with one receive (rather than a look
// at the socket and a read) into a buffer that stays for the next one.
constexpr size_t kIdleBuffer = 512;

const Error kErrHijacked("http: connection has been hijacked");
const Error kErrBodyNotAllowed("http: request method or response status code does not allow body");
const Error kErrContentLength("http: wrote more than the declared Content-Length");
const Error kErrUnexpectedEof("unexpected EOF");
const Error kErrRequestAborted("http: request ended by the server");

// Beast's parser with our own field storage: Beast's `fields` container has
// 16-bit offsets and throws for a field over 64 KiB.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {
    header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    body_limit(boost::none);
    eager(false);
  }

  int version = 0;
  // Where body bytes go during a put().
  std::span<char> sink;
  size_t produced = 0;
  // Whether the next bytes of a chunked body are framing (a chunk's line,
  // the line end after its data, the trailer), not chunk data.
  bool between_chunks() const { return chunk_left_ == 0; }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version_number,
                       boost::beast::error_code&) override {
    request_.method.assign(method.data(), method.size());
    request_.request_uri.assign(target.data(), target.size());
    version = version_number;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    // Fields of a chunked body's trailer are not kept.
    if (is_header_done()) return;
    request_.header.Add(std::string_view(name.data(), name.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    return Take(body);
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            boost::beast::error_code&) override {
    chunk_left_ = size;
  }
  size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                            boost::beast::error_code&) override {
    size_t n = Take(body);
    chunk_left_ = remain - n;
    return n;
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t Take(boost::beast::string_view body) {
    size_t n = std::min(body.size(), sink.size() - produced);
    if (n > 0) std::memcpy(sink.data() + produced, body.data(), n);
    produced += n;
    return n;
  }

  Request& request_;
  uint64_t chunk_left_ = 0;
};

// A line feed without the carriage return before it: the parser would wait
// for a line end that never comes.
bool HasBareLineFeed(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n' && (i == 0 || data[i - 1] != '\r')) return true;
  }
  return false;
}

bool ValidHostHeader(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F || c == '/' || c == '?' || c == '#' || c == '\\') return false;
  }
  return true;
}

class Http1Conn;

class Http1Body final : public BodyReader {
 public:
  Http1Body(Http1Conn& conn, RequestParser& parser, const Request& request)
      : conn_(conn), parser_(parser), cancel_(request.cancel) {
    chunked_ = request.chunked;
    remaining_ = request.chunked ? 0 : request.content_length;
    done_ = !request.has_body;
  }

  Task<Result<size_t>> Read(std::span<char> out) override;
  void Abandon() override;

  bool done() const { return done_; }
  bool broken() const { return broken_; }
  // Body bytes still to come when the length is known, else -1.
  int64_t known_remaining() const { return chunked_ ? -1 : remaining_; }
  // Reads and drops up to `limit` bytes; true when the body then ended.
  Task<bool> Discard(int64_t limit);

  bool expect_continue = false;
  bool continue_sent = false;
  uint64_t received = 0;  // body bytes read

 private:
  Task<Result<size_t>> ReadChunked(std::span<char> out);
  Result<size_t> Broken(Error error) {
    broken_ = true;
    error_ = error;
    return Fail(std::move(error));
  }

  Http1Conn& conn_;
  RequestParser& parser_;
  std::shared_ptr<Cancellation> cancel_;
  bool chunked_ = false;
  int64_t remaining_ = 0;
  bool done_ = false;
  bool broken_ = false;
  Error error_;
};

class Http1Writer final : public ResponseWriter {
 public:
  Http1Writer(Http1Conn& conn, const Request& request, std::string& held, std::string& block)
      : conn_(conn),
        http11_(request.proto_major > 1 || (request.proto_major == 1 && request.proto_minor >= 1)),
        head_(request.method == "HEAD"),
        request_close_(request.close),
        held_(held),
        block_(block) {}

  Header& header() override { return header_; }
  void WriteHeader(int status) override;
  Task<Result<void>> Write(std::span<const char> data) override;
  Task<Result<void>> Flush() override;
  bool CanTakeOver() const override { return !taken_over_; }
  Result<Takeover> TakeOver() override;

  // Completes the reply once the handler has returned.
  Task<void> Finish();

  bool header_sent() const { return header_sent_; }
  bool taken_over() const { return taken_over_; }
  int status() const { return status_; }
  int64_t written() const { return written_; }
  // The connection cannot carry another request after this reply.
  bool close_after() const { return close_after_ || failed_; }
  void set_close_after() { close_after_ = true; }

 private:
  enum class Framing { kNone, kLength, kChunked, kClose };

  // Sends the status line and header block with the first body bytes (`a`
  // then `b`); `final` when the handler has returned.
  Task<Result<void>> SendHeader(std::span<const char> a, std::span<const char> b, bool final);
  Task<Result<void>> SendBody(std::span<const char> data);
  Task<Result<void>> Send(std::span<const boost::asio::const_buffer> buffers);

  Http1Conn& conn_;
  Header header_;
  int status_ = 0;
  bool http11_;
  bool head_;
  bool request_close_;
  bool header_sent_ = false;
  bool taken_over_ = false;
  bool failed_ = false;
  bool close_after_ = false;
  Framing framing_ = Framing::kNone;
  int64_t content_length_ = -1;
  int64_t written_ = 0;
  // The connection's buffers, reused from one response to the next.
  std::string& held_;
  std::string& block_;
};

class Http1Conn {
 public:
  Http1Conn(std::unique_ptr<ConnStream> stream, std::string remote_addr,
            std::shared_ptr<Handler> handler, ConnLimits limits)
      : stream_(std::move(stream)),
        remote_addr_(std::move(remote_addr)),
        handler_(std::move(handler)),
        drain_(&Http1Conn::WindDown, this),
        limits_(limits),
        deadline_(*this) {}

  Task<void> Serve();
  // Serves one request; false once the connection is done with.
  Task<bool> ServeOne();

 private:
  friend class Http1Body;
  friend class Http1Writer;

  // Reads more bytes after the unread ones; 0 at end of stream.
  Task<Result<size_t>> Fill();
  size_t unread() const { return end_ - begin_; }
  const char* unread_data() const { return buffer_.get() + begin_; }
  // Replaces the read buffer with one of `capacity` bytes holding the unread ones.
  void Reallocate(size_t capacity);
  // Answers a request the server refuses and ends the connection; with the
  // request, tells the handler.
  Task<void> Refuse(int status, std::string_view detail, Request* request = nullptr);
  // Runs the handler on a request whose head is whole and accepted.
  Task<bool> Handle(Request& request, RequestParser& parser);
  // Fills the request from the parsed header; a status and text to refuse it with.
  std::optional<std::pair<int, std::string>> Prepare(Request& request, const RequestParser& parser);

  // What the connection waits for, and so which limit runs.
  enum class Phase : uint8_t { kNone, kIdle, kHeader, kBody };
  class PhaseDeadline final : public Deadline {
   public:
    explicit PhaseDeadline(Http1Conn& conn)
        : Deadline(conn.stream_->loop().context()), conn_(conn) {}

   private:
    void Expired() override { conn_.OnDeadline(); }
    Http1Conn& conn_;
  };
  // Starts the limit of a phase (none for kNone, or when it is off).
  void Enter(Phase phase);
  // Before a read for the request head: the idle limit while nothing of it
  // has come on a kept connection, the header limit from its first byte.
  void EnterHeadWait(size_t head_bytes);
  void OnDeadline();
  // Ends the request the handler serves: its reads and writes fail, the
  // outgoing request is cancelled, and the connection answers `status` (when
  // nothing of a reply has gone) and closes.
  void AbortRequest(int status);
  // The limit that ran out while the read just failed, or kNone.
  Phase TimedOut(const Result<size_t>& read) const {
    return !read && expired_ != Phase::kNone ? expired_ : Phase::kNone;
  }

  std::unique_ptr<ConnStream> stream_;
  std::string remote_addr_;
  std::shared_ptr<Handler> handler_;
  // Uninitialised storage: only the bytes read into it are ever looked at.
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool handler_running_ = false;
  bool reading_ = false;  // a read into buffer_ is under way
  Http1Writer* writer_ = nullptr;
  std::string held_;
  std::string block_;
  // Waiting for the next request with none of it read: the drain closes
  // such a connection at once; any other finishes its request first.
  bool idle_ = false;
  runtime::DrainWatch drain_;

  static void WindDown(void* self) {
    auto* conn = static_cast<Http1Conn*>(self);
    // The wait for the next request ends as at the client's end of stream.
    if (conn->idle_) ::shutdown(conn->stream_->socket().native_handle(), SHUT_RD);
  }
  ConnLimits limits_;
  PhaseDeadline deadline_;
  Phase phase_ = Phase::kNone;
  Phase expired_ = Phase::kNone;  // the phase whose limit ran out
  bool first_request_ = true;
  int abort_status_ = 0;            // AbortRequest's status, until the request ends
  Cancellation* cancel_ = nullptr;  // the running request's
};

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

Task<void> Http1Conn::Serve() {
  for (;;) {
    // Once the drain has begun a connection takes no further request.
    if (unread() == 0 && runtime::Draining()) co_return co_await stream_->Shutdown();
    // An idle keep-alive connection holds no state of a request and only a
    // small buffer: larger ones are taken once its next request has started
    // to arrive and needs them. (A TLS stream may hold decrypted bytes
    // already, so it reads at once.)
    if (unread() == 0 && stream_->PlainFd() >= 0) {
      if (capacity_ != kIdleBuffer) Reallocate(kIdleBuffer);
      // Straight on the socket: each layer of waiting would be a frame kept.
      boost::system::error_code failed;
      if (auto now = stream_->ReadableBeforeWait()) {
        failed = net::ReadableError({*now, 0});
      } else {
        // The reply buffers go too while nothing is coming.
        std::string().swap(held_);
        std::string().swap(block_);
        idle_ = true;
        EnterHeadWait(0);
        reading_ = true;
        // A deferred operation resumes this frame from its handler; one
        // through use_awaitable would keep two frames of its own for as long
        // as the connection stays idle.
        auto waited =
            co_await stream_->socket().async_receive(boost::asio::buffer(buffer_.get(), capacity_),
                                                     boost::asio::as_tuple(boost::asio::deferred));
        reading_ = false;
        idle_ = false;
        auto [ec, n] = waited;
        stream_->NoteReactorRead(ec, n);
        begin_ = 0;
        end_ = n;
        // The end of the stream is for the request's read to meet.
        if (n == 0) failed = net::ReadableError(waited);
        if (expired_ != Phase::kNone) {
          if (expired_ == Phase::kHeader) co_return co_await Refuse(408, "");
          co_return co_await stream_->Shutdown();
        }
        if (n > 0) EnterHeadWait(n);
      }
      if (failed) co_return co_await stream_->Shutdown();
    }
    bool more = co_await ServeOne();
    if (!more) co_return;
  }
}

// A request is read here and handled in Handle: a coroutine's frame keeps
// room for every local and every wait, and one frame for both would pass
// 1 KiB, which Asio does not recycle and the allocator does not cache, so
// that it would search its free lists for it at every request.
Task<bool> Http1Conn::ServeOne() {
  Request request;
  RequestParser parser(request);
  size_t consumed = 0;
  for (;;) {
    if (unread() > 0) {
      boost::beast::error_code ec;
      size_t n = parser.put(boost::asio::buffer(unread_data(), unread()), ec);
      begin_ += n;
      consumed += n;
      if (!ec && parser.is_header_done()) break;
      if (ec == bhttp::error::header_limit) {
        co_await Refuse(431, "", &request);
        co_return false;
      }
      if (ec && ec != bhttp::error::need_more) {
        co_await Refuse(400, "", &request);
        co_return false;
      }
      if (!ec) continue;
    }
    if (consumed + unread() > kMaxHeaderBytes) {
      co_await Refuse(431, "", &request);
      co_return false;
    }
    idle_ = consumed == 0 && unread() == 0;
    EnterHeadWait(consumed + unread());
    auto n = co_await Fill();
    idle_ = false;
    if (Phase late = TimedOut(n); late != Phase::kNone) {
      // A head that took too long is answered; an idle connection just goes.
      if (late == Phase::kHeader) {
        co_await Refuse(408, "");
      } else {
        co_await stream_->Shutdown();
      }
      co_return false;
    }
    if (!n || *n == 0) {
      // The client went away, between requests or in the middle of one.
      co_await stream_->Shutdown();
      co_return false;
    }
  }

  deadline_.Disarm();
  phase_ = Phase::kNone;
  first_request_ = false;
  if (auto refused = Prepare(request, parser)) {
    co_await Refuse(refused->first, refused->second, &request);
    co_return false;
  }
  bool more = co_await Handle(request, parser);
  co_return more;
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
  if (body.done()) stream_->StartWatch(cancel);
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
  stream_->StopWatch();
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
    conn_.stream_->StartWatch(cancel_);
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

// ---- Http1Writer ----------------------------------------------------------

void Http1Writer::WriteHeader(int status) {
  if (status_ != 0 || taken_over_) return;
  // Codes outside the three-digit range cannot be written in a status line.
  status_ = (status < 100 || status > 999) ? 500 : status;
}

Result<Takeover> Http1Writer::TakeOver() {
  if (taken_over_) return Fail(kErrHijacked);
  taken_over_ = true;
  Http1Conn& conn = conn_;
  // A tunnel has no time limits of the server's.
  conn.deadline_.Disarm();
  conn.phase_ = Http1Conn::Phase::kNone;
  conn.stream_->StopWatch();
  conn.stream_->Release();
  Takeover takeover;
  takeover.read_ahead.assign(conn.unread_data(), conn.unread());
  conn.begin_ = conn.end_ = 0;
  // The connection reads no more: its buffer goes, unless a body read
  // started before the takeover still fills it.
  if (!conn.reading_) conn.Reallocate(0);
  takeover.stream = std::move(conn.stream_);
  return takeover;
}

Task<Result<void>> Http1Writer::Send(std::span<const boost::asio::const_buffer> buffers) {
  auto ok = co_await conn_.stream_->WriteBuffers(buffers);
  if (!ok) failed_ = true;
  co_return ok;
}

Task<Result<void>> Http1Writer::Write(std::span<const char> data) {
  if (taken_over_) co_return Fail(kErrHijacked);
  if (conn_.abort_status_ != 0 && !header_sent_) co_return Fail(kErrRequestAborted);
  if (status_ == 0) WriteHeader(200);
  if (!BodyAllowedForStatus(status_)) co_return Fail(kErrBodyNotAllowed);
  if (failed_) co_return Fail(Error("http: connection failed"));
  if (data.empty()) co_return Result<void>();
  if (!header_sent_) {
    if (held_.size() + data.size() <= kHttp1BufferBeforeHeader) {
      held_.append(data.data(), data.size());
      co_return Result<void>();
    }
    auto ok = co_await SendHeader(held_, data, false);
    held_.clear();
    co_return ok;
  }
  co_return co_await SendBody(data);
}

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
  if (framing_ == Framing::kLength && written_ != content_length_) close_after_ = true;
  if (framing_ == Framing::kClose) close_after_ = true;
}

Task<Result<void>> Http1Writer::SendHeader(std::span<const char> a, std::span<const char> b,
                                           bool final) {
  header_sent_ = true;
  bool body_allowed = BodyAllowedForStatus(status_);

  std::string_view prefix(a.data(), a.size());
  std::string joined;
  if (a.size() < kSniffLength && !b.empty()) {
    joined.assign(a.data(), a.size());
    joined.append(b.data(), std::min(b.size(), kSniffLength - a.size()));
    prefix = joined;
  }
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
  if (head_ || !body_allowed) {
    framing_ = Framing::kNone;
    if (!body_allowed) header_.Del("Transfer-Encoding");
  } else if (content_length_ >= 0) {
    framing_ = Framing::kLength;
    header_.Del("Transfer-Encoding");
  } else if (http11_) {
    if (!te.empty() && EqualFold(te, "identity")) {
      framing_ = Framing::kClose;
    } else {
      framing_ = Framing::kChunked;
    }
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
  if (framing_ == Framing::kChunked && body_size > 0) {
    char size_line[24];
    auto e = std::to_chars(size_line, size_line + sizeof size_line, body_size, 16).ptr;
    block_.append(size_line, e);
    block_ += "\r\n";
  }
  boost::asio::const_buffer buffers[4];
  size_t count = 0;
  buffers[count++] = boost::asio::buffer(block_.data(), block_.size());
  bool send_body = framing_ != Framing::kNone && body_size > 0;
  if (send_body) {
    if (!a.empty()) buffers[count++] = boost::asio::buffer(a.data(), a.size());
    if (!b.empty()) buffers[count++] = boost::asio::buffer(b.data(), b.size());
  }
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
  if (final && framing_ == Framing::kChunked) framing_ = Framing::kNone;
  if (!ok) co_return ok;
  if (too_long) co_return Fail(kErrContentLength);
  co_return Result<void>();
}

Task<Result<void>> Http1Writer::SendBody(std::span<const char> data) {
  if (framing_ == Framing::kNone) {
    // A reply to HEAD: the body is counted, not sent.
    written_ += static_cast<int64_t>(data.size());
    co_return Result<void>();
  }
  if (framing_ == Framing::kLength &&
      written_ + static_cast<int64_t>(data.size()) > content_length_) {
    co_return Fail(kErrContentLength);
  }
  written_ += static_cast<int64_t>(data.size());
  if (framing_ != Framing::kChunked) {
    boost::asio::const_buffer buffer(data.data(), data.size());
    co_return co_await Send(std::span(&buffer, 1));
  }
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

}  // namespace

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
  Http1Conn conn(std::move(stream), std::move(remote_addr), std::move(handler), limits);
  co_await conn.Serve();
}

}  // namespace vantrel::http::internal
