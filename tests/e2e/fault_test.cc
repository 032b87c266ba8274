// Faults end to end: peers that die, reset or stall, and running out of
// descriptors, with the real binary.
#include <dirent.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "fixtures/certs.h"
#include "fixtures/grpc_gateway.h"
#include "fixtures/origin.h"
#include "fixtures/process.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kMethod = "/fault.test.Service/Echo";

// The path of this test binary, which also serves as a gateway process that a
// test can kill (see main).
std::string SelfPath() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, static_cast<size_t>(n)) : std::string();
}

// ---- descriptors -----------------------------------------------------------

// The open descriptors of a process.
std::vector<int> OpenFds(pid_t pid) {
  std::vector<int> fds;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return fds;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') fds.push_back(atoi(entry->d_name));
  }
  closedir(dir);
  return fds;
}

// The open descriptors other than pipes and files: tunnels keep a few emptied
// pipes per loop thread for the next tunnel, a bounded reserve rather than a
// leak, and vantrel opens files only at start (a sanitizer opens its report
// file whenever it first reports).
//
// With `peer_port`, TCP connections to that port are left out: the outgoing
// client keeps a few idle connections to each origin for reuse, and how many
// depends on how a test's requests overlapped (see ConnectionsTo).
int CountFds(pid_t pid, int peer_port = 0) {
  const std::set<std::string> to_peer =
      peer_port ? SocketsTo(pid, peer_port) : std::set<std::string>();
  int count = 0;
  for (const std::string& link : FdLinks(pid)) {
    if (link.starts_with("pipe:") || link.starts_with("/") || to_peer.contains(link)) continue;
    ++count;
  }
  return count;
}

// The descriptor limit that leaves a process exactly `spare` new descriptors
// (new ones take the lowest free numbers, which must be below the limit).
rlim_t LimitLeaving(pid_t pid, int spare) {
  std::vector<int> fds = OpenFds(pid);
  std::sort(fds.begin(), fds.end());
  int free = 0;
  size_t next = 0;
  int number = 0;
  for (; free < spare; ++number) {
    if (next < fds.size() && fds[next] == number) {
      ++next;
    } else {
      ++free;
    }
  }
  return static_cast<rlim_t>(number);
}

// The descriptor count once it has stopped moving for a moment.
int SettledFds(pid_t pid, int peer_port = 0) {
  int last = CountFds(pid, peer_port);
  for (int i = 0; i < 40; ++i) {
    std::this_thread::sleep_for(50ms);
    int now = CountFds(pid, peer_port);
    if (now == last) return now;
    last = now;
  }
  return last;
}

// Polls until the process holds at most `limit` descriptors; the last count.
int WaitFdsAtMost(pid_t pid, int limit, int peer_port = 0) {
  auto deadline = Clock::now() + 5s;
  int now = CountFds(pid, peer_port);
  while (now > limit && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = CountFds(pid, peer_port);
  }
  return now;
}

// Polls until the process holds at most two connections to an origin, the
// idle ones the outgoing client keeps for it; the last count.
int WaitKeptAtMostTwo(pid_t pid, int origin_port) {
  auto deadline = Clock::now() + 5s;
  int now = ConnectionsTo(pid, origin_port);
  while (now > 2 && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = ConnectionsTo(pid, origin_port);
  }
  return now;
}

