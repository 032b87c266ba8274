// The handler's side of a libcurl transfer: the transfer's options, the
// request body pump, and the response as the handler reads it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "http_client/curl_multi.h"
#include "http_client/outgoing.h"

namespace vantrel::http_client {

namespace {

// Line endings are trimmed only at the back, since header lines arrive with theirs. The result is
// a view into the caller's text.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Takes the head one line at a time. Fields gather in `lines` and move to `header` only at the
// blank line that ends a final answer, so the handler never gets those of an interim one.
void Exchange::OnHeaderLine(std::string_view line) {
  if (header_done) return;  // trailers
  // Each status line starts a new head and forgets the one before, as when "HTTP/1.1 100 Continue"
  // is followed by "HTTP/1.1 200 OK".
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    status = 0;
    if (space != std::string_view::npos) {
      // Reads digits up to the first other character: "HTTP/2 204" gives 2, 20, 204. With no
      // digits the status stays 0.
      for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
      }
    }
    interim = status >= 100 && status < 200;
    in_header = true;
    lines.clear();
    return;
  }
  if (!in_header) return;
  std::string_view text = TrimBlanks(line);
  // Tests the raw line, not the trimmed one: a line of blanks alone counts as a continuation and
  // does not end the head.
  if (line.empty() || line == "\r\n" || line == "\n") {
    in_header = false;
    if (interim) return;  // 1xx answers are not passed on
    for (auto& [name, value] : lines) header.Add(name, std::move(value));
    lines.clear();
    header_done = true;
    return;
  }
  if (interim) return;
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded line continues the previous field's value.
    if (!lines.empty() && !text.empty()) {
      // "a" followed by the folded line " b" becomes "a b".
      if (!lines.back().second.empty()) lines.back().second += ' ';
      lines.back().second += text;
    }
    return;
  }
  size_t colon = text.find(':');
  // A line without a colon or without a name is skipped and does not fail the answer.
  if (colon == std::string_view::npos || colon == 0) return;
  // Splits at the first colon only, so a value such as a URL keeps its own.
  lines.emplace_back(std::string(text.substr(0, colon)),
                     std::string(TrimBlanks(text.substr(colon + 1))));
}

// --- Handler side ---

