// Hostile HTTP/1.x input at the proxy listener: request smuggling shapes,
// malformed request lines and fields, oversized fields, broken chunked bodies
// and a client that sends one byte at a time. Each request is either refused
// with a standard status or forwarded with one unambiguous framing; what the
// origin received is checked byte for byte, and other clients stay served.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include "e2e/http_proxy_e2e.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An origin that keeps every byte each connection brought and answers every
// request it can frame without doubt with 200 "ok". A request with both
// framings, several lengths or an unknown coding is kept as ambiguous and its
// connection closed; a request cut short is kept as incomplete.
class RecordingOrigin {
 public:
  struct Received {
    std::string method;
    std::string target;
    Fields fields;
    std::string body;
    bool ambiguous = false;
    bool complete = false;

    std::vector<std::string> Values(std::string_view name) const {
      std::vector<std::string> out;
      for (const auto& [n, v] : fields) {
        if (LowerCase(n) == LowerCase(name)) out.push_back(v);
      }
      return out;
    }
  };

  RecordingOrigin() : server_([this](int fd) { Serve(fd); }) {}

  std::string authority() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  // Requests for this path, complete or not.
  std::vector<Received> Requests(std::string_view path) {
    std::lock_guard lock(mutex_);
    std::vector<Received> out;
    for (const Received& r : received_) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }

  // Whether any connection brought these bytes, in any position.
  bool SawBytes(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    for (const std::string& raw : raw_) {
      if (raw.find(bytes) != std::string::npos) return true;
    }
    return false;
  }

