#include "http/client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/format.h"
#include "http/conn_stream.h"
#include "http/origin.h"
#include "http/url.h"
#include "net/address.h"
#include "net/dial_policy.h"
#include "net/proxy_env.h"
#include "runtime/event.h"

namespace vantrel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kBodyChunk = 32 * 1024;     // one read of the request body
constexpr size_t kResponseHeld = 64 * 1024;  // response bytes held before the transfer pauses
constexpr size_t kDecodeChunk = 32 * 1024;   // one piece of a decoded gzip body
constexpr long kReceiveBuffer = 64 * 1024;   // curl's receive buffer per transfer
// Transfer handles kept for the next requests: making one afresh (a large
// zeroed record and its receive buffer) costs more than the rest of a small
// request's set-up.
constexpr size_t kIdleTransfers = 16;
constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);
constexpr std::string_view kUserAgent = "vantrel";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && Lower(a) == Lower(b);
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Header fields the client writes itself from the request's framing and URL.
bool WrittenByClient(std::string_view name) {
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
         name == "Trailer";
}

// The header fields sent to the origin after Host, in order: the client's own
// (less what the client writes from the framing and the URL, and theirs for
// gzip when we ask for it ourselves), then our defaults.
template <class Emit>
void OutgoingFields(const Request& request, bool decode_gzip, Emit&& emit) {
  const Header& in = request.header;
  for (const auto& [name, values] : in) {
    if (WrittenByClient(name)) continue;
    if (decode_gzip && name == "Accept-Encoding") continue;
    for (const std::string& value : values) emit(std::string_view(name), std::string_view(value));
  }
  if (!in.Has("User-Agent")) emit(std::string_view("User-Agent"), kUserAgent);
  if (decode_gzip) emit(std::string_view("Accept-Encoding"), std::string_view("gzip"));
  if (request.close) emit(std::string_view("Connection"), std::string_view("close"));
}

// We ask for gzip (and decode it) only when the client said nothing of
// encodings and wants the whole body.
bool DecodesGzip(const Request& request) {
  return request.header.Get("Accept-Encoding").empty() && !request.header.Has("Range") &&
         request.method != "HEAD";
}

// How the request body goes to the origin: its framing follows the incoming
// body (a length, or chunked when the length is unknown); a POST, PUT or PATCH
// without a body still says its length is 0.
struct BodyFraming {
  bool chunked = false;
  bool has_bytes = false;    // body bytes follow the head
  bool zero_length = false;  // "Content-Length: 0", nothing follows
};

BodyFraming FramingOf(const Request& request) {
  BodyFraming f;
  const std::string& method = request.method;
  if (method == "HEAD") return f;
  f.chunked = request.chunked || (request.content_length < 0 && request.has_body);
  f.has_bytes = f.chunked || request.content_length > 0;
  f.zero_length = !f.has_bytes && request.content_length == 0 &&
                  (method == "POST" || method == "PUT" || method == "PATCH");
  return f;
}

