// The listeners' limits with short values: slow heads, idle kept connections,
// stalled bodies, unfinished TLS handshakes and the cap on open connections;
// what they must leave alone (tunnels, gRPC streams); and that 0 switches
// each off.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <future>
#include <thread>

#include "e2e/limits_e2e.h"
#include "fixtures/certs.h"
#include "fixtures/grpc_gateway.h"
#include "fixtures/raw_http.h"
#include "fixtures/tls_client.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kShortLimits =
    "    read_header_timeout: 1s\n    idle_timeout: 1s\n    body_timeout: 1s\n";
constexpr const char* kNoLimits =
    "    read_header_timeout: 0s\n    idle_timeout: 0s\n    body_timeout: 0s\n"
    "    handshake_timeout: 0s\n    max_connections: -1\n";

std::string Get(const std::string& url) { return "GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// Whether the peer closes the connection within `timeout`; what it sent first
// goes to `got`.
bool ClosedWithin(int fd, std::chrono::milliseconds timeout, std::string* got = nullptr) {
  bool closed = false;
  std::string bytes = RecvUntilClose(fd, timeout, &closed);
  if (got) *got = bytes;
  return closed;
}

// Whether anything (bytes or the end) arrives within `timeout`.
bool Quiet(int fd, std::chrono::milliseconds timeout) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, static_cast<int>(timeout.count())) == 0;
}

