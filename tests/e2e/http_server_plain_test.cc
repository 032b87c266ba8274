// The HTTP proxy listener in plaintext, as clients meet it: the local paths
// on every loopback address, the server's own answers and limits, idle
// connections, and a port that is already taken.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/process.h"
#include "fixtures/raw_http.h"

namespace vantrel::testing {
namespace {

std::string ConfigYaml(int http_port, const std::string& tls = "") {
  return "server:\n  http:\n    port: " + std::to_string(http_port) + "\n    pprof_port: 0\n" +
         tls + "  grpc:\n    port: " + std::to_string(FreePort()) +
         "\n    start_timeout: 0s\nclient:\n  grpc:\n    grpc_gateway:\n      addresses: "
         "[\"127.0.0.1:1\"]\nlogger:\n  level: info\n  encoding: json\n";
}

// A connected loopback client that keeps its connection.
class Connection {
 public:
  Connection(const std::string& host, int port) {
    bool v6 = host.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address{};
    socklen_t length;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
      length = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, host.c_str(), &a->sin_addr);
      length = sizeof *a;
    }
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  ~Connection() { close(fd_); }
  bool connected() const { return connected_; }
  int local_port() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);  // same place in v6
  }

  bool Send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until `text` has arrived, the peer closed or `timeout_ms` passed.
  std::string ReadUntil(const std::string& text, int timeout_ms = 5000) {
    while (received_.find(text) == std::string::npos && Read(timeout_ms)) {
    }
    return received_;
  }
  // True when the peer closed the connection within `timeout_ms`.
  bool Closed(int timeout_ms) {
    while (Read(timeout_ms)) {
    }
    return eof_;
  }
  void Clear() { received_.clear(); }

 private:
  bool Read(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char chunk[65536];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    received_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool eof_ = false;
  std::string received_;
};

// The inodes of the process's TCP sockets whose peer is at one of `ports`.
std::set<std::string> SocketsWithPeerPorts(pid_t pid, const std::set<int>& ports) {
  std::set<std::string> inodes;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream lines("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      // sl local_address rem_address st queues timer retransmits uid timeout inode
      std::istringstream fields(line);
      std::string sl, local, remote, skip, inode;
      fields >> sl >> local >> remote;
      for (int i = 0; i < 6; ++i) fields >> skip;
      fields >> inode;
      int port = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
      if (ports.contains(port)) inodes.insert(inode);
    }
  }
  return inodes;
}

// For each of the process's epoll instances, by its descriptor, how many of
// the sockets in `inodes` it watches.
std::map<std::string, int> WatchesAmong(pid_t pid, const std::set<std::string>& inodes) {
  std::map<std::string, int> watches;
  const std::string proc = "/proc/" + std::to_string(pid);
  auto link = [&](const std::string& fd) {
    char target[64];
    ssize_t n = readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1);
    return std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
  };
  DIR* dir = opendir((proc + "/fd").c_str());
  if (!dir) return watches;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || link(entry->d_name) != "anon_inode:[eventpoll]") continue;
    std::ifstream info(proc + "/fdinfo/" + entry->d_name);
    int& count = watches[entry->d_name];
    for (std::string line; std::getline(info, line);) {
      // "tfd:       12 events: ..."
      if (!line.starts_with("tfd:")) continue;
      std::string fd = std::to_string(std::stoi(line.substr(4)));
      std::string target = link(fd);  // "socket:[inode]"
      if (target.starts_with("socket:[") &&
          inodes.contains(target.substr(8, target.size() - 9))) {
        ++count;
      }
    }
  }
  closedir(dir);
  return watches;
}

