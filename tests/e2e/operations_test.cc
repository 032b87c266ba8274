// Running vantrel in production: draining on stop, the number of event
// loops and the size of error records.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/grpc_gateway.h"
#include "fixtures/origin.h"
#include "fixtures/process.h"
#include "fixtures/raw_http.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kMethod = "/operations.test.Service/Call";
// Messages are checked as Protocol Buffers on the way: field 1, a string.
const std::string kQuestion = "\x0a\x08question";
const std::string kAnswer =
    "\x0a\x06"
    "answer";

// vantrel in front of a gateway, on free loopback ports.
class Proxy {
 public:
  // `server` adds lines under server: (indented by two), `logger` replaces
  // the logger section's extra lines.
  Proxy(const std::string& gateways, const std::string& server,
        const std::string& logger = "  disableStacktrace: true\n") {
    std::string yaml = "server:\n  http:\n    port: " + std::to_string(http_) +
                       "\n    pprof_port: " + std::to_string(pprof_) +
                       "\n  grpc:\n    port: " + std::to_string(grpc_) +
                       "\n    start_timeout: 0s\n" + server +
                       "client:\n  grpc:\n    grpc_gateway:\n      addresses: [" + gateways +
                       "]\nlogger:\n  level: info\n  encoding: json\n" + logger;
    process_ = std::make_unique<Process>(
        VantrelArgs({"-config", dir_.Write("v.yml", yaml)}),
        std::map<std::string, std::optional<std::string>>{{"HTTP_PROXY", std::nullopt},
                                                          {"http_proxy", std::nullopt},
                                                          {"HTTPS_PROXY", std::nullopt},
                                                          {"https_proxy", std::nullopt}});
  }

  bool Ready() {
    return WaitUntilListening(*process_, http_) && WaitUntilListening(*process_, grpc_);
  }
  Process& process() { return *process_; }
  int http() const { return http_; }
  int grpc() const { return grpc_; }
  int pprof() const { return pprof_; }
  std::shared_ptr<grpc::Channel> Channel() {
    return PlainChannel("127.0.0.1:" + std::to_string(grpc_));
  }

  // The JSON records written since `from` (a size of standard error).
  std::vector<std::string> RecordsSince(size_t from) {
    std::string err = process_->Stderr();
    return Lines(err.substr(std::min(from, err.size())));
  }

 private:
  TempDir dir_;
  int http_ = FreePort();
  int grpc_ = FreePort();
  int pprof_ = FreePort();
  std::unique_ptr<Process> process_;
};

// A latch the origin's handlers wait on.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

