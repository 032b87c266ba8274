/*
 * Runs the server on a real port and checks what clients see over HTTP/1, TLS and HTTP/2.
 * ServerUnderTest listens on a free port and serves TestHandler, whose behaviour is chosen by the
 * request path, while the test thread plays the client through raw sockets, curl, a small TLS
 * client or an HTTP/2 peer. Seen is the state shared by both sides: handlers record calls and
 * cancellations in it from the server's threads, and tests wait on it instead of guessing at
 * timing. Seen must therefore outlive the server.
 */
#include "http/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "fixtures/certs.h"
#include "fixtures/curl_client.h"
#include "fixtures/h2_peer.h"
#include "fixtures/process.h"
#include "http/date.h"
#include "runtime/io_runtime.h"

namespace vantrel::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ---- the handler under the server ------------------------------------------

// What the test handler saw of the last request of a path, and whether the
// request's cancellation fired.
struct Seen {
  // Guards the calls and the cancelled flag, which the server's threads write while the test
  // thread reads. `released` is atomic and stays outside it.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> calls;
  bool cancelled = false;

  void Call(const std::string& path) {
    std::lock_guard lock(mutex);
    ++calls[path];
    changed.notify_all();
  }
  int Calls(const std::string& path) {
    // Even this read needs the lock: operator[] inserts a zero entry for a path not called yet.
    std::lock_guard lock(mutex);
    return calls[path];
  }
  void Cancelled() {
    std::lock_guard lock(mutex);
    cancelled = true;
    changed.notify_all();
  }
  bool WaitCancelled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // The condition is tested before the first wait, so a cancellation that came earlier is not
    // missed. The result is false only if it is still unset when the time is up.
    return changed.wait_for(lock, timeout, [&] { return cancelled; });
  }
  bool WaitCalls(const std::string& path, int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return calls[path] >= n; });
  }
  // Lets the handlers that wait for it go on.
  std::atomic<bool> released{false};
};

// Suspends the coroutine and not its thread, so a handler that sleeps here leaves the loop free
// for other connections, and for noticing that its own client has gone.
Task<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// A failed read ends the loop just like the end of the body, so the caller may get a partial body
// without knowing. Tests that must tell the two apart use /read-body.
Task<std::string> ReadAll(BodyReader& body) {
  std::string all;
  // Smaller than the larger test bodies on purpose of the loop: an upload of 300,000 bytes takes
  // at least 100 reads.
  char buffer[3000];
  for (;;) {
    auto n = co_await body.Read(buffer);
    if (!n || *n == 0) break;
    all.append(buffer, *n);
  }
  co_return all;
}

// The text must stay alive until the write completes. Callers may pass a temporary, because it
// lives to the end of the full expression that awaits this task.
Task<void> WriteText(ResponseWriter& writer, std::string_view text) {
  co_await writer.Write(std::span<const char>(text.data(), text.size()));
}

// The options of a socket that a proxy's connections depend on, as text.
std::string SocketOptions(int fd) {
  // A failed query gives -1, which the "> 0" tests below treat the same as an option that is off.
  auto get = [fd](int level, int name) {
    int value = 0;
    socklen_t size = sizeof value;
    return getsockopt(fd, level, name, &value, &size) == 0 ? value : -1;
  };
  std::string text = (fcntl(fd, F_GETFL) & O_NONBLOCK) ? "nonblocking" : "blocking";
  if (get(IPPROTO_TCP, TCP_NODELAY) > 0) text += ",nodelay";
  // Shows the idle time, then the probe interval, both in seconds, as in "keepalive=15/15".
  if (get(SOL_SOCKET, SO_KEEPALIVE) > 0) {
    text += ",keepalive=" + std::to_string(get(IPPROTO_TCP, TCP_KEEPIDLE)) + "/" +
            std::to_string(get(IPPROTO_TCP, TCP_KEEPINTVL));
  }
  return text;
}

// Each path is one small server behaviour for a test to provoke, and an unknown path gives 404.
// The object is shared by all connections and may run on two threads at once, so it keeps nothing
// of its own but the reference to Seen.
class TestHandler : public Handler {
 public:
  explicit TestHandler(Seen& seen) : seen_(seen) {}

