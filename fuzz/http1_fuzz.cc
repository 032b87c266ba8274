// The HTTP/1.x engine as a client meets it: the input is the byte stream of a
// connection, served by the real connection code over an in-memory stream.
// The first input byte picks how the stream is cut into reads; the same
// requests must reach the handler, with the same bodies, and the same bytes
// must go back (but for a refusal the end of the stream may forestall), as
// when the stream arrives in one piece. Every request a
// handler sees has unambiguous framing and clean names and values. The
// handler also runs the proxy's header helpers over what it got.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "http/conn_stream.h"
#include "http/h1_conn.h"
#include "http/handler.h"
#include "http/header.h"
#include "http_proxy/headers.h"

namespace {

namespace asio = boost::asio;
using vantrel::Result;
using vantrel::http::Header;
using vantrel::http::Request;
using vantrel::http::ResponseWriter;
using vantrel::http::Task;
using vantrel::http::internal::ConnStream;
using vantrel::http::internal::Loop;

// A connection whose client sends `input`, `piece(n)` bytes at a time, then
// closes its sending side; what the server writes is collected.
class MemStream final : public ConnStream {
 public:
  // A seed of 0 leaves reads uncut; another seed starts the sequence that sizes them. The stream
  // keeps the input as a view and the output as a bare pointer, so both must outlive it.
  MemStream(asio::io_context& io, std::string_view input, uint32_t seed, std::string* out)
      : ConnStream(io.get_executor()),
        socket_(io),
        input_(input),
        state_(seed),
        out_(out) {}

  int PlainFd() const override { return -1; }
  void Close() override { closed_ = true; }
  void WatchEnd(std::function<void()>) override {}
  void EndWatch() override {}
  Task<void> Shutdown() override {
    closed_ = true;
    co_return;
  }
  asio::ip::tcp::socket& socket() override { return socket_; }