class PlainListener : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    process_ = std::make_unique<Process>(
        VantrelArgs({"-config", dir_.Write("vantrel.yml", ConfigYaml(port_))}));
    ASSERT_TRUE(process_->WaitForStdout("version:")) << process_->Stderr();
    // Serving starts right after the version line.
    for (int i = 0; i < 100 && StatusOf(RawGet("127.0.0.1", port_, "/ping")) != 200; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

TEST_F(PlainListener, LocalPathsOnIPv4AndIPv6) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    std::string ping =
        RawExchange(host, port_, "GET /ping HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(ping.substr(0, ping.find("\r\n")), "HTTP/1.1 200 OK") << host;
    EXPECT_NE(ping.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_NE(ping.find("\r\nContent-Length: 7\r\n"), std::string::npos);
    EXPECT_NE(ping.find("\r\nDate: "), std::string::npos);
    EXPECT_EQ(BodyOf(ping), "ping ok");

    std::string health = RawExchange(
        host, port_, "GET /health-check HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(health), 204) << host;
    std::string header = health.substr(0, health.find("\r\n\r\n"));
    // Only Date (and the closing the client asked for) besides the status line.
    EXPECT_EQ(header.find("Content-Type"), std::string::npos) << header;
    EXPECT_EQ(header.find("Content-Length"), std::string::npos) << header;
    EXPECT_NE(header.find("\r\nDate: "), std::string::npos);
    EXPECT_EQ(BodyOf(health), "");
  }
}

TEST_F(PlainListener, ServerAnswersAndLimits) {
  // HTTP/1.1 without Host never reaches the handler.
  std::string no_host = RawExchange("127.0.0.1", port_, "GET /ping HTTP/1.1\r\n\r\n");
  EXPECT_EQ(StatusOf(no_host), 400) << no_host;

  std::string options = RawExchange(
      "127.0.0.1", port_, "OPTIONS * HTTP/1.1\r\nHost: proxy\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(options), 200) << options;
  EXPECT_NE(options.find("\r\nContent-Length: 0\r\n"), std::string::npos) << options;

  // One field of 100 KiB is served.
  std::string long_field =
      RawExchange("127.0.0.1", port_,
                  "GET /ping HTTP/1.1\r\nHost: proxy\r\nX-Long: " + std::string(100 * 1024, 'v') +
                      "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(StatusOf(long_field), 200);
  EXPECT_EQ(BodyOf(long_field), "ping ok");

  // A header block of 2 MiB is refused and its connection closed.
  Connection big("127.0.0.1", port_);
  ASSERT_TRUE(big.connected());
  std::string request = "GET /ping HTTP/1.1\r\nHost: proxy\r\n";
  while (request.size() < (2u << 20)) request += "X-Fill: " + std::string(4000, 'f') + "\r\n";
  request += "\r\n";
  std::thread sender([&] { big.Send(request); });
  std::string answer = big.ReadUntil("\r\n\r\n");
  sender.join();
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_TRUE(big.Closed(3000));
  EXPECT_TRUE(process_->Running());
}

TEST_F(PlainListener, IdleConnectionStaysOpen) {
  Connection idle("127.0.0.1", port_);
  ASSERT_TRUE(idle.connected());
  EXPECT_FALSE(idle.Closed(1500));
  ASSERT_TRUE(idle.Send("GET /ping HTTP/1.1\r\nHost: proxy\r\n\r\n"));
  EXPECT_NE(idle.ReadUntil("ping ok").find("ping ok"), std::string::npos);
  // Kept alive for the next request.
  idle.Clear();
  ASSERT_TRUE(idle.Send("GET /ping HTTP/1.1\r\nHost: proxy\r\n\r\n"));
  EXPECT_NE(idle.ReadUntil("ping ok").find("HTTP/1.1 200 OK"), std::string::npos);
}

// Connections waiting together, more than the listener takes at one wake-up
// and on both address families, are each served: they connect and send while
// vantrel is stopped, so that all of them wait in the backlog at once.
TEST_F(PlainListener, ABacklogLargerThanOneWakeUpIsServedWhole) {
  process_->Signal(SIGSTOP);
  // Resumed however the test ends: a stopped process would not end.
  struct Resume {
    Process& process;
    ~Resume() { process.Signal(SIGCONT); }
  } resume{*process_};
  std::vector<std::unique_ptr<Connection>> waiting;
  waiting.reserve(200);
  for (int i = 0; i < 200; ++i) {
    waiting.push_back(std::make_unique<Connection>(i % 2 ? "::1" : "127.0.0.1", port_));
    ASSERT_TRUE(waiting.back()->connected()) << i;
    ASSERT_TRUE(waiting.back()->Send("GET /ping HTTP/1.1\r\nHost: proxy\r\n\r\n"));
  }
  process_->Signal(SIGCONT);
  for (size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_NE(waiting[i]->ReadUntil("ping ok").find("ping ok"), std::string::npos) << i;
  }
}

// Connections that arrive one at a time, each accepted at a wake-up of its
// own, are dealt to every event loop in turn (a loop per CPU the process may
// use): each loop's epoll instance takes its share of them.
TEST_F(PlainListener, ConnectionsArrivingOneByOneReachEveryLoop) {
  cpu_set_t cpus;
  ASSERT_EQ(sched_getaffinity(process_->pid(), sizeof cpus, &cpus), 0);
  if (CPU_COUNT(&cpus) < 2) GTEST_SKIP() << "one CPU, one loop";
  // Four for every loop, whatever the number of CPUs.
  std::vector<std::unique_ptr<Connection>> kept;
  std::set<int> client_ports;
  for (int i = 0; i < 4 * CPU_COUNT(&cpus); ++i) {
    kept.push_back(std::make_unique<Connection>("127.0.0.1", port_));
    ASSERT_TRUE(kept.back()->connected());
    ASSERT_TRUE(kept.back()->Send("GET /ping HTTP/1.1\r\nHost: proxy\r\n\r\n"));
    ASSERT_NE(kept.back()->ReadUntil("ping ok").find("ping ok"), std::string::npos);
    client_ports.insert(kept.back()->local_port());
  }
  // Only these connections count: the process's other sockets (listeners, a
  // closing probe, attempts at the gateway) come and go on their own.
  int loops_with_a_share = 0;
  std::string counts;
  const auto ours = SocketsWithPeerPorts(process_->pid(), client_ports);
  for (const auto& [epoll, watches] : WatchesAmong(process_->pid(), ours)) {
    if (watches >= 3) ++loops_with_a_share;
    counts += " " + epoll + ":" + std::to_string(watches);
  }
  EXPECT_GE(loops_with_a_share, 2) << counts;
}

// A listener that cannot serve ends the process as a failure, with the reason
// on one plain line, so that a supervisor restarts it.
TEST(PlainListenerPort, TakenPortEndsTheProcessWithItsReason) {
  int fd = socket(AF_INET6, SOCK_STREAM, 0);
  int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  int port = ntohs(address.sin6_port);

  TempDir dir;
  Process p(VantrelArgs({"-config", dir.Write("vantrel.yml", ConfigYaml(port))}));
  EXPECT_EQ(p.Wait(), 1) << p.Stderr();
  std::vector<std::string> lines = Lines(p.Stderr());
  ASSERT_FALSE(lines.empty());
  std::string reason = "listen tcp :" + std::to_string(port) + ": bind: address already in use";
  EXPECT_EQ(lines.back().substr(20), reason) << p.Stderr();
  EXPECT_EQ(p.Stderr().find("\"level\":\"error\""), std::string::npos) << p.Stderr();
  close(fd);
}

}  // namespace
}  // namespace vantrel::testing