// Bytes that may stand in a request line or a field as we write it.
bool WritableText(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The policy's refusal of a URL whose host is an address literal.
std::optional<Error> RefusedLiteral(const net::DialPolicy& policy, const Url& url) {
  std::string host_port = WithDefaultPort(url.host, EqualFold(url.scheme, "https") ? "443" : "80");
  auto split = net::SplitHostPort(host_port);
  if (!split) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(split->first, ec);
  unsigned port = 0;
  auto [end, parsed] =
      std::from_chars(split->second.data(), split->second.data() + split->second.size(), port);
  if (ec || parsed != std::errc() || port > 65535) return std::nullopt;
  std::optional<std::string> why = policy.Refuses(address, static_cast<uint16_t>(port));
  if (!why) return std::nullopt;
  return net::ForbiddenError(net::EndpointText(tcp::endpoint(address, static_cast<uint16_t>(port))),
                             *why);
}

// The request as written on a connection of our own; nothing when its target
// or a field holds bytes that cannot go on the wire as they are.
std::optional<OutgoingRequest> PlainRequest(const Request& request) {
  std::string target = request.url.RequestURI();
  const std::string& host = request.url.host;
  if (!WritableText(target) || !WritableText(host) || target.find(' ') != std::string::npos ||
      host.find(' ') != std::string::npos) {
    return std::nullopt;
  }
  OutgoingRequest out;
  // The dialed address: the URL's port, or http's own.
  out.host_port = WithDefaultPort(host, "80");
  out.decode_gzip = DecodesGzip(request);

  std::string& head = out.head;
  head.reserve(256);
  head.append(request.method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  head.append(host).append("\r\n");
  bool writable = true;
  OutgoingFields(request, out.decode_gzip, [&](std::string_view name, std::string_view value) {
    writable = writable && WritableText(value) && WritableText(name);
    head.append(name).append(": ").append(value).append("\r\n");
  });
  if (!writable) return std::nullopt;

  BodyFraming framing = FramingOf(request);
  out.chunked = framing.chunked;
  out.upload = framing.has_bytes;
  out.expect_continue = EqualFold(request.header.Get("Expect"), "100-continue");
  if (framing.chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (framing.has_bytes || framing.zero_length) {
    head.append("Content-Length: ").append(std::to_string(request.content_length)).append("\r\n");
  }
  head.append("\r\n");
  const std::string& method = request.method;
  bool idempotent = method == "GET" || method == "HEAD" || method == "OPTIONS" ||
                    method == "TRACE" || request.header.Has("Idempotency-Key") ||
                    request.header.Has("X-Idempotency-Key");
  out.replayable = !out.upload && idempotent;
  return out;
}

}  // namespace

// One request in flight. Fields marked "strand" are touched only on the
// client's strand; the others are shared with the handler and the body pump
// under `mutex`.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Client::Impl* client, const asio::any_io_executor& executor)
      : client(client), handler_signal(executor), pump_signal(executor), pump_done(executor) {}
  ~Exchange();

  Client::Impl* const client;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* proxy_headers = nullptr;
  std::string url;
  std::string method;
  char error_buffer[CURL_ERROR_SIZE] = {};
  BodyReader* body = nullptr;
  bool upload = false;
  bool decode_gzip = false;  // we asked the origin for gzip on the client's behalf
  bool in_multi = false;     // strand
  std::optional<asio::steady_timer> handshake_limit;  // strand, while a TLS handshake runs
  const net::DialPolicy* policy = nullptr;
  std::optional<Error> forbidden;  // strand: the policy refused an address curl would dial

  runtime::LatchedEvent handler_signal;  // header, body bytes or the end arrived
  runtime::LatchedEvent pump_signal;     // curl wants body bytes, or the exchange ended
  runtime::LatchedEvent pump_done;

  std::mutex mutex;
  // Request body: the bytes curl takes next, and whether more will come.
  std::string body_out;
  size_t body_out_offset = 0;
  bool body_asked = false;
  bool body_end = false;
  bool body_failed = false;
  uint64_t body_given = 0;
  bool send_paused = false;
  // Response: the header block being read, then the body bytes not yet taken.
  int status = 0;
  bool interim = false;
  bool in_header = false;
  bool header_done = false;
  std::vector<std::pair<std::string, std::string>> lines;
  Header header;
  std::string response_in;
  bool recv_paused = false;
  // The end: finished by curl, aborted, or closed by the handler.
  bool finished = false;
  bool closed = false;
  std::optional<Error> error;

  void OnHeaderLine(std::string_view line);
};

void Exchange::OnHeaderLine(std::string_view line) {
  if (header_done) return;  // trailers
  if (line.starts_with("HTTP/")) {
    size_t space = line.find(' ');
    status = 0;
    if (space != std::string_view::npos) {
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
      if (!lines.back().second.empty()) lines.back().second += ' ';
      lines.back().second += text;
    }
    return;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  lines.emplace_back(std::string(text.substr(0, colon)),
                     std::string(TrimBlanks(text.substr(colon + 1))));
}

// The multi handle and its glue to the io_context: socket waits and one timer,
// every curl call on one strand.
class Client::Impl {
 public:
  explicit Impl(asio::io_context& context)
      : context_(context), strand_(asio::make_strand(context)), timer_(strand_), origins_(context) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Impl::SocketCallback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Impl::TimerCallback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 100L);
  }

  // Not a coroutine itself: a plain forward is the origin client's own
  // operation, without a frame of this layer around it.
  Task<Result<std::unique_ptr<ClientResponse>>> Do(Request& request);
  // The request through libcurl: https, or through an upstream proxy.
  Task<Result<std::unique_ptr<ClientResponse>>> DoWithCurl(Request& request, std::string scheme,
                                                           std::string proxy);

  // Any thread: a transfer handle with every option at its default.
  CURL* TakeTransfer() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }
  // Any thread: a handle no longer in the multi.
  void GiveBack(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.size() < kIdleTransfers) {
        idle_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  // Handler side: hands a change of the pause state to the strand.
  void Resume(const std::shared_ptr<Exchange>& exchange) {
    asio::post(strand_, [this, exchange] { ResumeOnStrand(exchange); });
  }
  // Handler side: ends a transfer that is still running.
  void Abort(const std::shared_ptr<Exchange>& exchange, std::optional<Error> error) {
    asio::post(strand_, [this, exchange, error = std::move(error)]() mutable {
      End(exchange, std::move(error));
    });
  }

 private:
  struct Watch {
    Watch(asio::io_context& context, curl_socket_t fd) : descriptor(context), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool released = false;
  };

  Result<void> Prepare(Exchange& exchange, Request& request, const std::string& proxy);
  static Task<void> Pump(std::shared_ptr<Exchange> exchange);
  void Start(const std::shared_ptr<Exchange>& exchange);
  void End(const std::shared_ptr<Exchange>& exchange, std::optional<Error> error);
  void ResumeOnStrand(const std::shared_ptr<Exchange>& exchange);
  void Act(curl_socket_t fd, int events);
  void Arm(const std::shared_ptr<Watch>& watch);

  static int SocketCallback(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int TimerCallback(CURLM*, long timeout_ms, void* self);
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* exchange);
  static size_t WriteCallback(char* data, size_t size, size_t count, void* exchange);
  static size_t ReadCallback(char* data, size_t size, size_t count, void* exchange);
  static int SeekCallback(void* exchange, curl_off_t offset, int origin);
  static curl_socket_t OpenSocketCallback(void* exchange, curlsocktype purpose,
                                          curl_sockaddr* address);
  static CURLcode TlsCallback(CURL* easy, void* ssl_ctx, void* exchange);

  asio::io_context& context_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;  // strand
  std::unordered_map<Exchange*, std::shared_ptr<Exchange>> active_;    // strand
  std::once_flag proxy_once_;
  std::optional<net::ProxySelector> proxies_;
  std::mutex idle_mutex_;
  std::vector<CURL*> idle_;
  OriginClient origins_;  // plain HTTP straight to origins
};