Result<void> CurlMulti::Prepare(Exchange& exchange, Request& request, const std::string& proxy) {
  // Stored in the exchange before anything below can fail, so an early return leaves the handle
  // with its exchange.
  CURL* easy = TakeTransfer();
  if (easy == nullptr) return Fail("cannot create a transfer");
  exchange.easy = easy;
  // curl_easy_setopt is variadic and converts nothing, so each value must already have the type
  // its option expects; hence the 1L and the casts to long.
  auto set = [easy](CURLoption option, auto value) { curl_easy_setopt(easy, option, value); };

  set(CURLOPT_URL, exchange.url.c_str());
  set(CURLOPT_PRIVATE, &exchange);
  set(CURLOPT_ERRORBUFFER, exchange.error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  set(CURLOPT_SSL_CTX_FUNCTION, &CurlMulti::TlsCallback);
  set(CURLOPT_SSL_CTX_DATA, &exchange);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 30L);
  set(CURLOPT_TCP_KEEPINTVL, 30L);
  set(CURLOPT_MAXAGE_CONN, 90L);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_BUFFERSIZE, kReceiveBuffer);
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  set(CURLOPT_HEADERFUNCTION, &CurlMulti::HeaderCallback);
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_WRITEFUNCTION, &CurlMulti::WriteCallback);
  set(CURLOPT_WRITEDATA, &exchange);
  if (request.dial_policy) {
    exchange.policy = request.dial_policy;
    if (proxy.empty()) {
      // Every address curl is about to connect to, after its own lookup.
      set(CURLOPT_OPENSOCKETFUNCTION, &CurlMulti::OpenSocketCallback);
      set(CURLOPT_OPENSOCKETDATA, &exchange);
    } else if (std::optional<Error> refused = RefusedLiteral(*request.dial_policy, request.url)) {
      // The upstream proxy resolves and dials: an address written in the URL
      // is what can be checked here.
      return Fail(std::move(*refused));
    }
  }

  // Header fields as the origin gets them; curl adds none of its own.
  // Appended after a tail kept here: curl_slist_append walks the whole list,
  // quadratic in the number of fields of a request that has very many.
  curl_slist* tail = nullptr;
  // Makes a list of one node and links it behind the tail. The first node becomes
  // exchange.headers. Returns false when curl cannot allocate.
  auto add = [&exchange, &tail](const std::string& line) -> bool {
    curl_slist* node = curl_slist_append(nullptr, line.c_str());
    if (node == nullptr) return false;
    (tail ? tail->next : exchange.headers) = node;
    tail = node;
    return true;
  };
  bool ok = add("Host: " + request.url.host);
  const Header& in = request.header;
  // Decided once and kept: the same answer settles which fields go out here and whether Do has the
  // response decoded.
  exchange.decode_gzip = DecodesGzip(request);
  OutgoingFields(request, exchange.decode_gzip, [&](std::string_view name, std::string_view value) {
    // "Name;" sends a field with an empty value; "Name:" would remove it.
    std::string line(name);
    line += value.empty() ? ";" : ": ";
    line += value;
    // The walk over the fields cannot be stopped from here, so after a failed add the remaining
    // ones are skipped.
    ok = ok && add(line);
  });
  // A name with nothing after the colon removes curl's own field. It is added only when the
  // request has no such field, whose value is otherwise the one to send.
  if (!in.Has("Accept")) ok = ok && add("Accept:");
  if (!in.Has("Expect")) ok = ok && add("Expect:");
  // Kept in a list of its own because CURLHEADER_SEPARATE keeps fields meant for a proxy apart
  // from those for the origin.
  exchange.proxy_headers = curl_slist_append(nullptr, "Proxy-Connection:");
  if (!ok || exchange.proxy_headers == nullptr) return Fail("out of memory");
  set(CURLOPT_HTTPHEADER, exchange.headers);
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_PROXYHEADER, exchange.proxy_headers);
  // The connection is closed after this transfer and not kept for another.
  if (request.close) set(CURLOPT_FORBID_REUSE, 1L);

  const std::string& method = request.method;
  BodyFraming framing = FramingOf(request);
  // curl writes a length of 0 only for an upload without bytes.
  exchange.upload = framing.has_bytes || framing.zero_length;
  // NOBODY keeps curl from waiting for the bytes a HEAD answer only announces. UPLOAD would send
  // the method as PUT, so CUSTOMREQUEST puts the request's own name back. A GET without a body
  // needs nothing.
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (exchange.upload) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE,
        static_cast<curl_off_t>(request.content_length >= 0 ? request.content_length : -1));
    set(CURLOPT_READFUNCTION, &CurlMulti::ReadCallback);
    set(CURLOPT_READDATA, &exchange);
    set(CURLOPT_SEEKFUNCTION, &CurlMulti::SeekCallback);
    set(CURLOPT_SEEKDATA, &exchange);
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
    // A body known to be empty is marked as ended at once, so the pump leaves at its first check
    // without reading. An unknown length of -1 does not count as empty.
    if (request.content_length == 0 && !request.chunked) {
      std::lock_guard lock(exchange.mutex);
      exchange.body_end = true;
    }
  } else if (method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return {};
}