// Closing with a zero linger time sends a reset instead of a FIN.
void ArmReset(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// ---- vantrel -------------------------------------------------------------------

struct Options {
  std::string gateway = "127.0.0.1:1";
  // Certificates for mutual TLS on both listeners; none for plain listeners.
  const CertFiles* tls = nullptr;
};

std::string TlsLines(const CertFiles& c) {
  return "    tls:\n      enabled: true\n      cert: " + c.server_cert +
         "\n      key: " + c.server_key + "\n      ca: " + c.ca + "\n";
}

// vantrel with both listeners on free ports.
class Vantrel {
 public:
  explicit Vantrel(const Options& o = {}) {
    std::string tls = o.tls ? TlsLines(*o.tls) : "";
    std::string yaml = "server:\n  http:\n    port: " + std::to_string(http_port_) +
                       "\n    pprof_port: " + std::to_string(pprof_port_) + "\n" + tls +
                       "  grpc:\n    port: " + std::to_string(grpc_port_) +
                       "\n    start_timeout: 0s\n" + tls +
                       "client:\n  grpc:\n    grpc_gateway:\n      addresses: [\"" + o.gateway +
                       "\"]\nlogger:\n  level: info\n  encoding: json\n  disableStacktrace: true\n";
    std::string path = dir_.Write("vantrel.yml", yaml);
    std::map<std::string, std::optional<std::string>> env;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "REQUEST_METHOD", "grpc_proxy"}) {
      env[name] = std::nullopt;
    }
    process_ = std::make_unique<Process>(VantrelArgs({"-config", path}), env);
    if (!process_->WaitForStderr("grpc server started at port " + std::to_string(grpc_port_))) {
      return;
    }
    // The HTTP listener writes no record when it starts: wait until it listens.
    ready_ = WaitUntilListening(*process_, http_port_);
  }

  // A sanitizer build reports faults of the process on its standard error.
  ~Vantrel() {
    std::string err = process_->Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  }

  bool ready() const { return ready_; }
  int http_port() const { return http_port_; }
  int grpc_port() const { return grpc_port_; }
  int pprof_port() const { return pprof_port_; }
  pid_t pid() { return process_->pid(); }
  Process& process() { return *process_; }
  std::shared_ptr<grpc::Channel> Channel() {
    return PlainChannel("127.0.0.1:" + std::to_string(grpc_port_));
  }

 private:
  TempDir dir_;
  int http_port_ = FreePort();
  int grpc_port_ = FreePort();
  int pprof_port_ = FreePort();
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

std::string Get(const std::string& url, const std::string& fields = "") {
  return "GET " + url + " HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n";
}

// One exchange on a new connection: the response as read.
HttpResponse Exchange(int port, const std::string& request) {
  int fd = ConnectTcp("127.0.0.1", port);
  if (fd < 0) return {};
  SendAll(fd, request);
  std::string pending;
  HttpResponse r = ReadResponse(fd, pending, false, 5s);
  close(fd);
  return r;
}

bool PingOk(int port) {
  return Exchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").body == "ping ok";
}

// Results that handler threads post by name, and the test waits for.
class Outcomes {
 public:
  void Post(const std::string& key, std::string value) {
    std::lock_guard lock(mutex_);
    values_[key] = std::move(value);
    changed_.notify_all();
  }
  std::optional<std::string> Wait(const std::string& key, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return values_.count(key) > 0; })) {
      return std::nullopt;
    }
    return values_[key];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> values_;
};

char PatternByte(uint64_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xff); }

std::string Pattern(uint64_t from, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = PatternByte(from + i);
  return out;
}

// ---- gRPC gateway killed and restarted -------------------------------------------

// The gateway in a process of its own, so that it can be killed outright.
class GatewayProcess {
 public:
  explicit GatewayProcess(int port)
      : process_(std::make_unique<Process>(
            std::vector<std::string>{SelfPath(), "--gateway", std::to_string(port)})) {
    ready_ = process_->WaitForStderr("gateway ready");
  }
  bool ready() const { return ready_; }
  void Kill() {
    process_->Signal(SIGKILL);
    process_->Wait();
  }