  Task<void> ServeHTTP(ResponseWriter& w, Request& r) override {
    std::string path = r.url.path;
    seen_.Call(path);
    if (path == "/ping") {
      co_await WriteText(w, "ping ok");
    } else if (path.starts_with("/describe")) {
      std::string text;
      text += "method=" + r.method + "\n";
      text += "scheme=" + r.url.scheme + "\n";
      text += "url.host=" + r.url.host + "\n";
      text += "path=" + r.url.path + "\n";
      text += "raw_path=" + r.url.raw_path + "\n";
      text += "raw_query=" + r.url.raw_query + "\n";
      text += "request_uri=" + r.request_uri + "\n";
      text += "host=" + r.host + "\n";
      text += "proto=" + std::to_string(r.proto_major) + "." + std::to_string(r.proto_minor) + "\n";
      text += "close=" + std::to_string(r.close) + "\n";
      text += "content_length=" + std::to_string(r.content_length) + "\n";
      text += "chunked=" + std::to_string(r.chunked) + "\n";
      text += "remote_addr=" + r.remote_addr + "\n";
      for (const auto& [name, values] : r.header) {
        for (const auto& value : values) {
          // Long values are replaced by their size to keep the reply small: a field of 102,400
          // bytes shows as "102400".
          text += "field " + name + "=" +
                  (value.size() > 100 ? std::to_string(value.size()) : value) + "\n";
        }
      }
      // The body comes last, since Described takes the text line by line and a body holding line
      // breaks would be split into further entries.
      text += "body=" + co_await ReadAll(*r.body) + "\n";
      w.header().Set("Content-Type", "text/plain");
      co_await WriteText(w, text);
    } else if (path == "/first-bytes") {
      // Answers with the first bytes of the body, before the rest exists.
      char buffer[64];
      auto n = co_await r.body->Read(buffer);
      // (Named: g++ 12 mishandles a conditional temporary inside co_await.)
      std::string first = n ? std::string(buffer, *n) : std::string("error");
      co_await WriteText(w, first);
      // Sends the answer while the handler is still running. The body length is then not known to
      // the server, so an HTTP/1.1 reply goes out chunked.
      co_await w.Flush();
    } else if (path == "/chunks") {
      for (int i = 0; i < 3; ++i) {
        co_await WriteText(w, std::string(1000, static_cast<char>('a' + i)));
        co_await w.Flush();
      }
    } else if (path == "/count") {
      // The body's size and a checksum of it.
      uint64_t size = 0, sum = 0;
      char buffer[10000];
      for (;;) {
        auto n = co_await r.body->Read(buffer);
        if (!n || *n == 0) break;
        // The sum depends on the order of the bytes and wraps at 64 bits, which unsigned
        // arithmetic allows. Checksum computes the same on the client side, so the two must change
        // together.
        for (size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(buffer[i]);
        size += *n;
      }
      std::string text = std::to_string(size) + " " + std::to_string(sum);
      co_await WriteText(w, text);
    } else if (path == "/read-body") {
      // Reads the body to its end or a failure, and says which.
      r.cancel->Subscribe([&seen = seen_] { seen.Cancelled(); });
      char buffer[4096];
      uint64_t size = 0;
      bool failed = false;
      for (;;) {
        auto n = co_await r.body->Read(buffer);
        // The failure must be noted before the loop ends, because the next line leaves it for a
        // failure and for a normal end alike.
        if (!n) failed = true;
        if (!n || *n == 0) break;
        size += *n;
      }
      // Recorded before the reply is written: after a reset the write may fail, and the test still
      // has to learn how the body ended.
      seen_.Call(failed ? "/read-body:failed" : "/read-body:ended");
      co_await WriteText(w, "read " + std::to_string(size));
    } else if (path == "/gated-count") {
      // As /count, once the test releases it.
      for (int i = 0; i < 1000 && !seen_.released; ++i) co_await Sleep(10ms);
      uint64_t size = 0, sum = 0;
      char buffer[10000];
      for (;;) {
        auto n = co_await r.body->Read(buffer);
        if (!n || *n == 0) break;
        for (size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(buffer[i]);
        size += *n;
      }
      co_await WriteText(w, std::to_string(size) + " " + std::to_string(sum));
    } else if (path == "/download") {
      // The query is the number of bytes to send, as in "/download?6291456".
      size_t total = std::stoul(r.url.raw_query);
      std::string piece(16384, 0);
      for (size_t sent = 0; sent < total;) {
        size_t n = std::min(piece.size(), total - sent);
        // The letter follows from the offset in the whole body, so the pieces join without a seam.
        // 16,384 leaves 4 when divided by 26, so the second piece starts with 'e', just as Pattern
        // has it.
        for (size_t i = 0; i < n; ++i) piece[i] = static_cast<char>('a' + (sent + i) % 26);
        if (!co_await w.Write(std::span<const char>(piece.data(), n))) break;
        sent += n;
      }
    } else if (path == "/big") {
      // More than the 2,048 bytes that HTTP/1 holds back, so the header goes out before the
      // handler ends and no length can be worked out.
      co_await WriteText(w, std::string(5000, 'x'));
    } else if (path == "/length") {
      w.header().Set("Content-Length", "5");
      // The declared 5 bytes are written as 3 and 2 with a flush between, which shows that the
      // length is counted over the whole reply and not per write.
      co_await WriteText(w, "hel");
      co_await w.Flush();
      co_await WriteText(w, "lo");
    } else if (path == "/too-long") {
      // Writes more at once than it declared: the write is refused.
      w.header().Set("Content-Length", "3");
      std::string big(5000, 'x');
      if (!co_await w.Write(std::span<const char>(big))) seen_.Call("/too-long:refused");
    } else if (path == "/short") {
      // Declares more than it writes: the connection cannot be reused.
      w.header().Set("Content-Length", "10");
      co_await WriteText(w, "abc");
      co_await w.Flush();
    } else if (path == "/no-content") {
      w.WriteHeader(204);
    } else if (path == "/html") {
      co_await WriteText(w, "<html><body>hi</body></html>");
    } else if (path == "/encoded") {
      w.header().Set("Content-Encoding", "gzip");
      co_await WriteText(w, "<html>");
    } else if (path == "/status") {
      w.WriteHeader(std::stoi(r.url.raw_query));
      co_await WriteText(w, "x");
    } else if (path == "/fields") {
      w.header().Add("Set-Cookie", "a=1");
      w.header().Add("Set-Cookie", "b=2");
      // Looks like two fields if the line break survives; the client must get it as one value.
      w.header().Set("X-Split", "one\r\nInjected: yes");
      w.header().Set("Bad Name", "dropped");
      co_await WriteText(w, "ok");
    } else if (path == "/wait-cancel") {
      auto cancel = r.cancel;
      bool fired = false;
      cancel->Subscribe([&seen = seen_] { seen.Cancelled(); });
      // Polls for at most about 2 s, 200 naps of 10 ms. The subscription above and this flag cover
      // both ways to learn of a cancellation.
      for (int i = 0; i < 200 && !cancel->fired(); ++i) co_await Sleep(10ms);
      fired = cancel->fired();
      std::string_view answer = fired ? "cancelled" : "not cancelled";
      co_await WriteText(w, answer);
    } else if (path == "/takeover") {
      if (!w.CanTakeOver()) {
        w.WriteHeader(500);
        co_await WriteText(w, "Hijacking not supported");
        co_return;
      }
      // From here the handler owns the stream and has to answer and close by itself; the response
      // writer is not used again on this path.
      auto taken = w.TakeOver();
      if (!taken) co_return;
      std::unique_ptr<Stream> stream = std::move(taken->stream);
      // Negative when there is no plain descriptor to give, as with TLS. The greeting then says
      // "plain=0" and leaves out the socket options.
      int fd = stream->PlainFd();
      std::string hello = "TAKEN plain=" + std::to_string(fd >= 0);
      if (fd >= 0) hello += " options=" + SocketOptions(fd);
      // Bytes that the server had read past the request head would be lost if the new owner did
      // not take them from here.
      hello += " ahead=" + taken->read_ahead + "\n";
      co_await stream->WriteAll(hello);
      char buffer[256];
      // Echoes until the client closes or a write fails, so that a test can check both directions
      // of the taken connection.
      for (;;) {
        auto n = co_await stream->ReadSome(buffer);
        if (!n || *n == 0) break;
        if (!co_await stream->WriteAll(std::span<const char>(buffer, *n))) break;
      }
      stream->Close();
    } else if (path == "/throw") {
      throw std::runtime_error("boom");
    } else {
      w.WriteHeader(404);
      co_await WriteText(w, "not found");
    }
  }

 private:
  Seen& seen_;
};

// ---- the server under test ---------------------------------------------------

class ServerUnderTest {
 public:
  // Port 0 lets the system choose a free one, so tests can run side by side. The port is read back
  // before the serving thread starts to use the acceptor.
  explicit ServerUnderTest(std::shared_ptr<Handler> handler,
                           std::shared_ptr<asio::ssl::context> tls = nullptr,
                           ServerLimits limits = {}) {
    auto acceptor = Listen(runtime_.context(), 0);
    EXPECT_TRUE(acceptor) << acceptor.error().Text();
    acceptor_.emplace(std::move(*acceptor));
    port_ = acceptor_->local_endpoint().port();
    runtime_.Run();
    // Serve blocks until accepting ends, so it needs a thread that is neither the test's nor one
    // that runs the event loops.
    serving_ = std::thread([this, handler, tls, limits] {
      result_ =
          tls ? ServeTLS(*acceptor_, tls, handler, limits) : Serve(*acceptor_, handler, limits);
    });
  }
  ~ServerUnderTest() {
    // The close is posted to the acceptor's own context because the accept loop is using it from
    // there. It makes that loop end, without which the join below would wait for ever.
    asio::post(runtime_.context(), [this] {
      boost::system::error_code ec;
      acceptor_->close(ec);
    });
    serving_.join();
  }
  int port() const { return port_; }

 private:
  // Two loops, so that connections in turn land on different threads.
  runtime::IoRuntime runtime_{2};
  // Declared after the runtime so that it is destroyed first: the acceptor belongs to the
  // runtime's context.
  std::optional<asio::ip::tcp::acceptor> acceptor_;
  std::thread serving_;
  Result<void> result_;
  int port_ = 0;
};

// ---- a raw client --------------------------------------------------------------

struct Response {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // Names are compared without regard to case. A missing field and an empty one both give "", so
  // Has is there to tell them apart; with repeated fields the first wins.
  std::string Get(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& [n, v] : fields) {
      if (strcasecmp(n.c_str(), std::string(name).c_str()) == 0) return true;
    }
    return false;
  }
};

// A blocking client that shows the bytes as they came. What arrives beyond the part asked for
// stays in buffer_ and is used by the next read, which is what makes pipelined replies and split
// packets work.
class RawClient {
 public:
  // With connect_now false the descriptor is made but not connected. The test that runs out of
  // descriptors needs that, as it could not create a socket later.
  RawClient(const std::string& host, int port, bool connect_now = true) {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address_);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      length_ = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address_);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      length_ = sizeof *a;
    }
    if (connect_now) Connect();
  }
  bool Connect() {
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address_), length_) == 0;
    return connected_;
  }
  ~RawClient() { Close(); }
  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Close() {
    // Setting the descriptor to -1 makes a second call harmless, so a test may close early and
    // leave the rest to the destructor.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int LocalPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6)
      return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a connection closed by the server into a plain failure; a SIGPIPE would
      // end the whole test program. One send may take only part of the data, hence the loop.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads more into the buffer; false at end of stream or time-out.
  bool More(std::chrono::milliseconds timeout = 5s) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out returns without setting eof_, which lets ClosedByPeer tell a quiet connection
    // from a closed one.
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Everything until the server closes.
  std::string ReadToEnd(std::chrono::milliseconds timeout = 5s) {
    // The limit applies to each wait and not to the sum, so a server that keeps sending can hold
    // this longer than `timeout`.
    while (More(timeout)) {
    }
    return std::exchange(buffer_, "");
  }

  // Data that arrives while waiting is kept in the buffer. False means that nothing came for the
  // given time, so tests also use it with a short limit to show that a connection is still open.
  bool ClosedByPeer(std::chrono::milliseconds timeout = 3s) {
    while (More(timeout)) {
    }
    return eof_;
  }

  std::string ReadUntil(std::string_view marker) {
    while (buffer_.find(marker) == std::string::npos) {
      // Without the marker the caller gets whatever did arrive, which makes a failed comparison
      // show the actual bytes.
      if (!More()) return std::exchange(buffer_, "");
    }
    size_t end = buffer_.find(marker) + marker.size();
    std::string out = buffer_.substr(0, end);
    buffer_.erase(0, end);
    return out;
  }
  std::string ReadExactly(size_t n) {
    while (buffer_.size() < n && More()) {
    }
    std::string out = buffer_.substr(0, n);
    // Erases what was taken and not `n`, as fewer bytes may have come before the end or a
    // time-out.
    buffer_.erase(0, out.size());
    return out;
  }

  // `head` has to be set for an answer to HEAD: it may declare a length with no body behind it,
  // and waiting for that body would run into the time-out.
  std::optional<Response> ReadResponse(bool head = false) {
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!More()) return std::nullopt;
    }
    Response r;
    std::string header = buffer_.substr(0, end);
    buffer_.erase(0, end + 4);
    size_t line_end = header.find("\r\n");
    r.status_line = header.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the three digits start at index 9; HTTP/1.0 has the same layout.
    r.status = std::stoi(r.status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? header.size() : line_end + 2;
    while (pos < header.size()) {
      size_t next = header.find("\r\n", pos);
      // The last field line has lost its line break, as the block was cut at the blank line, so it
      // ends where the text ends.
      if (next == std::string::npos) next = header.size();
      std::string line = header.substr(pos, next - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.fields.emplace_back(line.substr(0, colon), value);
      pos = next + 2;
    }
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.Has("Content-Length")) {
      size_t length = std::stoul(r.Get("Content-Length"));
      while (buffer_.size() < length) {
        if (!More()) return std::nullopt;
      }
      r.body = buffer_.substr(0, length);
      buffer_.erase(0, length);
    } else if (r.Get("Transfer-Encoding") == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buffer_.find("\r\n")) == std::string::npos) {
          if (!More()) return std::nullopt;
        }
        size_t size = std::stoul(buffer_.substr(0, eol), nullptr, 16);
        // The whole chunk must be there, with its size line and closing line break.
        // "5\r\nhello\r\n" has eol 1 and size 5, so 1 + 2 + 5 + 2 = 10 bytes are needed.
        while (buffer_.size() < eol + 2 + size + 2) {
          if (!More()) return std::nullopt;
        }
        r.body += buffer_.substr(eol + 2, size);
        buffer_.erase(0, eol + 2 + size + 2);
        // The last chunk is removed from the buffer before the loop ends, so the next response
        // starts cleanly. "0\r\n\r\n" is 5 bytes; trailers are not handled.
        if (size == 0) break;
      }
    } else {
      // With neither a length nor chunks the body runs until the server closes, so this also takes
      // up anything that follows.
      r.body = ReadToEnd();
    }
    return r;
  }

  std::optional<Response> Exchange(std::string_view request, bool head = false) {
    if (!Send(request)) return std::nullopt;
    return ReadResponse(head);
  }

 private:
  int fd_ = -1;
  sockaddr_storage address_{};
  socklen_t length_ = 0;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