  bool WaitFor(std::string_view path, size_t count, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      size_t complete = 0;
      for (const Received& r : Requests(path)) complete += r.complete ? 1 : 0;
      if (complete >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  void Serve(int fd) {
    size_t index;
    {
      std::lock_guard lock(mutex_);
      index = raw_.size();
      raw_.emplace_back();
    }
    std::string pending;
    auto more = [&] {
      char buffer[65536];
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      pending.append(buffer, static_cast<size_t>(n));
      std::lock_guard lock(mutex_);
      raw_[index].append(buffer, static_cast<size_t>(n));
      return true;
    };
    auto line = [&](std::string& out) {
      size_t eol;
      while ((eol = pending.find("\r\n")) == std::string::npos) {
        if (!more()) return false;
      }
      out = pending.substr(0, eol);
      pending.erase(0, eol + 2);
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (!more()) return;
      }
      Received r;
      std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      size_t eol = head.find("\r\n");
      std::string request_line = head.substr(0, eol);
      size_t s1 = request_line.find(' ');
      size_t s2 = request_line.rfind(' ');
      r.method = request_line.substr(0, s1);
      r.target = request_line.substr(s1 + 1, s2 - s1 - 1);
      size_t at = eol == std::string::npos ? head.size() : eol + 2;
      while (at < head.size()) {
        size_t next = head.find("\r\n", at);
        if (next == std::string::npos) next = head.size();
        std::string field = head.substr(at, next - at);
        at = next + 2;
        size_t colon = field.find(':');
        std::string value = colon == std::string::npos ? "" : field.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
        r.fields.emplace_back(field.substr(0, colon), value);
      }
      std::vector<std::string> te = r.Values("Transfer-Encoding");
      std::vector<std::string> cl = r.Values("Content-Length");
      if ((!te.empty() && !cl.empty()) || cl.size() > 1 || te.size() > 1 ||
          (!te.empty() && LowerCase(te[0]) != "chunked")) {
        r.ambiguous = true;
        Keep(r);
        return;
      }
      if (!te.empty()) {
        for (;;) {
          std::string size_line;
          if (!line(size_line)) return Keep(r);
          size_t size = std::stoul(size_line.substr(0, size_line.find(';')), nullptr, 16);
          if (size == 0) {
            std::string trailer;
            do {
              if (!line(trailer)) return Keep(r);
            } while (!trailer.empty());
            break;
          }
          while (pending.size() < size + 2) {
            if (!more()) return Keep(r);
          }
          r.body += pending.substr(0, size);
          pending.erase(0, size + 2);
        }
      } else if (!cl.empty()) {
        size_t size = std::stoul(cl[0]);
        while (pending.size() < size) {
          if (!more()) {
            r.body = pending;
            return Keep(r);
          }
        }
        r.body = pending.substr(0, size);
        pending.erase(0, size);
      }
      r.complete = true;
      Keep(r);
      if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")) return;
    }
  }

  void Keep(const Received& r) {
    std::lock_guard lock(mutex_);
    received_.push_back(r);
  }

  std::mutex mutex_;
  std::vector<Received> received_;
  std::vector<std::string> raw_;
  TcpServer server_;  // last: its threads stop before the records go
};

// Whether the server closed the connection (after whatever it still sent).
bool ClosedAfter(Client& client, std::chrono::milliseconds timeout) {
  bool closed = false;
  client.pending() += RecvUntilClose(client.fd(), timeout, &closed);
  return closed;
}

enum class Outcome {
  kRefused,  // a 4xx/5xx from the proxy itself, nothing complete at the origin
  kServed,   // forwarded once, with `body`, and answered with the origin's 200
  kEither,
};

// The standard refusals of a request head.
const std::vector<int> kHeadRefusals = {400, 431, 501, 505};

struct Case {
  const char* name;
  // "{o}" stands for the origin's authority, "{p}" for the case's path.
  std::string request;
  Outcome outcome;
  std::string body = "";  // what the origin must get when served
  // Bytes that must never reach the origin, whatever happens.
  std::string never = "";
  std::vector<int> refusals = kHeadRefusals;
};

std::string Fill(std::string text, const std::string& origin, const std::string& path) {
  for (size_t at; (at = text.find("{o}")) != std::string::npos;) text.replace(at, 3, origin);
  for (size_t at; (at = text.find("{p}")) != std::string::npos;) text.replace(at, 3, path);
  return text;
}

class Hostile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vantrel_.ready()) << vantrel_.process().Stderr(); }

  // A plain request on a fresh connection is served as usual.
  void ExpectOthersServed(const std::string& why) {
    Client other(vantrel_.port());
    std::string path = "/other-" + std::to_string(++others_);
    HttpResponse r = other.Exchange("GET http://" + origin_.authority() + path +
                                    " HTTP/1.1\r\nHost: " + origin_.authority() + "\r\n\r\n");
    EXPECT_EQ(r.status, 200) << "after " << why;
    EXPECT_EQ(r.body, "ok") << "after " << why;
  }

  void Run(const Case& c) {
    SCOPED_TRACE(c.name);
    std::string path = std::string("/case-") + c.name;
    std::string request = Fill(c.request, origin_.authority(), path);
    Client client(vantrel_.port());
    ASSERT_TRUE(client.connected());
    client.Send(request);
    HttpResponse r = client.Read(false, 10s);
    bool closed = ClosedAfter(client, 2s);

    if (r.status == 200) {
      EXPECT_NE(c.outcome, Outcome::kRefused) << "served: " << r.body;
      EXPECT_EQ(r.body, "ok");
      ASSERT_TRUE(origin_.WaitFor(path, 1, 5s));
      std::vector<RecordingOrigin::Received> got = origin_.Requests(path);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_TRUE(got[0].complete);
      EXPECT_FALSE(got[0].ambiguous);
      EXPECT_EQ(got[0].body, c.body);
      for (const auto& [name, value] : got[0].fields) {
        EXPECT_EQ(value.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << name;
      }
    } else {
      EXPECT_NE(c.outcome, Outcome::kServed) << "status " << r.status << " " << r.body;
      // The proxy's own refusal, or a connection ended without a reply.
      if (r.status != 0) {
        EXPECT_NE(std::find(c.refusals.begin(), c.refusals.end(), r.status), c.refusals.end())
            << r.status << " " << r.body;
      }
      EXPECT_TRUE(closed) << "the connection stayed open after a refusal";
      // Anything forwarded before the input turned bad must not arrive whole.
      std::this_thread::sleep_for(100ms);
      for (const auto& got : origin_.Requests(path)) {
        EXPECT_FALSE(got.complete) << "the origin got a whole request with body " << got.body;
      }
    }
    for (const auto& got : origin_.Requests(path)) EXPECT_FALSE(got.ambiguous);
    if (!c.never.empty()) {
      EXPECT_FALSE(origin_.SawBytes(Fill(c.never, origin_.authority(), path)));
    }
    ExpectOthersServed(c.name);
  }

  RecordingOrigin origin_;
  Vantrel vantrel_;
  int others_ = 0;
};

