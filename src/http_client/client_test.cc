/*
 * Runs the outgoing client end to end over real sockets. A typical test starts an origin whose
 * handler scripts the answer, builds a request with Get, sends it with Send or SendOn, and then
 * checks both what came back and what the origin recorded. Two shared origins, one acting as the
 * upstream proxy, serve the proxy tests. Their ports go into the environment before the first test
 * runs, because the proxy settings are read once, at the first request, and later changes would go
 * unseen.
 */
#include "http_client/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "fixtures/origin.h"
#include "http_client/client_test_support.h"
#include "net/proxy_env.h"

namespace vantrel::http_client {
namespace {

using namespace client_testing;
using http::FieldValues;
using testing::Fields;
using testing::Origin;
using testing::OriginExchange;
using testing::OriginRequest;

// An upstream proxy and a direct origin named in the environment before the
// client reads it (once, at its first request).
struct Upstream {
  Origin proxy{[](OriginExchange& e) { e.Respond(200, {}, "via proxy " + e.request.target); }};
  Origin direct{[](OriginExchange& e) { e.Respond(200, {}, "direct"); }};
};

// Made at first use and never deleted: the ports written to the environment have to stay open
// until the last test.
Upstream& Upstreams() {
  static Upstream* upstream = new Upstream();
  return *upstream;
}

// Points the proxy variables at the shared origins. gtest runs SetUp before the first test body,
// so it comes ahead of the first request.
class ProxyEnvironmentSetUp : public ::testing::Environment {
 public:
  void SetUp() override {
    Upstream& u = Upstreams();
    setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(u.proxy.port())).c_str(), 1);
    setenv("NO_PROXY", ("example.com, 0.0.0.0:" + std::to_string(u.direct.port())).c_str(), 1);
    // Values inherited from the shell under these names would make the proxy choice depend on
    // where the tests are run.
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    unsetenv("REQUEST_METHOD");
  }
};
// Registered while statics are initialized, before the tests start. gtest takes ownership of the
// object; the constant is there only to make the call happen.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProxyEnvironmentSetUp);

TEST(ClientTest, ForwardsRequestAndAnswer) {
  Origin origin([](OriginExchange& e) {
    // The two cookie fields differ in the case of their names. They must come back under one name,
    // in the order they were sent.
    e.Respond(201, {{"Set-Cookie", "a=1"}, {"X-Origin", "yes"}, {"set-cookie", "b=2"}}, "hello");
  });
  Request request = Get(origin.authority(), "/some/path", "q=1&r=%20");
  request.header.Add("X-Custom", "one");
  request.header.Add("X-Custom", "two");
  request.header.Add("X-Empty", "");
  // Given here only to be dropped: the origin must see no Content-Length on this GET, as checked
  // below.
  request.header.Add("Content-Length", "0");
  Fetched got = Send(request);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, "hello");
  // Values returns a pointer, so a missing field has to stop the test before the next line reads
  // through it.
  ASSERT_NE(got.header.Values("Set-Cookie"), nullptr);
  EXPECT_EQ(*got.header.Values("Set-Cookie"), (FieldValues{"a=1", "b=2"}));
  EXPECT_EQ(got.header.Get("X-Origin"), "yes");
  EXPECT_EQ(got.header.Get("Content-Length"), "5");

  ASSERT_EQ(origin.requests().size(), 1u);
  OriginRequest seen = origin.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  // The query passes through as written: %20 is neither decoded nor escaped a second time.
  EXPECT_EQ(seen.target, "/some/path?q=1&r=%20");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_EQ(seen.Get("Host"), origin.authority());
  EXPECT_EQ(seen.Values("X-Custom"), (std::vector<std::string>{"one", "two"}));
  // Get alone could not show that the field was sent with an empty value. It is an easy one to
  // lose, since curl takes "Name:" as an order to remove a field.
  EXPECT_TRUE(seen.Has("X-Empty"));
  EXPECT_EQ(seen.Get("X-Empty"), "");
  EXPECT_EQ(seen.Get("User-Agent"), "vantrel");
  EXPECT_EQ(seen.Get("Accept-Encoding"), "gzip");
  // Nothing of curl's own: no Accept, no Expect, no body framing for a GET.
  EXPECT_FALSE(seen.Has("Accept"));
  EXPECT_FALSE(seen.Has("Expect"));
  EXPECT_FALSE(seen.Has("Content-Length"));
  EXPECT_FALSE(seen.Has("Transfer-Encoding"));
  EXPECT_FALSE(seen.Has("Connection"));
}