 private:
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

grpc::Status QuickCall(const std::shared_ptr<grpc::Channel>& channel) {
  return Unary(
             channel, kMethod, "\x08\x01",
             [](grpc::ClientContext& c) { c.set_deadline(std::chrono::system_clock::now() + 3s); })
      .status;
}

TEST(GatewayFault, KilledMidStreamThenRestartedOnTheSamePort) {
  const int port = FreePort();
  auto gateway = std::make_unique<GatewayProcess>(port);
  ASSERT_TRUE(gateway->ready());
  Vantrel vantrel(Options{.gateway = "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  auto channel = vantrel.Channel();
  ASSERT_TRUE(QuickCall(channel).ok());

  // Open streams, each with one message echoed.
  constexpr int kStreams = 4;
  std::vector<std::unique_ptr<GrpcCall>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<GrpcCall>(channel, kMethod));
    std::string message = "\x08" + std::string(1, static_cast<char>(i + 1));
    ASSERT_TRUE(streams.back()->Write(message));
    ASSERT_EQ(streams.back()->Read(), message);
  }

  gateway->Kill();
  for (auto& stream : streams) {
    grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
  }
  // While it is down, calls fail at once with the same status.
  auto start = Clock::now();
  EXPECT_EQ(QuickCall(channel).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_LT(Clock::now() - start, 3s);

  gateway = std::make_unique<GatewayProcess>(port);
  ASSERT_TRUE(gateway->ready());
  // vantrel reconnects by itself; its back-off after so short an outage is a
  // few seconds at most.
  auto deadline = Clock::now() + 20s;
  grpc::Status status;
  while (!(status = QuickCall(channel)).ok() && Clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(status.ok()) << status.error_message();
  GrpcCall stream(channel, kMethod);
  ASSERT_TRUE(stream.Write("\x08\x07"));
  EXPECT_EQ(stream.Read(), "\x08\x07");
  ASSERT_TRUE(stream.WritesDone());
  EXPECT_TRUE(stream.Finish().ok());
  EXPECT_TRUE(vantrel.process().Running());
}

// ---- HTTP origin and client faults --------------------------------------------

class HttpFault : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(vantrel_.ready()) << vantrel_.process().Stderr(); }
  Vantrel vantrel_;
};

// The origin resets its connection part-way through a body: the client sees
// the reply cut off, never a complete shorter body.
TEST_F(HttpFault, OriginResetMidBodyCutsTheReplyOff) {
  TcpServer origin([](int fd) {
    std::string head = RecvUntil(fd, "\r\n\r\n", 5s);
    if (head.find("/chunked") != std::string::npos) {
      SendAll(fd,
              "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" + Pattern(0, 30000));
    } else {
      SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + Pattern(0, 30000));
    }
    std::this_thread::sleep_for(50ms);
    ArmReset(fd);
  });
  for (const char* path : {"/length", "/chunked"}) {
    int fd = ConnectTcp("127.0.0.1", vantrel_.http_port());
    SendAll(fd, Get("http://127.0.0.1:" + std::to_string(origin.port()) + path));
    std::string pending;
    HttpResponse r = ReadResponse(fd, pending, false, 5s);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_FALSE(r.complete) << path;
    // What arrived is the origin's bytes, in order.
    EXPECT_LE(r.body.size(), 30000u) << path;
    EXPECT_TRUE(r.body == Pattern(0, r.body.size())) << path;
    bool closed = false;
    RecvUntilClose(fd, 5s, &closed);
    EXPECT_TRUE(closed) << path;
    close(fd);
  }
  EXPECT_TRUE(PingOk(vantrel_.http_port()));
  Origin good;
  HttpResponse r = Exchange(vantrel_.http_port(), Get(good.url("/after")));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "ok");
}