const std::string kHead = "POST http://{o}{p} HTTP/1.1\r\nHost: {o}\r\n";
const std::string kSmuggled = "GET http://{o}{p}-smuggled HTTP/1.1\r\nHost: {o}\r\n\r\n";

TEST_F(Hostile, FramingAmbiguities) {
  const Case cases[] = {
      // Both framings: refused, or read as chunked with the connection closed
      // after, so that what follows is never taken for a request.
      {"cl_then_te",
       kHead + "Content-Length: 6\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled,
       Outcome::kEither, "", "{p}-smuggled"},
      {"te_then_cl",
       kHead + "Transfer-Encoding: chunked\r\nContent-Length: 6\r\n\r\n0\r\n\r\n" + kSmuggled,
       Outcome::kEither, "", "{p}-smuggled"},
      {"te_chunked_twice",
       kHead + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           kSmuggled,
       Outcome::kRefused, "", "{p}-smuggled"},
      {"te_not_last", kHead + "Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + kSmuggled,
       Outcome::kRefused, "", "{p}-smuggled"},
      {"te_unknown", kHead + "Transfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc",
       Outcome::kRefused},
      {"te_obfuscated", kHead + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n" + kSmuggled,
       Outcome::kRefused, "", "{p}-smuggled"},
      {"two_lengths", kHead + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde",
       Outcome::kRefused},
      {"length_list", kHead + "Content-Length: 3, 5\r\n\r\nabcde", Outcome::kRefused},
      {"length_signed", kHead + "Content-Length: +3\r\n\r\nabc", Outcome::kRefused},
      {"length_hex", kHead + "Content-Length: 0x3\r\n\r\nabc", Outcome::kRefused},
      {"length_overflow", kHead + "Content-Length: 99999999999999999999999\r\n\r\nabc",
       Outcome::kRefused},
      // Fits 64 bits unsigned but not signed.
      {"length_past_int64", kHead + "Content-Length: 9223372036854775808\r\n\r\n" + kSmuggled,
       Outcome::kRefused, "", "{p}-smuggled"},
      // The next request after a well-framed body is just that.
      {"length_then_pipelined", kHead + "Content-Length: 3\r\n\r\nabc" + kSmuggled,
       Outcome::kServed, "abc"},
  };
  for (const Case& c : cases) Run(c);
}