// Tens of thousands of fields go out whole and in order (they once took
// quadratic time to hand to curl).
TEST(ClientTest, ManyFieldsInOrder) {
  Origin origin;
  Request request = Get(origin.authority(), "/many");
  constexpr int kFields = 20000;
  // Name and value both carry the index, so a field that is out of place or has another's value
  // shows up.
  for (int i = 0; i < kFields; ++i)
    request.header.Add("X-F" + std::to_string(i), std::to_string(i));
  Fetched got = Send(request);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.status, 200);
  std::vector<OriginRequest> requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> sent;
  for (const auto& [name, value] : requests[0].fields) {
    // Leaves out the fields the client adds itself, such as Host and User-Agent.
    if (name.starts_with("X-F")) sent.push_back(name + "=" + value);
  }
  ASSERT_EQ(sent.size(), static_cast<size_t>(kFields));
  // Samples 21 positions, from 0 to 19940. The size check above catches lost fields, these catch
  // reordered ones.
  for (int i = 0; i < kFields; i += 997) {
    EXPECT_EQ(sent[static_cast<size_t>(i)], "X-F" + std::to_string(i) + "=" + std::to_string(i));
  }
}

TEST(ClientTest, ClientFieldsWinOverDefaults) {
  Origin origin;
  Request request = Get(origin.authority(), "/");
  request.header.Add("User-Agent", "tester/1");
  request.header.Add("Accept", "text/html");
  request.close = true;
  Fetched got = Send(request);
  ASSERT_FALSE(got.error) << got.error->Text();
  OriginRequest seen = origin.requests().at(0);
  // Comparing the full list also catches a default sent next to the client's own value, which a
  // look at one value could miss.
  EXPECT_EQ(seen.Values("User-Agent"), std::vector<std::string>{"tester/1"});
  EXPECT_EQ(seen.Values("Accept"), std::vector<std::string>{"text/html"});
  EXPECT_EQ(seen.Get("Connection"), "close");
}

TEST(ClientTest, GzipIsDecodedOnlyWhenTheClientDidNotAsk) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string compressed = testing::Gzip(text);
  Origin origin([&](OriginExchange& e) {
    e.Respond(200, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}, compressed);
  });

  // The request does not name an encoding, so the client asks for gzip itself and must undo it.
  // Content-Encoding and Content-Length described the compressed bytes and would be wrong for the
  // decoded text.
  Request plain = Get(origin.authority(), "/");
  Fetched decoded = Send(plain);
  ASSERT_FALSE(decoded.error) << decoded.error->Text();
  EXPECT_EQ(decoded.body, text);
  EXPECT_FALSE(decoded.header.Has("Content-Encoding"));
  EXPECT_FALSE(decoded.header.Has("Content-Length"));
  EXPECT_EQ(decoded.header.Get("Content-Type"), "text/plain");

  // A request that asks for gzip itself gets the compressed bytes untouched, with the fields that
  // describe them.
  Request asking = Get(origin.authority(), "/");
  asking.header.Add("Accept-Encoding", "gzip");
  Fetched raw = Send(asking);
  ASSERT_FALSE(raw.error) << raw.error->Text();
  EXPECT_EQ(raw.body, compressed);
  EXPECT_EQ(raw.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(raw.header.Get("Content-Length"), std::to_string(compressed.size()));

  // For HEAD and Range requests the client must not ask for gzip on its own: a range would then
  // count compressed bytes. Their answers are ignored; only what the origin saw matters.
  Request head = Get(origin.authority(), "/");
  head.method = "HEAD";
  Request range = Get(origin.authority(), "/");
  range.header.Add("Range", "bytes=0-1");
  Send(head);
  Send(range);
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 4u);
  // The requests went out one after another, so the indexes follow the order of sending: plain,
  // asking, head, range.
  EXPECT_EQ(seen[0].Get("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[1].Values("Accept-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(seen[2].method, "HEAD");
  EXPECT_FALSE(seen[2].Has("Accept-Encoding"));
  EXPECT_FALSE(seen[3].Has("Accept-Encoding"));
}

TEST(ClientTest, TruncatedGzipFailsTheBody) {
  std::string compressed = testing::Gzip(std::string(100000, 'x'));
  // The halved bytes go out with a length of their own, so the HTTP answer is complete and only
  // the gzip stream ends early. The error has to come from decoding.
  compressed.resize(compressed.size() / 2);
  Origin origin([&](OriginExchange& e) {
    e.Respond(200, {{"Content-Encoding", "gzip"}}, compressed);
  });
  Request request = Get(origin.authority(), "/");
  Fetched got = Send(request);
  ASSERT_TRUE(got.error);
  EXPECT_LT(got.body.size(), 100000u);
}

TEST(ClientTest, HeadAnswerKeepsItsLength) {
  Origin origin([](OriginExchange& e) {
    // Written raw because the length announces 1234 bytes that never follow. A client that waited
    // for them would not finish.
    e.Write("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: text/html\r\n\r\n");
  });
  Request request = Get(origin.authority(), "/");
  request.method = "HEAD";
  Fetched got = Send(request);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.header.Get("Content-Length"), "1234");
  EXPECT_TRUE(got.body.empty());
}