// A client that goes away part-way through its upload or its download: the
// outgoing request is abandoned (the origin's connection closes) and vantrel
// holds no more descriptors than before.
TEST_F(HttpFault, ClientGoneMidTransferCancelsTheOriginRequest) {
  constexpr uint64_t kUpload = 64u << 20;
  constexpr uint64_t kDownload = 1u << 30;
  Outcomes outcomes;
  Origin origin(Origin::Options{.read_body = false}, [&](OriginExchange& e) {
    const std::string& target = e.request.target;
    if (target == "/warm") {
      e.Respond(200, {{"Connection", "close"}}, "warm");
      e.Close();
      return;
    }
    if (target.starts_with("/up")) {
      uint64_t got = 0;
      for (std::string piece; !(piece = e.ReadBodyPiece()).empty();) got += piece.size();
      bool gone = got < kUpload && e.WaitClientGone(5s);
      outcomes.Post(target, gone ? "gone after " + std::to_string(got) : "not gone");
      return;
    }
    e.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kDownload) + "\r\n\r\n");
    uint64_t at = 0;
    while (at < kDownload && e.Write(Pattern(at, 1 << 16))) at += 1 << 16;
    outcomes.Post(target, at < kDownload ? "gone" : "not gone");
  });
  const pid_t pid = vantrel_.pid();
  ASSERT_EQ(Exchange(vantrel_.http_port(), Get(origin.url("/warm"))).body, "warm");
  const int baseline = SettledFds(pid);

  for (bool reset : {false, true}) {
    const std::string suffix = reset ? "-reset" : "-close";
    {
      int fd = ConnectTcp("127.0.0.1", vantrel_.http_port());
      SendAll(fd, "PUT " + origin.url("/up" + suffix) + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                      std::to_string(kUpload) + "\r\n\r\n" + Pattern(0, 1 << 20));
      // The origin has the request before the client leaves.
      std::this_thread::sleep_for(100ms);
      if (reset) ArmReset(fd);
      close(fd);
      std::optional<std::string> seen = outcomes.Wait("/up" + suffix);
      ASSERT_TRUE(seen);
      EXPECT_TRUE(seen->starts_with("gone after ")) << *seen;
    }
    {
      int fd = ConnectTcp("127.0.0.1", vantrel_.http_port());
      SendAll(fd, Get(origin.url("/down" + suffix)));
      std::string got = RecvExactly(fd, 2 << 20, 5s);
      size_t body = got.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos);
      EXPECT_TRUE(got.substr(body + 4) == Pattern(0, got.size() - body - 4));
      if (reset) ArmReset(fd);
      close(fd);
      EXPECT_EQ(outcomes.Wait("/down" + suffix), "gone");
    }
  }
  EXPECT_LE(WaitFdsAtMost(pid, baseline), baseline);
  EXPECT_TRUE(PingOk(vantrel_.http_port()));
}

// Clients that connect and leave without a word, at once or after idling,
// cleanly or with a reset: their connections are closed.
TEST_F(HttpFault, SilentClientsLeavingAreClosed) {
  const pid_t pid = vantrel_.pid();
  const int baseline = SettledFds(pid);
  for (auto idle : {0ms, 200ms}) {
    std::vector<int> clients;
    for (int i = 0; i < 10; ++i) clients.push_back(ConnectTcp("127.0.0.1", vantrel_.http_port()));
    std::this_thread::sleep_for(idle);
    for (size_t i = 0; i < clients.size(); ++i) {
      if (i % 2) ArmReset(clients[i]);
      close(clients[i]);
    }
    EXPECT_LE(WaitFdsAtMost(pid, baseline), baseline) << "idle " << idle.count() << " ms";
  }
  EXPECT_TRUE(PingOk(vantrel_.http_port()));
}