// Waits until connecting to `port` is refused; false if it still accepts
// after `timeout`.
bool RefusedSoon(int port, std::chrono::milliseconds timeout = 2s) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int fd = ConnectTcp("127.0.0.1", port);
    if (fd < 0) return true;
    close(fd);
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string Get(const std::string& url, bool close = false) {
  return "GET " + url + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

constexpr size_t kDownloadPieces = 10;
constexpr size_t kPiece = 1000;

TEST(Drain, WorkInFlightFinishesNewConnectionsAreRefusedAndTheStatusIsZero) {
  Gate release_download, release_answer;
  std::atomic<bool> download_finished{false};
  Origin origin([&](OriginExchange& ex) {
    if (ex.request.target == "/download") {
      // The head at once, the body slowly, the last pieces after the stop.
      ex.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDownloadPieces * kPiece) +
               "\r\n\r\n");
      for (size_t i = 0; i < kDownloadPieces; ++i) {
        if (i == kDownloadPieces / 2) release_download.Wait();
        std::this_thread::sleep_for(50ms);
        ex.Write(std::string(kPiece, 'd'));
      }
      download_finished = true;
    } else if (ex.request.target == "/later") {
      release_answer.Wait();
      ex.Respond(200, {}, "later");
    } else {
      ex.Respond(200, {}, "ok");
    }
  });
  GrpcGateway gateway([](const std::string&) {
    GatewayPlan plan;
    plan.replies = {kAnswer};
    return plan;
  });
  Proxy proxy("\"" + gateway.address() + "\"", "  drain_timeout: 30s\n");
  ASSERT_TRUE(proxy.Ready()) << proxy.process().Stderr();

  // A call in flight, a download in flight, a request waiting for its
  // answer, an idle keep-alive connection and an idle HTTP/2 caller.
  GrpcCall call(proxy.Channel(), kMethod);
  ASSERT_TRUE(call.Write(kQuestion));
  ASSERT_TRUE(gateway.WaitForCall(0, [](const GatewayRecord& r) { return !r.messages.empty(); }));

  int download = ConnectTcp("127.0.0.1", proxy.http());
  ASSERT_TRUE(SendAll(download, Get(origin.url("/download"))));
  std::string pending;
  HttpResponse head = ReadResponse(download, pending, /*head=*/true);
  ASSERT_EQ(head.status, 200);

  int waiting = ConnectTcp("127.0.0.1", proxy.http());
  ASSERT_TRUE(SendAll(waiting, Get(origin.url("/later"))));
  ASSERT_TRUE(origin.WaitForRequests(2));

  int idle = ConnectTcp("127.0.0.1", proxy.http());
  std::string idle_pending;
  ASSERT_TRUE(SendAll(idle, Get(origin.url("/idle"))));
  EXPECT_EQ(ReadResponse(idle, idle_pending).status, 200);

  int h2 = ConnectTcp("127.0.0.1", proxy.grpc());
  ASSERT_TRUE(SendAll(h2, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                              std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9)));
  std::string settings = RecvExactly(h2, 9, 5s);
  ASSERT_EQ(settings.size(), 9u);

  size_t stderr_before = proxy.process().Stderr().size();
  const Clock::time_point stopped = Clock::now();
  proxy.process().Signal(SIGTERM);

  // Both listeners refuse new connections at once, and the idle ones end.
  EXPECT_TRUE(RefusedSoon(proxy.http()));
  EXPECT_TRUE(RefusedSoon(proxy.grpc()));
  bool idle_closed = false;
  RecvUntilClose(idle, 3s, &idle_closed);
  EXPECT_TRUE(idle_closed);
  // The idle caller is told GOAWAY, then its connection ends.
  bool h2_closed = false;
  std::string frames = settings + RecvUntilClose(h2, 3s, &h2_closed);
  EXPECT_TRUE(h2_closed);
  EXPECT_TRUE(HasFrameOfType(frames, 7));  // GOAWAY
  EXPECT_TRUE(proxy.process().Running());
  // The diagnostics listener stays up and tells of the drain.
  std::string metrics = RawGet("127.0.0.1", proxy.pprof(), "/metrics");
  EXPECT_NE(metrics.find("\nvantrel_draining 1\n"), std::string::npos) << metrics;

  // What was in flight goes on to its end.
  release_download.Open();
  release_answer.Open();
  EXPECT_TRUE(call.WritesDone());
  EXPECT_EQ(call.Read(), kAnswer);
  grpc::Status status = call.Finish();
  EXPECT_TRUE(status.ok()) << status.error_message();

  bool download_closed = false;
  std::string body = pending + RecvUntilClose(download, 10s, &download_closed);
  EXPECT_EQ(body.size(), kDownloadPieces * kPiece);
  EXPECT_TRUE(download_closed) << "the connection ends after its reply";
  // The origin's thread marks the end only once its last write has returned,
  // which may be after the client has the last byte.
  for (int i = 0; i < 100 && !download_finished; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(download_finished);

  // An answer that starts during the drain says the connection ends.
  std::string later_pending;
  HttpResponse later = ReadResponse(waiting, later_pending);
  EXPECT_EQ(later.status, 200);
  EXPECT_EQ(later.body, "later");
  EXPECT_EQ(later.Get("Connection"), "close");

  // Once the last is done the process ends, well before the limit.
  EXPECT_EQ(proxy.process().Wait(10s), 0);
  EXPECT_LT(Clock::now() - stopped, 15s);
  std::vector<std::string> records = proxy.RecordsSince(stderr_before);
  ASSERT_FALSE(records.empty());
  for (const std::string& record : records) {
    EXPECT_TRUE(record.starts_with("{\"level\":\"info\"")) << record;
  }
  EXPECT_NE(records.back().find("drained in"), std::string::npos) << records.back();
  for (int fd : {download, waiting, idle, h2}) close(fd);
}

