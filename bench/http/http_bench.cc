// The HTTP forward proxy's cost: the same workloads sent straight to a local
// origin ("direct"), through vantrel and, when given, through squid; the
// tunnel scenarios also through a bare tunnel on raw epoll and splice
// ("tunnel-probe", bench/tunnel_probe), the floor under any proxy's tunnel
// figures on this machine. The load generator and the origin share one event
// loop on the client CPU; the proxy under test is pinned to another CPU (see
// http_bench.sh).
//
// Usage: http_bench [--repeat N] [--seconds S] [--vantrel-cpu LIST] [--client-cpu C]
//                   [--connections N] [--setup-workers N] [--bulk-mib M]
//                   [--idle-connections N] [--idle-tunnels N] [--idle-openers N]
//                   [--many-connections N] [--phases gmbsiku] [--csv FILE]
//                   [--vantrel-workers N]
//                   [--paths direct,vantrel,squid,tunnel-probe] [--vantrel BIN]
//                   [--squid BIN --squid-conf FILE --squid-port P]
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../bench_csv.h"
#include "fixtures/process.h"

namespace vantrel::bench {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
// Completion token for the socket and timer calls below: an operation returns its error code as
// the first element of a tuple instead of throwing, so each caller tests ec, or drops it on
// purpose as the waits on a timer do.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// ------------------------------------------------------------------ pattern

// Byte i of every body and stream is kPattern[i % kPeriod]; the buffer runs
// kMaxSlice past the period so any slice of up to kMaxSlice is contiguous.
constexpr size_t kPeriod = 65521;
// Upper bound for one contiguous slice of the pattern. CountBad cuts its comparisons to this
// length and the origin's HTTP side caps a body at it, because PatternAt promises no more readable
// bytes than this.
constexpr size_t kMaxSlice = 1 << 20;
std::vector<char> pattern;

// Must run before the origin sends or a client checks a byte. The seed is fixed, so the bytes are
// the same in each run, and the buffer is not written again afterwards.
void MakePattern() {
  pattern.resize(kPeriod + kMaxSlice);
  // A xorshift generator: three shift-and-xor steps per byte, of which the lowest eight bits are
  // kept. The state must start nonzero, since zero would stay zero for ever.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (size_t i = 0; i < kPeriod; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    pattern[i] = static_cast<char>(x);
  }
  // The tail is about sixteen periods long, so most of it is copied from bytes this same loop
  // wrote earlier. The index must therefore go upwards.
  for (size_t i = kPeriod; i < pattern.size(); ++i) pattern[i] = pattern[i - kPeriod];
}

// The largest start index is 65520, and 65520 + 1048576 = 1114096 still lies inside the 1114097
// bytes of the buffer. Since the period is not a power of two, data misplaced by 64 KiB does not
// match: 65536 % 65521 is 15, so it lands 15 bytes off.
const char* PatternAt(uint64_t offset) { return pattern.data() + offset % kPeriod; }

// Bytes of `data` that differ from the pattern at stream offset `offset`.
uint64_t CountBad(const char* data, size_t n, uint64_t offset) {
  // Compares slice by slice with memcmp, which is cheap enough to run inside the timed loops, and
  // walks the single bytes only for a slice that differs. The offset moves with the data, so a
  // stream can be checked in pieces of any size.
  uint64_t bad = 0;
  while (n > 0) {
    size_t k = std::min(n, kMaxSlice);
    const char* p = PatternAt(offset);
    if (std::memcmp(data, p, k) != 0) {
      for (size_t i = 0; i < k; ++i) bad += data[i] != p[i];
    }
    data += k;
    n -= k;
    offset += k;
  }
  return bad;
}

// ------------------------------------------------------------------ connections

// A socket with a read buffer; bytes [start, end) are read but not used yet.
struct Conn {
  // The buffer size is a starting size: Fill doubles it when unread data fills it completely.
  // Callers choose it by workload, so that the timed loops do not have to grow it.
  explicit Conn(asio::io_context& io, size_t buffer = 64 << 10) : socket(io), buf(buffer) {}
  tcp::socket socket;
  std::vector<char> buf;
  size_t start = 0, end = 0;

  size_t pending() const { return end - start; }

  // Reads once from the socket and appends to the unread bytes; false means end of stream or an
  // error, which callers cannot tell apart. It may move or reallocate the buffer, so pointers and
  // views into buf are invalid after a call.
  awaitable<bool> Fill() {
    // With nothing unread, both marks go back to the front, which gives the next read the whole
    // buffer without copying.
    if (start == end) start = end = 0;
    // The buffer has no room at its end. If the unread bytes start at 0 it doubles; otherwise they
    // move to the front. With a 4096-byte buffer, start 4000 and end 4096, the 96 unread bytes
    // move to 0 and 4000 bytes become free.
    if (end == buf.size()) {
      if (start == 0) buf.resize(buf.size() * 2);
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buf.data() + end, buf.size() - end), kTuple);
    // A read of zero bytes into a non-empty buffer is the peer's orderly close, so it ends the
    // stream just as an error does.
    if (ec || n == 0) co_return false;
    end += n;
    co_return true;
  }

  // The head of a message up to its empty line, consumed; nullopt on EOF or error.
  awaitable<std::optional<std::string_view>> ReadHead() {
    for (;;) {
      // Taken afresh on each round, because the Fill below may have moved the bytes that the
      // previous view pointed at.
      std::string_view have(buf.data() + start, end - start);
      size_t at = have.find("\r\n\r\n");
      if (at != std::string_view::npos) {
        // Only the head is consumed. Body or tunnel bytes that came in the same read stay pending
        // for the caller. The returned view points into buf, so it has to be used before the next
        // Fill.
        start += at + 4;
        co_return have.substr(0, at + 4);
      }
      // Stops a peer that never sends the empty line from growing the buffer without end: past 1
      // MiB of unread bytes the head counts as failed.
      if (have.size() > (1 << 20) || !co_await Fill()) co_return std::nullopt;
    }
  }

  // Sends the whole string or fails. The bytes are not copied, so the caller's string must live
  // until the await returns; a temporary in the same full expression does.
  awaitable<bool> Write(std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
    co_return !ec;
  }
};

awaitable<bool> Connect(Conn& c, int port) {
  auto [ec] = co_await c.socket.async_connect(
      tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port)), kTuple);
  if (ec) co_return false;
  // Turns off Nagle's algorithm, so a small request is not held back until earlier data is
  // acknowledged, which would distort the latencies. The result is ignored: a socket without the
  // option still counts as connected.
  c.socket.set_option(tcp::no_delay(true), ec);
  co_return true;
}

// The value of a numeric field in a head, names without case; -1 if absent.
int64_t NumericField(std::string_view head, std::string_view name) {
  // Starts at the first line break, so the status line is never taken for a field. Note that
  // `line` runs on to the end of the head, not to the end of its line.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;
       at = head.find("\r\n", at + 2)) {
    std::string_view line = head.substr(at + 2);
    // Tests the cheap things first: there must be a colon right after a name of this length. The
    // size test keeps that index inside the view.
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      // Only the head's side is lowered, so `name` must be passed in lower case.
      same = std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    }
    if (!same) continue;
    // strtoll skips the blanks after the colon and stops at the carriage return that ends the
    // line. A head from ReadHead ends in an empty line, so the number always has such a stop.
    return std::strtoll(line.data() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

// The code starts at index 9, right after "HTTP/1.1 ", and needs three digits, hence the minimum
// of 12 characters. Any other start gives 0, which no caller accepts.
int Status(std::string_view head) {
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) return 0;
  return std::atoi(head.data() + 9);
}

// Failures of one worker or one phase. A bad byte does not end a response, so a corrupt body of
// the right length shows up in bad_bytes and not in errors.
struct Tally {
  uint64_t errors = 0;
  uint64_t bad_bytes = 0;
};

