#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/header.h"
#include "net/byte_stream.h"
#include "runtime/task.h"

namespace vantrel::net {
class DialPolicy;
}  // namespace vantrel::net

// The seam between the HTTP engine (servers, connections) and the handlers
// that serve requests on it. Handlers run as coroutines on the connection's
// loop; nothing here blocks a thread.
namespace vantrel::http {

using runtime::Task;

// A raw byte stream: a plain TCP connection or TLS over TCP (net/byte_stream.h).
using Stream = net::Stream;

// A connection taken over from the HTTP server, with the bytes the server had
// already read past the request's header block.
struct Takeover {
  std::unique_ptr<Stream> stream;
  std::string read_ahead;
};

// Fires once, when the client goes away or the exchange ends.
class Cancellation {
 public:
  using Callback = std::move_only_function<void()>;
  void Subscribe(Callback callback) {
    std::unique_lock lock(mutex_);
    if (fired_) {
      lock.unlock();
      callback();
      return;
    }
    callbacks_.push_back(std::move(callback));
  }
  void Fire() {
    Callbacks callbacks;
    {
      std::lock_guard lock(mutex_);
      if (fired_) return;
      fired_ = true;
      callbacks.swap(callbacks_);
    }
    for (auto& callback : callbacks) callback();
  }
  bool fired() const {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  // A request seldom has more than the outgoing client's subscriber: held in
  // place, and a callback holding a pointer or two in its own, neither costs
  // an allocation.
  using Callbacks = boost::container::small_vector<Callback, 1>;
  mutable std::mutex mutex_;
  bool fired_ = false;
  Callbacks callbacks_;
};

// A request body, streamed. Read it from the handler's own executor (the
// connection's loop), one Read at a time; a Read may be in progress while
// the response is being written.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buffer.size() bytes; 0 at the end of the body.
  virtual Task<Result<size_t>> Read(std::span<char> buffer) = 0;
  // The handler wants no more of the body: a read waiting for the client
  // ends at once, and the connection serves no further request.
  virtual void Abandon() {}
};

struct Url {
  std::string scheme;     // "http", "https", or empty for an origin-form target
  std::string host;       // host[:port] as written, IPv6 in brackets
  std::string path;       // decoded
  std::string raw_path;   // escaped form as received, empty when it is the default escaping of path
  std::string raw_query;  // without "?"
  // The path in escaped form, "/" when empty, then "?query" when there is one.
  std::string RequestURI() const;
};

struct Request {
  std::string method;
  Url url;
  std::string request_uri;  // the raw target of the request line
  std::string host;         // for absolute-form the URL's host, else the Host field
  int proto_major = 1;
  int proto_minor = 1;
  // Canonical names. As sent, except: Host is not kept here (see host), and
  // Transfer-Encoding is represented by `chunked` (and Content-Length dropped then).
  Header header;
  int64_t content_length = -1;  // -1: unknown (chunked, or read to close)
  bool chunked = false;
  bool has_body = false;
  bool close = false;          // the client asked to close the connection
  std::string remote_addr;     // "host:port", IPv6 host in brackets, IPv4-mapped shown as IPv4
  BodyReader* body = nullptr;  // never null while the handler runs; reads 0 when there is none
  std::shared_ptr<Cancellation> cancel = std::make_shared<Cancellation>();
  // Where the outgoing client may not connect for this request; null: anywhere.
  // Set by the handler; it outlives everything the client does for the request.
  const net::DialPolicy* dial_policy = nullptr;
};

// Used from the handler's own executor (the connection's loop); one Write or
// Flush at a time.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  // Sets the status; the header block goes out with the first Write or when
  // the handler returns. Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  virtual Task<Result<void>> Write(std::span<const char> data) = 0;
  virtual Task<Result<void>> Flush() = 0;
  // False for exchanges that cannot be taken over (HTTP/2).
  virtual bool CanTakeOver() const = 0;
  // Takes the connection over; afterwards the server neither reads, writes nor
  // closes it, and sends no reply of its own. Reply bytes written but not yet
  // sent (see Flush) are dropped.
  virtual Result<Takeover> TakeOver() = 0;
};

// What the server saw of one exchange.
struct ExchangeOutcome {
  int status = 0;  // the reply's status; 0 when none was set (taken over)
  bool taken_over = false;
  // The server answered the request itself and the handler never saw it
  // (malformed, header block too large...); the request holds what was parsed.
  bool refused = false;
  uint64_t received = 0;                           // request body bytes the handler read
  uint64_t sent = 0;                               // reply body bytes the handler wrote
  std::chrono::steady_clock::duration duration{};  // from the request's head to the reply's end
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Task<void> ServeHTTP(ResponseWriter& writer, Request& request) = 0;
  // Called once the exchange is over: its reply complete (or given up on), or
  // its connection taken over. On the connection's loop, with the request
  // still alive.
  virtual void Finished(const Request&, const ExchangeOutcome&) {}
};

}  // namespace vantrel::http
