// What operators scrape and read: /metrics on the diagnostics listener, and
// the access records of the "ACCESS" logger, against real traffic through
// both relays.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "fixtures/certs.h"
#include "fixtures/curl_client.h"
#include "fixtures/grpc_gateway.h"
#include "fixtures/origin.h"
#include "fixtures/process.h"
#include "fixtures/prom_text.h"
#include "fixtures/raw_http.h"
#include "http_proxy_e2e.h"

namespace vantrel::testing {
namespace {

constexpr char kMethod[] = "/pkg.Echo/Say";

std::string Payload(const std::string& text) {
  return std::string{0x0a, static_cast<char>(text.size())} + text;
}

// vantrel in front of a gRPC gateway and an HTTP origin.
class Observed {
 public:
  // `logger` holds the lines of the logger section beyond level and encoding.
  // `http_extra` adds lines to the server.http section (indented by four).
  explicit Observed(const std::string& logger = "", const std::string& encoding = "json",
                    const std::string& http_extra = "")
      : gateway_([](const std::string& method) {
          GatewayPlan plan;
          plan.replies = {Payload("pong")};
          if (method == "/pkg.Echo/Missing") plan = GatewayPlan{.status = {grpc::NOT_FOUND, "no"}};
          return plan;
        }) {
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      http_port_ = FreePort();
      grpc_port_ = FreePort();
      pprof_port_ = FreePort();
      std::string yaml = "server:\n  http:\n    port: " + std::to_string(http_port_) +
                         "\n    pprof_port: " + std::to_string(pprof_port_) + "\n" + http_extra +
                         "  grpc:\n    port: " + std::to_string(grpc_port_) +
                         "\n    start_timeout: 0s\nclient:\n  grpc:\n    grpc_gateway:\n"
                         "      addresses: [\"" +
                         gateway_.address() +
                         "\"]\nlogger:\n  level: info\n  encoding: " + encoding +
                         "\n  disableStacktrace: true\n" + logger;
      process_ = std::make_unique<Process>(VantrelArgs({"-config", dir_.Write("v.yml", yaml)}),
                                           ProxyFreeEnv());
      ready_ = WaitUntilListening(*process_, http_port_) &&
               WaitUntilListening(*process_, grpc_port_) &&
               WaitUntilListening(*process_, pprof_port_);
      if (!ready_ && process_->Running()) break;
    }
  }

  bool ready() const { return ready_; }
  Process& process() { return *process_; }
  int http_port() const { return http_port_; }
  int pprof_port() const { return pprof_port_; }
  GrpcGateway& gateway() { return gateway_; }
  Origin& origin() { return origin_; }
  std::shared_ptr<grpc::Channel> Channel() {
    return PlainChannel("127.0.0.1:" + std::to_string(grpc_port_));
  }

  // The exchanges both kinds of test make: three HTTP requests answered
  // here or by the origin, a CONNECT that fails, a tunnel moving 5 bytes each
  // way, and two gRPC calls.
  void Traffic() {
    Client client(http_port_);
    HttpResponse got = client.Exchange("GET " + origin_.url("/page") +
                                       " HTTP/1.1\r\nHost: " + origin_.authority() + "\r\n\r\n");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(client.Exchange("GET /ping HTTP/1.1\r\nHost: local\r\n\r\n").status, 200);
    EXPECT_EQ(client
                  .Exchange("POST /health-check HTTP/1.1\r\nHost: local\r\n"
                            "Content-Length: 3\r\n\r\nabc")
                  .status,
              204);
    EXPECT_EQ(client.Exchange("CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n").status,
              503);
    {
      Client tunnel(http_port_);
      tunnel.Send("CONNECT " + echo_target() + " HTTP/1.1\r\nHost: " + echo_target() + "\r\n\r\n");
      EXPECT_TRUE(RecvUntil(tunnel.fd(), "\r\n\r\n", 5s).starts_with("HTTP/1.1 200 OK\r\n"));
      tunnel.Send("hello");
      EXPECT_EQ(RecvExactly(tunnel.fd(), 5, 5s), "hello");
    }
    auto channel = Channel();
    CallResult ok = Unary(channel, kMethod, Payload("ping"));
    EXPECT_TRUE(ok.status.ok()) << ok.status.error_message();
    CallResult missing = Unary(channel, "/pkg.Echo/Missing", Payload("ping"));
    EXPECT_EQ(missing.status.error_code(), grpc::NOT_FOUND);
  }

  std::string echo_target() const { return "127.0.0.1:" + std::to_string(echo_.port()); }