// Splits at the first '=', so values may contain more of them, as a query does. The second field
// of a name is stored under "name#2"; a third would overwrite the second.
std::map<std::string, std::string> Described(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find('\n', pos);
    if (eol == std::string::npos) eol = body.size();
    std::string line = body.substr(pos, eol - pos);
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      std::string key = line.substr(0, eq);
      if (out.count(key)) key += "#2";
      out[key] = line.substr(eq + 1);
    }
    pos = eol + 1;
  }
  return out;
}

class PlainServerTest : public ::testing::Test {
 protected:
  // Declared before the server, so it is destroyed after it: handlers may still be recording while
  // the server shuts down.
  Seen seen_;
  ServerUnderTest server_{std::make_shared<TestHandler>(seen_)};
};

// ---- HTTP/1.x --------------------------------------------------------------------

TEST_F(PlainServerTest, ShortReplyGetsLengthDateAndSniffedType) {
  RawClient client("127.0.0.1", server_.port());
  auto r = client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->Get("Content-Length"), "7");
  EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
  // HTTP's preferred date format has a fixed width of 29 characters, so the size and the ending
  // check the form without depending on the clock.
  EXPECT_EQ(r->Get("Date").size(), 29u);
  EXPECT_TRUE(r->Get("Date").ends_with(" GMT"));
  EXPECT_EQ(r->body, "ping ok");
}

TEST_F(PlainServerTest, RequestFieldsOverIPv4AndIPv6) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    RawClient client(host, server_.port());
    ASSERT_TRUE(client.connected()) << host;
    // The two custom fields differ in case to show that they are gathered under one name,
    // X-Custom, with their values in the order sent.
    auto r = client.Exchange(
        "POST /describe?a=1&b=%20 HTTP/1.1\r\nHost: example.test:80\r\nx-custom: one\r\n"
        "X-CUSTOM: two\r\nContent-Length: 4\r\n\r\nbody");
    ASSERT_TRUE(r) << host;
    auto d = Described(r->body);
    EXPECT_EQ(d["method"], "POST");
    EXPECT_EQ(d["path"], "/describe");
    EXPECT_EQ(d["raw_query"], "a=1&b=%20");
    EXPECT_EQ(d["request_uri"], "/describe?a=1&b=%20");
    EXPECT_EQ(d["host"], "example.test:80");
    EXPECT_EQ(d["scheme"], "");
    EXPECT_EQ(d["proto"], "1.1");
    EXPECT_EQ(d["content_length"], "4");
    EXPECT_EQ(d["field X-Custom"], "one");
    EXPECT_EQ(d["field X-Custom#2"], "two");
    // Host is given to the handler as a member of the request and does not appear among its
    // fields.
    EXPECT_EQ(d.count("field Host"), 0u);
    EXPECT_EQ(d["body"], "body");
    std::string expected_remote =
        (host == "::1" ? "[::1]:" : "127.0.0.1:") + std::to_string(client.LocalPort());
    EXPECT_EQ(d["remote_addr"], expected_remote);
  }
}

TEST_F(PlainServerTest, AbsoluteFormTarget) {
  RawClient client("127.0.0.1", server_.port());
  auto r = client.Exchange(
      "GET http://origin.test:8080/describe%2Fx?q=1 HTTP/1.1\r\nHost: other\r\n\r\n");
  ASSERT_TRUE(r);
  auto d = Described(r->body);
  // A target in absolute form overrides the Host field, which says "other" here. The path is
  // decoded, so %2F becomes a slash, while raw_path keeps the spelling that the client used.
  EXPECT_EQ(d["scheme"], "http");
  EXPECT_EQ(d["url.host"], "origin.test:8080");
  EXPECT_EQ(d["host"], "origin.test:8080");
  EXPECT_EQ(d["path"], "/describe/x");
  EXPECT_EQ(d["raw_path"], "/describe%2Fx");
  EXPECT_EQ(d["request_uri"], "http://origin.test:8080/describe%2Fx?q=1");
  EXPECT_EQ(seen_.Calls("/describe/x"), 1);
  // The first line of the body says the method.
  EXPECT_EQ(d["method"], "GET");
}

