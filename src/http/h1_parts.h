#pragma once

// The pieces of an HTTP/1 connection: the request-head parser, the request
// body as the handler reads it, the response writer, and the connection that
// serves one request after another with them.
#include <sys/socket.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "http/deadline.h"
#include "http/h1_conn.h"
#include "runtime/drain.h"

namespace vantrel::http::internal::h1 {

namespace bhttp = boost::beast::http;

// Unread request body a finished handler leaves that is still read and dropped
// to keep the connection; beyond it the connection is closed instead.
inline constexpr int64_t kMaxPostHandlerRead = 256 << 10;
// A chunk header line (with extensions) longer than this is refused.
inline constexpr size_t kMaxChunkLine = 64 << 10;
inline constexpr size_t kMinRead = 4096;
inline constexpr size_t kInitialBuffer = 8192;
// A buffer grown by a large header block is given back after its request.
inline constexpr size_t kKeptBuffer = 64 << 10;
// What a reply's status line and fields usually take.
inline constexpr size_t kTypicalHead = 512;
// The buffer an idle connection keeps for the start of its next request:
// most requests fit, and are then read with one receive (rather than a look
// at the socket and a read) into a buffer that stays for the next one.
inline constexpr size_t kIdleBuffer = 512;

inline const Error kErrHijacked("http: connection has been hijacked");
inline const Error kErrContentLength("http: wrote more than the declared Content-Length");
inline const Error kErrUnexpectedEof("unexpected EOF");
inline const Error kErrRequestAborted("http: request ended by the server");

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
bool HasBareLineFeed(const char* data, size_t size);
bool ValidHostHeader(std::string_view host);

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
        plain_(dynamic_cast<net::TcpStream*>(stream_.get())),
        watch_(*stream_),
        remote_addr_(std::move(remote_addr)),
        handler_(std::move(handler)),
        drain_(&Http1Conn::WindDown, this),
        limits_(limits),
        deadline_(*this) {}

  // Where Serve begins: with the look before the next request (kLook),
  // after the idle receive has completed (kWoke), or with what the look
  // found: bytes, the end or an error to read (kRead), the end (kEnd), or
  // nothing, so that the connection is to wait (kWait).
  enum class Step : uint8_t { kLook, kWait, kWoke, kRead, kEnd };

  // Serves requests until the connection is done with (false), or until it
  // waits idle on its plain socket for the next one (true): the caller then
  // hands it to AwaitRequest.
  Task<bool> Serve(Step step = Step::kLook);
  // Serves one request; false once the connection is done with.
  Task<bool> ServeOne();
  // Serves a plain connection from its loop: with no coroutine at all until
  // its first request has begun to arrive.
  static void Begin(std::unique_ptr<Http1Conn> conn);
  // Receives the start of the next request with a plain completion handler
  // that owns the connection, and serves it from there, on the loop's own
  // thread of coroutines (no hop to the loop, as co_spawn would make).
  static void AwaitRequest(std::unique_ptr<Http1Conn> conn);

 private:
  friend class Http1Body;
  friend class Http1Writer;

  static runtime::Entry Continue(std::unique_ptr<Http1Conn> conn, Step step);
  // The look before the next request: see Step.
  Step BeforeNextRequest();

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
  // The stream when it is plain TCP, read straight while idle.
  net::TcpStream* plain_;
  ClientWatch watch_;
  std::string remote_addr_;
  std::shared_ptr<Handler> handler_;
  // Uninitialised storage: only the bytes read into it are ever looked at.
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool handler_running_ = false;
  bool reading_ = false;  // a read into buffer_ is under way
  // What the idle receive completed with.
  std::tuple<boost::system::error_code, size_t> waited_;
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

}  // namespace vantrel::http::internal::h1