TEST_F(Hostile, MalformedLinesAndFields) {
  const std::string get = "GET http://{o}{p} HTTP/1.1\r\nHost: {o}\r\n";
  const Case cases[] = {
      {"obs_fold", get + "X-Folded: a\r\n  b\r\n\r\n", Outcome::kEither},
      {"obs_fold_first_line", "GET http://{o}{p} HTTP/1.1\r\n X-Lead: a\r\nHost: {o}\r\n\r\n",
       Outcome::kRefused},
      {"bare_lf", "GET http://{o}{p} HTTP/1.1\nHost: {o}\n\n", Outcome::kEither},
      {"bare_cr_in_value", get + "X-A: a\rb\r\n\r\n", Outcome::kRefused},
      {"nul_in_value", get + std::string("X-A: a\0b\r\n\r\n", 12), Outcome::kRefused},
      {"space_in_name", get + "Bad Name: x\r\n\r\n", Outcome::kRefused},
      {"space_before_colon", get + "X-Name : x\r\n\r\n", Outcome::kRefused},
      {"paren_in_name", get + "Bad(: x\r\n\r\n", Outcome::kRefused},
      {"nul_in_name", get + std::string("Ba\0d: x\r\n\r\n", 11), Outcome::kRefused},
      {"high_byte_in_name", get + "X-\x80: x\r\n\r\n", Outcome::kRefused},
      {"empty_name", get + ": x\r\n\r\n", Outcome::kRefused},
      {"no_colon", get + "NoColon\r\n\r\n", Outcome::kRefused},
      {"method_at", "G@T http://{o}{p} HTTP/1.1\r\nHost: {o}\r\n\r\n", Outcome::kRefused},
      {"method_ctl", "GE\x01T http://{o}{p} HTTP/1.1\r\nHost: {o}\r\n\r\n", Outcome::kRefused},
      {"method_empty", " http://{o}{p} HTTP/1.1\r\nHost: {o}\r\n\r\n", Outcome::kRefused},
      {"target_space", "GET http://{o}{p} x HTTP/1.1\r\nHost: {o}\r\n\r\n", Outcome::kRefused},
      {"target_del", "GET http://{o}{p}\x7f HTTP/1.1\r\nHost: {o}\r\n\r\n", Outcome::kRefused},
      {"target_bad_host", "GET http://[::1{p} HTTP/1.1\r\nHost: {o}\r\n\r\n", Outcome::kRefused},
      {"target_empty", "GET  HTTP/1.1\r\nHost: {o}\r\n\r\n{p}", Outcome::kRefused},
      {"version_garbage", "GET http://{o}{p} HTTP/1.x\r\nHost: {o}\r\n\r\n", Outcome::kRefused},
      {"version_missing", "GET http://{o}{p}\r\nHost: {o}\r\n\r\n", Outcome::kRefused},
      {"version_2", "GET http://{o}{p} HTTP/2.0\r\nHost: {o}\r\n\r\n", Outcome::kRefused},
      {"two_hosts", "GET http://{o}{p} HTTP/1.1\r\nHost: {o}\r\nHost: other\r\n\r\n",
       Outcome::kRefused},
  };
  for (const Case& c : cases) Run(c);
  // A folded line, if accepted, goes on as one line with the fold as spaces.
  for (const auto& got : origin_.Requests("/case-obs_fold")) {
    ASSERT_EQ(got.Values("X-Folded").size(), 1u);
    std::string value = got.Values("X-Folded")[0];
    EXPECT_EQ(value.substr(0, 1) + value.substr(value.find_first_not_of(' ', 1)), "ab") << value;
  }
}

// Bodies are streamed: the request is on its way to the origin when its body
// turns out to be malformed. The outgoing request is then abandoned (the
// origin never gets a whole one) and the client gets the proxy's error reply.
TEST_F(Hostile, BrokenChunkedBodies) {
  const std::string chunked = kHead + "Transfer-Encoding: chunked\r\n\r\n";
  const std::vector<int> body_refusals = {400, 503};
  const Case cases[] = {
      {"chunk_size_letters", chunked + "zz\r\nhello\r\n0\r\n\r\n", Outcome::kRefused, "", "",
       body_refusals},
      {"chunk_size_negative", chunked + "-5\r\nhello\r\n0\r\n\r\n", Outcome::kRefused, "", "",
       body_refusals},
      {"chunk_size_overflow", chunked + "100000000000000005\r\nhello\r\n0\r\n\r\n",
       Outcome::kRefused, "", "", body_refusals},
      {"chunk_size_empty", chunked + "\r\nhello\r\n0\r\n\r\n", Outcome::kRefused, "", "",
       body_refusals},
      {"chunk_data_overrun", chunked + "5\r\nhelloXX\r\n0\r\n\r\n", Outcome::kRefused, "", "",
       body_refusals},
      {"chunk_ext_huge", chunked + "5;" + std::string(200 << 10, 'e') + "\r\nhello\r\n0\r\n\r\n",
       Outcome::kRefused, "", "", body_refusals},
      {"chunk_ext_fine", chunked + "5;name=value\r\nhello\r\n0\r\n\r\n", Outcome::kServed, "hello"},
      {"chunk_ends_early", chunked + "5\r\nhel", Outcome::kRefused},
  };
  for (const Case& c : cases) {
    // A body cut short is only noticed when the client is gone.
    if (std::string(c.name) == "chunk_ends_early") {
      SCOPED_TRACE(c.name);
      std::string path = std::string("/case-") + c.name;
      {
        Client client(vantrel_.port());
        client.Send(Fill(c.request, origin_.authority(), path));
        std::this_thread::sleep_for(100ms);
      }
      std::this_thread::sleep_for(300ms);
      for (const auto& got : origin_.Requests(path)) EXPECT_FALSE(got.complete);
      ExpectOthersServed(c.name);
      continue;
    }
    Run(c);
  }
}