Exchange::~Exchange() {
  if (easy) client->GiveBack(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(proxy_headers);
}

// --- Callbacks (on the strand, from inside curl calls) ---

// A TLS handshake (with the origin, or with an https proxy) begins once its
// connection is up: curl asks for a context of its own then. The handshake
// has its own time limit; the context counts the handshakes it completed.
CURLcode Client::Impl::TlsCallback(CURL*, void* ssl_ctx, void* raw) {
  auto* exchange = static_cast<Exchange*>(raw);
  Client::Impl* client = exchange->client;
  auto it = client->active_.find(exchange);
  if (it == client->active_.end()) return CURLE_OK;
  auto* raw_ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_up_ref(raw_ctx);
  std::shared_ptr<SSL_CTX> ctx(raw_ctx, SSL_CTX_free);
  exchange->handshake_limit.emplace(client->strand_, kTlsHandshakeLimit);
  exchange->handshake_limit->async_wait([client, ctx, weak = std::weak_ptr<Exchange>(it->second)](
                                            const boost::system::error_code& ec) {
    std::shared_ptr<Exchange> exchange = weak.lock();
    if (ec || !exchange || !exchange->in_multi) return;
    if (SSL_CTX_sess_connect_good(ctx.get()) == 0) {
      client->End(exchange, Error("net/http: TLS handshake timeout"));
    }
  });
  return CURLE_OK;
}

int Client::Impl::SocketCallback(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* impl = static_cast<Impl*>(self);
  auto it = impl->watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != impl->watches_.end()) {
      std::shared_ptr<Watch> watch = it->second;
      impl->watches_.erase(it);
      watch->want = 0;
      watch->released = true;
      // curl keeps the descriptor; release it without closing.
      watch->descriptor.release();
    }
    return 0;
  }
  std::shared_ptr<Watch> watch;
  if (it == impl->watches_.end()) {
    watch = std::make_shared<Watch>(impl->context_, fd);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) return -1;
    impl->watches_.emplace(fd, watch);
  } else {
    watch = it->second;
  }
  watch->want = what;
  impl->Arm(watch);
  return 0;
}