std::vector<std::string> error_notes;  // the first few failures, for the log
// Counts each failure but keeps the text of the first 20 only, so a proxy that fails thousands of
// requests does not flood the report. It takes no lock, because the coroutines that call it run on
// the one event loop thread.
void Note(Tally& t, const std::string& what) {
  ++t.errors;
  if (error_notes.size() < 20) error_notes.push_back(what);
}

// Reads a response whose body is `want` bytes of the pattern; checks status,
// length and every byte.
awaitable<bool> ReadPatternResponse(Conn& c, int64_t want, Tally& t) {
  auto head = co_await c.ReadHead();
  if (!head) {
    Note(t, "no response head");
    co_return false;
  }
  if (Status(*head) != 200) {
    Note(t, "response: " + std::string(head->substr(0, head->find('\r'))));
    co_return false;
  }
  int64_t length = NumericField(*head, "content-length");
  // A missing Content-Length gives -1 and fails here too, so a proxy that changes the framing, to
  // chunked for example, is reported as an error and its body is not read.
  if (length != want) {
    Note(t, "response length " + std::to_string(length) + " for " + std::to_string(want));
    co_return false;
  }
  uint64_t got = 0;
  while (got < static_cast<uint64_t>(want)) {
    // Bytes that arrived together with the head are checked before the socket is read again. From
    // this Fill on, the view in `head` is no longer valid.
    if (c.pending() == 0 && !co_await c.Fill()) {
      Note(t, "body cut short");
      co_return false;
    }
    // Takes no more than the body still lacks, so bytes of a following message would stay in the
    // buffer for the next ReadHead.
    size_t k = std::min<uint64_t>(c.pending(), want - got);
    t.bad_bytes += CountBad(c.buf.data() + c.start, k, got);
    c.start += k;
    got += k;
  }
  co_return true;
}

// Opens a tunnel to 127.0.0.1:port through the proxy on `c`.
awaitable<bool> ProxyConnect(Conn& c, int port, Tally& t) {
  // Returns once the proxy's 200 has been read. From then on `c` carries the tunnel's own bytes,
  // and the same Write, ReadHead and Fill calls talk to the target behind the proxy.
  std::string authority = "127.0.0.1:" + std::to_string(port);
  if (!co_await c.Write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) {
    Note(t, "CONNECT write failed");
    co_return false;
  }
  auto head = co_await c.ReadHead();
  if (!head || Status(*head) != 200) {
    Note(t, head ? "CONNECT: " + std::string(head->substr(0, head->find('\r')))
                 : "CONNECT: no answer");
    co_return false;
  }
  co_return true;
}

// ------------------------------------------------------------------ origin

// An HTTP/1.1 origin answering "GET /<size>" with <size> bytes of the pattern
// (keep-alive), and a TCP source that answers a line "<count>\n" with count
// bytes of the pattern and then waits for the client to close.
class Origin {
 public:
  // Both acceptors bind to port 0, so the kernel picks free ports, which the port accessors read
  // back. The accept loops are only queued here and begin once a thread runs the io_context.
  explicit Origin(asio::io_context& io)
      : io_(io),
        http_(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
        source_(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {
    asio::co_spawn(io, Accept(http_, false), asio::detached);
    asio::co_spawn(io, Accept(source_, true), asio::detached);
  }
  int http_port() const { return http_.local_endpoint().port(); }
  int source_port() const { return source_.local_endpoint().port(); }
  uint64_t source_accepted() const { return source_accepted_.load(); }

 private:
  // One endless loop per acceptor, which starts a detached coroutine for each connection. That
  // coroutine owns the socket, so a connection that ends or fails does not disturb the others.
  awaitable<void> Accept(tcp::acceptor& acceptor, bool source) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        // An accept can fail for a lasting reason, such as no free file descriptors. The short
        // pause keeps the loop from spinning on the same error and taking CPU time from the load
        // generator it shares a thread with.
        asio::steady_timer timer(io_, 5ms);
        co_await timer.async_wait(kTuple);
        continue;
      }
      socket.set_option(tcp::no_delay(true), ec);
      if (source) {
        // Counted on the loop thread and polled from the main thread in Bench::Idle, which is why
        // it is atomic.
        source_accepted_.fetch_add(1);
        asio::co_spawn(io_, Source(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io_, Http(std::move(socket)), asio::detached);
      }
    }
  }

  // Serves requests one after the other until the client closes. It reads heads only, so it relies
  // on requests without a body: body bytes would be taken for the start of the next head.
  awaitable<void> Http(tcp::socket socket) {
    Conn c(io_, 4096);
    c.socket = std::move(socket);
    char header[160];
    for (;;) {
      auto head = co_await c.ReadHead();
      if (!head) co_return;
      // "GET <target> HTTP/1.1": the size is the target's last path segment.
      size_t sp1 = head->find(' ');
      // When sp1 is npos, sp1 + 1 wraps to 0 and the search just runs again from the front; both
      // results are tested before either is used as an index.
      size_t sp2 = head->find(' ', sp1 + 1);
      if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) co_return;
      std::string_view target = head->substr(sp1 + 1, sp2 - sp1 - 1);
      size_t size = std::strtoull(target.data() + target.rfind('/') + 1, nullptr, 10);
      // The body is sent straight from the pattern buffer, so it must not exceed the slice limit.
      // A larger request gets a shorter body with a matching Content-Length, which
      // ReadPatternResponse then reports as a wrong length.
      size = std::min(size, kMaxSlice);
      int n = std::snprintf(header, sizeof header,
                            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Length: %zu\r\n\r\n",
                            size);
      // Head and body go out in one gathered write, without copying the body or sending the head
      // in a packet of its own.
      std::array<asio::const_buffer, 2> out = {asio::buffer(header, static_cast<size_t>(n)),
                                               asio::buffer(pattern.data(), size)};
      auto [ec, w] = co_await asio::async_write(c.socket, out, kTuple);
      if (ec) co_return;
    }
  }

  // Waits for a count line, streams that many bytes, then holds the connection. A client that
  // sends no line leaves the coroutine parked in Fill, which is how the idle tunnels stay open.
  awaitable<void> Source(tcp::socket socket) {
    Conn c(io_, 256);
    c.socket = std::move(socket);
    for (;;) {
      std::string_view have(c.buf.data() + c.start, c.pending());
      if (have.find('\n') != std::string_view::npos) break;
      if (!co_await c.Fill()) co_return;  // an idle tunnel ends here when its client goes
    }
    uint64_t count = std::strtoull(c.buf.data() + c.start, nullptr, 10);
    for (uint64_t sent = 0; sent < count;) {
      // Sends in slices of at most 256 KiB. The pattern offset is the number of bytes sent so far,
      // the same figure the receiver passes to CountBad, so both sides agree however the stream is
      // cut up.
      size_t k = std::min<uint64_t>(count - sent, 256 << 10);
      auto [ec, w] = co_await asio::async_write(c.socket, asio::buffer(PatternAt(sent), k), kTuple);
      if (ec) co_return;
      sent += k;
    }
    boost::system::error_code ec;
    // Closes the sending side only, so the client sees the end of the stream after the last byte.
    // The loop below then discards what still arrives until the client closes, and the socket is
    // released after that.
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    c.start = c.end = 0;
    while (co_await c.Fill()) c.start = c.end;
  }

  asio::io_context& io_;
  tcp::acceptor http_, source_;
  std::atomic<uint64_t> source_accepted_{0};
};

// ------------------------------------------------------------------ proxies

struct ProcStat {
  double cpu_seconds = 0;
  long rss_kib = 0;
  long peak_rss_kib = 0;  // VmHWM: since start or since the last ResetPeak
};