std::string Ms(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// ---- slow heads, idle connections, stalled bodies ----------------------------

TEST(HeaderLimit, PartialHeadsAreAnswered408AndClosedWhileOthersAreServed) {
  LimitedVantrel vantrel({.http_lines = kShortLimits});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  Origin origin;
  constexpr int kSlow = 200;
  std::vector<int> slow;
  auto start = Clock::now();
  for (int i = 0; i < kSlow; ++i) {
    int fd = ConnectTcp("127.0.0.1", vantrel.port());
    ASSERT_GE(fd, 0);
    // Half a head, and sometimes nothing at all.
    if (i % 2 == 0) SendAll(fd, "GET " + origin.url("/slow") + " HTTP/1.1\r\nHost: x\r\n");
    slow.push_back(fd);
  }
  // A legitimate client on the same listener meanwhile, and a slow one that
  // completes its head in time in three parts.
  HttpResponse served = Client(vantrel.port()).Exchange(Get(origin.url("/served")));
  EXPECT_EQ(served.status, 200);
  Client paced(vantrel.port());
  for (std::string_view part : {"GET /ping HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}) {
    paced.Send(part);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(paced.Read().body, "ping ok");

  for (int i = 0; i < kSlow; ++i) {
    std::string got;
    ASSERT_TRUE(ClosedWithin(slow[i], 5s, &got)) << i;
    EXPECT_EQ(StatusOf(got), 408) << i << ": " << got;
    close(slow[i]);
  }
  auto took = Clock::now() - start;
  EXPECT_GE(took, 900ms) << Ms(took);
  EXPECT_EQ(origin.requests().size(), 1u);
}

TEST(HeaderLimit, AKeptConnectionsNextHeadCountsFromItsFirstByte) {
  LimitedVantrel vantrel({.http_lines = "    read_header_timeout: 1s\n    idle_timeout: 3s\n"});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  Client client(vantrel.port());
  EXPECT_EQ(client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body, "ping ok");
  // Idle longer than the header limit: the idle limit applies until a byte comes.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(client.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body, "ping ok");
  // Then a head that stops half-way.
  client.Send("GET /ping HTTP/1.1\r\n");
  auto start = Clock::now();
  std::string got;
  ASSERT_TRUE(ClosedWithin(client.fd(), 4s, &got));
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_EQ(StatusOf(client.pending() + got), 408) << got;
}

TEST(IdleLimit, AKeptConnectionClosesSilentlyAfterItWhileABusyOneStays) {
  LimitedVantrel vantrel({.http_lines = kShortLimits});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  Client idle(vantrel.port());
  Client busy(vantrel.port());
  EXPECT_EQ(idle.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body, "ping ok");
  auto start = Clock::now();
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(busy.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body, "ping ok") << i;
    std::this_thread::sleep_for(400ms);
  }
  std::string got;
  EXPECT_TRUE(ClosedWithin(idle.fd(), 1s, &got));
  EXPECT_EQ(got, "");  // no answer of its own
  EXPECT_GE(Clock::now() - start, 1s);
}

TEST(BodyLimit, AStalledBodyEndsTheRequestAtTheOriginAndTheConnectionWith408) {
  LimitedVantrel vantrel({.http_lines = kShortLimits});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  std::promise<std::string> origin_saw;
  Origin origin({.read_body = false}, [&](OriginExchange& exchange) {
    std::string body;
    for (std::string piece; !(piece = exchange.ReadBodyPiece()).empty();) body += piece;
    origin_saw.set_value(body);
    exchange.Respond(200, {}, "too late");
  });
  Client client(vantrel.port());
  client.Send("POST " + origin.url("/upload") +
              " HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789");
  // A body that moves within the limit is not cut.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(500ms);
    client.Send("0123456789");
  }
  auto start = Clock::now();
  std::string got;
  ASSERT_TRUE(ClosedWithin(client.fd(), 5s, &got));
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_EQ(StatusOf(got), 408) << got;
  // The origin's request was cut short: it never saw the whole body.
  auto saw = origin_saw.get_future();
  ASSERT_EQ(saw.wait_for(5s), std::future_status::ready);
  EXPECT_LT(saw.get().size(), 100u);
}

TEST(Limits, ZeroSwitchesEachOffAsBefore) {
  LimitedVantrel vantrel({.http_lines = kNoLimits});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  Origin origin({.read_body = false},
                [](OriginExchange& exchange) { exchange.Respond(200, {}, exchange.ReadBody()); });
  Client silent(vantrel.port());
  Client partial(vantrel.port());
  partial.Send("GET /ping HTTP/1.1\r\n");
  Client kept(vantrel.port());
  EXPECT_EQ(kept.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body, "ping ok");
  Client upload(vantrel.port());
  upload.Send("POST " + origin.url("/") + " HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab");
  // Past every limit the others would have set, nothing has happened to any.
  std::this_thread::sleep_for(2500ms);
  for (int fd : {silent.fd(), partial.fd(), kept.fd(), upload.fd()}) {
    EXPECT_TRUE(Quiet(fd, 10ms)) << fd;
  }
  partial.Send("Host: x\r\n\r\n");
  EXPECT_EQ(partial.Read().body, "ping ok");
  upload.Send("cd");
  EXPECT_EQ(upload.Read().body, "abcd");
  EXPECT_EQ(kept.Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body, "ping ok");
}

// ---- what the limits leave alone -------------------------------------------

TEST(IdleLimit, AnIdleTunnelOutlivesEveryLimit) {
  LimitedVantrel vantrel({.http_lines = kShortLimits});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  TcpServer echo(EchoUntilClosed);
  Client client(vantrel.port());
  client.Send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(client.Read(true).status, 200);
  EXPECT_TRUE(Quiet(client.fd(), 3s));
  client.Send("still there?");
  EXPECT_EQ(RecvExactly(client.fd(), 12, 5s), "still there?");
}

TEST(IdleLimit, ALongGrpcStreamOutlivesIt) {
  GrpcGateway gateway([](const std::string&) {
    GatewayPlan plan;
    plan.echo = true;
    return plan;
  });
  LimitedVantrel vantrel({.http_lines = kShortLimits, .gateway = gateway.address()});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  ASSERT_TRUE(vantrel.process().WaitForStderr("grpc server started at port"));
  // On the gRPC listener, and through a tunnel of the HTTP proxy to the gateway.
  grpc::ChannelArguments through_proxy;
  through_proxy.SetString("grpc.http_proxy", "http://127.0.0.1:" + std::to_string(vantrel.port()));
  std::vector<std::shared_ptr<grpc::Channel>> channels = {
      PlainChannel("127.0.0.1:" + std::to_string(vantrel.grpc_port())),
      grpc::CreateCustomChannel(gateway.address(), grpc::InsecureChannelCredentials(),
                                through_proxy)};
  std::vector<std::unique_ptr<GrpcCall>> calls;
  for (auto& channel : channels) {
    calls.push_back(std::make_unique<GrpcCall>(channel, "/test.Echo/Stream"));
    ASSERT_TRUE(calls.back()->Write("\x08\x01"));
    EXPECT_EQ(calls.back()->Read(), "\x08\x01");
  }
  std::this_thread::sleep_for(2500ms);
  for (auto& call : calls) {
    ASSERT_TRUE(call->Write("\x08\x02"));
    EXPECT_EQ(call->Read(), "\x08\x02");
    ASSERT_TRUE(call->WritesDone());
    EXPECT_TRUE(call->Finish().ok());
  }
  EXPECT_EQ(gateway.CallCount(), 2u);
}

// ---- handshakes ----------------------------------------------------------------

struct TlsMaterial {
  TempDir dir;
  CertAuthority ca;
  std::string cert, key, ca_file;
  TlsMaterial() {
    IssuedCert server = ca.IssueServer();
    cert = dir.Write("server.pem", server.cert_pem);
    key = dir.Write("server.key", server.key_pem);
    ca_file = dir.Write("ca.pem", ca.cert_pem());
  }
  std::string Lines() const {
    return "    tls:\n      enabled: true\n      cert: " + cert + "\n      key: " + key +
           "\n      ca: " + ca_file + "\n";
  }
};

TEST(HandshakeLimit, UnfinishedHandshakesAreClosedOnBothListeners) {
  TlsMaterial tls;
  LimitedVantrel vantrel({.http_lines = "    handshake_timeout: 1s\n" + tls.Lines(),
                          .grpc_lines = "    handshake_timeout: 1s\n" + tls.Lines()});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  ASSERT_TRUE(vantrel.process().WaitForStderr("grpc server started at port"));
  for (int port : {vantrel.port(), vantrel.grpc_port()}) {
    // Nothing at all, and a ClientHello cut short.
    int silent = ConnectTcp("127.0.0.1", port);
    int partial = ConnectTcp("127.0.0.1", port);
    SendAll(partial, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    auto start = Clock::now();
    EXPECT_TRUE(ClosedWithin(silent, 5s)) << port;
    EXPECT_TRUE(ClosedWithin(partial, 5s)) << port;
    EXPECT_GE(Clock::now() - start, 900ms) << port;
    close(silent);
    close(partial);
  }
  EXPECT_TRUE(vantrel.process().WaitForStderr("http: TLS handshake error from 127.0.0.1:"));
  EXPECT_NE(vantrel.process().Stderr().find(": i/o timeout"), std::string::npos);
}

TEST(HandshakeLimit, ZeroLeavesAStalledHandshakeOpen) {
  TlsMaterial tls;
  LimitedVantrel vantrel({.http_lines = "    handshake_timeout: 0s\n" + tls.Lines(),
                          .grpc_lines = "    handshake_timeout: 0s\n" + tls.Lines()});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  ASSERT_TRUE(vantrel.process().WaitForStderr("grpc server started at port"));
  int http = ConnectTcp("127.0.0.1", vantrel.port());
  int grpc = ConnectTcp("127.0.0.1", vantrel.grpc_port());
  EXPECT_TRUE(Quiet(http, 2s));
  EXPECT_TRUE(Quiet(grpc, 100ms));
  close(http);
  close(grpc);
}

// The types of the HTTP/2 frames in `bytes`, in order.
std::vector<int> FrameTypes(const std::string& bytes) {
  std::vector<int> types;
  for (size_t at = 0; at + 9 <= bytes.size();) {
    size_t length = (static_cast<unsigned char>(bytes[at]) << 16) |
                    (static_cast<unsigned char>(bytes[at + 1]) << 8) |
                    static_cast<unsigned char>(bytes[at + 2]);
    types.push_back(static_cast<unsigned char>(bytes[at + 3]));
    at += 9 + length;
  }
  return types;
}

TEST(IdleLimit, AnHttp2ConnectionWithoutStreamsGetsGoawayAfterIt) {
  TlsMaterial tls;
  IssuedCert client = tls.ca.IssueClient();
  const std::string preface = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  constexpr int kGoaway = 7;
  for (bool limited : {true, false}) {
    LimitedVantrel vantrel(
        {.http_lines =
             (limited ? "    idle_timeout: 1s\n" : "    idle_timeout: 0s\n") + tls.Lines()});
    ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
    TlsClient h2(tls.ca.cert_pem(), client.cert_pem, client.key_pem, {"h2"});
    auto start = Clock::now();
    TlsClient::Outcome outcome = h2.Exchange(vantrel.port(), preface);
    ASSERT_TRUE(outcome.handshake);
    std::vector<int> types = FrameTypes(outcome.received);
    bool goaway = std::find(types.begin(), types.end(), kGoaway) != types.end();
    EXPECT_EQ(goaway, limited) << outcome.received.size();
    if (limited) {
      EXPECT_GE(Clock::now() - start, 900ms);
    }
  }
}

TEST(HeaderLimit, AnHttp2StreamWhoseHeaderBlockStaysUnfinishedIsReset) {
  TlsMaterial tls;
  IssuedCert client = tls.ca.IssueClient();
  LimitedVantrel vantrel({.http_lines = "    read_header_timeout: 1s\n" + tls.Lines()});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  // The preface, empty SETTINGS, then HEADERS on stream 1 holding ":method:
  // GET" and no END_HEADERS: the rest of the block never comes.
  const std::string frames = std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                             std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9) +
                             std::string("\x00\x00\x01\x01\x00\x00\x00\x00\x01\x82", 10);
  constexpr int kRstStream = 3;
  TlsClient h2(tls.ca.cert_pem(), client.cert_pem, client.key_pem, {"h2"});
  TlsClient::Outcome outcome = h2.Exchange(vantrel.port(), frames);
  ASSERT_TRUE(outcome.handshake);
  std::vector<int> types = FrameTypes(outcome.received);
  EXPECT_NE(std::find(types.begin(), types.end(), kRstStream), types.end())
      << outcome.received.size();
}

// ---- the cap on open connections ---------------------------------------------

TEST(ConnectionCap, AtTheCapNewConnectionsWaitInTheBacklogUntilOneCloses) {
  LimitedVantrel vantrel(
      {.http_lines = "    max_connections: 3\n", .grpc_lines = "    max_connections: 2\n"});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(vantrel.port()));
    EXPECT_EQ(held.back()->Exchange("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body, "ping ok");
  }
  // The fourth connects (the backlog takes it) but is not served ...
  Client waiting(vantrel.port());
  ASSERT_TRUE(waiting.connected());
  waiting.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(Quiet(waiting.fd(), 1s));
  // ... nor dropped: once one of the others closes, it is.
  held.front().reset();
  EXPECT_EQ(waiting.Read(false, 5s).body, "ping ok");

  // The gRPC listener the same.
  ASSERT_TRUE(vantrel.process().WaitForStderr("grpc server started at port"));
  int a = ConnectTcp("127.0.0.1", vantrel.grpc_port());
  int b = ConnectTcp("127.0.0.1", vantrel.grpc_port());
  auto channel = PlainChannel("127.0.0.1:" + std::to_string(vantrel.grpc_port()));
  EXPECT_FALSE(channel->WaitForConnected(std::chrono::system_clock::now() + 1s));
  close(a);
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 5s));
  close(b);
}

