// The HTTP proxy listener as a client meets it: the local health paths and
// absolute-form requests forwarded to real origins on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>

#include "e2e/http_proxy_e2e.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// Each test gets a fixture object of its own, and with it a vantrel process of its own, so the
// error records a test counts cannot come from another test. The tests send raw bytes through
// Client, let vantrel forward them to an Origin made inside the test, and then compare three
// views: the reply, the requests the origin recorded, and the proxy's error records.
class Forward : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a port where
  // nothing listens; the process's stderr then shows why the start failed.
  void SetUp() override { ASSERT_TRUE(vantrel_.ready()) << vantrel_.process().Stderr(); }

  // Builds an absolute-form request. Each line in `fields` must bring its own CRLF, because the
  // final one here is the blank line that ends the header block. Host differs from the host in
  // `url`, which lets a test tell which of the two reached the origin.
  static std::string Get(const std::string& url, const std::string& fields = "") {
    return "GET " + url + " HTTP/1.1\r\nHost: ignored.example\r\n" + fields + "\r\n";
  }

  // As a member it outlives the locals of a test body, so clients and origins are destroyed before
  // vantrel is.
  Vantrel vantrel_;
};

TEST_F(Forward, PingWithAnyMethodAndQuery) {
  Client client(vantrel_.port());
  // All of these share one connection, so each reply must end exactly where its length says or the
  // next one would be misread. The last target names a port on loopback that the test sets nothing
  // up on: the path alone selects the local answer.
  for (std::string line : {"GET /ping", "POST /ping", "DELETE /ping", "GET /ping?x=1&y",
                           "OPTIONS /ping", "GET http://127.0.0.1:1/ping"}) {
    HttpResponse r = client.Exchange(line + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(r.status, 200) << line;
    EXPECT_EQ(r.body, "ping ok") << line;
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8") << line;
    EXPECT_EQ(r.Get("Content-Length"), "7") << line;
    EXPECT_TRUE(r.Has("Date")) << line;
  }
  // A HEAD reply states the length of a body it leaves out, so the reader has to be told that no
  // seven bytes will follow.
  HttpResponse head = client.Exchange("HEAD /ping HTTP/1.1\r\nHost: x\r\n\r\n", /*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Get("Content-Length"), "7");
  EXPECT_EQ(head.Get("Content-Type"), "text/plain; charset=utf-8");
  // Nothing followed the header block of the HEAD reply.
  HttpResponse after = client.Exchange("GET /health-check HTTP/1.1\r\nHost: x\r\n\r\n");
  // Stray body bytes after the HEAD reply would be taken for the start of this one, and the status
  // would not parse as 204.
  EXPECT_EQ(after.status, 204);
  EXPECT_TRUE(vantrel_.ProxyErrors().empty());
}

TEST_F(Forward, HealthCheckIsBare) {
  Client client(vantrel_.port());
  HttpResponse r = client.Exchange("GET /health-check HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.reason, "No Content");
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(r.Has("Content-Type"));
  EXPECT_FALSE(r.Has("Content-Length"));
  EXPECT_TRUE(r.Has("Date"));
}

TEST_F(Forward, AbsolutePingIsAnsweredLocally) {
  // The origin is up and could answer, so zero connections at the end shows that vantrel replied
  // itself and did not merely fail to reach it.
  Origin origin;
  Client client(vantrel_.port());
  HttpResponse r = client.Exchange(Get(origin.url("/ping")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ping ok");
  HttpResponse health = client.Exchange(Get(origin.url("/health-check?x")));
  EXPECT_EQ(health.status, 204);
  EXPECT_EQ(origin.connections(), 0);
}

// Origin-form requests reach the forwarding path, which needs a scheme;
// near-misses of the local paths are among them.
TEST_F(Forward, OriginFormIsRefusedWithTheSchemeError) {
  Client client(vantrel_.port());
  // Apart from /page, each target differs from a local path only by a trailing slash or by case,
  // which pins the match as exact and case-sensitive.
  const char* targets[] = {"/page", "/ping/", "/PING", "/health-check/"};
  for (const char* target : targets) {
    HttpResponse r = client.Exchange(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(r.reason, "Service Unavailable");
    EXPECT_EQ(r.body, "unsupported protocol scheme \"\"\n");
    EXPECT_EQ(r.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
    // The message has 30 characters, the two quotes included, and the newline makes 31.
    EXPECT_EQ(r.Get("Content-Length"), "31");
  }
  // One record per request, and the connection stays usable.
  std::vector<std::string> errors = vantrel_.WaitProxyErrors(4);
  // The records arrive through the stderr of another process and may lag behind the replies, hence
  // the wait. It returns on four or more, so the equality also catches a surplus already written.
  ASSERT_EQ(errors.size(), 4u);
  for (const auto& e : errors) EXPECT_EQ(e, "unsupported protocol scheme \"\"");
  EXPECT_EQ(client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

TEST_F(Forward, XForwardedForGainsTheClientAddress) {
  Origin origin;
  {
    Client client(vantrel_.port());
    EXPECT_EQ(client.Exchange(Get(origin.url("/a"))).status, 200);
    EXPECT_EQ(client
                  .Exchange(Get(origin.url("/b"),
                                "X-Forwarded-For: 10.0.0.1\r\n"
                                "x-forwarded-for: 10.0.0.2, 10.0.0.3\r\n"))
                  .status,
              200);
  }
  {
    // This client comes in over IPv6 loopback, so the listener has to accept both address
    // families; the address is then expected without brackets.
    Client v6(vantrel_.port(), "::1");
    ASSERT_TRUE(v6.connected());
    EXPECT_EQ(v6.Exchange(Get(origin.url("/c"))).status, 200);
  }
  // The exchanges ran strictly one after another, so the indexes 0, 1 and 2 stand for /a, /b and
  // /c.
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Values("X-Forwarded-For"), std::vector<std::string>{"127.0.0.1"});
  // Two field lines, spelled in different case, become a single value: the earlier addresses keep
  // their order and the connecting client's address comes last.
  EXPECT_EQ(seen[1].Values("X-Forwarded-For"),
            std::vector<std::string>{"10.0.0.1, 10.0.0.2, 10.0.0.3, 127.0.0.1"});
  EXPECT_EQ(seen[2].Values("X-Forwarded-For"), std::vector<std::string>{"::1"});
  // The request line is rebuilt from the URL; Host is the URL's.
  EXPECT_EQ(seen[0].target, "/a");
  EXPECT_EQ(seen[0].Get("Host"), origin.authority());
}

// Client connections are dealt to the event loops in turn (one per CPU): the
// origin connection one of them kept serves the others too, moving to the
// loop of whichever takes it, and every answer reaches its own request.
TEST_F(Forward, AKeptOriginConnectionServesTheClientsOfEveryLoop) {
  Origin origin([](OriginExchange& exchange) {
    exchange.Respond(200, {{"Content-Type", "text/plain"}}, exchange.request.target);
  });
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(std::make_unique<Client>(vantrel_.port()));
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) {
      std::string path = "/" + std::to_string(round) + "/" + std::to_string(i);
      HttpResponse response = clients[i]->Exchange(Get(origin.url(path)));
      EXPECT_EQ(response.status, 200) << path;
      EXPECT_EQ(response.body, path);
    }
  }
  EXPECT_EQ(origin.connections(), 1);
}

TEST_F(Forward, HopByHopFieldsStopAtTheProxy) {
  // Connection names X-Answer here and X-Named in the request below, and both are expected to
  // pass: the Connection field itself is dropped, but being named in it does not remove a field.
  Origin origin([](OriginExchange& e) {
    e.Respond(200,
              {{"Proxy-Authenticate", "Basic realm=\"x\""},
               {"Connection", "X-Answer"},
               {"X-Answer", "kept"},
               {"Keep-Alive", "timeout=5"},
               {"Upgrade", "h2c"}},
              "ok");
  });
  Client client(vantrel_.port());
  HttpResponse r = client.Exchange(Get(origin.url("/ws"),
                                       "Connection: Upgrade, X-Named\r\n"
                                       "X-Named: forwarded\r\n"
                                       "Upgrade: websocket\r\n"
                                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                       "Proxy-Authorization: Basic c2VjcmV0\r\n"
                                       "Keep-Alive: 300\r\n"
                                       "TE: trailers\r\n"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
  EXPECT_FALSE(r.Has("Proxy-Authenticate"));
  EXPECT_FALSE(r.Has("Keep-Alive"));
  EXPECT_FALSE(r.Has("Upgrade"));
  EXPECT_EQ(r.Get("X-Answer"), "kept");
  EXPECT_FALSE(r.Has("Connection"));

  // at(0) throws when the origin saw no request, so the test fails there instead of reading past
  // the end.
  OriginRequest seen = origin.requests().at(0);
  EXPECT_EQ(seen.Get("X-Named"), "forwarded");
  EXPECT_EQ(seen.Get("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
  for (const char* name : {"Connection", "Upgrade", "Proxy-Authorization", "Keep-Alive", "Te"}) {
    EXPECT_FALSE(seen.Has(name)) << name;
  }
}

TEST_F(Forward, StatusLocationAndRepeatedFieldsPassUnchanged) {
  Origin origin([](OriginExchange& e) {
    if (e.request.target == "/old") {
      e.Respond(301, {{"Location", "http://elsewhere.example/new?a=b"}}, "");
    } else {
      e.Respond(404, {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}}, "missing");
    }
  });
  Client client(vantrel_.port());
  HttpResponse moved = client.Exchange(Get(origin.url("/old")));
  // Had the proxy followed the redirect itself, the client would see the outcome of that second
  // request and not the 301.
  EXPECT_EQ(moved.status, 301);
  EXPECT_EQ(moved.reason, "Moved Permanently");
  EXPECT_EQ(moved.Get("Location"), "http://elsewhere.example/new?a=b");
  HttpResponse cookies = client.Exchange(Get(origin.url("/cookies")));
  EXPECT_EQ(cookies.status, 404);
  EXPECT_EQ(cookies.body, "missing");
  // The cookies must stay two separate values in their order; joined into one line they would no
  // longer be readable as two cookies.
  EXPECT_EQ(cookies.Values("Set-Cookie"), (std::vector<std::string>{"a=1; Path=/", "b=2"}));
  EXPECT_TRUE(vantrel_.ProxyErrors().empty());
}

TEST_F(Forward, GzipIsTransparentUnlessTheClientAsks) {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "row " + std::to_string(i) + "\n";
  std::string compressed = Gzip(text);
  Origin origin([&](OriginExchange& e) {
    // The origin sends gzip whatever it was asked for, so any difference between the two replies
    // is the proxy's doing.
    e.Respond(200, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}, compressed);
  });
  Client client(vantrel_.port());
  HttpResponse plain = client.Exchange(Get(origin.url("/")));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, text);
  EXPECT_TRUE(plain.complete);
  EXPECT_FALSE(plain.Has("Content-Encoding"));
  // The origin's length counted compressed bytes and is wrong for the unpacked text, so it must
  // go. The end of the body has to be marked in another way, which `complete` checks.
  EXPECT_FALSE(plain.Has("Content-Length"));

  HttpResponse raw = client.Exchange(Get(origin.url("/"), "Accept-Encoding: gzip\r\n"));
  EXPECT_EQ(raw.body, compressed);
  EXPECT_EQ(raw.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(raw.Get("Content-Length"), std::to_string(compressed.size()));

  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The first client sent no Accept-Encoding: the proxy asked for gzip on its own behalf, and that
  // is the case in which it unpacks the body.
  EXPECT_EQ(seen[0].Get("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[1].Get("Accept-Encoding"), "gzip");
}

// "host:" names http's own port, as no port does.
TEST_F(Forward, AnEmptyPortIsHttpsOwn) {
  // A test cannot listen on port 80: what counts is where vantrel dials,
  // which its error names when nothing listens there.
  Client client(vantrel_.port());
  HttpResponse r = client.Exchange(Get("http://127.0.0.1:/x"));
  EXPECT_EQ(r.body.find("127.0.0.1:0"), std::string::npos) << r.body;
  // If some server does listen on port 80 the status is its own, and only the check against port 0
  // applies.
  if (r.status == 503) {
    EXPECT_NE(r.body.find("127.0.0.1:80:"), std::string::npos) << r.body;
  }
}

// Whole or in pieces with pauses between them, the same page gets the same
// type.
TEST_F(Forward, ContentTypeIsSniffedWhenTheOriginSendsNone) {
  const std::string page = "<!DOCTYPE html><html><body>hello</body></html>";
  Origin origin([&](OriginExchange& e) {
    if (e.request.target == "/whole") {
      e.Respond(200, {}, page);
      return;
    }
    // Without a length: the body ends with the connection. The pauses outlast
    // the delayed acknowledgement, so that each piece travels alone.
    e.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    // The page has 46 bytes, so it goes out as five pieces of 8 and one of 6. The first is
    // "<!DOCTYP", too little to recognise HTML by, so the type comes out right only if more of the
    // body is gathered before the header is sent.
    for (size_t at = 0; at < page.size(); at += 8) {
      e.Write(page.substr(at, 8));
      std::this_thread::sleep_for(100ms);
    }
    e.Close();
  });
  for (const char* path : {"/whole", "/pieces"}) {
    Client client(vantrel_.port());
    HttpResponse r = client.Exchange(Get(origin.url(path)));
    EXPECT_EQ(r.Get("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.body, page) << path;
  }
}

// The byte expected at offset i of a large body. The product alone repeats every 256 bytes; adding
// i >> 12 shifts it in each 4 KiB block, so lost or swapped blocks show. Offset 1 gives 131, while
// offset 4097 gives 132.
char PatternByte(uint64_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xff); }

TEST_F(Forward, LargeBodiesStreamBothWays) {
  // 40 MiB is exactly 640 blocks of 64 KiB, so loops that step by whole blocks end on kSize
  // without a partial block.
  constexpr uint64_t kSize = 40u << 20;
  std::atomic<uint64_t> received{0};
  std::atomic<bool> intact{true};
  // With read_body off the handler runs before the body is taken and can pull it piece by piece.
  // It shares its findings with the test through the two atomics.
  Origin origin(Origin::Options{.read_body = false}, [&](OriginExchange& e) {
    if (e.request.method == "PUT") {
      uint64_t at = 0;
      // An empty piece marks the end of the body.
      for (std::string piece; !(piece = e.ReadBodyPiece()).empty();) {
        for (char c : piece) intact = intact && c == PatternByte(at++);
      }
      received = at;
      e.Respond(201, {}, std::to_string(at));
      return;
    }
    e.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
    std::string block(1 << 16, '\0');
    for (uint64_t at = 0; at < kSize; at += block.size()) {
      for (size_t i = 0; i < block.size(); ++i) block[i] = PatternByte(at + i);
      if (!e.Write(block)) return;
    }
  });
  for (bool chunked : {false, true}) {
    Client client(vantrel_.port());
    std::string head = "PUT " + origin.url("/up") + " HTTP/1.1\r\nHost: x\r\n" +
                       (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                : "Content-Length: " + std::to_string(kSize) + "\r\n") +
                       "\r\n";
    // The body is sent from a second thread so that this one can already read the reply. The
    // thread uses `head`, `client` and `chunked` by reference, so it must be joined before the
    // loop body ends.
    std::thread sender([&] {
      client.Send(head);
      std::string block(1 << 16, '\0');
      for (uint64_t at = 0; at < kSize; at += block.size()) {
        for (size_t i = 0; i < block.size(); ++i) block[i] = PatternByte(at + i);
        if (chunked) {
          char size[32];
          // A chunk is its size in hex, CRLF, the data and CRLF again: 65536 bytes go out under
          // "10000". The zero chunk after the loop ends the body.
          snprintf(size, sizeof size, "%zx\r\n", block.size());
          client.Send(std::string(size) + block + "\r\n");
        } else {
          client.Send(block);
        }
      }
      if (chunked) client.Send("0\r\n\r\n");
    });
    HttpResponse r = client.Read(false, 60s);
    sender.join();
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.body, std::to_string(kSize));
    // The handler stores the count before it responds, so it is set once the reply has been read.
    // Each round overwrites it, whereas `intact` is never reset and a mismatch in the first round
    // fails the second too.
    EXPECT_EQ(received.load(), kSize);
    EXPECT_TRUE(intact.load());
  }
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The framing the client chose is kept on the way to the origin: a length stays a length, and
  // chunked stays chunked.
  EXPECT_EQ(seen[0].Get("Content-Length"), std::to_string(kSize));
  EXPECT_EQ(seen[1].Get("Transfer-Encoding"), "chunked");

  Client client(vantrel_.port());
  HttpResponse down = client.Exchange(Get(origin.url("/down")));
  // This must be fatal, since the loop below indexes the body up to kSize.
  ASSERT_EQ(down.body.size(), kSize);
  bool same = true;
  for (uint64_t i = 0; i < kSize && same; ++i) same = down.body[i] == PatternByte(i);
  EXPECT_TRUE(same);
  EXPECT_EQ(down.Get("Content-Length"), std::to_string(kSize));
}

// A client that waits for 100 Continue before sending its body gets it, and
// then the origin's answer to the whole request.
// "Expect: 100-continue" goes on to the origin, which asks for the body or
// refuses it before it is sent.
TEST_F(Forward, ExpectContinueWaitsForTheOrigin) {
  Origin taker([](OriginExchange& e) { e.Respond(201, {}, "got " + e.request.body); });
  Client client(vantrel_.port());
  const std::string head =
      " HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  client.Send("PUT " + taker.url("/up") + head);
  HttpResponse interim = client.Read();
  EXPECT_EQ(interim.status, 100);
  client.Send("hello");
  HttpResponse r = client.Read();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "got hello");
  EXPECT_EQ(taker.requests().at(0).Get("Expect"), "100-continue");

  // The refusal reaches the client, which never sends the body.
  Origin refuser(Origin::Options{.read_body = false}, [](OriginExchange& e) {
    e.Respond(417, {}, "no");
    e.Close();
  });
  Client refused(vantrel_.port());
  refused.Send("PUT " + refuser.url("/up") + head);
  HttpResponse answer = refused.Read(false, 3s);
  EXPECT_EQ(answer.status, 417);
  EXPECT_EQ(answer.body, "no");

  // A client that sends its body without waiting: the origin refused before
  // the body's turn came, and never gets it (the read ends with the
  // connection vantrel no longer uses).
  std::promise<std::string> reached;
  Origin early(Origin::Options{.read_body = false}, [&reached](OriginExchange& e) {
    e.Respond(417, {}, "no");
    reached.set_value(e.ReadBodyPiece());
  });
  Client eager(vantrel_.port());
  eager.Send("PUT " + early.url("/up") + head + "hello");
  HttpResponse early_answer = eager.Read(false, 3s);
  EXPECT_EQ(early_answer.status, 417);
  std::future<std::string> piece = reached.get_future();
  ASSERT_EQ(piece.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(piece.get(), "");
}

// An origin that answers before taking the body: its whole answer reaches a
// client that waits for it before sending more, with its length or chunked.
TEST_F(Forward, AnAnswerBeforeTheWholeBodyIsNotHeldBack) {
  Origin origin(Origin::Options{.read_body = false}, [](OriginExchange& e) {
    if (e.request.target == "/chunked") {
      e.Write("HTTP/1.1 413 Too Large\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nnope\r\n0\r\n\r\n");
    } else {
      e.Respond(413, {{"Connection", "close"}}, "nope");
    }
    e.Close();
  });
  for (const char* path : {"/length", "/chunked"}) {
    Client client(vantrel_.port());
    // Only 1000 of the announced 1000000 bytes are sent, so the body never completes. A reply held
    // until its end would miss the limit of three seconds.
    client.Send("POST " + origin.url(path) +
                " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000, 'b'));
    HttpResponse r = client.Read(false, 3s);
    EXPECT_EQ(r.status, 413) << path;
    EXPECT_EQ(r.body, "nope") << path;
    EXPECT_TRUE(r.complete) << path;
  }
}

// A body too long to read away: the reply says the connection closes, and it
// does, without waiting for more of the body.
TEST_F(Forward, AnUnreadBodyTooLongEndsTheConnectionAfterTheReply) {
  Client client(vantrel_.port());
  client.Send("POST /ping HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
  // The size line is hex and matches the data: 4000 is 0x4000, or 16384 bytes.
  const std::string chunk = "4000\r\n" + std::string(0x4000, 'c') + "\r\n";
  for (int i = 0; i < 20; ++i) client.Send(chunk);  // 320 KiB, and no last chunk
  HttpResponse r = client.Read(false, 3s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ping ok");
  EXPECT_EQ(r.Get("Connection"), "close");
  // The client keeps its own side open, so the end seen here must come from the proxy.
  bool closed = false;
  RecvUntilClose(client.fd(), 2s, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(Forward, ClientGoingAwayCancelsTheOriginRequest) {
  std::promise<bool> gone;
  // The promise can be set only once, so the handler must run for a single request.
  Origin origin([&](OriginExchange& e) { gone.set_value(e.WaitClientGone(10s)); });
  {
    Client client(vantrel_.port());
    client.Send(Get(origin.url("/slow")));
    // Leaving the block closes the client socket. Waiting first makes sure that the request is
    // already at the origin, so that there is something to cancel.
    ASSERT_TRUE(origin.WaitForRequests(1));
  }
  EXPECT_TRUE(gone.get_future().get());
  std::vector<std::string> errors = vantrel_.WaitProxyErrors(1);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "context canceled");
}

// An origin that breaks off its body: the client must not take the shorter
// reply for a whole one.
TEST_F(Forward, BodyBrokenOffEndsTheClientConnection) {
  Origin origin([](OriginExchange& e) {
    if (e.request.target == "/chunked") {
      // A whole chunk of five bytes, but no zero chunk after it; the other branch delivers five of
      // 100 promised bytes. In both the client can tell that the end is missing.
      e.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
    } else {
      e.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhello");
    }
    // The pause lets the header and first bytes travel ahead of the break.
    std::this_thread::sleep_for(100ms);
    e.Close();
  });
  for (const char* path : {"/chunked", "/length"}) {
    Client client(vantrel_.port());
    HttpResponse r = client.Exchange(Get(origin.url(path)));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.complete) << path;
    bool closed = false;
    RecvUntilClose(client.fd(), 5s, &closed);
    // The 200 has already gone out and cannot be turned into an error, so closing the connection
    // is how the client learns of the break.
    EXPECT_TRUE(closed) << path;
  }
}

TEST_F(Forward, UnreachableOriginIsOneRecordAnd503) {
  int port;
  {
    // This origin lives only long enough to yield a port number; after the block nothing of the
    // test listens there.
    Origin gone;
    port = gone.port();
  }
  Client client(vantrel_.port());
  HttpResponse r = client.Exchange(Get("http://127.0.0.1:" + std::to_string(port) + "/"));
  EXPECT_EQ(r.status, 503);
  std::vector<std::string> errors = vantrel_.WaitProxyErrors(1);
  ASSERT_EQ(errors.size(), 1u);
  // The client gets the same text as the log record, with a newline added.
  EXPECT_EQ(r.body, errors[0] + "\n");
  EXPECT_NE(errors[0].find("127.0.0.1"), std::string::npos) << errors[0];
  EXPECT_EQ(client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").status, 200);
}

}  // namespace
}  // namespace vantrel::testing