// CPU time of every thread (schedstat, nanoseconds) and the resident set.
ProcStat ReadProc(pid_t pid) {
  // The CPU time is a sum over the threads alive now; what an exited thread used is no longer in
  // it. Differences between two calls therefore suit proxies whose threads last through the phase.
  // A process that is gone leaves the figures at 0.
  ProcStat out;
  std::string base = "/proc/" + std::to_string(pid);
  std::error_code ec;
  uint64_t ns = 0;
  for (const auto& task : std::filesystem::directory_iterator(base + "/task", ec)) {
    std::ifstream schedstat(task.path() / "schedstat");
    uint64_t v = 0;
    // The first number in schedstat is the time spent on the CPU; the others in the line are not
    // read.
    if (schedstat >> v) ns += v;
  }
  out.cpu_seconds = static_cast<double>(ns) / 1e9;
  std::ifstream status(base + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line looks like "VmRSS:    5120 kB". After the six characters of the label, stol skips
    // the blanks and stops at the unit, giving 5120.
    if (line.starts_with("VmRSS:")) out.rss_kib = std::stol(line.substr(6));
    if (line.starts_with("VmHWM:")) out.peak_rss_kib = std::stol(line.substr(6));
  }
  return out;
}

struct Settings {
  int repeat = 3;
  double seconds = 3;
  std::string vantrel_cpu = "1";  // a CPU list for taskset: "1", "1,2"
  int client_cpu = 0;
  int connections = 64;
  int many_connections = 1024;  // the GETs again with this many connections
  int setup_workers = 16;
  int bulk_mib = 1024;
  int idle_connections = 2000;
  int idle_tunnels = 1000;
  int idle_openers = 64;  // connections opened at a time in the idle phases
  // GETs, GETs over many connections, bulk tunnels, setup, idle keep-alive,
  // idle tunnels; u (not by default): GETs through an upstream proxy.
  std::string phases = "gmbsik";
  std::string csv;          // a file for bench/charts.py
  int vantrel_workers = 0;  // server.workers; 0: a loop per CPU of vantrel_cpu
  std::string vantrel = VANTREL_BINARY;
  std::string squid, squid_conf;
  int squid_port = 0;
  std::string paths = "direct,vantrel,squid,tunnel-probe";
};

constexpr const char* kTunnelProbe = "tunnel-probe";

// A proxy under test: a child process pinned to its CPU, or nothing (direct).
class Proxy {
 public:
  // Has no child process, which is what direct() tests. Its port stays 0, so callers must pick one
  // of the origin's ports instead.
  static std::unique_ptr<Proxy> Direct() { return std::unique_ptr<Proxy>(new Proxy("direct")); }

  // upstream_port: an upstream proxy for the requests not to loopback (0: none).
  static std::unique_ptr<Proxy> Vantrel(const Settings& s, int upstream_port = 0) {
    auto p = std::unique_ptr<Proxy>(new Proxy("vantrel"));
    p->port_ = testing::FreePort();
    std::string workers =
        s.vantrel_workers > 0 ? "  workers: " + std::to_string(s.vantrel_workers) + "\n" : "";
    std::map<std::string, std::optional<std::string>> env = NoProxyEnv();
    // Of the proxy variables in the map this is the only one given a value, and only for a run
    // with an upstream proxy. The others stay nullopt.
    if (upstream_port > 0) env["HTTP_PROXY"] = "http://127.0.0.1:" + std::to_string(upstream_port);
    std::string config = p->dir_.Write(
        "vantrel.yml", "server:\n" + workers + "  http:\n    port: " + std::to_string(p->port_) +
                           "\n    pprof_port: " + std::to_string(testing::FreePort()) +
                           "\n  grpc:\n    port: " + std::to_string(testing::FreePort()) +
                           "\n    start_timeout: 0s\nclient:\n  grpc:\n    grpc_gateway:\n"
                           "      addresses: [\"127.0.0.1:1\"]\n"
                           "logger:\n  level: warn\n  encoding: json\n");
    // taskset sets the CPU list and then replaces itself with the proxy by exec, so the child's
    // pid is the proxy's own and ReadProc measures the right process.
    p->process_ = std::make_unique<testing::Process>(
        std::vector<std::string>{"/usr/bin/taskset", "-c", s.vantrel_cpu, s.vantrel, "-config",
                                 config},
        env);
    return p;
  }

  // Answers CONNECT only.
  static std::unique_ptr<Proxy> TunnelProbe(const Settings& s) {
    auto p = std::unique_ptr<Proxy>(new Proxy(kTunnelProbe));
    p->port_ = testing::FreePort();
    // Makes Probe skip its plain GET, which this child cannot answer.
    p->tunnels_only_ = true;
    p->process_ = std::make_unique<testing::Process>(
        std::vector<std::string>{"/usr/bin/taskset", "-c", s.vantrel_cpu, VANTREL_TUNNEL_PROBE,
                                 std::to_string(p->port_)},
        NoProxyEnv());
    return p;
  }

  static std::unique_ptr<Proxy> Squid(const Settings& s) {
    auto p = std::unique_ptr<Proxy>(new Proxy("squid"));
    p->port_ = s.squid_port;
    // -N keeps squid in the foreground as a single process, so the figures taken by pid cover it.
    // Its port comes from the settings and must match the one in the configuration file; the other
    // proxies get a free port each time.
    p->process_ = std::make_unique<testing::Process>(
        std::vector<std::string>{"/usr/bin/taskset", "-c", s.vantrel_cpu, s.squid, "-N", "-f",
                                 s.squid_conf},
        NoProxyEnv());
    return p;
  }

  // Kills without a graceful shutdown and then waits, up to 5 seconds, for the child to end. The
  // next proxy can then have the CPU to itself, and squid, which uses the same port each time, can
  // bind it again.
  ~Proxy() {
    if (process_) {
      process_->Signal(SIGKILL);
      process_->Wait(5s);
    }
  }

  const std::string& name() const { return name_; }
  bool direct() const { return !process_; }
  bool tunnels_only() const { return tunnels_only_; }
  int port() const { return port_; }
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  ProcStat Stat() const { return process_ ? ReadProc(pid()) : ProcStat{}; }
  // Starts a new peak RSS: the kernel sets VmHWM to the current VmRSS.
  void ResetPeak() const {
    if (process_) std::ofstream("/proc/" + std::to_string(pid()) + "/clear_refs") << "5";
  }
  std::string Stderr() const { return process_ ? process_->Stderr() : ""; }