TEST(ConnectionCap, ALegitimateClientIsServedAtALowDescriptorLimitWhileOthersHoldConnections) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer runtimes need descriptors of their own";
#endif
  constexpr int kLimit = 256;
  LimitedVantrel vantrel(
      {.http_lines = "    read_header_timeout: 1s\n",
       .wrapper = {"/usr/bin/prlimit",
                   "--nofile=" + std::to_string(kLimit) + ":" + std::to_string(kLimit), "--"}});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  Origin origin;
  const pid_t pid = vantrel.process().pid();
  // As many slow clients as would take most of the process's descriptors:
  // the process takes in what its cap allows, the rest wait in the backlog
  // (where the legitimate client queues behind them) and come in as the
  // header limit closes the ones before them.
  std::vector<int> slow;
  for (int i = 0; i < kLimit - 64; ++i) {
    int fd = ConnectTcp("127.0.0.1", vantrel.port());
    if (fd < 0) break;
    SendAll(fd, "GET " + origin.url("/slow") + " HTTP/1.1\r\n");
    slow.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(static_cast<int>(FdLinks(pid).size()), kLimit - 32);
  // The legitimate client's request goes to the origin and back.
  auto start = Clock::now();
  Client client(vantrel.port());
  client.Send(Get(origin.url("/served")));
  HttpResponse served = client.Read(false, 10s);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, "ok");
  EXPECT_LT(Clock::now() - start, 9s);
  EXPECT_EQ(vantrel.process().Stderr().find("Accept error"), std::string::npos)
      << vantrel.process().Stderr();
  for (int fd : slow) close(fd);
}