TEST(Drain, TheLimitCutsWhatIsLeftAndASecondSignalEndsAtOnce) {
  TcpServer echo([](int fd) { EchoUntilClosed(fd); });
  GrpcGateway gateway([](const std::string&) {
    GatewayPlan plan;
    plan.respond = GatewayPlan::When::kNever;
    return plan;
  });
  struct Case {
    std::string name;
    std::string drain;
    bool second_signal;
    std::chrono::milliseconds at_least, at_most;
    std::string last_record;
  } cases[] = {
      {"limit", "  drain_timeout: 1500ms\n", false, 1400ms, 8s, "drain limit of 1.5s passed"},
      {"second signal", "  drain_timeout: 60s\n", true, 0ms, 8s, "second stop signal"},
      // Without the key a stop ends the process at once and writes nothing.
      {"no drain", "", false, 0ms, 5s, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy proxy("\"" + gateway.address() + "\"", c.drain);
    ASSERT_TRUE(proxy.Ready()) << proxy.process().Stderr();
    size_t calls = gateway.CallCount();
    GrpcCall call(proxy.Channel(), kMethod);
    ASSERT_TRUE(call.Write(kQuestion));
    ASSERT_TRUE(gateway.WaitForCalls(calls + 1));
    int tunnel = ConnectTcp("127.0.0.1", proxy.http());
    std::string pending;
    ASSERT_TRUE(SendAll(tunnel, "CONNECT 127.0.0.1:" + std::to_string(echo.port()) +
                                    " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(ReadResponse(tunnel, pending, true).status, 200);

    size_t stderr_before = proxy.process().Stderr().size();
    const Clock::time_point stopped = Clock::now();
    proxy.process().Signal(SIGTERM);
    if (c.second_signal) {
      ASSERT_TRUE(proxy.process().WaitForStderr("draining"));
      // The tunnel still carries bytes during the drain.
      ASSERT_TRUE(SendAll(tunnel, "ping"));
      EXPECT_EQ(RecvExactly(tunnel, 4, 3s), "ping");
      proxy.process().Signal(SIGINT);
    }
    EXPECT_EQ(proxy.process().Wait(15s), 0);
    auto took = Clock::now() - stopped;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
    std::vector<std::string> records = proxy.RecordsSince(stderr_before);
    if (c.last_record.empty()) {
      EXPECT_TRUE(records.empty()) << proxy.process().Stderr();
    } else {
      ASSERT_FALSE(records.empty());
      EXPECT_NE(records.back().find(c.last_record), std::string::npos) << records.back();
      for (const std::string& record : records) {
        EXPECT_TRUE(record.starts_with("{\"level\":\"info\"")) << record;
      }
    }
    call.Cancel();
    close(tunnel);
  }
}

TEST(Workers, TwoLoopsKeepAtMostTwoGatewayConnectionsPerAddress) {
  GrpcGateway first, second;
  Proxy proxy("\"" + first.address() + "\", \"" + second.address() + "\"", "  workers: 2\n");
  ASSERT_TRUE(proxy.Ready()) << proxy.process().Stderr();
  // Callers on connections of their own, spread over the loops.
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      grpc::Status status = Unary(proxy.Channel(), kMethod, kQuestion).status;
      if (status.ok())
        ++ok;
      else
        ADD_FAILURE() << status.error_message();
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(ok, 16);
  for (const GrpcGateway* gateway : {&first, &second}) {
    int connections = ConnectionsTo(proxy.process().pid(), gateway->port());
    EXPECT_GE(connections, 1);
    EXPECT_LE(connections, 2);
  }
  proxy.process().Signal(SIGTERM);
  EXPECT_EQ(proxy.process().Wait(), 0);
}

TEST(Records, AFailedForwardWritesAShortRecordNamingTheHandlerFirst) {
  Proxy proxy("\"127.0.0.1:1\"", "", "");
  ASSERT_TRUE(proxy.Ready()) << proxy.process().Stderr();
  int fd = ConnectTcp("127.0.0.1", proxy.http());
  std::string pending;
  ASSERT_TRUE(SendAll(fd, Get("http://127.0.0.1:1/nowhere", true)));
  EXPECT_EQ(ReadResponse(fd, pending).status, 503);
  close(fd);
  ASSERT_TRUE(proxy.process().WaitForStderr("\"level\":\"error\""));
  std::string record;
  for (const std::string& line : Lines(proxy.process().Stderr())) {
    if (line.starts_with("{\"level\":\"error\"")) record = line;
  }
  EXPECT_LE(record.size(), 4096u) << record;
  const std::string key = "\"stacktrace\":\"";
  size_t at = record.find(key);
  ASSERT_NE(at, std::string::npos) << record;
  std::string stack = record.substr(at + key.size());
  EXPECT_TRUE(stack.starts_with("vantrel::http_proxy::Proxy::handleHTTP(")) << stack;
  EXPECT_NE(stack.find("\\tsrc/http_proxy/handlers.cc:"), std::string::npos) << stack;
  EXPECT_EQ(stack.find('<'), std::string::npos) << stack;
  EXPECT_EQ(stack.find("boost::"), std::string::npos) << stack;
  proxy.process().Signal(SIGTERM);
  EXPECT_EQ(proxy.process().Wait(), 0);
}

}  // namespace
}  // namespace vantrel::testing