 private:
  explicit Proxy(std::string name) : name_(std::move(name)) {}
  static std::map<std::string, std::optional<std::string>> NoProxyEnv() {
    return {{"HTTP_PROXY", std::nullopt},  {"http_proxy", std::nullopt},
            {"HTTPS_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
            {"NO_PROXY", std::nullopt},    {"no_proxy", std::nullopt}};
  }

  std::string name_;
  // Declared before process_, so it is destroyed after it: the directory with the configuration
  // file outlives the child that was started with it.
  testing::TempDir dir_;
  int port_ = 0;
  bool tunnels_only_ = false;
  std::unique_ptr<testing::Process> process_;
};

// ------------------------------------------------------------------ workloads

struct Sample {
  double rate = 0;  // requests, tunnels per second; MB/s for bulk
  double p50_us = 0, p99_us = 0;
  double cpu_us_per_op = 0;  // the proxy's
  double cpu_s_per_gb = 0;   // the proxy's, per GB of payload
  double kib_per_conn = 0;   // idle phases
  double peak_rss_mib = -1;  // the proxy's peak RSS during a timed phase
  long rss_before_kib = 0, rss_after_kib = 0;
  uint64_t errors = 0, bad_bytes = 0;
};

// Picks an existing sample without interpolating and rounds the rank down: for 200 values and p =
// 0.99, 0.99 * 199 = 197.01 gives index 197. It partly reorders `v`, which does not affect a later
// call for another percentile.
double Percentile(std::vector<float>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Runs the workloads against one proxy at a time. The public methods are called from the main
// thread and block until the work is done; the private coroutines run on the loop thread, so the
// workers of a phase share counters and vectors without locks.
class Bench {
 public:
  Bench(asio::io_context& io, Origin& origin, const Settings& s)
      : io_(io), origin_(origin), s_(s) {}

  template <class T>
  T Run(awaitable<T> work) {
    // Hands the coroutine to the loop thread and blocks for its result, or rethrows its exception.
    // Calling it on the loop thread would wait for ever. Because it blocks, coroutines may take
    // references to the caller's locals.
    return asio::co_spawn(io_, std::move(work), asio::use_future).get();
  }

  // A GET of `size` bytes from the origin, in absolute form for a proxy.
  std::string GetRequest(bool absolute, size_t size) const {
    std::string authority = "127.0.0.1:" + std::to_string(origin_.http_port());
    std::string target = "/" + std::to_string(size);
    if (absolute) target = "http://" + authority + target;
    return "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  }

  // A GET of `size` bytes from a host that is not loopback, which a proxy with
  // an upstream proxy sends there: the benchmark's origin stands in for it.
  static std::string ProxiedRequest(size_t size) {
    // Names under .invalid are reserved never to resolve, so this request can succeed only if the
    // proxy really passes it to its upstream.
    return "GET http://bench.invalid/" + std::to_string(size) +
           " HTTP/1.1\r\nHost: bench.invalid\r\n\r\n";
  }

  // Waits until the proxy answers a GET and a tunnel; false if it never does.
  bool WaitReady(const Proxy& p) {
    // Up to 300 tries with 50 ms between them, so at least 15 seconds before it gives up. Failed
    // tries are normal while the process starts, and each Tally is dropped so that they do not
    // count as errors of a measurement.
    for (int i = 0; i < 300; ++i) {
      Tally t;
      if (Run(Probe(p, t))) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // `connections` keep-alive connections, each sending GETs one after the
  // other for the run's time.
  // `request` replaces the plain GET when given.
  Sample Gets(const Proxy& p, size_t size, int connections, std::string request = {}) {
    return Run(GetsLoop(p, size, connections, std::move(request)));
  }

  // A bulk download of bulk_mib MiB in total over `tunnels` tunnels.
  Sample Bulk(const Proxy& p, int tunnels) { return Run(BulkRun(p, tunnels)); }

  // Tunnel set-up: connect, CONNECT, one small GET inside, close.
  Sample Setup(const Proxy& p) { return Run(SetupLoop(p)); }

  // RSS per idle keep-alive connection (after one GET each) or idle tunnel.
  Sample Idle(const Proxy& p, bool tunnels) {
    int count = tunnels ? s_.idle_tunnels : s_.idle_connections;
    // Gives the fresh process time to settle after the readiness probe before its memory is taken
    // as the baseline.
    std::this_thread::sleep_for(300ms);
    Sample out;
    out.rss_before_kib = p.Stat().rss_kib;
    std::vector<std::unique_ptr<Conn>> held;
    Tally t;
    uint64_t accepted_before = origin_.source_accepted();
    Run(OpenIdle(p, tunnels, count, held, t));
    if (tunnels) {
      // A proxy can answer CONNECT once the kernel has completed the connection, before the
      // origin's coroutine has accepted it. This waits up to 5 seconds for the origin to catch up,
      // so the tunnels are complete at both ends when memory is read.
      for (int i = 0; i < 500 && origin_.source_accepted() < accepted_before + count; ++i) {
        std::this_thread::sleep_for(10ms);
      }
    }
    std::this_thread::sleep_for(500ms);
    out.rss_after_kib = p.Stat().rss_kib;
    // The growth is divided by the number of connections asked for. Growing from 20000 to 26000
    // KiB with 2000 connections gives 3 KiB each.
    out.kib_per_conn = static_cast<double>(out.rss_after_kib - out.rss_before_kib) / count;
    // The comparison adds one error when connections are missing. It also catches a request whose
    // write failed, which OpenIdle does not note by itself.
    out.errors = t.errors + (held.size() == static_cast<size_t>(count) ? 0 : 1);
    out.bad_bytes = t.bad_bytes;
    // The sockets belong to the loop, so they are closed on its thread. Waiting for the future
    // keeps `held` alive until that is done.
    asio::post(io_, asio::use_future([&] { held.clear(); })).get();
    return out;
  }

 private:
  awaitable<bool> Probe(const Proxy& p, Tally& t) {
    // Checks each kind of traffic this path will carry: a plain GET unless it takes tunnels only,
    // then a GET through a tunnel unless there is no proxy. One failure ends the try, and
    // WaitReady starts over.
    if (!p.tunnels_only()) {
      Conn c(io_);
      if (!co_await Connect(c, p.direct() ? origin_.http_port() : p.port())) co_return false;
      if (!co_await c.Write(GetRequest(!p.direct(), 64))) co_return false;
      if (!co_await ReadPatternResponse(c, 64, t)) co_return false;
    }
    if (p.direct()) co_return true;
    Conn c(io_);
    if (!co_await Connect(c, p.port())) co_return false;
    if (!co_await ProxyConnect(c, origin_.http_port(), t)) co_return false;
    if (!co_await c.Write(GetRequest(false, 64))) co_return false;
    co_return co_await ReadPatternResponse(c, 64, t);
  }

  awaitable<Sample> GetsLoop(const Proxy& p, size_t size, int n, std::string request) {
    if (request.empty()) request = GetRequest(!p.direct(), size);
    // One list of latencies and one tally per connection, merged after the run, so the timed loop
    // does nothing but append to its own list.
    std::vector<std::vector<float>> latencies(n);
    std::vector<Tally> tallies(n);
    int running = n;
    // Serves as an event, not a clock. It is set never to expire, and the last worker moves the
    // expiry into the past. That cancels a wait in progress or makes a later one end at once, so
    // the wake-up cannot be lost. At least one worker must exist to do it.
    asio::steady_timer done(io_, Clock::time_point::max());
    ProcStat before = p.Stat();
    auto start = Clock::now();
    auto stop = start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(s_.seconds));
    for (int i = 0; i < n; ++i) {
      // The lambda itself is passed, not the result of calling it, so co_spawn keeps the closure
      // and its captures for as long as the coroutine runs. The locals captured by reference live
      // in this frame, which waits below for the last worker.
      asio::co_spawn(
          io_,
          [&, i]() -> awaitable<void> {
            auto& mine = latencies[i];
            // Reserves room up front, so that growing the list does not disturb the first 65536
            // timings.
            mine.reserve(1 << 16);
            std::unique_ptr<Conn> c;
            bool connected = false;
            // Tested between requests only. A request under way at the deadline is finished and
            // counted, which is why the rate below uses the time measured and not s_.seconds.
            while (Clock::now() < stop) {
              if (!connected) {
                // Room for a whole response with its head to spare: 64 KiB bodies get 135168
                // bytes, so Fill does not have to grow the buffer during the run.
                c = std::make_unique<Conn>(io_, 2 * size + 4096);
                if (!co_await Connect(*c, p.direct() ? origin_.http_port() : p.port())) {
                  Note(tallies[i], "connect failed");
                  continue;
                }
                connected = true;
              }
              auto a = Clock::now();
              bool ok = co_await c->Write(request) &&
                        co_await ReadPatternResponse(*c, static_cast<int64_t>(size), tallies[i]);
              if (!ok) {
                // After a failure the position in the stream is unknown, since part of a response
                // may still be on its way. The next round opens a new connection and does not
                // reuse this one; the failed request leaves no latency.
                connected = false;
                continue;
              }
              mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - a).count());
            }
            if (--running == 0) done.expires_at(Clock::time_point::min());
          },
          asio::detached);
    }
    // Ends with an error when the wait was cancelled and without one when the expiry was already
    // past. Both mean that the workers are finished, so the result is not looked at.
    co_await done.async_wait(kTuple);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ProcStat after = p.Stat();
    std::vector<float> all;
    Sample out;
    for (int i = 0; i < n; ++i) {
      all.insert(all.end(), latencies[i].begin(), latencies[i].end());
      out.errors += tallies[i].errors;
      out.bad_bytes += tallies[i].bad_bytes;
    }
    double cpu = after.cpu_seconds - before.cpu_seconds;
    out.rate = static_cast<double>(all.size()) / seconds;
    out.p50_us = Percentile(all, 0.50);
    out.p99_us = Percentile(all, 0.99);
    // Without one successful request there is nothing to divide by, and the CPU figures stay 0. As
    // an example, 1.5 s of CPU over 300000 requests is 5 µs each; with bodies of 1024 bytes that
    // is 0.3072 GB, or about 4.9 s/GB.
    if (!all.empty()) {
      out.cpu_us_per_op = cpu * 1e6 / static_cast<double>(all.size());
      out.cpu_s_per_gb = cpu / (static_cast<double>(all.size() * size) / 1e9);
    }
    co_return out;
  }

  awaitable<Sample> BulkRun(const Proxy& p, int tunnels) {
    uint64_t total = static_cast<uint64_t>(s_.bulk_mib) << 20;
    // The total is split evenly: 1024 MiB over 8 tunnels is 134217728 bytes each. Runs with one
    // and with eight tunnels thus move the same amount, and their throughputs can be compared.
    uint64_t each = total / static_cast<uint64_t>(tunnels);
    std::vector<std::unique_ptr<Conn>> conns;
    std::vector<Tally> tallies(tunnels);
    Sample out;
    // The tunnels are opened one by one before the clock and the CPU reading start, so the figures
    // cover the transfer and not the set-up. One that fails to open ends the phase with an error
    // and a rate of 0.
    for (int i = 0; i < tunnels; ++i) {
      auto c = std::make_unique<Conn>(io_, 256 << 10);
      int port = p.direct() ? origin_.source_port() : p.port();
      if (!co_await Connect(*c, port) ||
          (!p.direct() && !co_await ProxyConnect(*c, origin_.source_port(), tallies[i]))) {
        Note(tallies[i], "tunnel not opened");
        out.errors = 1;
        co_return out;
      }
      conns.push_back(std::move(c));
    }
    int running = tunnels;
    std::vector<uint64_t> got(tunnels);
    asio::steady_timer done(io_, Clock::time_point::max());
    ProcStat before = p.Stat();
    auto start = Clock::now();
    for (int i = 0; i < tunnels; ++i) {
      asio::co_spawn(
          io_,
          [&, i]() -> awaitable<void> {
            Conn& c = *conns[i];
            // The count line starts the origin's Source. Without a proxy it goes over a plain
            // connection to the source port, so the direct run uses the same protocol apart from
            // CONNECT.
            if (co_await c.Write(std::to_string(each) + "\n")) {
              // Any bytes already read (none are expected) count from offset 0.
              for (;;) {
                if (c.pending() == 0) {
                  c.start = c.end = 0;
                  if (!co_await c.Fill()) break;
                }
                size_t k = c.pending();
                tallies[i].bad_bytes += CountBad(c.buf.data() + c.start, k, got[i]);
                got[i] += k;
                c.start = c.end;
                // Stops at the byte count and does not wait for the end of the stream, so the time
                // a proxy takes to pass on the close is not measured.
                if (got[i] >= each) break;
              }
            }
            // Covers a failed write, a stream cut short and one that delivered more than was asked
            // for.
            if (got[i] != each) {
              Note(tallies[i], "tunnel moved " + std::to_string(got[i]) + " of " +
                                   std::to_string(each) + " bytes");
            }
            if (--running == 0) done.expires_at(Clock::time_point::min());
          },
          asio::detached);
    }
    co_await done.async_wait(kTuple);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ProcStat after = p.Stat();
    uint64_t moved = 0;
    for (int i = 0; i < tunnels; ++i) {
      moved += got[i];
      out.errors += tallies[i].errors;
      out.bad_bytes += tallies[i].bad_bytes;
    }
    // Decimal megabytes: 1073741824 bytes in half a second is about 2147 MB/s. Latencies are not
    // collected here, and the report prints a dash for them.
    out.rate = static_cast<double>(moved) / 1e6 / seconds;
    out.cpu_s_per_gb =
        (after.cpu_seconds - before.cpu_seconds) / (static_cast<double>(moved) / 1e9);
    co_return out;
  }

  awaitable<Sample> SetupLoop(const Proxy& p) {
    int n = s_.setup_workers;
    // In origin form, because the GET travels inside the tunnel and reaches the origin directly.
    std::string request = GetRequest(false, 64);
    std::vector<std::vector<float>> latencies(n);
    std::vector<Tally> tallies(n);
    int running = n;
    asio::steady_timer done(io_, Clock::time_point::max());
    ProcStat before = p.Stat();
    auto start = Clock::now();
    auto stop = start + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(s_.seconds));
    for (int i = 0; i < n; ++i) {
      asio::co_spawn(
          io_,
          [&, i]() -> awaitable<void> {
            auto& mine = latencies[i];
            mine.reserve(1 << 15);
            while (Clock::now() < stop) {
              auto a = Clock::now();
              // A new connection each round, since setting it up is what is measured. The latency
              // runs from before the TCP connect to after the close.
              Conn c(io_, 4096);
              bool ok = co_await Connect(c, p.direct() ? origin_.http_port() : p.port());
              if (!ok) Note(tallies[i], "connect failed");
              if (ok && !p.direct()) ok = co_await ProxyConnect(c, origin_.http_port(), tallies[i]);
              // Each step runs only if the ones before it succeeded; the socket is closed either
              // way, and only a complete round counts towards the rate and the percentiles.
              ok = ok && co_await c.Write(request) &&
                   co_await ReadPatternResponse(c, 64, tallies[i]);
              boost::system::error_code ec;
              c.socket.close(ec);
              if (ok) {
                mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - a).count());
              }
            }
            if (--running == 0) done.expires_at(Clock::time_point::min());
          },
          asio::detached);
    }
    co_await done.async_wait(kTuple);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ProcStat after = p.Stat();
    std::vector<float> all;
    Sample out;
    for (int i = 0; i < n; ++i) {
      all.insert(all.end(), latencies[i].begin(), latencies[i].end());
      out.errors += tallies[i].errors;
      out.bad_bytes += tallies[i].bad_bytes;
    }
    out.rate = static_cast<double>(all.size()) / seconds;
    out.p50_us = Percentile(all, 0.50);
    out.p99_us = Percentile(all, 0.99);
    if (!all.empty()) {
      out.cpu_us_per_op =
          (after.cpu_seconds - before.cpu_seconds) * 1e6 / static_cast<double>(all.size());
    }
    co_return out;
  }

  // Opens `count` connections, idle_openers at a time, each left idle after one GET
  // (keep-alive) or after its CONNECT answer (tunnels).
  awaitable<void> OpenIdle(const Proxy& p, bool tunnels, int count,
                           std::vector<std::unique_ptr<Conn>>& held, Tally& t) {
    std::string request = GetRequest(!p.direct(), 1024);
    // Shared by the openers below. They run on one thread and give way only at a co_await, so
    // plain integers are enough.
    int next = 0, running = 0;
    asio::steady_timer done(io_, Clock::time_point::max());
    auto worker = [&]() -> awaitable<void> {
      while (next < count) {
        // Claimed before the first co_await; otherwise another opener could see the same value and
        // open one connection too many. A connection that fails is not tried again, so `held` ends
        // up shorter than `count`.
        ++next;
        auto c = std::make_unique<Conn>(io_, 4096);
        int port = p.direct() ? (tunnels ? origin_.source_port() : origin_.http_port()) : p.port();
        bool ok = co_await Connect(*c, port);
        if (!ok) Note(t, "connect failed");
        if (ok && tunnels && !p.direct()) ok = co_await ProxyConnect(*c, origin_.source_port(), t);
        if (ok && !tunnels) {
          ok = co_await c->Write(request) && co_await ReadPatternResponse(*c, 1024, t);
        }
        if (ok) {
          // Frees the buffer of a connection that will not be read again, which keeps this process
          // small with thousands of them held. Such a Conn only keeps its socket open; it has no
          // room left for Fill.
          c->buf.clear();
          c->buf.shrink_to_fit();
          held.push_back(std::move(c));
        }
      }
      if (--running == 0) done.expires_at(Clock::time_point::min());
    };
    // The openers call worker() directly, so the closure must outlive them. It does, because this
    // frame waits on `done` until the last one has finished.
    for (int i = 0; i < s_.idle_openers; ++i) {
      ++running;
      asio::co_spawn(io_, worker(), asio::detached);
    }
    co_await done.async_wait(kTuple);
  }

  asio::io_context& io_;
  Origin& origin_;
  const Settings& s_;
};