  // The records of the ACCESS logger so far.
  std::vector<std::string> AccessLines() {
    std::vector<std::string> out;
    for (const std::string& line : Lines(process_->Stderr())) {
      if (line.find("\"logger\":\"ACCESS\"") != std::string::npos ||
          line.find("\tACCESS\t") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }

  std::vector<std::string> WaitAccessLines(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> lines;
    while ((lines = AccessLines()).size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    return lines;
  }

 private:
  GrpcGateway gateway_;
  Origin origin_;
  TcpServer echo_{[](int fd) { EchoUntilClosed(fd); }};
  TempDir dir_;
  int http_port_ = 0, grpc_port_ = 0, pprof_port_ = 0;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

// A scrape, checked by the strict reader.
PromText Scrape(int port, const std::string& source = "") {
  std::string response = RawGet("127.0.0.1", port, "/metrics", source);
  EXPECT_EQ(StatusOf(response), 200) << response;
  EXPECT_NE(response.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << response;
  PromText parsed;
  std::string error;
  EXPECT_TRUE(ParsePromText(BodyOf(response), parsed, error)) << error;
  return parsed;
}

TEST(Metrics, CountersMoveWithTraffic) {
  Observed v;
  ASSERT_TRUE(v.ready()) << v.process().Stderr();
  PromText before = Scrape(v.pprof_port());
  EXPECT_EQ(before.Value("vantrel_draining"), 0);
  v.Traffic();

  // The tunnel's end and the calls' ends are counted once both sides are
  // done, a moment after the clients saw them end.
  PromText after;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  do {
    after = Scrape(v.pprof_port());
  } while ((after.Value("vantrel_tunnels_open") != 0 ||
            after.Value("vantrel_connections_open", {{"listener", "http"}}) != 0 ||
            after.Sum("vantrel_grpc_calls_total") - before.Sum("vantrel_grpc_calls_total") < 2) &&
           std::chrono::steady_clock::now() < deadline &&
           (std::this_thread::sleep_for(20ms), true));

  auto delta = [&](const std::string& name, const std::map<std::string, std::string>& labels) {
    return after.Sum(name, labels) - before.Sum(name, labels);
  };
  struct Expected {
    std::string name;
    std::map<std::string, std::string> labels;
    double delta;
  } expected[] = {
      {"vantrel_http_requests_total", {{"code", "200"}, {"method", "GET"}}, 2},
      {"vantrel_http_requests_total", {{"code", "204"}, {"method", "POST"}}, 1},
      {"vantrel_http_requests_total", {{"code", "503"}, {"method", "CONNECT"}}, 1},
      {"vantrel_http_requests_total", {{"code", "200"}, {"method", "CONNECT"}}, 1},
      {"vantrel_http_request_duration_seconds_count", {}, 5},
      {"vantrel_tunnels_opened_total", {}, 1},
      {"vantrel_tunnel_setup_duration_seconds_count", {}, 1},
      {"vantrel_tunnel_bytes_total", {{"direction", "client_to_origin"}}, 5},
      {"vantrel_tunnel_bytes_total", {{"direction", "origin_to_client"}}, 5},
      {"vantrel_grpc_calls_total", {{"code", "OK"}}, 1},
      {"vantrel_grpc_calls_total", {{"code", "NotFound"}}, 1},
      {"vantrel_grpc_call_duration_seconds_count", {}, 2},
      // Two messages of 6 bytes and their 5-byte prefixes each way.
      {"vantrel_grpc_bytes_total", {{"direction", "caller_to_gateway"}}, 22},
      {"vantrel_grpc_bytes_total", {{"direction", "gateway_to_caller"}}, 11},
      {"vantrel_connections_accepted_total", {{"listener", "http"}}, 2},
      {"vantrel_connections_accepted_total", {{"listener", "grpc"}}, 1},
  };
  for (const Expected& e : expected) {
    EXPECT_EQ(delta(e.name, e.labels), e.delta) << e.name;
  }
  EXPECT_EQ(after.Value("vantrel_tunnels_open"), 0);
  EXPECT_EQ(after.Value("vantrel_connections_open", {{"listener", "http"}}), 0);
  EXPECT_GE(after.Value("vantrel_connections_open", {{"listener", "grpc"}}), 0);
  // The scrapes' own connections, the last one still open.
  EXPECT_GE(delta("vantrel_connections_accepted_total", {{"listener", "diagnostics"}}), 1);
  EXPECT_GE(after.Value("vantrel_connections_open", {{"listener", "diagnostics"}}), 1);
  // Every loop keeps a connection to the gateway; at least the calls' loop has it ready.
  std::string address = v.gateway().address();
  EXPECT_GE(after.Value("vantrel_gateway_connections", {{"address", address}, {"state", "ready"}}),
            1);
  EXPECT_EQ(after.Sum("vantrel_gateway_connections", {{"address", address}}),
            after.Sum("vantrel_gateway_connections"));
}

TEST(Metrics, AnswerEveryClientWhileTracePagesStayLoopbackOnly) {
  Observed v;
  ASSERT_TRUE(v.ready()) << v.process().Stderr();
  PromText p = Scrape(v.pprof_port(), "127.0.0.2");
  EXPECT_FALSE(p.families.empty());
  for (const char* page : {"/debug/requests", "/debug/events"}) {
    std::string other = RawGet("127.0.0.1", v.pprof_port(), page, "127.0.0.2");
    EXPECT_EQ(StatusOf(other), 401) << page;
    EXPECT_EQ(BodyOf(other), "not allowed\n") << page;
  }
  // HEAD gets the head alone.
  std::string head = RawExchange("127.0.0.1", v.pprof_port(),
                                 "HEAD /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(head), 200);
  EXPECT_EQ(BodyOf(head), "");
}

// The member's value in a JSON record: a string's text, or a number as written.
std::string Member(const std::string& record, const std::string& key) {
  std::string quoted = "\"" + key + "\":";
  size_t at = record.find(quoted);
  if (at == std::string::npos) return "<absent>";
  at += quoted.size();
  if (record[at] == '"') return JsonString(record, at + 1);
  size_t end = record.find_first_of(",}", at);
  return record.substr(at, end - at);
}

TEST(AccessRecords, OnePerExchange) {
  Observed v("  accessLog: true\n");
  ASSERT_TRUE(v.ready()) << v.process().Stderr();
  v.Traffic();
  std::vector<std::string> lines = v.WaitAccessLines(7);
  ASSERT_EQ(lines.size(), 7u) << v.process().Stderr();
  // Each exchange once, whatever the order in which they ended.
  struct Expected {
    std::string msg, method, host, status, received, sent;
  } expected[] = {
      {"http", "GET", v.origin().authority(), "200", "0", "2"},
      {"http", "GET", "local", "200", "0", "7"},
      {"http", "POST", "local", "204", "0", "0"},
      {"http", "CONNECT", "127.0.0.1:1", "503", "0", "-"},
      {"tunnel", "CONNECT", v.echo_target(), "200", "5", "5"},
      {"grpc", kMethod, v.gateway().address(), "OK", "11", "11"},
      {"grpc", "/pkg.Echo/Missing", v.gateway().address(), "NotFound", "11", "0"},
  };
  static const std::regex kPeer(R"(^127\.0\.0\.1:\d+$)");
  static const std::regex kSeconds(R"(^\d+\.\d+$|^0$)");
  for (const Expected& e : expected) {
    int found = 0;
    for (const std::string& line : lines) {
      if (Member(line, "msg") != e.msg || Member(line, "method") != e.method ||
          Member(line, "host") != e.host) {
        continue;
      }
      ++found;
      EXPECT_TRUE(line.starts_with("{\"level\":\"info\"")) << line;
      EXPECT_TRUE(std::regex_match(Member(line, "peer"), kPeer)) << line;
      EXPECT_EQ(Member(line, "status"), e.status) << line;
      EXPECT_EQ(Member(line, "bytes_received"), e.received) << line;
      if (e.sent != "-") {
        EXPECT_EQ(Member(line, "bytes_sent"), e.sent) << line;
      }
      EXPECT_TRUE(std::regex_match(Member(line, "duration"), kSeconds)) << line;
    }
    EXPECT_EQ(found, 1) << e.msg << " " << e.method << " " << e.host;
  }
  // A gRPC status is its name; an HTTP status a number.
  for (const std::string& line : lines) {
    bool grpc = Member(line, "msg") == "grpc";
    EXPECT_EQ(line.find("\"status\":\"") != std::string::npos, grpc) << line;
  }
}

TEST(AccessRecords, NoneWhenOff) {
  for (const char* logger : {"", "  accessLog: false\n"}) {
    Observed v(logger);
    ASSERT_TRUE(v.ready()) << v.process().Stderr();
    v.Traffic();
    // The records would be written by now: the metrics count the same ends.
    // The tunnel ends on the proxy a moment after its client has closed, and
    // that may come after the calls that followed it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    PromText p;
    do {
      p = Scrape(v.pprof_port());
    } while ((p.Sum("vantrel_grpc_calls_total") < 2 || p.Value("vantrel_tunnels_open") != 0) &&
             std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(20ms), true));
    EXPECT_EQ(p.Sum("vantrel_grpc_calls_total"), 2);
    EXPECT_EQ(p.Value("vantrel_tunnels_open"), 0);
    EXPECT_TRUE(v.AccessLines().empty()) << v.process().Stderr();
  }
}

// Requests the server answers itself, before the proxy sees them, count and
// are recorded with their status.
TEST(AccessRecords, RequestsTheServerRefusesAreCountedToo) {
  Observed v("  accessLog: true\n");
  ASSERT_TRUE(v.ready()) << v.process().Stderr();
  PromText before = Scrape(v.pprof_port());
  struct Case {
    std::string request;
    int status;
  } cases[] = {
      {"GET /page HTTP/1.1\r\n\r\n", 400},  // no Host
      {"GET /page HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2 << 20, 'x') + "\r\n\r\n", 431},
      {"PUT /page HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n", 417},
  };
  for (const Case& c : cases) {
    Client client(v.http_port());
    EXPECT_EQ(client.Exchange(c.request).status, c.status);
  }
  std::vector<std::string> lines = v.WaitAccessLines(3);
  ASSERT_EQ(lines.size(), 3u) << v.process().Stderr();
  PromText after = Scrape(v.pprof_port());
  for (const Case& c : cases) {
    std::string code = std::to_string(c.status);
    EXPECT_EQ(after.Sum("vantrel_http_requests_total", {{"code", code}}) -
                  before.Sum("vantrel_http_requests_total", {{"code", code}}),
              1)
        << code;
    int found = 0;
    for (const std::string& line : lines) found += Member(line, "status") == code;
    EXPECT_EQ(found, 1) << code;
  }
  // Refused requests take no time of the proxy's: no duration is observed.
  EXPECT_EQ(after.Value("vantrel_http_request_duration_seconds_count"),
            before.Value("vantrel_http_request_duration_seconds_count"));
}

// HTTP/2 on the mutual-TLS listener is counted and recorded alike.
TEST(AccessRecords, Http2RequestsOnTheTlsListener) {
  TempDir certs;
  CertFiles files = WriteCertFiles(certs.path());
  Observed v("  accessLog: true\n", "json",
             "    tls:\n      enabled: true\n      cert: " + files.server_cert +
                 "\n      key: " + files.server_key + "\n      ca: " + files.ca + "\n");
  ASSERT_TRUE(v.ready()) << v.process().Stderr();
  // A PUT without a body: /ping answers without reading one, and the stream
  // is then reset (NO_ERROR) after the answer. The libcurl of the tests
  // fails a transfer that is reset before it has sent its whole body, which
  // happens whenever the answer overtakes the body.
  CurlRequest request{.url = "https://127.0.0.1:" + std::to_string(v.http_port()) + "/ping",
                      .http2 = true,
                      .ca = files.ca,
                      .client_cert = files.client_cert,
                      .client_key = files.client_key,
                      .method = "PUT"};
  CurlResponse response = CurlPerform(request);
  ASSERT_TRUE(response.ok()) << response.error;
  EXPECT_EQ(response.version, 3);  // HTTP/2
  EXPECT_EQ(response.body, "ping ok");
  std::vector<std::string> lines = v.WaitAccessLines(1);
  ASSERT_EQ(lines.size(), 1u) << v.process().Stderr();
  EXPECT_EQ(Member(lines[0], "msg"), "http");
  EXPECT_EQ(Member(lines[0], "method"), "PUT");
  EXPECT_EQ(Member(lines[0], "host"), "127.0.0.1:" + std::to_string(v.http_port()));
  EXPECT_EQ(Member(lines[0], "status"), "200");
  EXPECT_EQ(Member(lines[0], "bytes_received"), "0");
  EXPECT_EQ(Member(lines[0], "bytes_sent"), "7");
  PromText p = Scrape(v.pprof_port());
  EXPECT_EQ(p.Value("vantrel_http_requests_total", {{"code", "200"}, {"method", "PUT"}}), 1);
  EXPECT_EQ(p.Value("vantrel_connections_accepted_total", {{"listener", "http"}}), 1);
}

TEST(AccessRecords, ConsoleFormIsTabSeparated) {
  Observed v("  accessLog: true\n  disableCaller: true\n", "console");
  ASSERT_TRUE(v.ready()) << v.process().Stderr();
  Client client(v.http_port());
  EXPECT_EQ(client.Exchange("GET /ping HTTP/1.1\r\nHost: local\r\n\r\n").status, 200);
  std::vector<std::string> lines = v.WaitAccessLines(1);
  ASSERT_EQ(lines.size(), 1u) << v.process().Stderr();
  // time, level, logger, message, peer, method, host, status, bytes each way,
  // duration, then the constant members.
  static const std::regex kLine(
      R"(^\S+\tinfo\tACCESS\thttp\t127\.0\.0\.1:\d+\tGET\tlocal\t200\t0\t7\t\d+(\.\d+)?\t\{"node_id": .*\}$)");
  EXPECT_TRUE(std::regex_match(lines[0], kLine)) << lines[0];
}

}  // namespace
}  // namespace vantrel::testing