void Client::Impl::Arm(const std::shared_ptr<Watch>& watch) {
  short armed = 0;
  if ((watch->want & CURL_POLL_IN) && !watch->reading) {
    armed |= POLLIN;
    watch->reading = true;
    watch->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_executor(strand_, [this, watch](boost::system::error_code ec) {
          watch->reading = false;
          if (watch->released || ec == asio::error::operation_aborted) return;
          if (!(watch->want & CURL_POLL_IN)) return;
          Act(watch->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
          if (!watch->released) Arm(watch);
        }));
  }
  if ((watch->want & CURL_POLL_OUT) && !watch->writing) {
    armed |= POLLOUT;
    watch->writing = true;
    watch->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_write,
        asio::bind_executor(strand_, [this, watch](boost::system::error_code ec) {
          watch->writing = false;
          if (watch->released || ec == asio::error::operation_aborted) return;
          if (!(watch->want & CURL_POLL_OUT)) return;
          Act(watch->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
          if (!watch->released) Arm(watch);
        }));
  }
  if (armed == 0) return;
  // The reactor wakes a wait only on an edge that comes after it was
  // registered: one that came between curl's last read or write and now is
  // lost, and the transfer would stall. Look at the socket once, now that the
  // waits are in place.
  pollfd p = {watch->fd, armed, 0};
  if (::poll(&p, 1, 0) <= 0) return;
  int events = ((p.revents & (POLLIN | POLLHUP)) ? CURL_CSELECT_IN : 0) |
               ((p.revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
               ((p.revents & POLLERR) ? CURL_CSELECT_ERR : 0);
  asio::post(strand_, [this, watch, events]() mutable {
    if (watch->released) return;
    if (!(watch->want & CURL_POLL_IN)) events &= ~CURL_CSELECT_IN;
    if (!(watch->want & CURL_POLL_OUT)) events &= ~CURL_CSELECT_OUT;
    if (events != 0) Act(watch->fd, events);
  });
}

int Client::Impl::TimerCallback(CURLM*, long timeout_ms, void* self) {
  auto* impl = static_cast<Impl*>(self);
  impl->timer_.cancel();
  if (timeout_ms < 0) return 0;
  if (timeout_ms == 0) {
    // Not from inside this curl call: curl asks to be called back soon.
    asio::post(impl->strand_, [impl] { impl->Act(CURL_SOCKET_TIMEOUT, 0); });
    return 0;
  }
  impl->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  impl->timer_.async_wait([impl](boost::system::error_code ec) {
    if (!ec) impl->Act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

size_t Client::Impl::HeaderCallback(char* data, size_t size, size_t count, void* ptr) {
  auto* exchange = static_cast<Exchange*>(ptr);
  size_t n = size * count;
  bool done;
  {
    std::lock_guard lock(exchange->mutex);
    if (exchange->closed) return 0;
    bool before = exchange->header_done;
    exchange->OnHeaderLine(std::string_view(data, n));
    done = !before && exchange->header_done;
  }
  if (done) exchange->handler_signal.Raise();
  return n;
}

size_t Client::Impl::WriteCallback(char* data, size_t size, size_t count, void* ptr) {
  auto* exchange = static_cast<Exchange*>(ptr);
  size_t n = size * count;
  {
    std::lock_guard lock(exchange->mutex);
    if (exchange->closed) return 0;
    if (!exchange->response_in.empty() && exchange->response_in.size() + n > kResponseHeld) {
      // The client reads slower than the origin sends: hold the origin back.
      exchange->recv_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    exchange->response_in.append(data, n);
  }
  exchange->handler_signal.Raise();
  return n;
}

size_t Client::Impl::ReadCallback(char* data, size_t size, size_t count, void* ptr) {
  auto* exchange = static_cast<Exchange*>(ptr);
  size_t room = size * count;
  bool wake_pump = false;
  size_t result;
  {
    std::lock_guard lock(exchange->mutex);
    if (!exchange->body_asked) {
      exchange->body_asked = true;
      wake_pump = true;
    }
    if (exchange->closed || exchange->body_failed) {
      result = CURL_READFUNC_ABORT;
    } else if (exchange->body_out_offset < exchange->body_out.size()) {
      size_t n = std::min(room, exchange->body_out.size() - exchange->body_out_offset);
      std::memcpy(data, exchange->body_out.data() + exchange->body_out_offset, n);
      exchange->body_out_offset += n;
      exchange->body_given += n;
      if (exchange->body_out_offset == exchange->body_out.size()) {
        exchange->body_out.clear();
        exchange->body_out_offset = 0;
        wake_pump = true;
      }
      result = n;
    } else if (exchange->body_end) {
      result = 0;
    } else {
      exchange->send_paused = true;
      wake_pump = true;
      result = CURL_READFUNC_PAUSE;
    }
  }
  if (wake_pump) exchange->pump_signal.Raise();
  return result;
}

int Client::Impl::SeekCallback(void* ptr, curl_off_t offset, int origin) {
  // curl rewinds to send the request again on another connection; that works
  // only while none of the body was handed over.
  auto* exchange = static_cast<Exchange*>(ptr);
  std::lock_guard lock(exchange->mutex);
  if (offset == 0 && origin == SEEK_SET && exchange->body_given == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

// --- Strand work ---

curl_socket_t Client::Impl::OpenSocketCallback(void* ptr, curlsocktype, curl_sockaddr* address) {
  auto* exchange = static_cast<Exchange*>(ptr);
  std::optional<tcp::endpoint> endpoint;
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    tcp::endpoint e;
    std::memcpy(e.data(), &address->addr, sizeof(sockaddr_in));
    e.resize(sizeof(sockaddr_in));
    endpoint = e;
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    tcp::endpoint e;
    std::memcpy(e.data(), &address->addr, sizeof(sockaddr_in6));
    e.resize(sizeof(sockaddr_in6));
    endpoint = e;
  }
  if (endpoint && exchange->policy) {
    if (auto why = exchange->policy->Refuses(endpoint->address(), endpoint->port())) {
      if (!exchange->forbidden) {
        exchange->forbidden = net::ForbiddenError(net::EndpointText(*endpoint), *why);
      }
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void Client::Impl::Act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Exchange* raw = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
    auto it = active_.find(raw);
    if (it == active_.end()) continue;
    std::shared_ptr<Exchange> exchange = it->second;
    CURLcode code = message->data.result;
    std::optional<Error> error;
    if (code != CURLE_OK) {
      error = Error(exchange->error_buffer[0] ? std::string(exchange->error_buffer)
                                              : std::string(curl_easy_strerror(code)));
    }
    End(exchange, std::move(error));
  }
}

void Client::Impl::Start(const std::shared_ptr<Exchange>& exchange) {
  {
    std::lock_guard lock(exchange->mutex);
    if (exchange->finished) return;  // cancelled before it started
  }
  CURLMcode code = curl_multi_add_handle(multi_, exchange->easy);
  if (code != CURLM_OK) {
    End(exchange, Error(curl_multi_strerror(code)));
    return;
  }
  exchange->in_multi = true;
  active_.emplace(exchange.get(), exchange);
}

void Client::Impl::End(const std::shared_ptr<Exchange>& exchange, std::optional<Error> error) {
  if (exchange->in_multi) {
    exchange->in_multi = false;
    curl_multi_remove_handle(multi_, exchange->easy);
    active_.erase(exchange.get());
  }
  exchange->handshake_limit.reset();
  {
    std::lock_guard lock(exchange->mutex);
    if (exchange->finished) return;
    exchange->finished = true;
    if (error && exchange->forbidden) error = exchange->forbidden;
    if (error && !exchange->closed) exchange->error = std::move(error);
  }
  exchange->handler_signal.Raise();
  exchange->pump_signal.Raise();
}

void Client::Impl::ResumeOnStrand(const std::shared_ptr<Exchange>& exchange) {
  if (!exchange->in_multi) return;
  int mask;
  {
    std::lock_guard lock(exchange->mutex);
    mask =
        (exchange->recv_paused ? CURLPAUSE_RECV : 0) | (exchange->send_paused ? CURLPAUSE_SEND : 0);
  }
  CURLcode code = curl_easy_pause(exchange->easy, mask);
  if (code != CURLE_OK) End(exchange, Error(curl_easy_strerror(code)));
}

// --- Handler side ---

Result<void> Client::Impl::Prepare(Exchange& exchange, Request& request, const std::string& proxy) {
  CURL* easy = TakeTransfer();
  if (easy == nullptr) return Fail("cannot create a transfer");
  exchange.easy = easy;
  auto set = [easy](CURLoption option, auto value) { curl_easy_setopt(easy, option, value); };

  set(CURLOPT_URL, exchange.url.c_str());
  set(CURLOPT_PRIVATE, &exchange);
  set(CURLOPT_ERRORBUFFER, exchange.error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_CONNECTTIMEOUT_MS, 30000L);
  set(CURLOPT_SSL_CTX_FUNCTION, &Impl::TlsCallback);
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
  set(CURLOPT_HEADERFUNCTION, &Impl::HeaderCallback);
  set(CURLOPT_HEADERDATA, &exchange);
  set(CURLOPT_WRITEFUNCTION, &Impl::WriteCallback);
  set(CURLOPT_WRITEDATA, &exchange);
  if (request.dial_policy) {
    exchange.policy = request.dial_policy;
    if (proxy.empty()) {
      // Every address curl is about to connect to, after its own lookup.
      set(CURLOPT_OPENSOCKETFUNCTION, &Impl::OpenSocketCallback);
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
  auto add = [&exchange, &tail](const std::string& line) -> bool {
    curl_slist* node = curl_slist_append(nullptr, line.c_str());
    if (node == nullptr) return false;
    (tail ? tail->next : exchange.headers) = node;
    tail = node;
    return true;
  };
  bool ok = add("Host: " + request.url.host);
  const Header& in = request.header;
  exchange.decode_gzip = DecodesGzip(request);
  OutgoingFields(request, exchange.decode_gzip, [&](std::string_view name, std::string_view value) {
    // "Name;" sends a field with an empty value; "Name:" would remove it.
    std::string line(name);
    line += value.empty() ? ";" : ": ";
    line += value;
    ok = ok && add(line);
  });
  if (!in.Has("Accept")) ok = ok && add("Accept:");
  if (!in.Has("Expect")) ok = ok && add("Expect:");
  exchange.proxy_headers = curl_slist_append(nullptr, "Proxy-Connection:");
  if (!ok || exchange.proxy_headers == nullptr) return Fail("out of memory");
  set(CURLOPT_HTTPHEADER, exchange.headers);
  set(CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
  set(CURLOPT_PROXYHEADER, exchange.proxy_headers);
  if (request.close) set(CURLOPT_FORBID_REUSE, 1L);

  const std::string& method = request.method;
  BodyFraming framing = FramingOf(request);
  // curl writes a length of 0 only for an upload without bytes.
  exchange.upload = framing.has_bytes || framing.zero_length;
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (exchange.upload) {
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE,
        static_cast<curl_off_t>(request.content_length >= 0 ? request.content_length : -1));
    set(CURLOPT_READFUNCTION, &Impl::ReadCallback);
    set(CURLOPT_READDATA, &exchange);
    set(CURLOPT_SEEKFUNCTION, &Impl::SeekCallback);
    set(CURLOPT_SEEKDATA, &exchange);
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request.content_length == 0 && !request.chunked) {
      std::lock_guard lock(exchange.mutex);
      exchange.body_end = true;
    }
  } else if (method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  return {};
}

Task<void> Client::Impl::Pump(std::shared_ptr<Exchange> exchange) {
  std::string buffer;
  bool end = false;
  for (;;) {
    bool read;
    {
      std::lock_guard lock(exchange->mutex);
      if (exchange->finished || exchange->closed || exchange->body_end) break;
      // The first read waits until curl asks: after an Expect the origin
      // decides first whether it wants the body.
      read = exchange->body_asked && buffer.empty() && !end;
    }
    if (read) {
      buffer.resize_and_overwrite(kBodyChunk, [](char*, size_t n) { return n; });
      Result<size_t> n = co_await exchange->body->Read(std::span(buffer.data(), buffer.size()));
      if (!n) {
        {
          std::lock_guard lock(exchange->mutex);
          exchange->body_failed = true;
          exchange->send_paused = false;
        }
        exchange->client->Resume(exchange);
        break;
      }
      buffer.resize(*n);
      end = *n == 0;
    }
    bool resume = false;
    bool wait;
    bool done;
    {
      std::lock_guard lock(exchange->mutex);
      if (!buffer.empty() && exchange->body_out.empty()) {
        std::swap(exchange->body_out, buffer);
        exchange->body_out_offset = 0;
        buffer.clear();
        resume = true;
      }
      if (end && buffer.empty()) {
        exchange->body_end = true;
        resume = true;
      }
      if (resume && exchange->send_paused) {
        exchange->send_paused = false;
      } else {
        resume = false;
      }
      done = exchange->body_end;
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

Task<Result<std::span<const char>>> CurlBody::Next() {
  chunk_.clear();
  for (;;) {
    bool resume = false;
    {
      std::lock_guard lock(exchange_->mutex);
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
      if (resume) exchange_->client->Resume(exchange_);
      co_return std::span<const char>(chunk_.data(), chunk_.size());
    }
    co_await exchange_->handler_signal.Wait();
  }
}

Task<void> CurlBody::Finish() {
  bool running;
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

// A request that fails before anything is sent.
Task<Result<std::unique_ptr<ClientResponse>>> Failed(Error error) {
  co_return Fail(std::move(error));
}

}  // namespace

Task<Result<std::unique_ptr<ClientResponse>>> Client::Impl::Do(Request& request) {
  std::string scheme = Lower(request.url.scheme);
  if (scheme != "http" && scheme != "https") {
    return Failed(Error(Format("unsupported protocol scheme %q", request.url.scheme)));
  }
  if (request.url.host.empty()) return Failed(Error("http: no Host in request URL"));
  std::call_once(proxy_once_,
                 [this] { proxies_.emplace(net::ProxyEnvironment::FromEnvironment()); });
  Result<std::string> proxy = proxies_->ProxyFor(scheme, request.url.host);
  if (!proxy) return Failed(proxy.error());
  if (scheme == "http" && proxy->empty()) {
    if (std::optional<OutgoingRequest> plain = PlainRequest(request)) {
      return origins_.Do(request, std::move(*plain));
    }
  }
  return DoWithCurl(request, std::move(scheme), std::move(*proxy));
}

Task<Result<std::unique_ptr<ClientResponse>>> Client::Impl::DoWithCurl(Request& request,
                                                                       std::string scheme,
                                                                       std::string proxy) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto exchange = std::make_shared<Exchange>(this, executor);
  exchange->url = scheme + "://" + request.url.host + request.url.RequestURI();
  exchange->method = request.method;
  exchange->body = request.body;
  if (Result<void> prepared = Prepare(*exchange, request, proxy); !prepared) {
    co_return Fail(prepared.error());
  }

  if (request.cancel) {
    request.cancel->Subscribe([this, weak = std::weak_ptr<Exchange>(exchange)] {
      if (auto exchange = weak.lock()) Abort(exchange, Error("context canceled"));
    });
  }
  asio::post(strand_, [this, exchange] { Start(exchange); });
  bool pumping = exchange->upload && exchange->body != nullptr;
  if (pumping) asio::co_spawn(executor, Pump(exchange), asio::detached);

  std::optional<Error> failure;
  for (;;) {
    {
      std::lock_guard lock(exchange->mutex);
      if (exchange->header_done) break;
      if (exchange->finished) {
        failure = exchange->error.value_or(Error("malformed HTTP response"));
        exchange->closed = true;
        break;
      }
    }
    co_await exchange->handler_signal.Wait();
  }
  if (failure) {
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
  bool decode_gzip = exchange->decode_gzip;
  co_return std::make_unique<ClientResponse>(status, std::move(header), decode_gzip,
                                             std::make_unique<CurlBody>(std::move(exchange)));
}

// --- ClientResponse ---

struct ClientResponse::Gunzip {
  Gunzip() { ready = inflateInit2(&stream, 16 + MAX_WBITS) == Z_OK; }
  ~Gunzip() {
    if (ready) inflateEnd(&stream);
  }
  z_stream stream{};
  bool ready = false;
  bool started = false;
  bool member_done = false;
  std::string out;
};

ClientResponse::ClientResponse(int status, Header header, bool decode_gzip,
                               std::unique_ptr<ResponseBody> body)
    : status_(status), header_(std::move(header)), body_(std::move(body)) {
  if (decode_gzip && EqualFold(header_.Get("Content-Encoding"), "gzip")) {
    // Decoded on the way: the client gets the plain body, of unknown length.
    header_.Del("Content-Encoding");
    header_.Del("Content-Length");
    gunzip_ = std::make_unique<Gunzip>();
  }
}

ClientResponse::~ClientResponse() = default;

bool ClientResponse::Ready() const {
  if (gunzip_ && gunzip_->stream.avail_in > 0) return true;
  return body_->Ready();
}

Task<Result<std::span<const char>>> ClientResponse::Next() {
  if (!gunzip_) co_return co_await body_->Next();
  Gunzip& g = *gunzip_;
  if (!g.ready) co_return Fail("gzip: cannot start decoding");
  for (;;) {
    if (g.stream.avail_in == 0) {
      Result<std::span<const char>> raw = co_await body_->Next();
      if (!raw) co_return raw;
      if (raw->empty()) {
        if (g.started && !g.member_done) co_return Fail("unexpected EOF");
        co_return raw;
      }
      if (g.member_done) {
        // Another gzip member follows.
        inflateReset(&g.stream);
        g.member_done = false;
      }
      g.started = true;
      g.stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw->data()));
      g.stream.avail_in = static_cast<uInt>(raw->size());
    } else if (g.member_done) {
      inflateReset(&g.stream);
      g.member_done = false;
    }
    g.out.resize_and_overwrite(kDecodeChunk, [](char*, size_t n) { return n; });
    g.stream.next_out = reinterpret_cast<Bytef*>(g.out.data());
    g.stream.avail_out = static_cast<uInt>(g.out.size());
    int rc = inflate(&g.stream, Z_NO_FLUSH);
    size_t produced = g.out.size() - g.stream.avail_out;
    if (rc == Z_STREAM_END) {
      g.member_done = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      co_return Fail(rc == Z_DATA_ERROR ? "gzip: invalid data" : "gzip: decoding failed");
    }
    if (produced > 0) co_return std::span<const char>(g.out.data(), produced);
  }
}

Task<void> ClientResponse::Finish() { return body_->Finish(); }

// --- Client ---

Client::Client(asio::io_context& context) : impl_(std::make_unique<Impl>(context)) {}

Client& Client::Shared(asio::io_context& context) {
  static Client* client = [&context] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new Client(context);  // lives as long as the process
  }();
  return *client;
}

Task<Result<std::unique_ptr<ClientResponse>>> Client::Do(Request& request) {
  return impl_->Do(request);
}

}  // namespace vantrel::http