// Affects the calling thread, and threads and processes created later inherit it. main therefore
// calls it before it starts the loop thread; the proxies then move to their own CPUs through
// taskset.
void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// ------------------------------------------------------------------ report

struct Spread {
  double median = 0, min = 0, max = 0;
  bool valid = false;
};

// Reduces the repeats of one figure. For an even count the median is the mean of the middle two:
// 3, 5, 4, 10 sorts to 3, 4, 5, 10 and gives 4.5. An empty list gives an invalid Spread, which
// prints as a dash.
Spread Summarize(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.valid = true;
  s.min = v.front();
  s.max = v.back();
  s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  return s;
}

// About three significant digits: 1234.5 prints without decimals, 12.34 as 12.3 and 0.1234 as
// 0.123. The format is chosen before rounding, so 99.96 comes out as 100.0.
std::string Number(double v) {
  char out[32];
  double a = std::abs(v);
  std::snprintf(out, sizeof out,
                a >= 100  ? "%.0f"
                : a >= 10 ? "%.1f"
                : a >= 1  ? "%.2f"
                          : "%.3f",
                v);
  return out;
}

// The range is left out when minimum and maximum are equal, as after a single repeat.
std::string Cell(const Spread& s, bool spread) {
  if (!s.valid) return "-";
  std::string out = Number(s.median);
  if (spread && s.min != s.max) out += " (" + Number(s.min) + "–" + Number(s.max) + ")";
  return out;
}