TEST(ClientTest, InterimAnswersAreSkipped) {
  Origin origin([](OriginExchange& e) {
    // Both heads arrive in one write. The fields of the 100 answer must not leak into the final
    // one.
    e.Write(
        "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: 1\r\n\r\nok");
  });
  Request request = Get(origin.authority(), "/");
  Fetched got = Send(request);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ok");
  EXPECT_FALSE(got.header.Has("X-Interim"));
  EXPECT_TRUE(got.header.Has("X-Final"));
}

// One upload: `size` bytes, sent either chunked or with its length announced.
struct UploadCase {
  bool chunked;
  uint64_t size;
};

TEST(ClientTest, StreamsRequestBodiesWithTheirFraming) {
  for (UploadCase c :
       {UploadCase{false, 24u << 20}, UploadCase{true, 9u << 20}, UploadCase{false, 1}}) {
    // Written by the origin's handler while the test thread is blocked in Send, hence atomic.
    std::atomic<uint64_t> received{0};
    std::atomic<bool> intact{true};
    // With read_body off the handler takes the body itself, piece by piece, and checks each byte
    // against its offset without holding 24 MiB in memory.
    Origin origin(Origin::Options{.read_body = false}, [&](OriginExchange& e) {
      uint64_t at = 0;
      for (std::string piece; !(piece = e.ReadBodyPiece()).empty();) {
        for (char ch : piece) {
          if (ch != PatternByte(at++)) intact = false;
        }
      }
      received = at;
      e.Respond(200, {}, std::to_string(at));
    });
    // Hands out at most 7000 bytes per read, so the 24 MiB case takes 3596 reads before the empty
    // one that ends it. The request only points at the body, which must outlive Send.
    PatternBody body(c.size, 7000);
    Request request = Get(origin.authority(), "/upload");
    request.method = "PUT";
    request.body = &body;
    request.chunked = c.chunked;
    // A length of -1 stands for unknown, which goes with chunked framing.
    request.content_length = c.chunked ? -1 : static_cast<int64_t>(c.size);
    request.has_body = true;
    Fetched got = Send(request);
    ASSERT_FALSE(got.error) << got.error->Text();
    EXPECT_EQ(got.body, std::to_string(c.size));
    EXPECT_EQ(received.load(), c.size);
    EXPECT_TRUE(intact.load());
    OriginRequest seen = origin.requests().at(0);
    EXPECT_EQ(seen.method, "PUT");
    if (c.chunked) {
      EXPECT_EQ(seen.Get("Transfer-Encoding"), "chunked");
      EXPECT_FALSE(seen.Has("Content-Length"));
    } else {
      EXPECT_EQ(seen.Get("Content-Length"), std::to_string(c.size));
    }
    // curl adds an Expect field to large uploads by itself unless told not to.
    EXPECT_FALSE(seen.Has("Expect"));
    EXPECT_FALSE(seen.Has("Content-Type"));
  }
}