 protected:
  // Completes without suspending. Once the input is used up n is 0, which is how the end of the
  // stream is reported, while a read after Close or Shutdown is an error.
  Task<Result<size_t>> DoReadSome(std::span<char> buffer) override {
    if (closed_) co_return vantrel::Fail("read: use of closed connection");
    size_t n = std::min(buffer.size(), input_.size() - pos_);
    if (state_ != 0) {
      // The step relies on unsigned wraparound and yields a cap of 1 to 16 bytes, never 0, since
      // an empty read would look like the end of the stream. Seed 0x100 steps to 0xC64E9D39, whose
      // upper half 0xC64E leaves 14 modulo 16, so the first read gets at most 15 bytes.
      state_ = state_ * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (state_ >> 16) % 16);
    }
    std::memcpy(buffer.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<void>> DoWrite(std::span<const asio::const_buffer> buffers) override {
    if (closed_) co_return vantrel::Fail("write: use of closed connection");
    for (const auto& b : buffers) out_->append(static_cast<const char*>(b.data()), b.size());
    co_return Result<void>();
  }

 private:
  asio::ip::tcp::socket socket_;
  std::string_view input_;
  size_t pos_ = 0;
  uint32_t state_;
  std::string* out_;
  bool closed_ = false;
};

// Holds copies of what a request carried, because the request itself is gone by the time the two
// runs are compared.
struct Seen {
  std::string method, uri, host;
  std::vector<Header::Field> fields;
  int64_t content_length = 0;
  bool chunked = false;
  bool body_ok = true;
  std::string body;
  // When both bodies broke off, their contents are left out of the comparison: how much arrived
  // before the error depends on the cuts.
  bool operator==(const Seen& o) const {
    return method == o.method && uri == o.uri && host == o.host && fields == o.fields &&
           content_length == o.content_length && chunked == o.chunked && body_ok == o.body_ok &&
           (!body_ok || body == o.body);
  }
};

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // The range test has to come before strchr, which would otherwise find the string's own
    // terminator for a NUL byte and is meant to see printable characters only.
    if (c <= 0x20 || c >= 0x7f || std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void CheckHeaderHelpers(const Header& received) {
  for (const auto& [name, values] : received) {
    std::string canonical = vantrel::http::CanonicalKey(name);
    FUZZ_CHECK(canonical == name, "stored name %s is not canonical", name.c_str());
    FUZZ_CHECK(vantrel::http::CanonicalKey(canonical) == canonical, "not idempotent");
    std::string lower = name;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    FUZZ_CHECK(EqualFold(vantrel::http::CanonicalKey(lower), name), "case changed letters");
    // Comparing addresses rather than contents shows that the lower-case spelling reaches the very
    // same entry, not another one with equal values.
    FUZZ_CHECK(received.Values(lower) == &values, "lookup of %s by %s failed", name.c_str(),
               lower.c_str());
  }

  // The helpers edit in place, so they get a copy; the untouched original is needed below to tell
  // what was removed and what was there before.
  Header header = received;
  vantrel::http_proxy::delHopHeaders(header);
  for (std::string_view hop :
       {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailers",
        "Transfer-Encoding", "Upgrade"}) {
    FUZZ_CHECK(!header.Has(hop), "hop-by-hop %.*s kept", static_cast<int>(hop.size()), hop.data());
  }
  // Counts the received names that survived. If five came in and two were removed, kept is 3 and
  // the copy must hold exactly three entries; a fourth could only be one that was added.
  size_t kept = 0;
  for (const auto& field : received) {
    if (header.Has(field.first)) ++kept;
  }
  FUZZ_CHECK(kept == static_cast<size_t>(std::distance(header.begin(), header.end())),
             "delHopHeaders added fields");

  std::string prior;
  if (const auto* values = received.Values("X-Forwarded-For")) {
    for (const std::string& v : *values) prior += v + ", ";
  }
  vantrel::http_proxy::appendHostToXForwardHeader(header, "192.0.2.1");
  const auto* xff = header.Values("X-Forwarded-For");
  FUZZ_CHECK(xff && xff->size() == 1 && (*xff)[0] == prior + "192.0.2.1", "X-Forwarded-For %s",
             xff ? (*xff)[0].c_str() : "(none)");
}

class FuzzHandler final : public vantrel::http::Handler {
 public:
  explicit FuzzHandler(std::vector<Seen>* seen) : seen_(seen) {}

  Task<void> ServeHTTP(ResponseWriter& writer, Request& request) override {
    Seen s;
    s.method = request.method;
    s.uri = request.request_uri;
    s.host = request.host;
    s.fields.assign(request.header.begin(), request.header.end());
    s.content_length = request.content_length;
    s.chunked = request.chunked;

    FUZZ_CHECK(IsToken(request.method), "method %s", request.method.c_str());
    for (unsigned char c : request.request_uri) {
      FUZZ_CHECK(c > 0x20 && c != 0x7f, "byte %d in the target", c);
    }
    FUZZ_CHECK(!request.header.Has("Host"), "Host kept in the fields");
    FUZZ_CHECK(!request.header.Has("Transfer-Encoding"), "Transfer-Encoding reached the handler");
    if (request.chunked) {
      FUZZ_CHECK(request.content_length == -1 && !request.header.Has("Content-Length"),
                 "chunked with a length");
    } else {
      FUZZ_CHECK(request.content_length >= 0, "length %lld",
                 static_cast<long long>(request.content_length));
      // The field may hold several values, and each must agree with the parsed length. "007" is
      // reduced to "7", while "000" stops at "0" because the last digit is kept.
      if (const auto* lengths = request.header.Values("Content-Length")) {
        for (const std::string& v : *lengths) {
          // Leading zeros are allowed.
          std::string_view digits = v;
          while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
          FUZZ_CHECK(digits == std::to_string(request.content_length),
                     "Content-Length %s for a body of %lld", v.c_str(),
                     static_cast<long long>(request.content_length));
        }
      }
    }
    for (const auto& [name, values] : request.header) {
      FUZZ_CHECK(IsToken(name), "field name %s", name.c_str());
      for (const std::string& v : values) {
        for (unsigned char c : v) {
          FUZZ_CHECK(c != '\r' && c != '\n' && c != 0, "byte %d in a value of %s", c, name.c_str());
        }
      }
    }
    CheckHeaderHelpers(request.header);

    // A body longer than this takes several reads; 200 bytes need at least three. A read of 0
    // bytes marks the end and an error marks the body as broken.
    char buffer[97];
    for (;;) {
      auto n = co_await request.body->Read(buffer);
      if (!n) {
        s.body_ok = false;
        break;
      }
      if (*n == 0) break;
      s.body.append(buffer, *n);
    }
    // A chunked request is skipped since its content_length is -1, which no body size can equal.
    if (s.body_ok && !request.chunked) {
      FUZZ_CHECK(static_cast<int64_t>(s.body.size()) == request.content_length,
                 "read %zu of a %lld byte body", s.body.size(),
                 static_cast<long long>(request.content_length));
    }
    seen_->push_back(s);

    // Answer in one of the ways a handler may; what a broken body held so
    // far depends on how it arrived, so it is not echoed.
    switch (s.body_ok ? request.request_uri.size() % 5 : 0) {
      // The choice depends on the request alone, so both runs answer alike: target "/" has length
      // 1 and takes case 1. Here nothing is written, and the reply is left to the connection code.
      case 0:
        break;
      case 1:
        writer.header().Set("Content-Length", std::to_string(s.body.size()));
        (void)co_await writer.Write(s.body);
        break;
      case 2:
        // No length is declared and the flush falls between two writes, so the reply starts before
        // its full size is known.
        writer.header().Set("X-Method", request.method);
        (void)co_await writer.Write(s.body);
        (void)co_await writer.Flush();
        (void)co_await writer.Write(request.request_uri);
        break;
      case 3:
        // A 204 reply has no body, so the write must report an error.
        writer.WriteHeader(204);
        FUZZ_CHECK(!co_await writer.Write(std::string_view("x")), "a body on 204");
        break;
      case 4:
        if (request.method == "CONNECT" && writer.CanTakeOver()) {
          auto takeover = writer.TakeOver();
          FUZZ_CHECK(takeover.has_value(), "takeover refused");
        } else {
          writer.WriteHeader(302);
          (void)co_await writer.Write(std::string(3000, 'z'));
        }
        break;
    }
  }

 private:
  std::vector<Seen>* seen_;
};

struct Outcome {
  std::vector<Seen> seen;
  std::string out;
};

Outcome Serve(std::string_view input, uint32_t seed) {
  Outcome outcome;
  asio::io_context io;
  auto stream = std::make_unique<MemStream>(io, input, seed, &outcome.out);
  Loop loop = stream->loop();
  bool served = false;
  asio::co_spawn(loop,
                 vantrel::http::internal::ServeHttp1(std::move(stream), "192.0.2.1:4321",
                                                     std::make_shared<FuzzHandler>(&outcome.seen)),
                 [&served](std::exception_ptr e) {
                   FUZZ_CHECK(!e, "an exception left the connection");
                   served = true;
                 });
  // Until the connection is served: the watch for a client gone keeps a
  // timer of the loop's for a while (the stream here never goes).
  while (!served && io.run_one() > 0) {
  }
  // Dates differ between runs.
  for (size_t at; (at = outcome.out.find("\r\nDate: ")) != std::string::npos;) {
    outcome.out.erase(at + 2, outcome.out.find("\r\n", at + 2) - at);
  }
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size == 0) return 0;
  // The added bit gives seeds 256 to 511, so a first byte of 0 still cuts the stream instead of
  // selecting the uncut mode.
  uint32_t seed = bytes[0] | 0x100u;
  std::string_view input(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  Outcome whole = Serve(input, 0);
  Outcome pieces = Serve(input, seed);
  // Equal counts must be established first, as the loop below indexes both lists with one counter.
  FUZZ_CHECK(whole.seen.size() == pieces.seen.size(), "%zu requests in one piece, %zu in pieces",
             whole.seen.size(), pieces.seen.size());
  for (size_t i = 0; i < whole.seen.size(); ++i) {
    FUZZ_CHECK(whole.seen[i] == pieces.seen[i], "request %zu differs when read in pieces", i);
  }
  // A malformed header block may be noticed sooner in one piece than in
  // pieces, where the end of the stream can come first: then one side has a
  // refusal more at the end. Everything before is the same.
  const std::string& shorter = whole.out.size() < pieces.out.size() ? whole.out : pieces.out;
  // With equal sizes shorter and longer are different strings, extra is empty, and the prefix test
  // becomes a test for equality.
  const std::string& longer = whole.out.size() < pieces.out.size() ? pieces.out : whole.out;
  std::string_view extra = std::string_view(longer).substr(shorter.size());
  FUZZ_CHECK(
      longer.starts_with(shorter) &&
          (extra.empty() || extra.starts_with("HTTP/1.1 4") || extra.starts_with("HTTP/1.1 5")),
      "replies differ when read in pieces:\n%s\n----\n%s", whole.out.c_str(), pieces.out.c_str());
  return 0;
}