// Clients that stop sending (half-close) as soon as their request is out, or
// leave with a reset: each gets its reply if it still reads, and then the end
// of the connection, never a connection kept open for a client that has gone.
// (Once the client's end had been seen while a reply was being made, the
// wait for a next request used to wait for ever.)
TEST_F(HttpFault, ClientsEndingTheirSideWhileServedAreClosed) {
  Origin origin([](OriginExchange& e) {
    std::this_thread::sleep_for(e.request.target == "/slow" ? 100ms : 0ms);
    e.Respond(200, {}, "hello");
  });
  const pid_t pid = vantrel_.pid();
  ASSERT_EQ(Exchange(vantrel_.http_port(), Get(origin.url("/warm"))).body, "hello");
  // Clients that reset while their request waits for the origin overlap, so
  // the outgoing client may dial more connections, and keep up to two idle.
  const int baseline = SettledFds(pid, origin.port());
  struct Case {
    std::string request;
    bool reset;
  };
  const std::vector<Case> cases = {
      {Get(origin.url("/slow")), false},
      {Get(origin.url("/fast")), false},
      {"GET /ping HTTP/1.1\r\nHost: x\r\n\r\n", false},
      {Get(origin.url("/slow")), true},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 10; ++i) {
      int fd = ConnectTcp("127.0.0.1", vantrel_.http_port());
      ASSERT_GE(fd, 0);
      SendAll(fd, c.request);
      if (c.reset) {
        ArmReset(fd);
        close(fd);
        continue;
      }
      shutdown(fd, SHUT_WR);
      std::string pending;
      HttpResponse r = ReadResponse(fd, pending, false, 5s);
      EXPECT_NE(r.status, 0) << c.request;
      bool closed = false;
      RecvUntilClose(fd, 5s, &closed);
      EXPECT_TRUE(closed) << c.request;
      close(fd);
    }
  }
  EXPECT_LE(WaitFdsAtMost(pid, baseline, origin.port()), baseline);
  EXPECT_LE(WaitKeptAtMostTwo(pid, origin.port()), 2);
  EXPECT_TRUE(PingOk(vantrel_.http_port()));
}

// Tunnels whose origin side resets and tunnels whose client resets: the
// other side is closed each time, and the descriptors come back.
TEST_F(HttpFault, TunnelPeerVanishingClosesTheOtherSide) {
  constexpr int kEach = 20;
  Outcomes outcomes;
  TcpServer origin([&](int fd) {
    std::string line = RecvUntil(fd, "\n", 5s);
    if (line.starts_with("reset")) {
      SendAll(fd, "bye");
      ArmReset(fd);
      return;
    }
    bool closed = false;
    RecvUntilClose(fd, 10s, &closed);
    outcomes.Post(line, closed ? "closed" : "open");
  });
  const pid_t pid = vantrel_.pid();
  const int baseline = SettledFds(pid);
  const std::string target = "127.0.0.1:" + std::to_string(origin.port());

  std::vector<int> clients;
  for (int i = 0; i < 2 * kEach; ++i) {
    int fd = ConnectTcp("127.0.0.1", vantrel_.http_port());
    ASSERT_GE(fd, 0);
    SendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string answer = RecvUntil(fd, "\r\n\r\n", 5s);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    clients.push_back(fd);
  }
  ASSERT_TRUE(origin.WaitForAccepted(2 * kEach));
  // Half the origins reset their side.
  for (int i = 0; i < kEach; ++i) SendAll(clients[i], "reset\n");
  for (int i = 0; i < kEach; ++i) {
    bool closed = false;
    RecvUntilClose(clients[i], 5s, &closed);
    EXPECT_TRUE(closed) << i;
    close(clients[i]);
  }
  // The other half's clients reset theirs.
  for (int i = kEach; i < 2 * kEach; ++i) {
    SendAll(clients[i], "wait " + std::to_string(i) + "\n");
  }
  std::this_thread::sleep_for(100ms);
  for (int i = kEach; i < 2 * kEach; ++i) {
    ArmReset(clients[i]);
    close(clients[i]);
  }
  for (int i = kEach; i < 2 * kEach; ++i) {
    EXPECT_EQ(outcomes.Wait("wait " + std::to_string(i) + "\n"), "closed") << i;
  }
  EXPECT_LE(WaitFdsAtMost(pid, baseline), baseline);
  EXPECT_TRUE(PingOk(vantrel_.http_port()));
}

// ---- out of descriptors ----------------------------------------------------------