TEST(ClientTest, EmptyPostCarriesZeroLength) {
  Origin origin;
  Request request = Get(origin.authority(), "/");
  // Get has already set a length of 0. A GET leaves that out, while a POST must state it.
  request.method = "POST";
  Fetched got = Send(request);
  ASSERT_FALSE(got.error) << got.error->Text();
  OriginRequest seen = origin.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.Get("Content-Length"), "0");
  EXPECT_FALSE(seen.Has("Content-Type"));
}

TEST(ClientTest, StreamsLargeAnswers) {
  constexpr uint64_t kSize = 48u << 20;
  Origin origin([](OriginExchange& e) {
    e.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
    std::string block(1 << 16, '\0');
    // 48 MiB in blocks of 64 KiB makes 768 writes. The pattern follows the absolute offset, so a
    // lost, repeated or swapped block is noticed.
    for (uint64_t at = 0; at < kSize;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), kSize - at));
      for (size_t i = 0; i < n; ++i) block[i] = PatternByte(at + i);
      // A failed write ends the handler, so it does not go on producing data for a client that has
      // left.
      if (!e.Write(std::string_view(block.data(), n))) return;
      at += n;
    }
  });
  Request request = Get(origin.authority(), "/big");
  // In pattern mode the bytes are checked and counted as they arrive but not kept, so got.body
  // stays empty.
  Fetched got = Send(request, /*pattern=*/true);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.body_size, kSize);
  EXPECT_TRUE(got.pattern_ok);
}

// Answers read in more than one piece of the response buffer: heads and
// bodies about the size of the first read and beyond it, each answer whole
// and in order, and the connection kept for the next request.
TEST(ClientTest, AnswersLargerThanTheFirstReadArriveWhole) {
  struct Case {
    const char* name;
    size_t field;  // bytes of one large field in the head
    size_t body;
    bool chunked;
  };
  // In the second case the head takes 63 bytes, so with a body of 16324 the answer is 16387 bytes,
  // three more than 16 KiB.
  const Case cases[] = {
      {"small", 10, 1000, false},
      {"body the size of the first read", 10, (16 << 10) - 60, false},
      {"body past it", 10, 40 << 10, false},
      {"body past the full buffer", 10, 300 << 10, false},
      {"head past the first read", 30 << 10, 100, false},
      {"head past the full buffer", 200 << 10, 5000, false},
      {"chunked body past it", 10, 100 << 10, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.body, '\0');
    // The alphabet repeats every 26 bytes, which does not divide the usual buffer sizes: data
    // shifted by 16384 bytes would be off by four letters.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    const std::string field(c.field, 'f');
    Origin origin([&](OriginExchange& e) {
      std::string head = "HTTP/1.1 200 OK\r\nX-Large: " + field + "\r\n";
      if (c.chunked) {
        // Chunks of odd sizes, so that their lines fall anywhere in a read.
        e.Write(head + "Transfer-Encoding: chunked\r\n\r\n");
        for (size_t at = 0; at < body.size();) {
          // The body of 102400 bytes becomes twelve chunks of 7919, with the size line "1eef", and
          // a last one of 7372, "1ccc".
          size_t n = std::min<size_t>(7919, body.size() - at);
          char line[24];
          std::snprintf(line, sizeof line, "%zx\r\n", n);
          e.Write(line + body.substr(at, n) + "\r\n");
          at += n;
        }
        e.Write("0\r\n\r\n");
      } else {
        e.Write(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      }
    });
    // The second round can reuse the connection only if the first answer was read exactly to its
    // end.
    for (int round = 0; round < 2; ++round) {
      Request request = Get(origin.authority(), "/");
      Fetched got = Send(request);
      ASSERT_FALSE(got.error) << got.error->Text();
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.header.Get("X-Large"), field);
      // Compared as a bool, so a failure prints two sizes and not two bodies of up to 300 KiB.
      EXPECT_TRUE(got.body == body) << got.body.size() << " bytes of " << body.size();
    }
    EXPECT_EQ(origin.connections(), 1);
  }
}

TEST(ClientTest, RefusedConnectionIsAnError) {
  int port;
  {
    // The origin lives just long enough to be given a port. Once it is gone nothing listens there,
    // and the connection is refused.
    Origin gone;
    port = gone.port();
  }
  Request request = Get("127.0.0.1:" + std::to_string(port), "/");
  Fetched got = Send(request);
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->Text().find("127.0.0.1"), std::string::npos) << got.error->Text();
}

