#include "http_client/origin.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "http_client/origin_pool.h"
#include "net/dial.h"
#include "net/error_text.h"
#include "net/socket_wait.h"
#include "runtime/event.h"

namespace vantrel::http_client {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using http::BodyReader;
using http::Header;
using http::Request;
using http::Task;
using net::DialPolicy;
using net::DialSocket;
using net::SystemText;

namespace {

constexpr auto kDialLimit = std::chrono::seconds(30);
constexpr int kKeepAliveSeconds = 30;
constexpr size_t kReadBuffer = 64 * 1024;  // one read from the origin
constexpr size_t kBodyChunk = 32 * 1024;   // one read of the request body
constexpr uint32_t kMaxResponseHeader = 10 << 20;
// The buffer a response is first read into. Most responses fit whole, and
// with many requests in flight 64 KiB for each would be megabytes that the
// allocator hands out and takes back at every request; a read that fills it
// makes it kReadBuffer for the rest of the response.
constexpr size_t kFirstRead = 16 * 1024;
// How long a finished exchange waits for its request body's last write.
constexpr auto kPumpSettle = std::chrono::seconds(1);
// How long a request with "Expect: 100-continue" waits for the origin's
// interim answer before its body goes anyway.
constexpr auto kContinueWait = std::chrono::seconds(1);
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The origin's response head into our header map; body pieces are views into
// the read buffer, handed out as they are.
class ResponseParser final : public bhttp::basic_parser<false> {
 public:
  ResponseParser() {
    header_limit(kMaxResponseHeader);
    body_limit(boost::none);
    eager(false);
  }