TEST_F(Hostile, OversizedFields) {
  const std::string get = "GET http://{o}{p} HTTP/1.1\r\nHost: {o}\r\n";
  const std::string mib(1 << 20, 'v');
  const Case cases[] = {
      // One field of 1 MiB fits the header limit and is forwarded whole.
      {"one_mib_line", get + "X-Big: " + mib.substr(0, (1 << 20) - 200) + "\r\n\r\n",
       Outcome::kServed},
      {"over_the_limit", get + "X-Big: " + mib + std::string(8192, 'v') + "\r\n\r\n",
       Outcome::kRefused},
      {"many_over_the_limit",
       get +
           [] {
             std::string fields;
             for (int i = 0; fields.size() < (1 << 20) + 8192; ++i) {
               fields += "X-F" + std::to_string(i % 50) + ": " + std::string(100, 'f') + "\r\n";
             }
             return fields;
           }() +
           "\r\n",
       Outcome::kRefused},
  };
  for (const Case& c : cases) Run(c);
  std::vector<RecordingOrigin::Received> got = origin_.Requests("/case-one_mib_line");
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Values("X-Big").size(), 1u);
  EXPECT_EQ(got[0].Values("X-Big")[0], mib.substr(0, (1 << 20) - 200));
}

// A header block of about a hundred thousand distinct names is forwarded
// whole, in time linear in its size (it once took minutes of one I/O thread),
// and clients on other connections are served meanwhile.
TEST_F(Hostile, ManyDistinctFieldNames) {
  std::string request = "GET http://" + origin_.authority() +
                        "/case-many-names HTTP/1.1\r\nHost: " + origin_.authority() + "\r\n";
  int fields = 0;
  for (; request.size() < 1000000; ++fields) request += "x" + std::to_string(fields) + ":\r\n";
  request += "\r\n";
  Client client(vantrel_.port());
  client.Send(request);
  ExpectOthersServed("many distinct field names");
  HttpResponse r = client.Read(false, 60s);
  EXPECT_EQ(r.status, 200) << r.body;
  std::vector<RecordingOrigin::Received> got = origin_.Requests("/case-many-names");
  ASSERT_EQ(got.size(), 1u);
  int names = 0;
  for (const auto& [name, value] : got[0].fields) {
    names += name.size() > 1 && name[0] == 'X' && std::isdigit(static_cast<unsigned char>(name[1]));
  }
  EXPECT_EQ(names, fields);
  ExpectOthersServed("many distinct field names");
}

// A client sending its request one byte at a time is served once it is
// complete, and does not hold up clients on other connections.
TEST_F(Hostile, SlowClientOneByteAtATime) {
  std::string request = "GET http://" + origin_.authority() +
                        "/case-slow HTTP/1.1\r\nHost: " + origin_.authority() + "\r\n\r\n";
  Client slow(vantrel_.port());
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    for (char c : request) {
      slow.Send(std::string_view(&c, 1));
      std::this_thread::sleep_for(15ms);
    }
    sending = false;
  });
  std::this_thread::sleep_for(100ms);
  int served_while_sending = 0;
  for (int i = 0; i < 3; ++i) {
    ExpectOthersServed("a slow client");
    if (sending) ++served_while_sending;
  }
  sender.join();
  EXPECT_EQ(served_while_sending, 3);
  HttpResponse r = slow.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(origin_.Requests("/case-slow").size(), 1u);
}

}  // namespace
}  // namespace vantrel::testing