// ---- framing -------------------------------------------------------------------

TEST(Framing, FaultyFramingIs400AtOnceAndTheConnectionCloses) {
  LimitedVantrel vantrel({.http_lines = ""});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  Origin origin({.read_body = false},
                [](OriginExchange& exchange) { exchange.Respond(200, {}, exchange.ReadBody()); });
  struct Case {
    std::string name;
    std::string request;
  };
  std::string url = origin.url("/framed");
  std::vector<Case> cases = {
      {"chunked on HTTP/1.0",
       "POST " + url + " HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"gzip on HTTP/1.0", "POST " + url + " HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n"},
      {"bare line feeds in chunk lines",
       "POST " + url + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\nabc\n0\n\n"},
      {"bare line feed after a chunk",
       "POST " + url + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\n"},
      {"bad chunk size",
       "POST " + url + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n"},
  };
  for (const Case& c : cases) {
    Client client(vantrel.port());
    client.Send(c.request);
    std::string got;
    EXPECT_TRUE(ClosedWithin(client.fd(), 3s, &got)) << c.name;
    EXPECT_EQ(StatusOf(got), 400) << c.name << ": " << got;
  }
  // A well-framed chunked body passes.
  Client client(vantrel.port());
  HttpResponse fine = client.Exchange("POST " + url +
                                      " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "3\r\nabc\r\n0\r\n\r\n");
  EXPECT_EQ(fine.body, "abc");
}

}  // namespace
}  // namespace vantrel::testing