TEST_F(PlainServerTest, PersistentAndPipelinedRequests) {
  RawClient client("127.0.0.1", server_.port());
  ASSERT_TRUE(
      client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /html HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Both requests went out in one send, so the replies must come back in order and be framed
  // exactly; the first one's length decides where the second begins.
  auto first = client.ReadResponse();
  auto second = client.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "ping ok");
  EXPECT_EQ(second->Get("Content-Type"), "text/html; charset=utf-8");
  // Still open for a third.
  auto third = client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 200);
}

TEST_F(PlainServerTest, IdleConnectionStaysOpen) {
  RawClient client("127.0.0.1", server_.port());
  EXPECT_FALSE(client.More(1500ms));
  // More also returns false for a closed connection, so the check above is not enough; this one
  // looks at the end-of-stream flag.
  EXPECT_FALSE(client.ClosedByPeer(10ms));
  auto r = client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ping ok");
}

TEST_F(PlainServerTest, HugeHeaderBlockGets431AndClose) {
  RawClient client("127.0.0.1", server_.port());
  std::string request = "GET /ping HTTP/1.1\r\nHost: x\r\n";
  // Gives over 2,000,000 bytes of fields, each of them small, so it is the size of the whole block
  // that counts.
  for (int i = 0; i < 2048; ++i)
    request += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
  request += "\r\n";
  // Sends from a second thread because the server may answer and stop reading midway. One thread
  // could block in send with the answer waiting unread.
  std::thread sender([&] { client.Send(request); });
  auto r = client.ReadResponse();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(client.ClosedByPeer());
  EXPECT_EQ(seen_.Calls("/ping"), 0);
}

TEST_F(PlainServerTest, SingleLongHeaderFieldIsServed) {
  RawClient client("127.0.0.1", server_.port());
  auto r = client.Exchange(
      "GET /describe HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(100 * 1024, 'a') + "\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // The handler reports the size of a long value, so 102400 shows that the field arrived whole.
  EXPECT_EQ(Described(r->body)["field X-Long"], std::to_string(100 * 1024));
}

TEST_F(PlainServerTest, MalformedRequestsNeverReachTheHandler) {
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"GET /ping HTTP/1.1\r\n\r\n", 400},
      {"GET /ping HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET /ping HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"GET /ping%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET ping HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"NOT A REQUEST\r\n\r\n", 400},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nBad Field: y\r\n\r\n", 400},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      // Lengths past the signed 64-bit range once read as "no body", so the
      // body was taken for the next request.
      {"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n"
       "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n", 400},
      {"POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n", 417},
  };
  // Each case has its own connection, since an error must also close it: after a malformed head
  // the server cannot know where the next request starts.
  for (const Case& c : cases) {
    RawClient client("127.0.0.1", server_.port());
    auto r = client.Exchange(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status, c.status) << c.request;
    EXPECT_EQ(r->Get("Connection"), "close");
    EXPECT_TRUE(client.ClosedByPeer()) << c.request;
  }
  // Checked before the HTTP/1.0 request below, which does reach the handler and would raise the
  // count to 1.
  EXPECT_EQ(seen_.Calls("/ping"), 0);
  // HTTP/1.0 needs no Host, and CONNECT neither.
  RawClient old("127.0.0.1", server_.port());
  auto r = old.Exchange("GET /ping HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r->body, "ping ok");
}

TEST_F(PlainServerTest, OptionsStarIsAnsweredByTheServer) {
  RawClient client("127.0.0.1", server_.port());
  auto r = client.Exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->Get("Content-Length"), "0");
  EXPECT_TRUE(r->body.empty());
  // The target "*" is not a path, and the count shows that the handler was not asked.
  EXPECT_EQ(seen_.Calls("*"), 0);
}

TEST_F(PlainServerTest, BodiesAreStreamedToTheHandler) {
  // The handler answers from the first bytes while the rest is not sent yet.
  {
    RawClient client("127.0.0.1", server_.port());
    ASSERT_TRUE(client.Send(
        "POST /first-bytes HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nhello"));
    // Only 5 of the 1,000,000 declared bytes were sent, so an answer proves that the handler ran
    // before the body was complete.
    EXPECT_TRUE(client.ReadUntil("hello").ends_with("hello"));
    // Too much of the body is left to read it away: the reply ends and so
    // does the connection.
    EXPECT_TRUE(client.ReadToEnd().ends_with("0\r\n\r\n"));
  }
  {
    RawClient client("127.0.0.1", server_.port());
    ASSERT_TRUE(
        client.Send("POST /first-bytes HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5\r\nhello\r\n"));
    EXPECT_TRUE(client.ReadUntil("hello").ends_with("hello"));
    // The rest of a chunked body is read away after the handler and the
    // connection goes on.
    ASSERT_TRUE(client.Send("3\r\nabc\r\n0\r\n\r\n"));
    // ReadUntil has taken everything up to "hello"; what remains is the line break that closes
    // this chunk and then the last chunk.
    EXPECT_EQ(client.ReadUntil("0\r\n\r\n"), "\r\n0\r\n\r\n");
    auto r = client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ping ok");
  }
}

TEST_F(PlainServerTest, ChunkedBodyWithTrailerAndDiscardedRemainder) {
  RawClient client("127.0.0.1", server_.port());
  auto r = client.Exchange(
      "POST /describe HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nX-Trailer: t\r\n\r\n");
  ASSERT_TRUE(r);
  auto d = Described(r->body);
  // The chunks of 3 and 4 bytes are joined, and the extension after the second size is left out.
  // Neither the framing field nor the trailer shows up among the request's fields.
  EXPECT_EQ(d["body"], "abcdefg");
  EXPECT_EQ(d["chunked"], "1");
  EXPECT_EQ(d["content_length"], "-1");
  EXPECT_EQ(d.count("field Transfer-Encoding"), 0u);
  EXPECT_EQ(d.count("field X-Trailer"), 0u);
  // A small unread body is read away and the connection goes on.
  r = client.Exchange("POST /ping HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ping ok");
  r = client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ping ok");
}