TEST(DescriptorFault, AcceptsBackOffAndResumeWhenDescriptorsReturn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own (UBSan a pipe
  // whenever its type checks meet a new type, TSan a file for each report)
  // and fail when they cannot have them; the normal build covers this.
  GTEST_SKIP() << "needs free descriptors in the sanitizer runtime";
#endif
  GrpcGateway gateway;
  Vantrel vantrel(Options{.gateway = gateway.address()});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  Origin origin;
  const pid_t pid = vantrel.pid();
  auto channel = vantrel.Channel();
  ASSERT_TRUE(QuickCall(channel).ok());
  // A connection accepted before the descriptors run out.
  int early = ConnectTcp("127.0.0.1", vantrel.http_port());
  SendAll(early, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string early_pending;
  ASSERT_EQ(ReadResponse(early, early_pending).body, "ping ok");

  rlimit low{LimitLeaving(pid, 8), 0};
  rlimit old{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
  low.rlim_max = old.rlim_max;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &low, nullptr), 0) << strerror(errno);

  std::vector<int> fillers;
  for (int i = 0; i < 40; ++i) {
    int port = i % 4 == 3   ? vantrel.grpc_port()
               : i % 4 == 2 ? vantrel.pprof_port()
                            : vantrel.http_port();
    int fd = ConnectTcp("127.0.0.1", port);
    if (fd >= 0) fillers.push_back(fd);
  }
  EXPECT_TRUE(vantrel.process().WaitForStderr("http: Accept error: accept tcp", 5s))
      << vantrel.process().Stderr();
  EXPECT_TRUE(vantrel.process().WaitForStderr("too many open files; retrying in", 5s));
  // The diagnostics listener backs off too, rather than trying again at once.
  EXPECT_TRUE(vantrel.process().WaitForStderr(
      "http: Accept error: accept tcp [::]:" + std::to_string(vantrel.pprof_port()) +
          ": accept4: too many open files; retrying in",
      5s));
  // Meanwhile what needs no new descriptor goes on: the relay on an open
  // caller connection; a forward that needs one fails with an answer.
  EXPECT_TRUE(QuickCall(channel).ok());
  SendAll(early, Get(origin.url("/while-out")));
  HttpResponse refused = ReadResponse(early, early_pending, false, 5s);
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_TRUE(vantrel.process().Running());

  for (int fd : fillers) close(fd);
  close(early);
  // New connections are served again, with the low limit still in place.
  auto deadline = Clock::now() + 5s;
  bool served = false;
  while (!(served = PingOk(vantrel.http_port())) && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(served);
  // Connections still queued at the listener take descriptors for a moment.
  std::string body;
  while ((body = Exchange(vantrel.http_port(), Get(origin.url("/after"))).body) != "ok" &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(body, "ok");
  HttpResponse page;
  while ((page = Exchange(vantrel.pprof_port(), "GET /debug/requests HTTP/1.1\r\nHost: x\r\n\r\n"))
                 .status != 200 &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(page.status, 200);
  if (getenv("FAULT_DEBUG")) {
    for (int i = 0; i < 10; ++i) {
      HttpResponse r = Exchange(vantrel.http_port(), Get(origin.url("/after")));
      std::printf("%d %d %s| fds %d\n", i, r.status, r.body.c_str(), CountFds(pid));
      std::this_thread::sleep_for(1s);
    }
    std::system(("ls -l /proc/" + std::to_string(pid) + "/fd | wc -l").c_str());
    std::system(("ss -tanpe | grep pid=" + std::to_string(pid) + ", | grep -v LISTEN").c_str());
    std::printf("%s\n", vantrel.process().Stderr().c_str());
  }
  EXPECT_TRUE(QuickCall(vantrel.Channel()).ok());
  EXPECT_TRUE(vantrel.process().Running());
  prlimit(pid, RLIMIT_NOFILE, &old, nullptr);
}

// ---- hostile TLS clients ---------------------------------------------------------

// A blocking TLS client with the test's client certificate, speaking HTTP/1.1.
class TlsClient {
 public:
  TlsClient(int port, const CertFiles& files) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, files.ca.c_str(), nullptr);
    SSL_CTX_use_certificate_chain_file(ctx_, files.client_cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, files.client_key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    static const unsigned char kAlpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn - 1);
    fd_ = ConnectTcp("127.0.0.1", port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }
  // Sends a request and reads until the server closes.
  std::string Exchange(const std::string& request) {
    if (SSL_write(ssl_, request.data(), static_cast<int>(request.size())) <= 0) return "";
    std::string out;
    char buffer[16384];
    for (int n; (n = SSL_read(ssl_, buffer, sizeof buffer)) > 0;) {
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

std::shared_ptr<grpc::Channel> TlsChannel(int port, const CertFiles& c) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = c.ca_pem;
  options.pem_cert_chain = c.client_cert_pem;
  options.pem_private_key = c.client_key_pem;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::SslCredentials(options), args);
}

// Clients that stall in the handshake or send garbage do not hold up others,
// on either mutual-TLS listener; garbage is closed.
TEST(TlsFault, GarbageAndStalledHandshakesLeaveOtherClientsServed) {
  TempDir dir;
  CertFiles certs = WriteCertFiles(dir.path());
  GrpcGateway gateway;
  Vantrel vantrel(Options{.gateway = gateway.address(), .tls = &certs});
  ASSERT_TRUE(vantrel.ready()) << vantrel.process().Stderr();
  // The origin closes each connection, so that none stays in the pool.
  Origin origin([](OriginExchange& e) {
    e.Respond(200, {{"Connection", "close"}}, "from origin");
    e.Close();
  });
  const pid_t pid = vantrel.pid();
  const std::string request = Get(origin.url("/over-tls"), "Connection: close\r\n");
  auto channel = TlsChannel(vantrel.grpc_port(), certs);
  ASSERT_TRUE(QuickCall(channel).ok());
  {
    // The outgoing client's first use makes its lasting descriptors.
    TlsClient warm(vantrel.http_port(), certs);
    ASSERT_TRUE(warm.ok());
    ASSERT_TRUE(warm.Exchange(request).ends_with("from origin"));
  }
  const int baseline = SettledFds(pid);

  std::vector<int> stalled;
  for (int port : {vantrel.http_port(), vantrel.grpc_port()}) {
    for (int i = 0; i < 10; ++i) {
      int fd = ConnectTcp("127.0.0.1", port);
      ASSERT_GE(fd, 0);
      // The start of a ClientHello record that announces more than comes.
      if (i % 2 == 0) SendAll(fd, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
      stalled.push_back(fd);
    }
  }
  std::mt19937 random(7);
  for (int port : {vantrel.http_port(), vantrel.grpc_port()}) {
    for (bool record_like : {false, true}) {
      std::string junk(4096, '\0');
      for (char& c : junk) c = static_cast<char>(random());
      // A whole handshake record of garbage, or garbage from the first byte.
      if (record_like) junk.replace(0, 5, std::string("\x16\x03\x01\x0f\xfb", 5));
      int fd = ConnectTcp("127.0.0.1", port);
      SendAll(fd, junk);
      bool closed = false;
      RecvUntilClose(fd, 5s, &closed);
      EXPECT_TRUE(closed) << port << " " << record_like;
      close(fd);
    }
  }
  // Good clients, while the stalled ones wait.
  for (int i = 0; i < 3; ++i) {
    TlsClient client(vantrel.http_port(), certs);
    ASSERT_TRUE(client.ok());
    std::string reply = client.Exchange(request);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nfrom origin")) << reply;
  }
  grpc::Status status = QuickCall(channel);
  EXPECT_TRUE(status.ok()) << status.error_message();

  for (int fd : stalled) close(fd);
  EXPECT_LE(WaitFdsAtMost(pid, baseline), baseline);
  EXPECT_TRUE(vantrel.process().Running());
}

}  // namespace
}  // namespace vantrel::testing

// With "--gateway PORT" this binary is an echoing gRPC gateway on that port
// until it is killed, for the test that kills one.
int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--gateway") {
    vantrel::testing::GrpcGateway gateway(nullptr, nullptr, std::atoi(argv[2]));
    std::fprintf(stderr, "gateway ready on %d\n", gateway.port());
    for (;;) pause();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