// Moves the request body from the handler's reader to curl. `buffer` is the piece being read and
// `body_out` the one curl is sending, so it reads at most one piece ahead. Every way out of the
// loop reaches pump_done, which Do and Finish wait for before the body may go away.
Task<void> CurlMulti::Pump(std::shared_ptr<Exchange> exchange) {
  std::string buffer;
  bool end = false;
  for (;;) {
    bool read;
    {
      std::lock_guard lock(exchange->mutex);
      // The transfer is over, the response was dropped, or the whole body has been handed on.
      if (exchange->finished || exchange->closed || exchange->body_end) break;
      // The first read waits until curl asks: after an Expect the origin
      // decides first whether it wants the body.
      read = exchange->body_asked && buffer.empty() && !end;
    }
    if (read) {
      buffer.resize_and_overwrite(kCurlBodyChunk, [](char*, size_t n) { return n; });
      // Reading may suspend the coroutine, so it happens with the mutex released.
      Result<size_t> n = co_await exchange->body->Read(std::span(buffer.data(), buffer.size()));
      if (!n) {
        {
          std::lock_guard lock(exchange->mutex);
          // The failure is recorded before the transfer is resumed, so it is already visible when
          // curl runs again.
          exchange->body_failed = true;
          exchange->send_paused = false;
        }
        exchange->client->Resume(exchange);
        break;
      }
      buffer.resize(*n);
      // A read of zero bytes marks the end of the body.
      end = *n == 0;
    }
    bool resume = false;
    bool wait;
    bool done;
    {
      std::lock_guard lock(exchange->mutex);
      // Hands over a piece only once curl has used up the last one; otherwise it stays in `buffer`
      // for a later round.
      if (!buffer.empty() && exchange->body_out.empty()) {
        std::swap(exchange->body_out, buffer);
        exchange->body_out_offset = 0;
        buffer.clear();
        resume = true;
      }
      // The end is announced only when no bytes are left in `buffer`, so it cannot overtake the
      // last piece.
      if (end && buffer.empty()) {
        exchange->body_end = true;
        resume = true;
      }
      // Only a transfer that paused for lack of data needs a push.
      if (resume && exchange->send_paused) {
        exchange->send_paused = false;
      } else {
        resume = false;
      }
      done = exchange->body_end;
      // Goes straight on when the next step is another read. After the first piece is swapped out
      // `buffer` is empty, so a second is read ahead; with body_out still full that one stays, and
      // the pump sleeps until signalled.
      wait = !(exchange->body_asked && buffer.empty() && !end);
    }
    if (resume) exchange->client->Resume(exchange);
    if (done) break;
    if (wait) co_await exchange->pump_signal.Wait();
  }
  exchange->pump_done.Raise();
}

// --- Response bodies ---