// An https origin whose TLS handshake never ends: its own limit ends the
// request, well before the connection's.
TEST(ClientTest, AStalledTlsHandshakeEndsTheRequest) {
  // Connections complete in the listen queue; nobody ever answers them.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one; getsockname reads it back below.
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Request request = Get("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "/");
  request.url.scheme = "https";
  Fetched got = Send(request);
  close(listener);
  ASSERT_TRUE(got.error);
  // The text tells the handshake's limit from the limit on connecting, which would also end the
  // request.
  EXPECT_EQ(got.error->Text(), "net/http: TLS handshake timeout");
}

TEST(ClientTest, SchemeAndHostAreRequired) {
  // Scheme and host are both missing here, and the scheme is reported first. The second request
  // has Get's "http" and lacks only the host.
  Request origin_form = Get("", "/page");
  origin_form.url.scheme = "";
  Fetched got = Send(origin_form);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "unsupported protocol scheme \"\"");

  Request no_host = Get("", "/page");
  got = Send(no_host);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "http: no Host in request URL");
}

TEST(ClientTest, CancellationEndsTheOutgoingRequest) {
  // Declared before the origin and so destroyed after it, since the handler refers to it.
  std::promise<bool> gone;
  Origin origin(
      [&](OriginExchange& e) { gone.set_value(e.WaitClientGone(std::chrono::seconds(10))); });
  Request request = Get(origin.authority(), "/slow");
  // Send blocks until the answer is whole, so it needs a thread of its own while this one cancels.
  std::future<Fetched> result =
      std::async(std::launch::async, [&request] { return Send(request); });
  // Cancelling earlier could end the request before the origin sees it. The handler would then not
  // run, and the wait on `gone` below would not end.
  ASSERT_TRUE(origin.WaitForRequests(1));
  request.cancel->Fire();
  Fetched got = result.get();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "context canceled");
  EXPECT_TRUE(gone.get_future().get());
}

TEST(ClientTest, EachLoopSendsThroughAMultiHandleOfItsOwn) {
  asio::io_context* loops = TwoLoops();
  // Asking twice for the same loop must give the same client, and the other loop a different one.
  EXPECT_EQ(&Client::Of(loops[0]), &Client::Of(loops[0]));
  EXPECT_NE(&Client::Of(loops[0]), &Client::Of(loops[1]));
  // Through the upstream proxy, libcurl's way: loop 0 sends first, then is
  // held up; loop 1's request still goes and comes back without it.
  Request first = Get("0.0.0.0:1", "/zero");
  ASSERT_EQ(SendOn(loops[0], first).body, "via proxy http://0.0.0.0:1/zero");
  std::promise<void> release;
  std::promise<void> held;
  // Each of these loops has a single thread, so one blocked task stops all work on loop 0.
  asio::post(loops[0], [&held, wait = release.get_future().share()] {
    held.set_value();
    wait.wait();
  });
  // Without this wait the second request could finish before loop 0 is really held, and the test
  // would prove nothing.
  held.get_future().wait();
  Request second = Get("0.0.0.0:1", "/one");
  Fetched got = SendOn(loops[1], second);
  // Released before the checks, so loop 0 runs again whatever they find.
  release.set_value();
  EXPECT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.body, "via proxy http://0.0.0.0:1/one");
}

TEST(ClientTest, UpstreamProxyFromTheEnvironment) {
  Upstream& u = Upstreams();
  // 0.0.0.0 is not a loopback address, so it goes through the proxy; were it
  // not, the connection would still stay on this machine.
  Request proxied = Get("0.0.0.0:1", "/via", "x=1");
  Fetched got = Send(proxied);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.body, "via proxy http://0.0.0.0:1/via?x=1");
  // Other tests use this proxy too, so the latest recorded request is the one to look at.
  OriginRequest seen = u.proxy.requests().back();
  EXPECT_FALSE(seen.Has("Proxy-Connection"));
  // Host names the origin the request is for, not the proxy it was sent to.
  EXPECT_EQ(seen.Get("Host"), "0.0.0.0:1");

  // Named in NO_PROXY: direct.
  Request direct = Get("0.0.0.0:" + std::to_string(u.direct.port()), "/");
  got = Send(direct);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.body, "direct");
}

}  // namespace
}  // namespace vantrel::http_client