  int status = 0;
  Header header;
  std::string_view piece;  // the body bytes the last put() went over

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int,
                        boost::beast::error_code&) override {
    status = code;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    if (is_header_done()) return;  // a chunked body's trailer is not kept
    header.Add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(boost::optional<std::uint64_t> const&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    piece = std::string_view(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code&) override {
    piece = std::string_view(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

}  // namespace

namespace {

// One request on one connection, shared by the coroutine that sends it, the
// body pump and the response body.
class Transfer {
 public:
  explicit Transfer(std::shared_ptr<OriginPool> pool) : pool(std::move(pool)) {}

  // A timer that only a cancel ends, made when first needed: most requests
  // take a pooled connection and send no body, and need neither.
  static asio::steady_timer& Made(std::optional<asio::steady_timer>& timer,
                                  const asio::any_io_executor& executor) {
    if (!timer) timer.emplace(executor, asio::steady_timer::time_point::max());
    return *timer;
  }

  void Cancel() {
    cancelled = true;
    if (cancel_wait) cancel_wait->cancel();
    if (conn) {
      boost::system::error_code ignored;
      conn->socket.close(ignored);
    }
  }

  // The bytes read from the origin and not yet parsed.
  std::span<const char> Unread() const { return {buffer.get() + begin, end - begin}; }

  // Reads more of the response after the unread bytes.
  Task<boost::system::error_code> Fill() {
    if (begin == end) begin = end = 0;
    if (!buffer) {
      buffer = std::make_unique_for_overwrite<char[]>(kFirstRead);
      capacity = kFirstRead;
    } else if (filled && capacity < kReadBuffer) {
      // A large response: the rest comes in reads of the full size.
      auto larger = std::make_unique_for_overwrite<char[]>(kReadBuffer);
      std::memcpy(larger.get(), buffer.get() + begin, end - begin);
      end -= begin;
      begin = 0;
      buffer = std::move(larger);
      capacity = kReadBuffer;
    }
    if (end == capacity) {
      if (begin > 0) {
        std::memmove(buffer.get(), buffer.get() + begin, end - begin);
        end -= begin;
        begin = 0;
      } else {
        // A header block larger than the buffer: grow it, up to the limit.
        size_t grown = std::min<size_t>(capacity * 2, kMaxResponseHeader + kReadBuffer);
        if (grown == capacity) co_return bhttp::error::header_limit;
        auto larger = std::make_unique_for_overwrite<char[]>(grown);
        std::memcpy(larger.get(), buffer.get(), end);
        buffer = std::move(larger);
        capacity = grown;
      }
    }
    auto [ec, n] = co_await conn->socket.async_read_some(
        asio::buffer(buffer.get() + end, capacity - end), kUse);
    end += n;
    filled = end == capacity;
    if (n > 0) answered = true;
    co_return ec;
  }

  Result<void> Failure(const boost::system::error_code& ec, std::string_view what) const {
    if (cancelled) return Fail("context canceled");
    if (body_error) return Fail(*body_error);
    if (ec == asio::error::eof) {
      return Fail(answered ? "unexpected EOF" : "origin closed the connection before answering");
    }
    return Fail(Format("%s: %s", what, net::SystemText(ec)));
  }

  std::shared_ptr<OriginPool> pool;
  std::unique_ptr<OriginConn> conn;
  bool reused = false;
  bool cancelled = false;
  bool written = false;                           // some of the request reached the socket
  bool answered = false;                          // some of a response came back
  std::optional<asio::steady_timer> cancel_wait;  // while waiting for a connection

  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
  size_t begin = 0;
  size_t end = 0;
  bool filled = false;  // the last read filled the buffer
  std::optional<ResponseParser> parser;
  bool reusable = true;

  BodyReader* body = nullptr;
  bool pumping = false;
  bool pump_failed = false;
  bool body_read = false;           // the pump has the whole body; its last write is under way
  bool release_pending = false;     // the response ended before the pump did
  std::optional<Error> body_error;  // why the client's body broke off
  std::optional<asio::steady_timer> pump_done;  // while pumping
};

// Copies the request body to the origin in its framing.
Task<void> Pump(std::shared_ptr<Transfer> t, bool chunked) {
  auto data = std::make_unique_for_overwrite<char[]>(kBodyChunk);
  for (;;) {
    Result<size_t> n = co_await t->body->Read(std::span(data.get(), kBodyChunk));
    if (!n) {
      // The client's body broke off: so does the request, with its reason.
      t->pump_failed = true;
      t->body_error = n.error();
      boost::system::error_code ignored;
      if (t->conn) t->conn->socket.close(ignored);
      break;
    }
    if (!t->conn || !t->conn->socket.is_open()) break;
    if (*n == 0) t->body_read = true;
    boost::system::error_code ec;
    if (chunked) {
      char size[24];
      int len = *n == 0 ? std::snprintf(size, sizeof size, "0\r\n\r\n")
                        : std::snprintf(size, sizeof size, "%zx\r\n", *n);
      std::array<asio::const_buffer, 3> pieces = {asio::buffer(size, static_cast<size_t>(len)),
                                                  asio::buffer(data.get(), *n),
                                                  asio::buffer("\r\n", *n == 0 ? 0 : 2)};
      std::tie(ec, std::ignore) = co_await asio::async_write(t->conn->socket, pieces, kUse);
    } else if (*n > 0) {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(t->conn->socket, asio::buffer(data.get(), *n), kUse);
    }
    if (ec) {
      // The origin stopped reading; its answer, if any, still counts.
      t->pump_failed = true;
      break;
    }
    if (*n == 0) break;
  }
  t->pumping = false;
  t->pump_done->cancel();
}

// The response body, read from the connection as the handler asks for it.
class OriginBody final : public ResponseBody {
 public:
  explicit OriginBody(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~OriginBody() override {
    // Unfinished: the connection goes with the exchange.
    if (t_->pumping) t_->Cancel();
  }

  Task<Result<std::span<const char>>> Next() override {
    Transfer& t = *t_;
    ResponseParser& parser = *t.parser;
    for (;;) {
      if (parser.is_done()) {
        Release();
        co_return std::span<const char>();
      }
      if (t.cancelled || !t.conn) co_return Fail("context canceled");
      if (t.begin < t.end) {
        boost::beast::error_code ec;
        parser.piece = {};
        std::span<const char> unread = t.Unread();
        t.begin += parser.put(asio::buffer(unread.data(), unread.size()), ec);
        if (ec && ec != bhttp::error::need_more) {
          t.reusable = false;
          co_return Fail(Format("malformed HTTP response body: %s", ec.message()));
        }
        if (!parser.piece.empty()) co_return std::span<const char>(parser.piece);
        if (!ec) continue;
      }
      boost::system::error_code ec = co_await t.Fill();
      if (ec == asio::error::eof && t.begin == t.end) {
        t.reusable = false;
        boost::beast::error_code eof;
        parser.put_eof(eof);
        if (eof) co_return Fail("unexpected EOF");
        continue;
      }
      if (ec) {
        t.reusable = false;
        co_return Fail(t.Failure(ec, "read").error());
      }
    }
  }

  bool Ready() const override { return t_->parser->is_done() || t_->begin < t_->end; }
  bool StillSending() const override { return t_->pumping && !t_->body_read; }

  Task<void> Finish() override {
    Transfer& t = *t_;
    if (t.pumping && t.release_pending) {
      // The origin has answered a body it took whole: the pump's last write
      // is completing. Give it a moment, then keep the connection.
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer limit(co_await asio::this_coro::executor, kPumpSettle);
      co_await (t.pump_done->async_wait(kUse) || limit.async_wait(kUse));
    }
    if (t.pumping) {
      // The origin answered before taking the whole body: stop sending it.
      t.Cancel();
      co_await t.pump_done->async_wait(kUse);
    }
    if (t.release_pending) Release();
    t.body = nullptr;
    t.conn.reset();
  }

 private:
  // The whole response has been read: the connection may serve another one.
  void Release() {
    Transfer& t = *t_;
    if (!t.conn) return;
    if (t.pumping && t.body_read) {
      t.release_pending = true;  // decided once the pump is done (Finish)
      return;
    }
    t.release_pending = false;
    bool keep = t.reusable && !t.cancelled && !t.pumping && !t.pump_failed &&
                t.parser->keep_alive() && !t.parser->need_eof() && t.begin == t.end;
    if (keep && t.conn->socket.is_open()) {
      t.conn->used = true;
      t.pool->Put(std::move(t.conn));
    }
    t.conn.reset();
    t.buffer.reset();
  }

  std::shared_ptr<Transfer> t_;
};

// Sends the head (the body follows on its own) and reads up to the final
// response header.
Task<Result<void>> RoundTrip(const std::shared_ptr<Transfer>& tp, const OutgoingRequest& out,
                             Request& request) {
  using namespace asio::experimental::awaitable_operators;
  Transfer& t = *tp;
  auto [write_ec, written] =
      co_await asio::async_write(t.conn->socket, asio::buffer(out.head), kUse);
  if (written > 0) t.written = true;
  if (write_ec) co_return t.Failure(write_ec, "write");
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  bool body_due = out.upload;
  auto send_body = [&] {
    body_due = false;
    Transfer::Made(t.pump_done, executor);
    t.body = request.body;
    t.pumping = true;
    asio::co_spawn(executor, Pump(tp, out.chunked), asio::detached);
  };
  // With "Expect: 100-continue" the body waits for the origin's interim
  // answer, or a second; an origin that answers at once never gets it.
  std::optional<asio::steady_timer> continue_wait;
  if (body_due && out.expect_continue) {
    continue_wait.emplace(executor, kContinueWait);
  } else if (body_due) {
    send_body();
  }
  for (;;) {
    t.parser.emplace();
    if (request.method == "HEAD") t.parser->skip(true);
    for (;;) {
      if (t.begin < t.end) {
        boost::beast::error_code ec;
        std::span<const char> unread = t.Unread();
        t.begin += t.parser->put(asio::buffer(unread.data(), unread.size()), ec);
        if (!ec && t.parser->is_header_done()) break;
        if (ec == bhttp::error::header_limit) {
          co_return Fail(
              Format("server response headers exceeded %d bytes; aborted", kMaxResponseHeader));
        }
        if (ec && ec != bhttp::error::need_more) {
          co_return Fail(Format("malformed HTTP response: %s", ec.message()));
        }
        if (!ec) continue;
      }
      boost::system::error_code ec;
      if (body_due) {
        auto first = co_await (t.Fill() || continue_wait->async_wait(kUse));
        if (first.index() == 1) {
          send_body();
          continue;
        }
        ec = std::get<0>(first);
      } else {
        ec = co_await t.Fill();
      }
      if (ec == bhttp::error::header_limit) {
        co_return Fail(
            Format("server response headers exceeded %d bytes; aborted", kMaxResponseHeader));
      }
      if (ec) co_return t.Failure(ec, "read");
    }
    int status = t.parser->status;
    // Interim answers are not passed on; 101 ends HTTP on this connection.
    if (status >= 100 && status < 200 && status != 101) {
      if (body_due) send_body();
      continue;
    }
    if (status == 101) t.reusable = false;
    // The body announced in the head never went: the connection cannot
    // carry another request.
    if (body_due) t.reusable = false;
    co_return Result<void>();
  }
}

// Dials for a waiting request; the connection goes to that request, or, when
// it has been served meanwhile, to the next one waiting or to the pool.
Task<void> DialFor(std::shared_ptr<OriginPool> pool,
                   std::shared_ptr<origin_pool::OriginShare> share,
                   std::shared_ptr<ConnWaiter> waiter, const DialPolicy* policy) {
  Result<tcp::socket> socket =
      co_await DialSocket(share->key, kKeepAliveSeconds, kDialLimit, policy);
  if (!socket) {
    share->DialFailed(waiter, std::move(socket.error()));
    co_return;
  }
  pool->Dialed(*share, waiter, std::make_unique<OriginConn>(std::move(*socket), share->key));
}

// A request's registration among those waiting for a connection to an
// origin; it ends when the request stops waiting, or with the request's
// frame when its loop goes first.
class Waiting {
 public:
  Waiting(std::shared_ptr<origin_pool::OriginShare> share, std::shared_ptr<ConnWaiter> waiter)
      : share_(std::move(share)), waiter_(std::move(waiter)) {
    share_->Wait(waiter_);
  }
  ~Waiting() {
    if (!waiter_) return;
    origin_pool::Handed handed;
    std::optional<Error> error;
    share_->StopWaiting(waiter_, handed, error);
  }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  const std::shared_ptr<ConnWaiter>& waiter() const { return waiter_; }

  // What the request was handed.
  void Stop(origin_pool::Handed& handed, std::optional<Error>& error) {
    share_->StopWaiting(waiter_, handed, error);
    waiter_.reset();
  }

 private:
  std::shared_ptr<origin_pool::OriginShare> share_;
  std::shared_ptr<ConnWaiter> waiter_;
};

}  // namespace

OriginClient::OriginClient(asio::io_context& loop) : impl_(std::make_shared<OriginPool>(loop)) {}
OriginClient::~OriginClient() = default;

void OriginClient::Shutdown() { impl_->Shutdown(); }

Task<Result<std::unique_ptr<ClientResponse>>> OriginClient::Do(Request& request,
                                                               OutgoingRequest out) {
  using namespace asio::experimental::awaitable_operators;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::io_context& loop = impl_->loop();
  // The transfer under way, for the cancellation to reach on this executor.
  struct Current {
    asio::any_io_executor executor;
    std::weak_ptr<Transfer> transfer;
  };
  auto current = std::make_shared<Current>(executor);
  if (request.cancel) {
    request.cancel->Subscribe([current] {
      asio::post(current->executor, [current] {
        if (auto t = current->transfer.lock()) t->Cancel();
      });
    });
  }
  for (;;) {
    auto t = std::make_shared<Transfer>(impl_);
    current->transfer = t;
    if (request.cancel && request.cancel->fired()) co_return Fail("context canceled");
    t->conn = impl_->Take(out.host_port);
    std::shared_ptr<origin_pool::OriginShare> share;
    if (!t->conn) {
      share = impl_->ShareOf(out.host_port);
      // Another loop keeps one: it hands it over from its own thread.
      if (std::shared_ptr<ConnWaiter> ask = impl_->AskAnother(*share, executor)) {
        auto answered = co_await (ask->handed.Wait() ||
                                  Transfer::Made(t->cancel_wait, executor).async_wait(kUse));
        if (answered.index() == 0 && ask->conn.moved) {
          t->conn = origin_pool::Adopt(std::move(ask->conn.moved), loop);
        }
        if (t->cancelled) {
          if (t->conn) impl_->Put(std::move(t->conn));
          co_return Fail("context canceled");
        }
      }
    }
    if (!t->conn) {
      // A new connection is dialed; the request takes whichever comes first,
      // it or one another request frees. The loser goes to the pool.
      Waiting waiting(share, std::make_shared<ConnWaiter>(executor, loop));
      asio::co_spawn(executor, DialFor(impl_, share, waiting.waiter(), request.dial_policy),
                     asio::detached);
      co_await (waiting.waiter()->handed.Wait() ||
                Transfer::Made(t->cancel_wait, executor).async_wait(kUse));
      origin_pool::Handed handed;
      std::optional<Error> failed;
      waiting.Stop(handed, failed);
      // Freed by a request on another loop, perhaps.
      std::unique_ptr<OriginConn> conn = std::move(handed.conn);
      bool lost = false;
      if (handed.moved) {
        conn = origin_pool::Adopt(std::move(handed.moved), loop);
        lost = !conn;
      }
      if (t->cancelled) {
        if (conn) impl_->Put(std::move(conn));
        co_return Fail("context canceled");
      }
      if (failed) co_return Fail(std::move(*failed));
      if (lost) continue;
      if (!conn) co_return Fail("context canceled");
      t->conn = std::move(conn);
    }
    // Only a connection that has carried an exchange before may have been
    // closed by the origin meanwhile; the pool also holds fresh ones.
    t->reused = t->conn->used;
    Result<void> sent = co_await RoundTrip(t, out, request);
    if (sent) {
      ResponseParser& parser = *t->parser;
      int status = parser.status;
      Header header = std::move(parser.header);
      co_return std::make_unique<ClientResponse>(status, std::move(header), out.decode_gzip,
                                                 std::make_unique<OriginBody>(t));
    }
    // A kept connection the origin had closed meanwhile: try another.
    bool again = t->reused && !t->cancelled && !t->answered && !out.upload &&
                 (out.replayable || !t->written);
    if (t->pumping) {
      t->Cancel();
      co_await t->pump_done->async_wait(kUse);
    }
    if (!again) co_return Fail(sent.error());
  }
}

}  // namespace vantrel::http_client