namespace {

// The body of a libcurl transfer, handed over by its callbacks.
class CurlBody final : public ResponseBody {
 public:
  explicit CurlBody(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  // A response dropped halfway stops its transfer. A destructor cannot wait for the pump; Finish
  // does that.
  ~CurlBody() override {
    bool running;
    {
      std::lock_guard lock(exchange_->mutex);
      exchange_->closed = true;
      running = !exchange_->finished;
    }
    if (running) exchange_->client->Abort(exchange_, std::nullopt);
  }

  Task<Result<std::span<const char>>> Next() override;
  bool Ready() const override {
    std::lock_guard lock(exchange_->mutex);
    // A finished transfer counts as ready even without bytes, since Next then returns its end or
    // its error without waiting.
    return !exchange_->response_in.empty() || exchange_->finished;
  }
  bool StillSending() const override {
    if (!exchange_->upload || !exchange_->body) return false;
    std::lock_guard lock(exchange_->mutex);
    return !exchange_->body_end && !exchange_->body_failed;
  }
  Task<void> Finish() override;

 private:
  std::shared_ptr<Exchange> exchange_;
  std::string chunk_;  // the piece handed out last
};

// The span points into chunk_ and holds only until the next call, which clears it. An empty span
// marks the end of the body.
Task<Result<std::span<const char>>> CurlBody::Next() {
  chunk_.clear();
  for (;;) {
    bool resume = false;
    {
      std::lock_guard lock(exchange_->mutex);
      // Held bytes come before the end or the error, so what arrived ahead of a failure is still
      // delivered.
      if (!exchange_->response_in.empty()) {
        // Take all held bytes at once; curl fills the other buffer meanwhile.
        std::swap(chunk_, exchange_->response_in);
        if (exchange_->recv_paused) {
          exchange_->recv_paused = false;
          resume = true;
        }
      } else if (exchange_->finished) {
        if (exchange_->error) co_return Fail(*exchange_->error);
        co_return std::span<const char>();
      }
    }
    if (!chunk_.empty()) {
      // Called after the lock is released, once the swap has made room for more.
      if (resume) exchange_->client->Resume(exchange_);
      co_return std::span<const char>(chunk_.data(), chunk_.size());
    }
    co_await exchange_->handler_signal.Wait();
  }
}

// Stops what is still running, then waits until the request body is free. The order matters:
// `closed` is set first, so the pump finds it when the signal wakes it and leaves.
Task<void> CurlBody::Finish() {
  bool running;
  // Same condition under which Do started a pump; without one, waiting for pump_done would not
  // end. A second call finds the body cleared and does not wait.
  bool pumping = exchange_->upload && exchange_->body != nullptr;
  {
    std::lock_guard lock(exchange_->mutex);
    exchange_->closed = true;
    running = !exchange_->finished;
  }
  if (running) exchange_->client->Abort(exchange_, std::nullopt);
  exchange_->pump_signal.Raise();
  if (pumping) {
    co_await exchange_->pump_done.Wait();
    exchange_->body = nullptr;  // the pump no longer reads it
  }
}

}  // namespace

// Returns as soon as the final head is complete; the body then follows through CurlBody. The
// exchange holds only a pointer to the request body, so that must stay alive until the pump has
// stopped.
Task<Result<std::unique_ptr<ClientResponse>>> CurlMulti::Do(Request& request, std::string scheme,
                                                            std::string proxy) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Shared by the strand's task, the pump and the response body, whichever lasts longest.
  auto exchange = std::make_shared<Exchange>(this, executor);
  exchange->url = scheme + "://" + request.url.host + request.url.RequestURI();
  exchange->method = request.method;
  exchange->body = request.body;
  if (Result<void> prepared = Prepare(*exchange, request, proxy); !prepared) {
    co_return Fail(prepared.error());
  }

  if (request.cancel) {
    // A weak pointer, so a subscription that outlives the transfer neither keeps it alive nor
    // aborts it afterwards.
    request.cancel->Subscribe([this, weak = std::weak_ptr<Exchange>(exchange)] {
      if (auto exchange = weak.lock()) Abort(exchange, Error("context canceled"));
    });
  }
  asio::post(strand_, [this, exchange] { Start(exchange); });
  bool pumping = exchange->upload && exchange->body != nullptr;
  // Nothing awaits the coroutine itself; its end is known from pump_done.
  if (pumping) asio::co_spawn(executor, Pump(exchange), asio::detached);

  std::optional<Error> failure;
  for (;;) {
    {
      std::lock_guard lock(exchange->mutex);
      // Checked before `finished`: a short answer may be over already and still has a head to
      // return. An error after the head is reported by Next.
      if (exchange->header_done) break;
      if (exchange->finished) {
        // A transfer that ended without an error of its own, yet without a complete head, did not
        // carry a usable answer.
        failure = exchange->error.value_or(Error("malformed HTTP response"));
        exchange->closed = true;
        break;
      }
    }
    co_await exchange->handler_signal.Wait();
  }
  if (failure) {
    // The body belongs to the caller, who may destroy it once this returns, so the pump has to be
    // done first.
    if (pumping) {
      exchange->pump_signal.Raise();
      co_await exchange->pump_done.Wait();
    }
    co_return Fail(std::move(*failure));
  }
  int status;
  Header header;
  {
    std::lock_guard lock(exchange->mutex);
    status = exchange->status;
    header = std::move(exchange->header);
  }
  // Copied first because the call below moves `exchange` away, and the order in which arguments
  // are evaluated is not fixed.
  bool decode_gzip = exchange->decode_gzip;
  co_return std::make_unique<ClientResponse>(status, std::move(header), decode_gzip,
                                             std::make_unique<CurlBody>(std::move(exchange)));
}

}  // namespace vantrel::http_client