TEST_F(PlainServerTest, ExpectContinueIsSentWhenTheBodyIsRead) {
  RawClient client("127.0.0.1", server_.port());
  ASSERT_TRUE(client.Send(
      "POST /describe HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  // ReadResponse returns as soon as it has a 1xx head, because such a reply has no body. The
  // client keeps its own body back until then, so a server that failed to send the interim reply
  // would leave both sides waiting.
  auto interim = client.ReadResponse();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status_line, "HTTP/1.1 100 Continue");
  ASSERT_TRUE(client.Send("ok"));
  auto r = client.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(Described(r->body)["body"], "ok");
}

TEST_F(PlainServerTest, ResponseFraming) {
  // Shows how the end of a body is marked. A short reply gets a length; one flushed early or
  // larger than the held-back bytes is chunked on HTTP/1.1. HTTP/1.0 knows no chunks, so there the
  // end of the connection marks it, even if the client asked for keep-alive.
  struct Case {
    std::string request;
    std::string status_line;
    std::string content_length;
    std::string transfer_encoding;
    std::string body;
    bool closes;
  };
  const Case cases[] = {
      {"GET /chunks HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "", "chunked",
       std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'), false},
      {"GET /big HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "", "chunked",
       std::string(5000, 'x'), false},
      {"GET /big HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK", "", "", std::string(5000, 'x'), true},
      {"GET /chunks HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "", "",
       std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'), true},
      {"GET /ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", "7", "",
       "ping ok", false},
      {"GET /length HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", "5", "", "hello", false},
      {"GET /no-content HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 204 No Content", "", "", "", false},
      {"GET /status?299 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 299 status code 299", "1", "", "x",
       false},
      {"GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK", "7", "",
       "ping ok", true},
  };
  for (const Case& c : cases) {
    RawClient client("127.0.0.1", server_.port());
    auto r = client.Exchange(c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->status_line, c.status_line) << c.request;
    EXPECT_EQ(r->Get("Content-Length"), c.content_length) << c.request;
    EXPECT_EQ(r->Get("Transfer-Encoding"), c.transfer_encoding) << c.request;
    EXPECT_EQ(r->body, c.body) << c.request;
    if (c.closes) {
      EXPECT_TRUE(client.ClosedByPeer()) << c.request;
    } else {
      // Waiting 200 ms without a close is taken as open. The time adds up over the cases, so it is
      // kept short.
      EXPECT_FALSE(client.ClosedByPeer(200ms)) << c.request;
    }
  }
}

TEST_F(PlainServerTest, HeadGetsTheFieldsWithoutBody) {
  RawClient client("127.0.0.1", server_.port());
  auto r = client.Exchange("HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("Content-Length"), "7");
  EXPECT_EQ(r->Get("Content-Type"), "text/plain; charset=utf-8");
  // Nothing follows the header block: the next answer comes right after it.
  r = client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ping ok");
}

TEST_F(PlainServerTest, ShortDeclaredLengthEndsTheConnection) {
  RawClient client("127.0.0.1", server_.port());
  ASSERT_TRUE(client.Send("GET /short HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string all = client.ReadToEnd();
  // Ten bytes were declared and three written. Since the client would count the next reply as part
  // of this one, the connection has to end right after "abc".
  EXPECT_TRUE(all.ends_with("\r\n\r\nabc")) << all;
}

TEST_F(PlainServerTest, SniffingAndFieldHygiene) {
  RawClient client("127.0.0.1", server_.port());
  auto r = client.Exchange("GET /encoded HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Has("Content-Type"));
  r = client.Exchange("GET /fields HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  std::vector<std::string> cookies;
  for (const auto& [n, v] : r->fields) {
    if (n == "Set-Cookie") cookies.push_back(v);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  // CR and LF each became a space, hence the two in a row.
  EXPECT_EQ(r->Get("X-Split"), "one  Injected: yes");
  EXPECT_FALSE(r->Has("Injected"));
  EXPECT_FALSE(r->Has("Bad Name"));
}

TEST_F(PlainServerTest, TakeOverHandsTheConnectionAndReadAhead) {
  RawClient client("127.0.0.1", server_.port());
  ASSERT_TRUE(client.Send("CONNECT /takeover HTTP/1.1\r\nHost: x:1\r\n\r\nearly"));
  // The accepted connection is non-blocking (splice needs it), without
  // Nagle's delay, and sends keep-alive probes after 15 s idle, every 15 s.
  EXPECT_EQ(client.ReadUntil("\n"),
            "TAKEN plain=1 options=nonblocking,nodelay,keepalive=15/15 ahead=early\n");
  ASSERT_TRUE(client.Send("later bytes"));
  EXPECT_EQ(client.ReadExactly(11), "later bytes");
}

TEST_F(PlainServerTest, CancellationFiresWhenTheClientGoesAway) {
  {
    RawClient client("127.0.0.1", server_.port());
    ASSERT_TRUE(client.Send("GET /wait-cancel HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Gives the handler time to start and subscribe. Leaving the block then closes the client's
    // socket, which is the event under test.
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(seen_.WaitCancelled(3s));
}

TEST_F(PlainServerTest, HandlerExceptionClosesOnlyItsConnection) {
  RawClient client("127.0.0.1", server_.port());
  ASSERT_TRUE(client.Send("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Nothing had been written when the handler threw, so the client sees just the close; the second
  // connection shows that the server itself lives on.
  EXPECT_TRUE(client.ClosedByPeer());
  RawClient other("127.0.0.1", server_.port());
  auto r = other.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Accepting when the process is out of descriptors is retried, not fatal.
TEST_F(PlainServerTest, AcceptRetriesWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens a pipe whenever its type checks meet a new
  // type, and dies when it cannot; the normal build covers this path.
  GTEST_SKIP() << "needs free descriptors in the sanitizer runtime";
#endif
  // The socket is created now because no new descriptor can be made once the limit is lowered;
  // connecting later needs none.
  RawClient client("127.0.0.1", server_.port(), false);
  ::testing::internal::CaptureStderr();
  // dup returns the lowest free number. All smaller ones are in use, so a limit equal to this
  // number leaves no room: with 0 to 19 open, the probe is 20 and descriptors must stay below 20.
  int probe = dup(0);
  close(probe);
  rlimit original;
  getrlimit(RLIMIT_NOFILE, &original);
  rlimit lowered = original;
  // No descriptor above the ones in use can be made now.
  lowered.rlim_cur = static_cast<rlim_t>(probe);
  setrlimit(RLIMIT_NOFILE, &lowered);
  // Accepting the connection fails for now.
  ASSERT_TRUE(client.Connect());
  // The connection completes in the kernel's queue, while accepting it fails and is tried again.
  // Once the limit is restored the next try can succeed.
  std::this_thread::sleep_for(300ms);
  setrlimit(RLIMIT_NOFILE, &original);
  auto r = client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ping ok");
  EXPECT_NE(log.find("http: Accept error: accept tcp [::]:"), std::string::npos) << log;
  EXPECT_NE(log.find("too many open files; retrying in 5ms"), std::string::npos) << log;
}

TEST(Listen, ReportsTheSystemReason) {
  asio::io_context context;
  auto first = Listen(context, 0);
  ASSERT_TRUE(first);
  int port = first->local_endpoint().port();
  // `first` still holds the port, so binding it again has to fail.
  auto second = Listen(context, port);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(),
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
  // Ports end at 65535, and the message shows that this is refused before any bind.
  auto invalid = Listen(context, 70000);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "listen tcp: address 70000: invalid port");
}

// ---- TLS and HTTP/2 ----------------------------------------------------------------

std::shared_ptr<asio::ssl::context> ServerTls(const testing::CertFiles& files,
                                              const char* tls12_suites = nullptr) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // This list governs TLS 1.2 and below; the TLS 1.3 suites are configured separately and stay as
  // they are.
  if (tls12_suites) SSL_CTX_set_cipher_list(ctx, tls12_suites);
  tls->use_certificate_chain_file(files.server_cert);
  tls->use_private_key_file(files.server_key, asio::ssl::context::pem);
  tls->load_verify_file(files.ca);
  // Clients must present a certificate that the loaded authority signed, so the clients here carry
  // one, except where its absence is the test.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SelectAlpn(*tls);
  return tls;
}

// The tests fill this by position, as in {url, true, "", false, cipher}, so a new member belongs
// at the end.
struct CurlOptions {
  std::string url;
  bool http2 = true;
  std::string upload;
  bool head = false;
  std::string cipher;
};

testing::CurlResponse CurlGet(const testing::CertFiles& files, const CurlOptions& o) {
  testing::CurlRequest request;
  request.url = o.url;
  request.http2 = o.http2;
  request.ca = files.ca;
  request.client_cert = files.client_cert;
  request.client_key = files.client_key;
  request.body = o.upload;
  request.head = o.head;
  request.tls12_ciphers = o.cipher;
  return testing::CurlPerform(request);
}

// The members depend on each other in this order: the directory holds the certificate files, and
// the server needs those and Seen. Destruction runs the other way, so the server stops first.
class TlsServerTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  testing::CertFiles files_ = testing::WriteCertFiles(dir_.path());
  Seen seen_;
  ServerUnderTest server_{std::make_shared<TestHandler>(seen_), ServerTls(files_)};
  std::string Url(std::string_view path) {
    return "https://localhost:" + std::to_string(server_.port()) + std::string(path);
  }
};

TEST_F(TlsServerTest, Http2AndHttp11ByAlpn) {
  auto h2 = CurlGet(files_, {Url("/ping")});
  ASSERT_TRUE(h2.ok()) << h2.error;
  EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.body, "ping ok");
  // HTTP/2 field names are sent in lower case, unlike those in the HTTP/1 tests.
  EXPECT_NE(h2.header.find("content-length: 7"), std::string::npos) << h2.header;
  EXPECT_NE(h2.header.find("content-type: text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(h2.header.find("date: "), std::string::npos);

  auto h1 = CurlGet(files_, {Url("/ping"), false});
  ASSERT_TRUE(h1.ok()) << h1.error;
  EXPECT_EQ(h1.version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(h1.body, "ping ok");
}

TEST_F(TlsServerTest, Http2RequestsCarryAPathAndStreamBodies) {
  std::string upload(300000, 'u');
  auto r = CurlGet(files_, {Url("/describe?q=1"), true, upload});
  ASSERT_TRUE(r.ok()) << r.error;
  auto d = Described(r.body);
  EXPECT_EQ(d["proto"], "2.0");
  EXPECT_EQ(d["scheme"], "");
  EXPECT_EQ(d["url.host"], "");
  EXPECT_EQ(d["host"], "localhost:" + std::to_string(server_.port()));
  EXPECT_EQ(d["request_uri"], "/describe?q=1");
  EXPECT_EQ(d["content_length"], "300000");
  EXPECT_EQ(d["body"].size(), upload.size());

  auto big = CurlGet(files_, {Url("/chunks")});
  ASSERT_TRUE(big.ok()) << big.error;
  EXPECT_EQ(big.body.size(), 3000u);
  // The handler flushed before it was done, so no length was known. HTTP/2 needs no chunked coding
  // for this, as a flag on the stream's last frame ends the body.
  EXPECT_EQ(big.header.find("content-length"), std::string::npos);

  auto head = CurlGet(files_, {Url("/ping"), true, "", true});
  ASSERT_TRUE(head.ok()) << head.error;
  EXPECT_NE(head.header.find("content-length: 7"), std::string::npos) << head.header;
  EXPECT_TRUE(head.body.empty());
}

TEST_F(TlsServerTest, Http2AnswerReachesAClientStillSendingItsBody) {
  // The handler answers without reading the body, which comes after the
  // request's header: the answer goes out whole before the stream is reset.
  // curl takes that reset for an error when its upload is still going (on a
  // busy machine even 5 bytes can be), though it has the whole answer; when
  // its next write of the body comes before it reads what arrived, it drops
  // the answer unread. So each size gets a few tries: the answer must reach
  // curl in one of them, which it never would if the reset went out first.
  for (size_t size : {size_t{5}, size_t{1000}}) {
    testing::CurlResponse r;
    // Stops at the first try that brought a status. A reset reported by curl is accepted along the
    // way, but any other error fails the test.
    for (int attempt = 0; attempt < 5 && r.status == 0; ++attempt) {
      r = CurlGet(files_, {Url("/ping"), true, std::string(size, 'b')});
      EXPECT_TRUE(r.ok() || r.error.find("Stream error") != std::string::npos)
          << size << ": " << r.error;
    }
    EXPECT_EQ(r.version, CURL_HTTP_VERSION_2_0);
    EXPECT_EQ(r.status, 200) << size;
    EXPECT_EQ(r.body, "ping ok") << size;
  }
  // The connection still serves others afterwards.
  auto again = CurlGet(files_, {Url("/ping")});
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(again.body, "ping ok");
}

TEST_F(TlsServerTest, WritesBeyondTheDeclaredLengthFailOnBothProtocols) {
  for (bool http2 : {false, true}) {
    auto r = CurlGet(files_, {Url("/too-long"), http2});
    ASSERT_TRUE(r.ok()) << http2 << ": " << r.error;
    // The handler offered 5,000 bytes after declaring 3; the client gets a complete reply of the
    // declared size.
    EXPECT_EQ(r.body, "xxx") << http2;
  }
  // The handler hears of the refusal once its write has drained, which may
  // be after the client has the whole reply.
  for (int i = 0; i < 200 && seen_.Calls("/too-long:refused") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen_.Calls("/too-long:refused"), 2);
}

// Yields the same bytes as /download, so the client can compare without the server's data being
// stored anywhere.
std::string Pattern(size_t n) {
  std::string out(n, 0);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// Must match /count and /gated-count in both formula and layout. For "ab" it is 97 * 31 + 98 =
// 3105, giving "2 3105".
std::string Checksum(const std::string& data) {
  uint64_t sum = 0;
  for (unsigned char c : data) sum = sum * 31 + c;
  return std::to_string(data.size()) + " " + std::to_string(sum);
}

TEST_F(TlsServerTest, Http2LargeBodiesBothWays) {
  // Beyond every flow-control window, in both directions.
  std::string upload = Pattern(5 << 20);
  // The pattern repeats after 26 bytes; this byte, a 'v' until now, marks one place, so data put
  // together in the wrong order is more likely to change the sum.
  upload[12345] = 'X';
  auto up = CurlGet(files_, {Url("/count"), true, upload});
  ASSERT_TRUE(up.ok()) << up.error;
  EXPECT_EQ(up.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(up.body, Checksum(upload));

  auto down = CurlGet(files_, {Url("/download?" + std::to_string(6 << 20))});
  ASSERT_TRUE(down.ok()) << down.error;
  EXPECT_EQ(down.body.size(), size_t{6 << 20});
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 6 MiB strings on a mismatch.
  EXPECT_TRUE(down.body == Pattern(6 << 20));
}

// A TLS client on its own connection, for keep-alive and going away.
class TlsClient {
 public:
  // Connects and shakes hands synchronously. Both calls throw on failure, so a client that could
  // not get through ends the test at once.
  explicit TlsClient(const testing::CertFiles& files, int port)
      : tls_(asio::ssl::context::tls_client) {
    tls_.load_verify_file(files.ca);
    tls_.use_certificate_chain_file(files.client_cert);
    tls_.use_private_key_file(files.client_key, asio::ssl::context::pem);
    // A stream takes the context's settings when it is made.
    stream_.emplace(io_, tls_);
    stream_->next_layer().connect(
        {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)});
    stream_->handshake(asio::ssl::stream_base::client);
  }
  void Send(const std::string& data) { asio::write(*stream_, asio::buffer(data)); }
  std::string ReadUntil(const std::string& marker) {
    char buffer[4096];
    while (got_.find(marker) == std::string::npos) {
      boost::system::error_code ec;
      size_t n = stream_->read_some(asio::buffer(buffer), ec);
      if (ec) break;
      got_.append(buffer, n);
    }
    // Returns all that has arrived, including bytes after the marker, so unlike RawClient it suits
    // one exchange at a time.
    return std::exchange(got_, "");
  }
  // Closes TCP without the TLS closing message, as a client that vanishes would.
  void Drop() { stream_->next_layer().close(); }

 private:
  asio::io_context io_;
  asio::ssl::context tls_;
  // Optional because it can be made only after the context is set up. Being declared after the
  // context and the io_context, it is also destroyed before them.
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> stream_;
  std::string got_;
};

TEST_F(TlsServerTest, Http11OverTlsKeepsTheConnectionAndSeesTheClientLeave) {
  TlsClient client(files_, server_.port());
  for (int i = 0; i < 3; ++i) {
    client.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
    // All three rounds use the one connection, so a server that closed after a reply would fail
    // the second.
    EXPECT_NE(client.ReadUntil("ping ok").find("HTTP/1.1 200 OK"), std::string::npos) << i;
  }
  client.Send("GET /wait-cancel HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  client.Drop();
  EXPECT_TRUE(seen_.WaitCancelled(3s));
}

TEST_F(TlsServerTest, Http2CannotBeTakenOver) {
  auto r = CurlGet(files_, {Url("/takeover")});
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Hijacking not supported");
}

// An HTTP/2 client of the test's own making, for what curl does not let a
// test do: reset a stream, hold a body back, open more streams than allowed.
struct H2Client {
  H2Client(const testing::CertFiles& files, int port)
      : bridge(port, files.ca, files.client_cert, files.client_key), peer(bridge.fd(), false) {}
  // Must stay before the peer, which is built on the bridge's descriptor; members are initialised
  // in the order of their declaration.
  testing::TlsBridge bridge;
  testing::H2Peer peer;
};

testing::Fields Head(const std::string& method, const std::string& path) {
  return {{":method", method}, {":scheme", "https"}, {":authority", "localhost"}, {":path", path}};
}

// A request body that sends 1,000 bytes and then nothing more.
auto FirstBytesOnly() {
  // The flag lives in the lambda itself, so each request needs a fresh one from this function.
  // NGHTTP2_ERR_DEFERRED tells nghttp2 that no data is ready yet: the stream stays open, without
  // an end, until the body is resumed, which does not happen here.
  return [sent = false](uint8_t* buf, size_t length, uint32_t*) mutable {
    if (sent) return ssize_t{NGHTTP2_ERR_DEFERRED};
    sent = true;
    size_t n = std::min<size_t>(length, 1000);
    std::memset(buf, 'b', n);
    return static_cast<ssize_t>(n);
  };
}

TEST_F(TlsServerTest, Http2ClientResettingAStreamMidBodyEndsThatRequestOnly) {
  H2Client client(files_, server_.port());
  ASSERT_GE(client.bridge.fd(), 0);
  testing::H2Peer& peer = client.peer;
  peer.Start();
  // Some of the body, then nothing more until the reset.
  int32_t reading = peer.Request(Head("POST", "/read-body"), FirstBytesOnly());
  // The handler must be running before the reset goes out; otherwise the request could end before
  // there was anything to cancel.
  ASSERT_TRUE(seen_.WaitCalls("/read-body", 1, 5s));
  peer.Reset(reading, NGHTTP2_CANCEL);
  EXPECT_TRUE(seen_.WaitCancelled(5s));
  EXPECT_TRUE(seen_.WaitCalls("/read-body:failed", 1, 5s));
  EXPECT_EQ(seen_.Calls("/read-body:ended"), 0);
  // The connection goes on serving.
  int32_t ping = peer.Request(Head("GET", "/ping"));
  ASSERT_TRUE(peer.WaitFor([&](testing::H2Peer& p) { return p.stream(ping).closed; }));
  // Waits for nothing: the predicate returns true at once and is used to look at the peer's
  // streams.
  peer.WaitFor([&](testing::H2Peer& p) {
    EXPECT_EQ(p.stream(ping).data, "ping ok");
    EXPECT_EQ(p.stream(ping).close_code, 0u);
    EXPECT_FALSE(p.goaway_received());
    return true;
  });
}

TEST(TlsServer, Http2StalledBodyResetsItsStreamOnly) {
  testing::TempDir dir;
  testing::CertFiles files = testing::WriteCertFiles(dir.path());
  Seen seen;
  // The handler gets its first 1,000 bytes, and 300 ms without more must then fail its read. The
  // waits below allow 5 s, so a busy machine does not upset the test.
  ServerUnderTest server(std::make_shared<TestHandler>(seen), ServerTls(files),
                         ServerLimits{.body_timeout = 300ms});
  H2Client client(files, server.port());
  ASSERT_GE(client.bridge.fd(), 0);
  testing::H2Peer& peer = client.peer;
  peer.Start();
  int32_t stalled = peer.Request(Head("POST", "/read-body"), FirstBytesOnly());
  ASSERT_TRUE(seen.WaitCalls("/read-body:failed", 1, 5s));
  ASSERT_TRUE(peer.WaitFor([&](testing::H2Peer& p) { return p.stream(stalled).closed; }));
  // The connection goes on serving.
  int32_t ping = peer.Request(Head("GET", "/ping"));
  ASSERT_TRUE(peer.WaitFor([&](testing::H2Peer& p) { return p.stream(ping).closed; }));
  peer.WaitFor([&](testing::H2Peer& p) {
    EXPECT_TRUE(p.stream(stalled).reset_received);
    // The stream is ended with a code of its own and without GOAWAY, which would have announced
    // the end of the whole connection.
    EXPECT_EQ(p.stream(stalled).close_code, uint32_t{NGHTTP2_CANCEL});
    EXPECT_EQ(p.stream(ping).data, "ping ok");
    EXPECT_FALSE(p.goaway_received());
    return true;
  });
  EXPECT_EQ(seen.Calls("/read-body:ended"), 0);
}

TEST_F(TlsServerTest, Http2SettingsAndTheStreamLimit) {
  H2Client client(files_, server_.port());
  ASSERT_GE(client.bridge.fd(), 0);
  testing::H2Peer& peer = client.peer;
  // All of them go out before the server's settings have been read, each
  // holding its body back.
  std::vector<int32_t> ids;
  // Five more than the 250 streams that the server allows. Deferring every body keeps the accepted
  // ones open, so that no place becomes free for the last five.
  for (int i = 0; i < 255; ++i) {
    ids.push_back(peer.Request(Head("POST", "/count"), [](uint8_t*, size_t, uint32_t*) {
      return ssize_t{NGHTTP2_ERR_DEFERRED};
    }));
  }
  peer.Start();
  int refused = 0;
  ASSERT_TRUE(peer.WaitFor([&](testing::H2Peer& p) {
    // The predicate may run many times as frames arrive, so the count starts afresh on each run.
    refused = 0;
    for (int32_t id : ids) {
      if (p.stream(id).closed && p.stream(id).close_code == NGHTTP2_REFUSED_STREAM) ++refused;
    }
    return refused == 5;
  })) << refused;
  EXPECT_TRUE(seen_.WaitCalls("/count", 250, 5s));
  peer.WaitFor([&](testing::H2Peer& p) {
    EXPECT_EQ(p.RemoteSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 250u);
    EXPECT_EQ(p.RemoteSetting(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE), 1u << 20);
    EXPECT_EQ(p.RemoteSetting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), (1u << 20) + 4096);
    // Streams are taken in the order they were opened, so the first 250 are in use and the refused
    // ones are the last five.
    for (int i = 0; i < 250; ++i) EXPECT_FALSE(p.stream(ids[i]).closed) << i;
    return true;
  });
  // Waiting for 250 calls proves only that at least so many came; this shows that no refused
  // stream reached the handler.
  EXPECT_EQ(seen_.Calls("/count"), 250);
}

TEST_F(TlsServerTest, Http2BodyNobodyReadsYetStopsAtTheStreamWindow) {
  const std::string upload = Pattern(4 << 20);
  // Shared with the body callback, and atomic because the test reads it while the peer may still
  // be sending.
  auto given = std::make_shared<std::atomic<size_t>>(0);
  H2Client client(files_, server_.port());
  ASSERT_GE(client.bridge.fd(), 0);
  testing::H2Peer& peer = client.peer;
  peer.Start();
  int32_t id = peer.Request(Head("POST", "/gated-count"),
                            [given, &upload](uint8_t* buf, size_t length, uint32_t* flags) {
                              size_t at = *given;
                              size_t n = std::min(length, upload.size() - at);
                              std::memcpy(buf, upload.data() + at, n);
                              *given += n;
                              // Marks the end along with the last bytes, so no extra call is
                              // needed to send an empty final piece.
                              if (*given == upload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
                              return static_cast<ssize_t>(n);
                            });
  ASSERT_TRUE(seen_.WaitCalls("/gated-count", 1, 5s));
  // The connection's window is far larger: the stream's holds the client.
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(given->load(), 0u);
  // The stream's window is 1,048,576 bytes and the upload four times that. With a handler that
  // does not read, the server must not grant more, so the client cannot get past the first window.
  EXPECT_LE(given->load(), size_t{1} << 20);
  seen_.released = true;
  ASSERT_TRUE(peer.WaitFor([&](testing::H2Peer& p) { return p.stream(id).closed; }, 20s));
  peer.WaitFor([&](testing::H2Peer& p) {
    // After the release the upload continues where it stopped; the checksum shows that nothing was
    // lost or repeated by the pause.
    EXPECT_EQ(p.stream(id).data, Checksum(upload));
    EXPECT_EQ(p.stream(id).close_code, 0u);
    return true;
  });
}

// gRPC's own clients send one when a call is cancelled between taking a
// stream number and sending its headers: it must not end the connection.
TEST_F(TlsServerTest, Http2ResetOfAStreamNeverOpenedIsIgnored) {
  testing::TlsBridge bridge(server_.port(), files_.ca, files_.client_cert, files_.client_key);
  ASSERT_GE(bridge.fd(), 0);
  // Builds a frame by hand: nine bytes of header, then the payload. Only the lowest byte of the
  // length and of the stream number is filled in, which is enough for the tiny frames used here.
  auto frame = [](char type, char flags, char stream, const std::string& payload) {
    return std::string{0, 0, static_cast<char>(payload.size()), type, flags, 0, 0, 0, stream} +
           payload;
  };
  // GET https://localhost/ping, its fields literal and never indexed.
  const std::string block = std::string("\x82\x87\x04\x05/ping\x01\x09localhost");
  // The reset for stream 5 is sent before any request, so that stream was never opened. Its
  // payload is given a length of 4 because its zero bytes would otherwise end the string at once.
  // The request on stream 1 follows and must still be answered.
  const std::string out = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, "") +
                          frame(3, 0, 5, std::string("\0\0\0\x08", 4)) + frame(1, 5, 1, block);
  ASSERT_EQ(send(bridge.fd(), out.data(), out.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(out.size()));
  // Without this limit a server that kept the connection open and silent would block recv for
  // ever; now it fails after 5 s and the loop ends.
  timeval limit{5, 0};
  setsockopt(bridge.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string got;
  char buffer[4096];
  // The body is not compressed inside HTTP/2 frames, so its text can be searched for without
  // decoding them.
  for (ssize_t n; got.find("ping ok") == std::string::npos &&
                  (n = recv(bridge.fd(), buffer, sizeof buffer, 0)) > 0;) {
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("ping ok"), std::string::npos) << got.size();
}

TEST_F(TlsServerTest, TlsTakeOverKeepsTheConnectionEncrypted) {
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->load_verify_file(files_.ca);
  tls->use_certificate_chain_file(files_.client_cert);
  tls->use_private_key_file(files_.client_key, asio::ssl::context::pem);
  asio::io_context io;
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, *tls);
  stream.next_layer().connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server_.port())});
  stream.handshake(asio::ssl::stream_base::client);
  std::string request = "CONNECT /takeover HTTP/1.1\r\nHost: x:1\r\n\r\nearly";
  asio::write(stream, asio::buffer(request));
  std::string got;
  char buffer[256];
  while (got.find('\n') == std::string::npos)
    got.append(buffer, stream.read_some(asio::buffer(buffer)));
  // "plain=0" says that the handler was given no descriptor, so it had to go on through the TLS
  // stream. The early bytes arrive as they do on a plain connection.
  EXPECT_EQ(got, "TAKEN plain=0 ahead=early\n");
  asio::write(stream, asio::buffer(std::string("more")));
  // The four bytes come back decrypted by the same TLS session, which shows that the takeover left
  // it intact.
  got.clear();
  while (got.size() < 4) got.append(buffer, stream.read_some(asio::buffer(buffer)));
  EXPECT_EQ(got, "more");
}

TEST_F(TlsServerTest, PlainHttpGetsTheFixedAnswer) {
  RawClient client("127.0.0.1", server_.port());
  ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reads to the end, so the answer has to be complete although the server never read the request:
  // a reset could have cut it off.
  EXPECT_EQ(client.ReadToEnd(),
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
}

TEST_F(TlsServerTest, HandshakeFailuresAreLoggedAndServingGoesOn) {
  ::testing::internal::CaptureStderr();
  {
    RawClient client("127.0.0.1", server_.port());
    // In its first five bytes, "GET h", this does not look like a request in origin form, so it is
    // taken for a TLS greeting and the handshake fails.
    ASSERT_TRUE(client.Send("GET http://x/ HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(client.ClosedByPeer());
  }
  // A copy without the client's certificate and key; the fixture's own files stay good for the
  // last request.
  testing::CertFiles no_cert = files_;
  no_cert.client_cert.clear();
  no_cert.client_key.clear();
  auto refused = CurlGet(no_cert, {Url("/ping"), false});
  EXPECT_FALSE(refused.ok());
  // The client may learn of its failure before the server has written its log line.
  std::this_thread::sleep_for(100ms);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("http: TLS handshake error from 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("peer did not return a certificate"), std::string::npos) << log;
  auto ok = CurlGet(files_, {Url("/ping")});
  EXPECT_TRUE(ok.ok()) << ok.error;
}

TEST(TlsServer, Http2RefusesForbiddenTls12Suites) {
  testing::TempDir dir;
  testing::CertFiles files = testing::WriteCertFiles(dir.path());
  // The suites in question need an RSA server key.
  testing::CertAuthority ca;
  // A second authority signs this server certificate, while the client's certificate still comes
  // from the first.
  testing::IssuedCert server_cert = ca.IssueServer(testing::KeyType::kRsa2048);
  // Holds both authorities: the client needs the new one to check the server, and the server needs
  // the first to check the client.
  files.ca = dir.Write("rsa-ca.pem", ca.cert_pem() + files.ca_pem);
  files.server_cert = dir.Write("rsa-server.pem", server_cert.cert_pem);
  files.server_key = dir.Write("rsa-server.key", server_cert.key_pem);
  Seen seen;
  ServerUnderTest server(std::make_shared<TestHandler>(seen),
                         ServerTls(files, "ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256"));
  std::string url = "https://localhost:" + std::to_string(server.port()) + "/ping";
  // Offers HTTP/2 with a suite that the protocol forbids. The server's own list allows the suite,
  // so the refusal comes from the HTTP/2 side and not from a lack of common suites.
  auto weak = CurlGet(files, {url, true, "", false, "ECDHE-RSA-AES256-SHA"});
  EXPECT_FALSE(weak.ok());
  EXPECT_EQ(seen.Calls("/ping"), 0);
  // The same suite serves HTTP/1.1, and a good suite serves HTTP/2.
  auto h1 = CurlGet(files, {url, false, "", false, "ECDHE-RSA-AES256-SHA"});
  EXPECT_TRUE(h1.ok()) << h1.error;
  // Only the suite differs from the refused request, so the suite and nothing else in the setup
  // was the cause.
  auto good = CurlGet(files, {url, true, "", false, "ECDHE-RSA-AES128-GCM-SHA256"});
  EXPECT_TRUE(good.ok()) << good.error;
  EXPECT_EQ(good.version, CURL_HTTP_VERSION_2_0);
}

}  // namespace
}  // namespace vantrel::http