// Divides the medians. A missing side or a zero baseline gives a dash, so a table without squid
// still prints.
std::string Ratio(const Spread& a, const Spread& b) {
  if (!a.valid || !b.valid || b.median == 0) return "-";
  char out[32];
  std::snprintf(out, sizeof out, "%.2f", a.median / b.median);
  return out;
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  using namespace vantrel::bench;
  Settings s;
  // Each flag takes a value, so the arguments are read in pairs.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    std::string v = argv[i + 1];
    if (a == "--repeat")
      s.repeat = std::stoi(v);
    else if (a == "--seconds")
      s.seconds = std::stod(v);
    else if (a == "--vantrel-workers")
      s.vantrel_workers = std::stoi(v);
    else if (a == "--vantrel-cpu")
      s.vantrel_cpu = v;
    else if (a == "--client-cpu")
      s.client_cpu = std::stoi(v);
    else if (a == "--connections")
      s.connections = std::stoi(v);
    else if (a == "--many-connections")
      s.many_connections = std::stoi(v);
    else if (a == "--csv")
      s.csv = v;
    else if (a == "--setup-workers")
      s.setup_workers = std::stoi(v);
    else if (a == "--bulk-mib")
      s.bulk_mib = std::stoi(v);
    else if (a == "--idle-connections")
      s.idle_connections = std::stoi(v);
    else if (a == "--idle-tunnels")
      s.idle_tunnels = std::stoi(v);
    else if (a == "--idle-openers")
      s.idle_openers = std::stoi(v);
    else if (a == "--phases")
      s.phases = v;
    else if (a == "--vantrel")
      s.vantrel = v;
    else if (a == "--paths")
      s.paths = v;
    else if (a == "--squid")
      s.squid = v;
    else if (a == "--squid-conf")
      s.squid_conf = v;
    else if (a == "--squid-port")
      s.squid_port = std::stoi(v);
    else {
      std::fprintf(stderr, "unknown flag %s\n", a.c_str());
      return 2;
    }
  }
  auto has = [&](char phase) { return s.phases.find(phase) != std::string::npos; };
  rlimit files;
  getrlimit(RLIMIT_NOFILE, &files);
  // Raises the soft limit to the hard one. This process holds the client's and the origin's end of
  // each connection, so 1000 idle tunnels take about 2000 descriptors here. Child processes
  // inherit the limit.
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
  // A write to a closed pipe or socket then returns an error instead of ending the benchmark.
  signal(SIGPIPE, SIG_IGN);
  PinTo(s.client_cpu);
  MakePattern();

  asio::io_context io;
  Origin origin(io);
  // Keeps run() from returning if the loop should ever be out of work between two phases.
  auto guard = asio::make_work_guard(io);
  // The one thread that runs handlers. The lack of locks in Bench, Origin and Note rests on there
  // being just one; a second thread calling run() would break it.
  std::thread loop([&] { io.run(); });
  Bench bench(io, origin, s);

  std::vector<std::string> paths;
  // Squid takes part only if its binary, configuration and port are all given; otherwise it is
  // left out silently, even when it is named in --paths.
  bool with_squid = !s.squid.empty() && !s.squid_conf.empty() && s.squid_port > 0;
  // The order is fixed here and not by --paths, which is searched for each name as a substring.
  for (const char* path : {"direct", "vantrel", "squid", kTunnelProbe}) {
    if (s.paths.find(path) == std::string::npos) continue;
    if (std::string(path) == "squid" && !with_squid) continue;
    paths.push_back(path);
  }
  auto start = [&](const std::string& path) -> std::unique_ptr<Proxy> {
    std::unique_ptr<Proxy> p = path == "direct"       ? Proxy::Direct()
                               : path == "vantrel"    ? Proxy::Vantrel(s)
                               : path == kTunnelProbe ? Proxy::TunnelProbe(s)
                                                      : Proxy::Squid(s);
    if (!bench.WaitReady(*p)) {
      std::fprintf(stderr, "%s did not become ready:\n%s\n", path.c_str(), p->Stderr().c_str());
      for (const std::string& note : error_notes) std::fprintf(stderr, "  %s\n", note.c_str());
      std::exit(1);
    }
    if (!p->direct()) std::fprintf(stderr, "  %s started, pid %d\n", path.c_str(), p->pid());
    return p;
  };

  // The key ties a scenario to the samples stored by `record`, so it must match the one used in
  // the run loop. The phase letter decides which table it goes into and which units and columns it
  // gets.
  struct Scenario {
    std::string key, name;
    char phase;
  };
  std::vector<Scenario> scenarios = {
      {"get1k", "GET 1 KiB, " + std::to_string(s.connections) + " keep-alive connections", 'g'},
      {"get64k", "GET 64 KiB, " + std::to_string(s.connections) + " keep-alive connections", 'g'},
      {"get1k_many", "GET 1 KiB, " + std::to_string(s.many_connections) + " keep-alive connections",
       'm'},
      {"get64k_many",
       "GET 64 KiB, " + std::to_string(s.many_connections) + " keep-alive connections", 'm'},
      {"bulk1", "CONNECT bulk, 1 tunnel, " + std::to_string(s.bulk_mib) + " MiB", 'b'},
      {"bulk8", "CONNECT bulk, 8 tunnels, " + std::to_string(s.bulk_mib) + " MiB in all", 'b'},
      {"setup",
       "CONNECT setup (CONNECT, one 64-byte GET, close), " + std::to_string(s.setup_workers) +
           " at a time",
       's'},
      {"idle_ka", std::to_string(s.idle_connections) + " idle keep-alive connections", 'i'},
      {"idle_tun", std::to_string(s.idle_tunnels) + " idle tunnels", 'k'},
      {"proxied1k",
       "GET 1 KiB through an upstream proxy (libcurl), " + std::to_string(s.connections) +
           " keep-alive connections",
       'u'},
  };
  std::map<std::string, std::map<std::string, std::vector<Sample>>> results;
  uint64_t errors = 0, bad_bytes = 0;
  // Adds one sample per repeat and keeps the running totals that decide the exit code. The line on
  // stderr shows progress while the tables come at the end.
  auto record = [&](const std::string& key, const std::string& path, Sample x) {
    results[key][path].push_back(x);
    errors += x.errors;
    bad_bytes += x.bad_bytes;
    std::fprintf(stderr,
                 "  %-8s %-8s rate %.0f p50 %.0f p99 %.0f cpu/op %.1f us s/GB %.3f "
                 "KiB/conn %.2f errors %llu bad %llu\n",
                 key.c_str(), path.c_str(), x.rate, x.p50_us, x.p99_us, x.cpu_us_per_op,
                 x.cpu_s_per_gb, x.kib_per_conn, static_cast<unsigned long long>(x.errors),
                 static_cast<unsigned long long>(x.bad_bytes));
  };

  // Each repeat goes through the paths in turn and does not finish one path first, so a slow
  // change in the machine's speed falls on all of them rather than on one.
  for (int r = 0; r < s.repeat; ++r) {
    std::fprintf(stderr, "repeat %d\n", r + 1);
    for (const std::string& path : paths) {
      bool tunnels_only = path == kTunnelProbe;
      // Starts the shared process only if a timed phase will use it. The tunnel probe is left out
      // for the GET phases because it answers CONNECT only.
      if (((has('g') || has('m')) && !tunnels_only) || has('b') || has('s')) {
        auto p = start(path);
        // A timed phase with the proxy's peak RSS during it.
        auto timed = [&](auto run) {
          // Without this the peak would be that of the whole life of the process, and a heavy
          // phase would also show in the figures of the lighter ones after it.
          p->ResetPeak();
          Sample x = run();
          if (!p->direct()) x.peak_rss_mib = static_cast<double>(p->Stat().peak_rss_kib) / 1024;
          return x;
        };
        if (has('g') && !tunnels_only) {
          record("get1k", path, timed([&] { return bench.Gets(*p, 1024, s.connections); }));
          record("get64k", path, timed([&] { return bench.Gets(*p, 64 << 10, s.connections); }));
        }
        if (has('m') && !tunnels_only) {
          record("get1k_many", path,
                 timed([&] { return bench.Gets(*p, 1024, s.many_connections); }));
          record("get64k_many", path,
                 timed([&] { return bench.Gets(*p, 64 << 10, s.many_connections); }));
        }
        if (has('b')) {
          record("bulk1", path, timed([&] { return bench.Bulk(*p, 1); }));
          record("bulk8", path, timed([&] { return bench.Bulk(*p, 8); }));
        }
        if (has('s')) record("setup", path, timed([&] { return bench.Setup(*p); }));
      }
      if (has('u') && path == "vantrel") {
        // A separate process with the origin's HTTP port as its upstream. The readiness probe
        // still goes to loopback, which the proxy reaches without the upstream.
        auto p = Proxy::Vantrel(s, origin.http_port());
        if (!bench.WaitReady(*p)) {
          std::fprintf(stderr, "vantrel did not become ready:\n%s\n", p->Stderr().c_str());
          std::exit(1);
        }
        record("proxied1k", path, bench.Gets(*p, 1024, s.connections, Bench::ProxiedRequest(1024)));
      }
      // Memory on a fresh process each, so that one phase's freed memory
      // does not hide the next one's.
      if (path == "direct") continue;
      // The proxy returned by start() is a temporary that lives to the end of the full expression,
      // so it runs throughout Idle and is killed before the next statement starts another one.
      if (has('i') && !tunnels_only) record("idle_ka", path, bench.Idle(*start(path), false));
      if (has('k')) record("idle_tun", path, bench.Idle(*start(path), true));
    }
  }
  guard.reset();
  // Makes run() return although the origin's accept loops are still pending. The join must come
  // before main ends, since the loop thread uses the origin and the io_context.
  io.stop();
  loop.join();

  std::printf(
      "proxy on CPU %s, client and origin on CPU %d, %.0f s per timed run, %d repeats; "
      "medians (min–max)\n\n",
      s.vantrel_cpu.c_str(), s.client_cpu, s.seconds, s.repeat);
  std::printf(
      "| scenario | path | throughput | p50 µs | p99 µs | proxy CPU µs/op | "
      "proxy CPU s/GB | throughput / direct | CPU / squid | peak RSS MiB | errors | bad bytes "
      "|\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  // Collects one member over the repeats. A path that was not run gives an empty list and so an
  // invalid Spread, which the callers print as a dash or skip.
  auto field = [&](const std::string& key, const std::string& path, auto member) {
    std::vector<double> v;
    for (const Sample& x : results[key][path]) v.push_back(static_cast<double>(x.*member));
    return Summarize(v);
  };
  for (const Scenario& sc : scenarios) {
    if (!results.contains(sc.key)) continue;
    bool idle = sc.phase == 'i' || sc.phase == 'k';
    if (idle) continue;
    bool bulk = sc.phase == 'b';
    for (const std::string& path : paths) {
      if (!results[sc.key].contains(path)) continue;
      Spread rate = field(sc.key, path, &Sample::rate);
      Spread cpu_op = field(sc.key, path, &Sample::cpu_us_per_op);
      Spread cpu_gb = field(sc.key, path, &Sample::cpu_s_per_gb);
      bool proxy = path != "direct";
      // Bulk has no count of operations, so its CPU cost is compared per GB; the other timed
      // phases are compared per request or per tunnel.
      Spread cmp = bulk ? cpu_gb : cpu_op;
      Spread squid_cmp = bulk ? field(sc.key, "squid", &Sample::cpu_s_per_gb)
                              : field(sc.key, "squid", &Sample::cpu_us_per_op);
      uint64_t e = 0, b = 0;
      for (const Sample& x : results[sc.key][path]) {
        e += x.errors;
        b += x.bad_bytes;
      }
      std::printf("| %s | %s | %s %s | %s | %s | %s | %s | %s | %s | %s | %llu | %llu |\n",
                  sc.name.c_str(), path.c_str(), Cell(rate, true).c_str(),
                  bulk              ? "MB/s"
                  : sc.phase == 's' ? "tunnels/s"
                                    : "req/s",
                  bulk ? "-" : Cell(field(sc.key, path, &Sample::p50_us), true).c_str(),
                  bulk ? "-" : Cell(field(sc.key, path, &Sample::p99_us), true).c_str(),
                  proxy && !bulk ? Cell(cpu_op, true).c_str() : "-",
                  proxy && sc.phase != 's' ? Cell(cpu_gb, true).c_str() : "-",
                  Ratio(rate, field(sc.key, "direct", &Sample::rate)).c_str(),
                  proxy && path != "squid" ? Ratio(cmp, squid_cmp).c_str() : "-",
                  proxy ? Cell(field(sc.key, path, &Sample::peak_rss_mib), true).c_str() : "-",
                  static_cast<unsigned long long>(e), static_cast<unsigned long long>(b));
    }
  }
  std::printf(
      "\n| idle | path | RSS before MB | RSS after MB | KiB per connection | / squid | "
      "errors |\n|---|---|---|---|---|---|---|\n");
  for (const Scenario& sc : scenarios) {
    if (!results.contains(sc.key) || (sc.phase != 'i' && sc.phase != 'k')) continue;
    for (const std::string& path : paths) {
      if (!results[sc.key].contains(path)) continue;
      Spread per = field(sc.key, path, &Sample::kib_per_conn);
      uint64_t e = 0;
      // Errors and bad bytes share one column here, since this table has no column of its own for
      // bad bytes.
      for (const Sample& x : results[sc.key][path]) e += x.errors + x.bad_bytes;
      // RSS in MiB, from the samples' KiB.
      auto mib = [&](long Sample::*member) {
        std::vector<double> v;
        for (const Sample& x : results[sc.key][path]) v.push_back(x.*member / 1024.0);
        return Cell(Summarize(v), false);
      };
      std::printf(
          "| %s | %s | %s | %s | %s | %s | %llu |\n", sc.name.c_str(), path.c_str(),
          mib(&Sample::rss_before_kib).c_str(), mib(&Sample::rss_after_kib).c_str(),
          Cell(per, true).c_str(),
          path != "squid" ? Ratio(per, field(sc.key, "squid", &Sample::kib_per_conn)).c_str() : "-",
          static_cast<unsigned long long>(e));
    }
  }

  // The targets, from the medians.
  auto median = [&](const std::string& key, const std::string& path, auto member) {
    return field(key, path, member);
  };
  std::printf("\n| target | figure | met |\n|---|---|---|\n");
  // Works in two ways. Without a unit the figure is the ratio of the two medians: 6 µs against 24
  // µs is 0.25, which meets a limit of 0.3. With a unit the figure is v's own median and `ref` is
  // ignored, so callers pass {}. A row whose data is missing is left out.
  auto target = [&](const std::string& what, const Spread& v, const Spread& ref, double limit,
                    bool at_most, const char* unit) {
    if (!v.valid || (ref.valid == false && unit == nullptr)) return;
    double figure = unit ? v.median : v.median / ref.median;
    // Decided on the unrounded figure: 0.3004 prints as 0.300 but misses a limit of 0.3. A missed
    // target does not change the exit code.
    bool met = at_most ? figure <= limit : figure >= limit;
    std::printf("| %s | %s%s | %s |\n", what.c_str(), Number(figure).c_str(), unit ? unit : "",
                met ? "yes" : "no");
  };
  for (const char* key : {"get1k", "get64k", "get1k_many", "get64k_many"}) {
    target(std::string(key) + ": vantrel CPU/request ≤ 0.3 of squid's",
           median(key, "vantrel", &Sample::cpu_us_per_op),
           median(key, "squid", &Sample::cpu_us_per_op), 0.3, true, nullptr);
  }
  // Compares the proxy with itself: the cost of a request over many connections against the cost
  // over few, so squid is not needed for these rows.
  for (const char* key : {"get1k", "get64k"}) {
    std::string many = std::string(key) + "_many";
    target(many + ": vantrel CPU/request ≤ 1.3 of " + key + "'s",
           median(many, "vantrel", &Sample::cpu_us_per_op),
           median(key, "vantrel", &Sample::cpu_us_per_op), 1.3, true, nullptr);
  }
  for (const char* key :
       {"get1k", "get64k", "get1k_many", "get64k_many", "bulk1", "bulk8", "setup"}) {
    target(std::string(key) + ": vantrel peak RSS ≤ 1.5 of squid's",
           median(key, "vantrel", &Sample::peak_rss_mib),
           median(key, "squid", &Sample::peak_rss_mib), 1.5, true, nullptr);
  }
  // Here a higher figure is better, so at_most is false and the ratio has to reach the limit.
  target("bulk, 8 tunnels: vantrel throughput ≥ 0.95 of direct",
         median("bulk8", "vantrel", &Sample::rate), median("bulk8", "direct", &Sample::rate), 0.95,
         false, nullptr);
  target("bulk, 8 tunnels: vantrel CPU ≤ 0.3 s/GB",
         median("bulk8", "vantrel", &Sample::cpu_s_per_gb), {}, 0.3, true, " s/GB");
  target("CONNECT setup: vantrel CPU/tunnel ≤ 1.15 of the bare tunnel's",
         median("setup", "vantrel", &Sample::cpu_us_per_op),
         median("setup", kTunnelProbe, &Sample::cpu_us_per_op), 1.15, true, nullptr);
  // The same limits for the bare tunnel: where it misses one, no proxy on
  // this machine can meet it.
  target("(floor) bulk, 8 tunnels: tunnel-probe throughput ≥ 0.95 of direct",
         median("bulk8", kTunnelProbe, &Sample::rate), median("bulk8", "direct", &Sample::rate),
         0.95, false, nullptr);
  target("(floor) bulk, 8 tunnels: tunnel-probe CPU ≤ 0.3 s/GB",
         median("bulk8", kTunnelProbe, &Sample::cpu_s_per_gb), {}, 0.3, true, " s/GB");
  target("idle keep-alive: vantrel ≤ 3 KiB per connection",
         median("idle_ka", "vantrel", &Sample::kib_per_conn), {}, 3, true, " KiB");
  target("idle tunnels: vantrel ≤ 6 KiB per tunnel",
         median("idle_tun", "vantrel", &Sample::kib_per_conn), {}, 6, true, " KiB");

  if (!s.csv.empty()) {
    CsvOut csv(s.csv);
    for (const Scenario& sc : scenarios) {
      if (!results.contains(sc.key)) continue;
      bool idle = sc.phase == 'i' || sc.phase == 'k';
      bool bulk = sc.phase == 'b';
      Spread direct = field(sc.key, "direct", &Sample::rate);
      for (const auto& [path, samples] : results[sc.key]) {
        // One value per sample in the order of the repeats, not reduced to a median, so the spread
        // is kept in the file.
        auto column = [&](auto f) {
          std::vector<double> v;
          for (const Sample& x : samples) v.push_back(f(x));
          return v;
        };
        if (idle) {
          csv.Row("http", sc.name, path, "kib_each",
                  sc.phase == 'i' ? "KiB per connection" : "KiB per tunnel",
                  column([](const Sample& x) { return x.kib_per_conn; }));
          continue;
        }
        if (path != "direct") {
          csv.Row("http", sc.name, path, "cpu",
                  bulk              ? "CPU s/GB"
                  : sc.phase == 's' ? "CPU µs/tunnel"
                                    : "CPU µs/request",
                  column([&](const Sample& x) { return bulk ? x.cpu_s_per_gb : x.cpu_us_per_op; }));
        }
        if (direct.valid && direct.median > 0) {
          // Each repeat is divided by the median of the direct runs, not by the direct run of the
          // same repeat: rates of 950 and 1000 against a direct median of 1000 give 0.95 and 1.
          // Without direct runs the rows are left out.
          csv.Row("http", sc.name, path, "rate_x_direct", "throughput / direct",
                  column([&](const Sample& x) { return x.rate / direct.median; }));
        }
        csv.Row("http", sc.name, path, "peak_rss_mib", "peak RSS MiB",
                column([](const Sample& x) { return x.peak_rss_mib; }));
        if (!bulk) {
          csv.Row("http", sc.name, path, "p50_us", "p50 µs",
                  column([](const Sample& x) { return x.p50_us; }));
        }
      }
    }
  }

  std::printf("\nerrors %llu, bad bytes %llu\n", static_cast<unsigned long long>(errors),
              static_cast<unsigned long long>(bad_bytes));
  for (const std::string& note : error_notes) std::printf("  %s\n", note.c_str());
  // Fails when a request or a byte went wrong, so a script cannot take figures from a broken run
  // for good ones.
  return errors == 0 && bad_bytes == 0 ? 0 : 1;
}
