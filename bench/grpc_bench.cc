// The gRPC relay's cost next to the proxies users compare it with: the same
// workloads sent straight to a gateway ("direct"), through vantrel, through
// nginx (grpc_pass with an upstream keepalive pool), through HAProxy (HTTP/2
// on both sides) and through nghttpx (HTTP/2 on both sides), in one run. Every proxy is pinned to
// one CPU, the client and the in-process gateway to another; a proxy's CPU comes from
// /proc/<pid>/stat of all its processes, its memory from VmRSS. Each repetition starts fresh
// proxies, so the held-stream memory is measured on a proxy that has not yet
// carried load. Every reply is checked byte for byte (echoes) or by size and
// pattern (streamed messages); any failure makes the exit status non-zero.
//
// Usage: grpc_bench [--seconds S] [--inflight N] [--repeat N] [--proxy-cpu C]
//                   [--client-cpu C] [--streams N] [--stream-mib M]
//                   [--phases hudbs] [--peers-dir DIR] [--peers nginx,haproxy,nghttpx]
//                   [--csv FILE]
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_csv.h"
#include "fixtures/grpc_gateway.h"
#include "fixtures/process.h"

namespace vantrel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CreateReactor matches the kStream and kHold paths exactly and answers every other path with an
// echo, so kEcho works by falling through.
constexpr char kEcho[] = "/bench.B/Echo";
constexpr char kStream[] = "/bench.B/Stream";
constexpr char kHold[] = "/bench.B/Hold";
// Used both as the scenario's title and as the key by which main picks the dense payload, so both
// places must keep using this constant.
constexpr char kDense[] = "unary 16 KiB field-dense";

// ------------------------------------------------------------------ payloads

grpc::ByteBuffer Buffer(const std::string& bytes) {
  // The slice holds its own copy of the bytes and the buffer keeps a reference to it, so the
  // result does not depend on `bytes` staying alive.
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// A payload of `size` bytes that is one length-delimited field whose body is
// a repeating pattern, so a shifted or truncated copy does not compare equal.
std::string Payload(size_t size) {
  // The key and the length take at least two bytes, so smaller sizes cannot hold a field and `size
  // - 2` below would wrap around.
  if (size < 2) return std::string(size, '\0');
  // Starts from the largest body possible, with a one-byte length. For 64 bytes that fits at once:
  // 1 + 1 + 62. For 1024 the length of 1022 takes two bytes, which makes 1025, so the body drops
  // to 1021 and 1 + 2 + 1021 fits.
  size_t body = size - 2;
  // Shrink the body until key, varint length and body add up to `size`.
  for (;;) {
    std::string len;
    size_t v = body;
    do {
      // Varint encoding: seven bits per byte, lowest group first, with the high bit set while more
      // follow. A body of 1021 becomes 0xFD 0x07.
      len.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      v >>= 7;
    } while (v);
    if (1 + len.size() + body == size) {
      // 0x0a is the key of field 1 with the length-delimited wire type: 1 << 3 | 2.
      std::string out = "\x0a" + len;
      out.reserve(size);
      // The period of 23 shares no factor with power-of-two chunk sizes, so data displaced by such
      // a chunk shows other letters. A shift of 16384 bytes, for example, moves the pattern by 8.
      for (size_t i = 0; i < body; ++i) out.push_back(static_cast<char>('a' + i % 23));
      return out;
    }
    --body;
  }
}

// A message of `size` bytes made of about one field per 16 bytes: small
// varints (field 1) alternating with short strings (field 2), the shape of a
// record with many small members. The last string is sized to fill `size`.
std::string DensePayload(size_t size) {
  std::string out;
  out.reserve(size);
  uint32_t v = 1;
  // One round adds at most 32 bytes (1 + 2 for the varint, 2 + 27 for the string). Stopping within
  // 64 bytes of the end therefore leaves 33 to 64 bytes for the last string once a round has run.
  while (out.size() + 64 < size) {
    out.push_back('\x08');  // field 1, varint
    // A linear congruential step from a fixed seed; the unsigned overflow is intended to wrap. The
    // payload is the same in every run, so figures from separate runs stay comparable.
    v = v * 1103515245u + 12345u;
    // The mask keeps 14 bits, so x is at most 16383 and the varint loop emits no more than two
    // bytes.
    uint32_t x = (v >> 16) & 0x3fff;  // one or two bytes
    while (x >= 0x80) {
      out.push_back(static_cast<char>((x & 0x7f) | 0x80));
      x >>= 7;
    }
    out.push_back(static_cast<char>(x));
    // Gives 8 to 27 characters, which fits the single length byte pushed below.
    size_t len = 8 + (v >> 8) % 20;
    out.push_back('\x12');  // field 2, length-delimited
    out.push_back(static_cast<char>(len));
    for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char>('a' + (i + v) % 26));
  }
  // Two bytes go to the key and the length. With 33 to 64 bytes left the string gets 31 to 62,
  // still below 128, so its length needs one byte. `size` must be at least 2 or this subtraction
  // wraps.
  size_t len = size - out.size() - 2;
  out.push_back('\x12');
  out.push_back(static_cast<char>(len));
  for (size_t i = 0; i < len; ++i) out.push_back(static_cast<char>('a' + i % 26));
  return out;
}

// Compares a received message with the expected bytes without flattening it.
bool Equals(const grpc::ByteBuffer& got, const std::string& want) {
  // Checking the total length first keeps the memcmp calls below inside `want`, because the slices
  // add up to Length().
  if (got.Length() != want.size()) return false;
  std::vector<grpc::Slice> slices;
  // A buffer that cannot be read out counts as a mismatch, so the callers report it as an error.
  if (!got.Dump(&slices).ok()) return false;
  size_t at = 0;
  for (const grpc::Slice& s : slices) {
    if (std::memcmp(s.begin(), want.data() + at, s.size()) != 0) return false;
    at += s.size();
  }
  return true;
}

// ------------------------------------------------------------------ gateway

class Echo final : public grpc::ServerGenericBidiReactor {
 public:
  // Reading and writing take turns from here on: a finished read starts the write and a finished
  // write starts the next read. One buffer is enough because no two operations use it at once.
  Echo() { StartRead(&buffer_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      StartWrite(&buffer_);
    } else {
      // A failed read means the caller has closed its sending side or the call is gone. No write
      // is pending at this point, so the call can be finished.
      Finish(grpc::Status::OK);
    }
  }
  void OnWriteDone(bool ok) override {
    if (ok) {
      StartRead(&buffer_);
    } else {
      Finish(grpc::Status::CANCELLED);
    }
  }
  // OnDone is the last callback gRPC makes on a reactor. CreateReactor allocates with new and
  // keeps no pointer, so the object has to free itself here.
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer buffer_;
};

// Sends x-count messages of x-size bytes after the request.
class Stream final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Stream(grpc::GenericCallbackServerContext* context) {
    // Metadata values are not null-terminated, so the value is copied with its explicit length
    // before parsing. It must be a decimal number; a missing key gives the fallback.
    auto get = [&](const char* key, size_t fallback) {
      auto it = context->client_metadata().find(key);
      return it == context->client_metadata().end() ? fallback
                                                    : static_cast<size_t>(std::stoull(std::string(
                                                          it->second.data(), it->second.size())));
    };
    left_ = get("x-count", 1);
    // The message is built once and the same buffer is written x-count times, so generating the
    // pattern is not repeated per message. Without metadata the call sends one message of 1 MiB.
    message_ = Buffer(Payload(get("x-size", 1 << 20)));
    StartRead(&request_);
  }
  // The request's content does not matter, and a failed read also goes on to Next, where the
  // following write would report a broken call.
  void OnReadDone(bool) override { Next(); }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::CANCELLED);
    Next();
  }
  void OnDone() override { delete this; }

 private:
  // Runs after the request and after each successful write, so one write is outstanding at a time.
  // An x-count of 2 gives write, write, Finish; 0 finishes without a message.
  void Next() {
    if (left_ == 0) return Finish(grpc::Status::OK);
    --left_;
    StartWrite(&message_);
  }
  size_t left_;
  grpc::ByteBuffer request_, message_;
};

// Stays open until the caller goes; counts the calls it holds.
class Hold final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Hold(std::atomic<int64_t>* held) : held_(held) {
    // Raised here and lowered in OnDone, so the count follows the lifetime of the reactors.
    // RunHeld waits for it to climb to the number of streams and later to return to zero.
    held_->fetch_add(1);
    StartRead(&buffer_);
  }
  void OnReadDone(bool ok) override {
    if (ok) {
      // Messages are dropped, but a read stays pending. Its failure is how the reactor learns that
      // the caller has cancelled or closed, and without it the call would never be finished.
      StartRead(&buffer_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override {
    // The counter belongs to the Gateway and has to outlive this reactor.
    held_->fetch_sub(1);
    delete this;
  }

 private:
  std::atomic<int64_t>* held_;
  grpc::ByteBuffer buffer_;
};

// The server end of every path, running inside the benchmark process. It works on raw byte buffers
// and picks the behaviour from the method path, so no generated service code is involved.
class Gateway final : public grpc::CallbackGenericService {
 public:
  Gateway() {
    grpc::ServerBuilder builder;
    // Port 0 lets the kernel choose a free port. BuildAndStart stores the choice in port_, so
    // port() is valid once the constructor returns.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    // gRPC refuses received messages above 4 MiB by default; lifting the limits leaves message
    // sizes to the scenarios.
    builder.SetMaxReceiveMessageSize(INT_MAX);
    builder.SetMaxSendMessageSize(INT_MAX);
    server_ = builder.BuildAndStart();
  }
  // Called once per incoming call. The returned reactor owns itself and is deleted in its own
  // OnDone.
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    const std::string& m = context->method();
    if (m == kStream) return new Stream(context);
    if (m == kHold) return new Hold(&held_);
    return new Echo();
  }
  int port() const { return port_; }
  int64_t held() const { return held_.load(); }

 private:
  int port_ = 0;
  std::atomic<int64_t> held_{0};
  // Declared last and so destroyed first: the server shuts down while held_, which Hold reactors
  // still decrement, exists.
  std::unique_ptr<grpc::Server> server_;
};

// ------------------------------------------------------------------ processes

// CPU time and resident memory of a set of processes.
struct ProcStat {
  // A running total since the processes started, so a measurement is the difference between two
  // readings.
  double cpu_seconds = 0;
  long rss_kib = 0;
  long peak_rss_kib = 0;  // VmHWM: the peak since start or since ResetPeak
};

// Adds up the figures of all listed processes. An empty list, as for the direct path, gives zeros,
// and a process that has gone is skipped.
ProcStat ReadProc(const std::vector<pid_t>& pids) {
  ProcStat out;
  for (pid_t pid : pids) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    if (text.empty()) continue;
    // Fields after the command name, which is in parentheses.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long utime = 0, stime = 0;
    // The first field after the command name is number 3 in the kernel's numbering. Counting from
    // 3 lets the indexes match it: 14 is user time and 15 is system time.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stoul(f);
      if (i == 15) stime = std::stoul(f);
    }
    // Both times are in clock ticks. At 100 ticks per second, 120 user and 30 system ticks make
    // 1.5 s, and the finest step is 10 ms, so short runs give coarse CPU figures.
    out.cpu_seconds +=
        static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      // The text after the colon is padding, a number and a unit; stol skips the first and stops
      // at the last. Pages shared between processes are counted once for each of them.
      if (line.starts_with("VmRSS:")) out.rss_kib += std::stol(line.substr(6));
      // The processes may peak at different moments, so this sum can exceed the highest memory
      // they held together.
      if (line.starts_with("VmHWM:")) out.peak_rss_kib += std::stol(line.substr(6));
    }
  }
  return out;
}

// Starts a new peak: the kernel sets VmHWM to the current VmRSS.
void ResetPeak(const std::vector<pid_t>& pids) {
  // The temporary stream is closed at the end of the statement, which flushes the write before the
  // next process is handled.
  for (pid_t pid : pids) std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// `pid` and every process below it.
std::vector<pid_t> ProcessTree(pid_t pid) {
  // Takes a snapshot of child to parent for the numeric entries in /proc, then walks it downwards
  // from `pid`.
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t close = text.rfind(')');
    // A process may exit between the directory listing and this read, which leaves no text to
    // parse.
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::vector<pid_t> tree = {pid};
  // The vector grows while it is walked, hence the index instead of an iterator. If 100 has
  // children 101 and 102, and 101 has child 103, the list grows to 100, 101, 102 and then 103.
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [child, up] : parent) {
      if (up == tree[i]) tree.push_back(child);
    }
  }
  return tree;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string Fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    // The search restarts from the beginning after each replacement, so a value must not contain
    // its own key or the loop would not end.
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, key.size(), value);
  }
  return text;
}

// Pins the calling thread (and the threads it starts) to a CPU list such as
// "5-8" or "0,2".
void PinTo(const std::string& cpus) {
  // Has to run before other threads are started, since threads that already exist keep their old
  // mask.
  cpu_set_t set;
  CPU_ZERO(&set);
  std::istringstream in(cpus);
  for (std::string part; std::getline(in, part, ',');) {
    size_t dash = part.find('-');
    // Without a dash, substr takes the whole part and hi equals lo, so "2" sets CPU 2 alone while
    // "5-8" sets 5, 6, 7 and 8.
    int lo = std::stoi(part.substr(0, dash));
    int hi = dash == std::string::npos ? lo : std::stoi(part.substr(dash + 1));
    for (int c = lo; c <= hi; ++c) CPU_SET(c, &set);
  }
  sched_setaffinity(0, sizeof set, &set);
}

// The proxies running now, killed if the benchmark itself is interrupted so
// none is left behind holding its port and CPU.
std::atomic<pid_t> g_proxies[8];

// Claims the first slot that holds 0. Main runs at most five proxies at a time, so the eight slots
// suffice; with all of them taken the pid would go unrecorded.
void Remember(pid_t pid) {
  for (auto& slot : g_proxies) {
    // A failed exchange overwrites the expected value with the slot's content, so it is set afresh
    // for each slot.
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) return;
  }
}

// Clears the slot so that a later interrupt does not signal a pid the kernel may have given to
// another process.
void Forget(pid_t pid) {
  for (auto& slot : g_proxies) {
    pid_t mine = pid;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

// Limited to atomic loads, kill, signal and raise, which a signal handler may use. A mutex around
// the pid list could deadlock if the signal arrived while it was held.
void OnInterrupt(int sig) {
  for (auto& slot : g_proxies) {
    pid_t pid = slot.load();
    if (pid > 0) kill(pid, SIGKILL);
  }
  // Restoring the default action and raising the signal again makes the benchmark end as killed by
  // that signal, so the calling shell sees the interruption.
  signal(sig, SIG_DFL);
  raise(sig);
}

// One way to the gateway: straight, or through a proxy this program started.
struct Path {
  ~Path() {
    // Runs before the members are destroyed, so the pid leaves the interrupt list while the
    // Process object still exists. The direct path has no process and skips this.
    if (process) Forget(process->pid());
  }

  std::string name;
  // Members are destroyed in reverse order: the stub and channel go first, then the process, and
  // last the directory with the configuration it was started with.
  std::unique_ptr<testing::TempDir> dir;
  std::unique_ptr<testing::Process> process;
  std::vector<pid_t> pids;  // empty for the direct path
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
};

struct Options {
  double seconds = 3;
  int inflight = 64;
  int repeat = 3;
  std::string proxy_cpu = "1";   // a CPU list as taskset takes it
  std::string client_cpu = "0";  // the same, for the client and the gateway
  int streams = 1000;
  // Passed on as the number of messages, each of which is 1 MiB in the streaming scenario.
  int stream_mib = 256;
  std::string phases = "hudbs";  // held streams, unary, field-dense, bidi, streaming
  std::string peers_dir = VANTREL_BENCH_PEERS_DIR;
  // Main looks for each name as a substring, so the separator is free. The frame probe is not in
  // the default list and runs only when named.
  std::string peers = "nginx,haproxy,nghttpx";
  std::string csv;                       // a file for bench/charts.py
  std::string vantrel = VANTREL_BINARY;  // another build, to compare two side by side
};

// A bare frame-level relay (bench/frame_relay): what relaying frames instead of
// calls costs, for comparison only.
constexpr const char* kProbe = "frame-probe";

// Repeats a small echo until the exact bytes come back, so a port that accepts connections but
// does not yet relay is not taken as ready. Up to 500 tries with 20 ms pauses make about 10 s,
// plus the time of the calls.
bool Ready(const std::shared_ptr<grpc::Channel>& channel) {
  const std::string probe = Payload(16);
  for (int i = 0; i < 500; ++i) {
    auto r = testing::Unary(channel, kEcho, probe);
    if (r.status.ok() && r.responses.size() == 1 && r.responses[0] == probe) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Starts a proxy from its argument list and waits until a call relays.
std::unique_ptr<Path> StartProxy(const std::string& name, const Options& opt, int port,
                                 std::unique_ptr<testing::TempDir> dir,
                                 std::vector<std::string> argv) {
  auto path = std::make_unique<Path>();
  path->name = name;
  path->dir = std::move(dir);
  // taskset sets the affinity and then replaces itself with the proxy, so the pid stays the same
  // and processes the proxy forks inherit the CPU list.
  argv.insert(argv.begin(), {"/usr/bin/taskset", "-c", opt.proxy_cpu});
  path->process = std::make_unique<testing::Process>(argv);
  // Recorded before the wait in Ready, so an interrupt during startup also kills this proxy.
  Remember(path->process->pid());
  path->channel = testing::PlainChannel("127.0.0.1:" + std::to_string(port));
  if (!Ready(path->channel)) {
    std::fprintf(stderr, "%s did not relay a call; its output:\n%s%s\n", name.c_str(),
                 path->process->Stdout().c_str(), path->process->Stderr().c_str());
    return nullptr;
  }
  // Read only after a call has been relayed, so worker processes forked during startup are in the
  // list. Processes started later are not measured.
  path->pids = ProcessTree(path->process->pid());
  path->stub = std::make_unique<grpc::GenericStub>(path->channel);
  return path;
}

std::unique_ptr<Path> StartVantrel(const Options& opt, int gateway_port) {
  auto dir = std::make_unique<testing::TempDir>();
  int port = testing::FreePort();
  // The file lives in `dir`, which moves into the Path and so lasts as long as the proxy.
  std::string config = dir->Write(
      "vantrel.yml",
      "server:\n  http:\n    port: " + std::to_string(testing::FreePort()) + "\n    pprof_port: " +
          std::to_string(testing::FreePort()) + "\n  grpc:\n    port: " + std::to_string(port) +
          "\n    start_timeout: 0s\nclient:\n  grpc:\n    grpc_gateway:\n"
          "      addresses: [\"127.0.0.1:" +
          std::to_string(gateway_port) + "\"]\nlogger:\n  level: warn\n  encoding: json\n");
  return StartProxy("vantrel", opt, port, std::move(dir), {opt.vantrel, "-config", config});
}

std::unique_ptr<Path> StartPeer(const std::string& name, const Options& opt, int gateway_port) {
  auto dir = std::make_unique<testing::TempDir>();
  int port = testing::FreePort();
  // Placeholders in the peers' configuration templates and the values Fill puts in for them.
  std::map<std::string, std::string> values = {{"@LISTEN_PORT@", std::to_string(port)},
                                               {"@GATEWAY_PORT@", std::to_string(gateway_port)},
                                               {"@TEMP_DIR@", dir->path()}};
  // A copy, because `dir` is moved in the same call that uses the path in the nginx arguments, and
  // the order in which arguments are evaluated is unspecified.
  const std::string temp = dir->path();
  // The probe takes both ports on its command line and needs no configuration file.
  if (name == kProbe) {
    return StartProxy(name, opt, port, std::move(dir),
                      {VANTREL_FRAME_PROBE, std::to_string(port), std::to_string(gateway_port)});
  }
  if (name == "nginx") {
    std::string conf =
        dir->Write("nginx.conf", Fill(ReadFile(opt.peers_dir + "/nginx-grpc.conf"), values));
    return StartProxy(name, opt, port, std::move(dir),
                      {"/usr/sbin/nginx", "-p", temp, "-e", temp + "/error.log", "-c", conf});
  }
  if (name == "nghttpx") {
    std::string conf =
        dir->Write("nghttpx.conf", Fill(ReadFile(opt.peers_dir + "/nghttpx-grpc.conf"), values));
    return StartProxy(name, opt, port, std::move(dir), {"/usr/sbin/nghttpx", "--conf", conf});
  }
  // The remaining case: a name not handled above is started as haproxy. A new peer needs its own
  // branch before this point as well as an entry in main.
  std::string cfg =
      dir->Write("haproxy.cfg", Fill(ReadFile(opt.peers_dir + "/haproxy-grpc.cfg"), values));
  // -db keeps haproxy in the foreground as a single process, so the pid recorded for it remains
  // the one that does the work.
  return StartProxy(name, opt, port, std::move(dir), {"/usr/sbin/haproxy", "-db", "-f", cfg});
}

// ------------------------------------------------------------------ loads

// One measurement of one path.
struct Sample {
  double rate = 0;  // calls or round trips per second; MB/s when streaming
  double p50_us = 0, p99_us = 0;
  // Negative values mean "not measured" here and in the two memory fields; Summarize and
  // CsvOut::Row drop them. The rate and latency fields start at 0 and are not dropped that way.
  double cpu = -1;  // proxy CPU µs per call, or s per GB; -1 without a proxy
  double rss_kib = -1;
  double peak_rss_mib = -1;  // the proxy's peak RSS during the scenario
  uint64_t errors = 0;
};

struct Completion {
  // The end time decides whether a call falls inside the measured window; the difference of the
  // two is its latency.
  Clock::time_point start, end;
};

// Waits for a number of finished workers.
class Latch {
 public:
  explicit Latch(int n) : left_(n) {}
  void CountDown() {
    std::lock_guard lock(mutex_);
    // Notifies while still holding the mutex, so a waiter cannot see zero, return and destroy the
    // latch before notify_all is done with the condition variable.
    if (--left_ == 0) done_.notify_all();
  }
  bool Wait(std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    // Returns at once if the count is already zero, and false if it is still above zero when the
    // time is up.
    return done_.wait_for(lock, timeout, [&] { return left_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  int left_;
};

// Reorders `v` in place, which does not disturb a second call with another p. The index is rounded
// down: for 200 values, p50 takes index 99 (from 99.5) and p99 index 197 (from 197.01).
double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Runs the load for a warm-up, then for `seconds` between two readings of
// the proxy's CPU, then stops it and waits until every worker has drained.
// Calls that ended inside the window are the ones counted.
template <class Worker>
Sample Measure(const Options& opt, const Path& path, std::vector<std::unique_ptr<Worker>>& workers,
               std::atomic<bool>& stop, Latch& finished) {
  Sample s;
  // The workers are already running at this point. The warm-up is a fifth of the run but at most
  // half a second: 0.5 s for a 3 s run, 0.2 s for 1 s.
  std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.5, opt.seconds / 5)));
  ProcStat before = ReadProc(path.pids);
  // Each clock reading follows its CPU reading, so both spans are shifted by about the same small
  // amount and stay nearly equal in length.
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(opt.seconds));
  ProcStat after = ReadProc(path.pids);
  auto t1 = Clock::now();
  stop = true;
  // The workers' vectors have no lock. They may be read only after each worker has counted down,
  // and the latch's mutex makes their last writes visible here.
  if (!finished.Wait(30s)) {
    std::fprintf(stderr, "%s: calls did not finish after the run\n", path.name.c_str());
    std::_Exit(2);  // reactors still refer to the workers
  }
  std::vector<double> latencies;
  for (auto& w : workers) {
    // Errors count from the whole run, including warm-up and draining, while latencies come from
    // the window alone.
    s.errors += w->errors;
    for (const Completion& c : w->done) {
      if (c.end >= t0 && c.end < t1) {
        latencies.push_back(std::chrono::duration<double, std::micro>(c.end - c.start).count());
      }
    }
  }
  double window = std::chrono::duration<double>(t1 - t0).count();
  s.rate = static_cast<double>(latencies.size()) / window;
  s.p50_us = Percentile(latencies, 0.50);
  s.p99_us = Percentile(latencies, 0.99);
  if (!path.pids.empty() && !latencies.empty()) {
    // Proxy CPU spread over the calls in the window: 1.5 s for 50,000 calls is 30 µs each. Without
    // a proxy or without a completed call the figure stays at -1.
    s.cpu = (after.cpu_seconds - before.cpu_seconds) * 1e6 / static_cast<double>(latencies.size());
  }
  return s;
}

// A chain of unary calls: each completion checks the echo and starts the
// next call, so `inflight` chains keep that many calls in flight.
struct UnaryChain {
  // These pointers are borrowed from RunUnary and its caller, and must stay valid until the chain
  // has counted down.
  grpc::GenericStub* stub;
  const std::string* payload;
  std::atomic<bool>* stop;
  Latch* finished;
  grpc::ByteBuffer request, response;
  std::unique_ptr<grpc::ClientContext> context;
  Clock::time_point start;
  // Written by this chain's callback alone, and a chain has one call at a time, so no lock is
  // needed while the load runs.
  std::vector<Completion> done;
  uint64_t errors = 0;

  void Next() {
    // A ClientContext serves a single call, so each call gets a new one, and the previous one is
    // released only after its call has completed.
    context = std::make_unique<grpc::ClientContext>();
    response.Clear();
    start = Clock::now();
    stub->UnaryCall(context.get(), kEcho, {}, &request, &response, [this](grpc::Status status) {
      auto end = Clock::now();
      // A failed or altered reply is counted as an error and gives no latency sample, but the
      // chain goes on, so the number in flight stays constant.
      if (status.ok() && Equals(response, *payload)) {
        done.push_back({start, end});
      } else {
        ++errors;
      }
      // Counting down must be the last use of this object: once the last chain has done so,
      // RunUnary may return and free them all.
      if (stop->load(std::memory_order_relaxed)) return finished->CountDown();
      Next();
    });
  }
};

Sample RunUnary(const Options& opt, const Path& path, const std::string& payload) {
  std::atomic<bool> stop{false};
  // One count per chain; each chain counts down once, when it sees `stop` after a completed call.
  Latch finished(opt.inflight);
  std::vector<std::unique_ptr<UnaryChain>> chains;
  for (int i = 0; i < opt.inflight; ++i) {
    auto c = std::make_unique<UnaryChain>();
    c->stub = path.stub.get();
    c->payload = &payload;
    c->stop = &stop;
    c->finished = &finished;
    c->request = Buffer(payload);
    // Room for 65,536 completions up front keeps reallocation out of the measured window up to
    // that number.
    c->done.reserve(1 << 16);
    chains.push_back(std::move(c));
  }
  for (auto& c : chains) c->Next();
  // The stop flag, the latch and the chains live on this stack frame. That works because Measure
  // either returns after all chains have drained or ends the process.
  return Measure(opt, path, chains, stop, finished);
}

// One long bidirectional call sending a message and waiting for its echo,
// round trip after round trip.
class PingPong final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  PingPong(grpc::GenericStub* stub, const std::string* payload, std::atomic<bool>* stop,
           Latch* finished)
      : payload_(payload), stop_(stop), finished_(finished), request_(Buffer(*payload)) {
    done.reserve(1 << 16);
    stub->PrepareBidiStreamingCall(&context_, kEcho, {}, this);
    // Operations started before StartCall are held by gRPC and sent once the call starts, so the
    // first round can be prepared here.
    Round();
    StartCall();
  }
  void OnWriteDone(bool ok) override {
    // The callbacks for the write and the read can run on different threads, which is why failed_
    // and pending_ are atomic.
    if (!ok) failed_ = true;
    Step();
  }
  void OnReadDone(bool ok) override {
    auto end = Clock::now();
    if (ok && Equals(response_, *payload_)) {
      done.push_back({start_, end});
    } else {
      failed_ = true;
    }
    Step();
  }
  void OnDone(const grpc::Status& status) override {
    // A broken stream counts as one error however many round trips it missed, unlike the unary
    // chains, which count each failed call.
    if (!status.ok() || failed_) ++errors;
    finished_->CountDown();
  }

  std::vector<Completion> done;
  uint64_t errors = 0;

 private:
  void Round() {
    // Must be set before the operations start, because their callbacks may run on another thread
    // straight away. The same holds for start_.
    pending_ = 2;
    start_ = Clock::now();
    StartWrite(&request_);
    StartRead(&response_);
  }
  // The write and the read of a round trip may end in either order.
  void Step() {
    // fetch_sub returns the value before the subtraction: the first of the two callbacks gets 2
    // and leaves, the second gets 1 and carries on.
    if (pending_.fetch_sub(1) != 1) return;
    // Closing the sending side makes the gateway's Echo see a failed read and finish the call,
    // which then leads to OnDone here.
    if (failed_ || stop_->load(std::memory_order_relaxed)) return StartWritesDone();
    Round();
  }

  const std::string* payload_;
  std::atomic<bool>* stop_;
  Latch* finished_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_, response_;
  std::atomic<int> pending_{0};
  std::atomic<bool> failed_{false};
  Clock::time_point start_;
};

Sample RunBidi(const Options& opt, const Path& path, const std::string& payload) {
  std::atomic<bool> stop{false};
  Latch finished(opt.inflight);
  std::vector<std::unique_ptr<PingPong>> calls;
  for (int i = 0; i < opt.inflight; ++i) {
    // The constructor starts the call, so earlier streams already run while later ones are
    // created. Measure's warm-up comes after the last one.
    calls.push_back(std::make_unique<PingPong>(path.stub.get(), &payload, &stop, &finished));
  }
  return Measure(opt, path, calls, stop, finished);
}

// Reads a server stream, checking each message's size and pattern.
class Download final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Download(grpc::GenericStub* stub, int count, const std::string* expected)
      : expected_(expected), count_(count) {
    // The gateway's Stream reactor reads these two values in its constructor. It builds the same
    // pattern from the size, so the replies can be compared with `expected`.
    context_.AddMetadata("x-count", std::to_string(count));
    context_.AddMetadata("x-size", std::to_string(expected->size()));
    stub->PrepareBidiStreamingCall(&context_, kStream, {}, this);
    request_ = Buffer("");
    // Sends the empty request together with the end of the client's sending side.
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&response_);
    StartCall();
  }
  void OnReadDone(bool ok) override {
    // A failed read marks the end of the stream, good or bad; OnDone judges it by status and
    // message count.
    if (!ok) return;
    // A message that does not match adds an error here and also leaves `messages` short, so OnDone
    // adds a second one.
    if (Equals(response_, *expected_)) {
      bytes += response_.Length();
      ++messages;
    } else {
      ++errors;
    }
    StartRead(&response_);
  }
  void OnDone(const grpc::Status& status) override {
    if (!status.ok() || messages != count_) ++errors;
    // The last use of the object, since RunStream keeps it on its stack and may destroy it once
    // the latch opens.
    finished.CountDown();
  }

  Latch finished{1};
  uint64_t bytes = 0;
  int messages = 0;
  uint64_t errors = 0;

 private:
  const std::string* expected_;
  int count_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_, response_;
};

Sample RunStream(const Options& opt, const Path& path, const std::string& message) {
  Sample s;
  // The readings enclose the whole call, including its setup, and there is no warm-up; the cost of
  // starting is spread over the transferred bytes.
  ProcStat before = ReadProc(path.pids);
  auto start = Clock::now();
  Download download(path.stub.get(), opt.stream_mib, &message);
  if (!download.finished.Wait(120s)) {
    std::fprintf(stderr, "%s: the stream did not end\n", path.name.c_str());
    std::_Exit(2);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ProcStat after = ReadProc(path.pids);
  // Decimal units: 256 messages of 1 MiB are 268,435,456 bytes, or 0.268 GB. A transfer in 0.5 s
  // is about 537 MB/s, and 0.05 s of proxy CPU is about 0.19 s/GB.
  double gb = static_cast<double>(download.bytes) / 1e9;
  s.rate = static_cast<double>(download.bytes) / 1e6 / seconds;
  if (!path.pids.empty() && gb > 0) s.cpu = (after.cpu_seconds - before.cpu_seconds) / gb;
  s.errors = download.errors;
  return s;
}

// A call that stays open: one message out, a read that waits for the end.
class Holder final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Holder(grpc::GenericStub* stub, Latch* finished) : finished_(finished) {
    stub->PrepareBidiStreamingCall(&context_, kHold, {}, this);
    request_ = Buffer(Payload(16));
    StartWrite(&request_);
    // The gateway never answers on this method, so the read stays pending until the call ends and
    // keeps the stream open in both directions.
    StartRead(&response_);
    StartCall();
  }
  void Cancel() { context_.TryCancel(); }
  void OnWriteDone(bool ok) override {
    if (!ok) failed_ = true;
  }
  // The status is ignored because these calls normally end by Cancel, which yields a non-OK
  // status.
  void OnDone(const grpc::Status&) override { finished_->CountDown(); }
  bool failed() const { return failed_; }

 private:
  Latch* finished_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_, response_;
  std::atomic<bool> failed_{false};
};

template <class F>
bool WaitUntil(F f, std::chrono::seconds timeout) {
  auto end = Clock::now() + timeout;
  // The condition is tested before the first sleep, so one that already holds returns at once;
  // after that it is polled every 10 ms.
  while (!f()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Sample RunHeld(const Options& opt, const Path& path, const Gateway& gateway) {
  Sample s;
  // Growth still under way when the baseline is read would be charged to the streams, so the proxy
  // is left idle for a moment first.
  std::this_thread::sleep_for(300ms);
  ProcStat before = ReadProc(path.pids);
  Latch finished(opt.streams);
  std::vector<std::unique_ptr<Holder>> held;
  for (int i = 0; i < opt.streams; ++i) {
    held.push_back(std::make_unique<Holder>(path.stub.get(), &finished));
  }
  // Counting at the gateway shows that the proxy has really relayed the streams, not merely
  // accepted them. A shortfall is one error and the measurement goes on.
  if (!WaitUntil([&] { return gateway.held() >= opt.streams; }, 30s)) {
    std::fprintf(stderr, "%s: %lld of %d held streams reached the gateway\n", path.name.c_str(),
                 static_cast<long long>(gateway.held()), opt.streams);
    ++s.errors;
  }
  std::this_thread::sleep_for(500ms);
  ProcStat after = ReadProc(path.pids);
  // Memory growth divided by the number of streams: from 10,000 to 12,500 KiB with 1000 streams is
  // 2.5 KiB each. A negative result is later dropped as not measured.
  s.rss_kib = static_cast<double>(after.rss_kib - before.rss_kib) / opt.streams;
  for (auto& h : held) {
    // Checked before cancelling, so failures caused by the cancellation itself are not looked at.
    if (h->failed()) ++s.errors;
    h->Cancel();
  }
  // Both ends have to be finished. The client's callbacks still refer to `held` and `finished`,
  // and streams left on the gateway would be counted towards the next path's total.
  if (!finished.Wait(30s) || !WaitUntil([&] { return gateway.held() == 0; }, 30s)) {
    std::fprintf(stderr, "%s: held streams did not end after cancelling\n", path.name.c_str());
    std::_Exit(2);
  }
  return s;
}

// ------------------------------------------------------------------ report

struct Spread {
  double median = 0, min = 0, max = 0;
  // False when no measured value was left; the median of 0 is then a placeholder that Show and
  // Ratio print as "-".
  bool valid = false;
};

Spread Summarize(std::vector<double> v) {
  Spread s;
  std::erase_if(v, [](double x) { return x < 0; });
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  s.valid = true;
  s.min = v.front();
  s.max = v.back();
  size_t n = v.size();
  // For an even count the median is the mean of the middle two: 1, 2, 3, 4 gives 2.5, while 1, 2,
  // 3 gives 2.
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return s;
}

std::string Number(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string Show(const Spread& s, int digits) {
  if (!s.valid) return "-";
  // With one repetition, or equal values, the range would say nothing, so the number stands alone.
  if (s.min == s.max) return Number(s.median, digits);
  return Number(s.median, digits) + " (" + Number(s.min, digits) + "–" + Number(s.max, digits) +
         ")";
}

std::string Ratio(const Spread& a, const Spread& b) {
  if (!a.valid || !b.valid || b.median == 0) return "-";
  return Number(a.median / b.median, 2);
}

// Decides which load is run, which table layout is printed and which targets and CSV figures
// apply.
enum class Kind { kCalls, kStream, kHeld };

struct Scenario {
  std::string name;
  Kind kind;
  // Holds one sample per repetition in which the path ran. A path that never ran has no entry, so
  // readers check with contains first.
  std::map<std::string, std::vector<Sample>> samples;  // by path name
};

template <class F>
Spread Field(const std::vector<Sample>& samples, F f) {
  std::vector<double> v;
  // `f` picks one figure from each sample, so the same summary serves CPU, rate, latency and
  // memory.
  for (const Sample& s : samples) v.push_back(f(s));
  return Summarize(v);
}

// The peer (not vantrel, not direct, not the frame-relay probe, which is no
// proxy users would pick) with the lowest median CPU or memory.
std::string BestPeer(const Scenario& sc, const std::vector<std::string>& order) {
  std::string best;
  double best_value = 0;
  for (const std::string& name : order) {
    // A peer listed in `order` may have no samples if it never started.
    if (name == "direct" || name == "vantrel" || name == kProbe || !sc.samples.contains(name)) {
      continue;
    }
    Spread v = sc.kind == Kind::kHeld
                   ? Field(sc.samples.at(name), [](const Sample& s) { return s.rss_kib; })
                   : Field(sc.samples.at(name), [](const Sample& s) { return s.cpu; });
    // The strict comparison keeps the peer that comes first in `order` on a tie. The result is
    // empty if no peer has a valid figure, and the callers test for that.
    if (v.valid && (best.empty() || v.median < best_value)) {
      best = name;
      best_value = v.median;
    }
  }
  return best;
}

void PrintScenario(const Scenario& sc, const std::vector<std::string>& order) {
  std::string best = BestPeer(sc, order);
  auto cpu = [](const Sample& s) { return s.cpu; };
  auto rate = [](const Sample& s) { return s.rate; };
  // Left invalid if there is no peer, so Ratio prints "-" in that column.
  Spread best_cpu;
  if (!best.empty()) best_cpu = Field(sc.samples.at(best), cpu);
  Spread direct_rate;
  if (sc.samples.contains("direct")) direct_rate = Field(sc.samples.at("direct"), rate);
  std::printf("\n### %s\n\n", sc.name.c_str());
  if (sc.kind == Kind::kCalls) {
    // The unit hangs on the scenario's name, so renaming the bidi scenario in main changes this
    // heading.
    const char* unit = sc.name.starts_with("bidi") ? "round trips/s" : "calls/s";
    // The header's columns must match the row printed for this kind further down, in number and
    // order.
    std::printf(
        "| path | %s | × direct | p50 µs | p99 µs | proxy CPU µs/call | CPU ÷ best peer (%s) | "
        "peak RSS MiB | errors |\n|---|---|---|---|---|---|---|---|---|\n",
        unit, best.empty() ? "none" : best.c_str());
  } else if (sc.kind == Kind::kStream) {
    std::printf(
        "| path | MB/s | × direct | proxy CPU s/GB | CPU ÷ best peer (%s) | peak RSS MiB | errors "
        "|\n|---|---|---|---|---|---|---|\n",
        best.empty() ? "none" : best.c_str());
  } else {
    std::printf(
        "| path | proxy RSS KiB per held stream | ÷ best peer (%s) | errors |\n"
        "|---|---|---|---|\n",
        best.empty() ? "none" : best.c_str());
  }
  for (const std::string& name : order) {
    if (!sc.samples.contains(name)) continue;
    const auto& v = sc.samples.at(name);
    uint64_t errors = 0;
    // Errors are summed over the repetitions, unlike the other columns, which show medians.
    for (const Sample& s : v) errors += s.errors;
    if (sc.kind == Kind::kHeld) {
      Spread rss = Field(v, [](const Sample& s) { return s.rss_kib; });
      Spread best_rss;
      if (!best.empty())
        best_rss = Field(sc.samples.at(best), [](const Sample& s) { return s.rss_kib; });
      std::printf("| %s | %s | %s | %llu |\n", name.c_str(), Show(rss, 1).c_str(),
                  Ratio(rss, best_rss).c_str(), static_cast<unsigned long long>(errors));
      continue;
    }
    Spread r = Field(v, rate), c = Field(v, cpu);
    Spread peak = Field(v, [](const Sample& s) { return s.peak_rss_mib; });
    if (sc.kind == Kind::kCalls) {
      std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %llu |\n", name.c_str(),
                  Show(r, 0).c_str(), Ratio(r, direct_rate).c_str(),
                  Show(Field(v, [](const Sample& s) { return s.p50_us; }), 0).c_str(),
                  Show(Field(v, [](const Sample& s) { return s.p99_us; }), 0).c_str(),
                  Show(c, 1).c_str(), Ratio(c, best_cpu).c_str(), Show(peak, 1).c_str(),
                  static_cast<unsigned long long>(errors));
    } else {
      std::printf("| %s | %s | %s | %s | %s | %s | %llu |\n", name.c_str(), Show(r, 0).c_str(),
                  Ratio(r, direct_rate).c_str(), Show(c, 2).c_str(), Ratio(c, best_cpu).c_str(),
                  Show(peak, 1).c_str(), static_cast<unsigned long long>(errors));
    }
  }
}

// The targets the relay is held to, checked on the medians of this run.
void PrintGoals(const std::vector<Scenario>& scenarios, const std::vector<std::string>& order) {
  std::printf("\n### vantrel against its targets (medians of this run)\n\n");
  // A figure without valid values comes out as 0 here, because only the median is taken from the
  // Spread.
  auto median = [](const std::vector<Sample>& v, auto f) { return Field(v, f).median; };
  auto verdict = [](bool met) { return met ? "met" : "missed"; };
  auto cpu = [](const Sample& s) { return s.cpu; };
  auto peak = [](const Sample& s) { return s.peak_rss_mib; };
  for (const Scenario& sc : scenarios) {
    if (!sc.samples.contains("vantrel")) continue;
    const auto& v = sc.samples.at("vantrel");
    std::string best = BestPeer(sc, order);
    if (sc.kind == Kind::kHeld) {
      double rss = median(v, [](const Sample& s) { return s.rss_kib; });
      std::printf("- %s: %.1f KiB RSS per held stream, at most 2: %s\n", sc.name.c_str(), rss,
                  verdict(rss <= 2.0));
      continue;
    }
    if (sc.kind == Kind::kStream) {
      // Streaming is held to a fixed limit and needs no peer, whereas the call scenarios below are
      // judged against the cheapest one.
      double c = median(v, cpu);
      std::printf("- %s: %.2f CPU s/GB, at most 0.30: %s\n", sc.name.c_str(), c,
                  verdict(c <= 0.30));
    } else if (!best.empty()) {
      // For example, 12 µs against a best peer of 25 µs is 0.48, which meets the limit of 0.6.
      double mine = median(v, cpu), theirs = median(sc.samples.at(best), cpu);
      std::printf("- %s: CPU per call %.1f µs, at most 0.6 of %s's %.1f µs (%.2f): %s\n",
                  sc.name.c_str(), mine, best.c_str(), theirs, mine / theirs,
                  verdict(mine <= 0.6 * theirs));
      // Has to match the name given in main letter for letter, or the latency target is silently
      // left out.
      if (sc.name == "unary 64 B") {
        // The lowest p50 of any peer.
        auto p50 = [](const Sample& s) { return s.p50_us; };
        double best_p50 = -1;
        std::string who;
        for (const auto& [name, samples] : sc.samples) {
          if (name == "direct" || name == "vantrel" || name == kProbe) continue;
          double x = median(samples, p50);
          // Below zero means no peer has been seen yet, so the first one is taken as it is.
          if (best_p50 < 0 || x < best_p50) best_p50 = x, who = name;
        }
        double mine_p50 = median(v, p50);
        if (best_p50 > 0) {
          std::printf("- %s: p50 %.0f µs, at most %s's %.0f µs: %s\n", sc.name.c_str(), mine_p50,
                      who.c_str(), best_p50, verdict(mine_p50 <= best_p50));
        }
      }
    }
    // Peak memory against the peer with the least.
    double least = -1;
    std::string who;
    for (const auto& [name, samples] : sc.samples) {
      if (name == "direct" || name == "vantrel" || name == kProbe) continue;
      double x = median(samples, peak);
      // Zero stands for a peer without a valid peak figure and must not win as the smallest.
      if (x > 0 && (least < 0 || x < least)) least = x, who = name;
    }
    double mine = median(v, peak);
    if (least > 0) {
      // Compares medians: 30 MiB against 24 MiB is 1.25 and meets the limit of 1.5. Held-stream
      // scenarios have left the loop before this point.
      std::printf("- %s: peak RSS %.1f MiB, at most 1.5 times %s's %.1f MiB (%.2f): %s\n",
                  sc.name.c_str(), mine, who.c_str(), least, mine / least,
                  verdict(mine <= 1.5 * least));
    }
  }
}

void WriteCsv(const std::string& file, const std::vector<Scenario>& scenarios) {
  CsvOut csv(file);
  if (!csv.ok()) {
    // A file that cannot be opened is reported but does not change the exit status; the report on
    // stdout is already printed by then.
    std::fprintf(stderr, "cannot write %s\n", file.c_str());
    return;
  }
  for (const Scenario& sc : scenarios) {
    std::vector<double> direct;
    if (sc.samples.contains("direct")) {
      for (const Sample& s : sc.samples.at("direct")) direct.push_back(s.rate);
    }
    // Zero if the direct path has no samples, and the relative throughput is then left out below.
    double direct_rate = Summarize(direct).median;
    for (const auto& [name, samples] : sc.samples) {
      // Collects one value per repetition; CsvOut::Row computes the median and drops negative
      // entries. The direct path's CPU and memory are -1, so those rows do not appear.
      auto column = [&](auto f) {
        std::vector<double> v;
        for (const Sample& s : samples) v.push_back(f(s));
        return v;
      };
      if (sc.kind == Kind::kHeld) {
        csv.Row("grpc", sc.name, name, "kib_each", "KiB per held stream",
                column([](const Sample& s) { return s.rss_kib; }));
        continue;
      }
      bool stream = sc.kind == Kind::kStream;
      csv.Row("grpc", sc.name, name, "cpu", stream ? "CPU s/GB" : "CPU µs/call",
              column([](const Sample& s) { return s.cpu; }));
      if (direct_rate > 0) {
        // Each repetition is divided by the median direct rate, not by the direct run of its own
        // repetition. The direct path's own row therefore centres on 1 and shows its spread.
        csv.Row("grpc", sc.name, name, "rate_x_direct", "throughput / direct",
                column([&](const Sample& s) { return s.rate / direct_rate; }));
      }
      csv.Row("grpc", sc.name, name, "peak_rss_mib", "peak RSS MiB",
              column([](const Sample& s) { return s.peak_rss_mib; }));
      if (!stream) {
        csv.Row("grpc", sc.name, name, "p50_us", "p50 µs",
                column([](const Sample& s) { return s.p50_us; }));
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  using namespace vantrel;
  using namespace vantrel::bench;
  Options opt;
  // Options come as pairs of name and value, so the index moves by two.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--seconds") {
      opt.seconds = std::stod(v);
    } else if (a == "--inflight") {
      opt.inflight = std::stoi(v);
    } else if (a == "--repeat") {
      opt.repeat = std::stoi(v);
    } else if (a == "--proxy-cpu") {
      opt.proxy_cpu = v;
    } else if (a == "--client-cpu") {
      opt.client_cpu = v;
    } else if (a == "--streams") {
      opt.streams = std::stoi(v);
    } else if (a == "--stream-mib") {
      opt.stream_mib = std::stoi(v);
    } else if (a == "--phases") {
      opt.phases = v;
    } else if (a == "--peers-dir") {
      opt.peers_dir = v;
    } else if (a == "--peers") {
      opt.peers = v;
    } else if (a == "--csv") {
      opt.csv = v;
    } else if (a == "--vantrel") {
      opt.vantrel = v;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // Installed before the first proxy starts, so there is no moment in which a proxy runs without
  // the handler.
  signal(SIGINT, OnInterrupt);
  signal(SIGTERM, OnInterrupt);
  // Every thread of this process (client and gateway) inherits the CPU.
  PinTo(opt.client_cpu);
  // Created after the pinning so that the server's threads inherit it. This one gateway serves
  // every path in every repetition.
  Gateway gateway;

  // Sets the order of runs and table rows. "direct" must stay first, because the loop that starts
  // the proxies begins at index 1.
  std::vector<std::string> order = {"direct", "vantrel"};
  struct Peer {
    const char* name;
    const char* binary;
  };
  for (Peer p : {Peer{"nginx", "/usr/sbin/nginx"}, Peer{"haproxy", "/usr/sbin/haproxy"},
                 Peer{"nghttpx", "/usr/sbin/nghttpx"}, Peer{kProbe, VANTREL_FRAME_PROBE}}) {
    if (opt.peers.find(p.name) == std::string::npos) continue;
    // A peer that is not installed is left out with a note and does not count as an error.
    if (access(p.binary, X_OK) != 0) {
      std::printf("Note: %s is not installed (%s); its rows are skipped.\n", p.name, p.binary);
      continue;
    }
    order.push_back(p.name);
  }

  std::printf(
      "Proxies on CPU %s, client and gateway on CPU %s; %d calls or ping-pong streams in flight, "
      "%.1f s per measurement, %d held streams, %d MiB per stream run, %d repetitions.\n",
      opt.proxy_cpu.c_str(), opt.client_cpu.c_str(), opt.inflight, opt.seconds, opt.streams,
      opt.stream_mib, opt.repeat);

  auto has = [&](char phase) { return opt.phases.find(phase) != std::string::npos; };
  std::vector<Scenario> scenarios;
  // Must remain the first scenario: its memory baseline is taken on proxies that have carried no
  // load, and the renaming below relies on index 0.
  if (has('h')) scenarios.push_back({"1000 held streams", Kind::kHeld, {}});
  if (has('u')) scenarios.push_back({"unary 64 B", Kind::kCalls, {}});
  if (has('u')) scenarios.push_back({"unary 16 KiB", Kind::kCalls, {}});
  if (has('d')) scenarios.push_back({kDense, Kind::kCalls, {}});
  if (has('b')) scenarios.push_back({"bidi ping-pong 1 KiB", Kind::kCalls, {}});
  if (has('s')) scenarios.push_back({"server streaming 1 MiB messages", Kind::kStream, {}});
  // Replaces the provisional title with the number of streams actually configured.
  if (has('h')) scenarios[0].name = std::to_string(opt.streams) + " held streams";

  // Built once, outside the measurements. The loads keep pointers to these strings, so they have
  // to outlive every run.
  const std::string small = Payload(64), large = Payload(16 << 10), ping = Payload(1 << 10),
                    message = Payload(1 << 20), dense = DensePayload(16 << 10);
  uint64_t setup_errors = 0;
  for (int rep = 1; rep <= opt.repeat; ++rep) {
    // Fresh proxies each repetition.
    std::vector<std::unique_ptr<Path>> paths;
    auto direct = std::make_unique<Path>();
    direct->name = "direct";
    direct->channel = testing::PlainChannel("127.0.0.1:" + std::to_string(gateway.port()));
    direct->stub = std::make_unique<grpc::GenericStub>(direct->channel);
    // Without a working direct path the gateway itself is unusable and there is nothing to
    // compare, so the program stops with status 2.
    if (!Ready(direct->channel)) return 2;
    paths.push_back(std::move(direct));
    for (size_t i = 1; i < order.size(); ++i) {
      auto p = order[i] == "vantrel" ? StartVantrel(opt, gateway.port())
                                     : StartPeer(order[i], opt, gateway.port());
      if (!p) {
        // A proxy that does not start costs one error and is missing from this repetition; the
        // other paths are still measured.
        ++setup_errors;
        continue;
      }
      paths.push_back(std::move(p));
    }
    for (Scenario& sc : scenarios) {
      // The paths are measured one after another, while the other proxies of this repetition stay
      // up without load.
      for (const auto& path : paths) {
        // The figure is proxy memory, and the direct path has no proxy.
        if (sc.kind == Kind::kHeld && path->pids.empty()) continue;
        Sample s;
        // Done before each run, so that the peak read afterwards belongs to this scenario and not
        // to an earlier, heavier one.
        ResetPeak(path->pids);
        if (sc.kind == Kind::kHeld) {
          s = RunHeld(opt, *path, gateway);
        } else if (sc.kind == Kind::kStream) {
          s = RunStream(opt, *path, message);
        } else if (sc.name.starts_with("bidi")) {
          s = RunBidi(opt, *path, ping);
        } else {
          s = RunUnary(opt, *path,
                       sc.name == "unary 64 B" ? small
                       : sc.name == kDense     ? dense
                                               : large);
        }
        // KiB to MiB, so 20,480 gives 20.0. For the direct path the field keeps -1 and is dropped
        // from the summaries.
        if (!path->pids.empty()) s.peak_rss_mib = ReadProc(path->pids).peak_rss_kib / 1024.0;
        // Progress goes to stderr, which leaves stdout to the report.
        std::fprintf(stderr,
                     "repetition %d, %s, %s: rate %.0f, p50 %.0f µs, p99 %.0f µs, cpu %.2f, "
                     "rss/stream %.1f KiB, peak rss %.1f MiB, errors %llu\n",
                     rep, sc.name.c_str(), path->name.c_str(), s.rate, s.p50_us, s.p99_us, s.cpu,
                     s.rss_kib, s.peak_rss_mib, static_cast<unsigned long long>(s.errors));
        sc.samples[path->name].push_back(s);
      }
    }
  }

  std::printf(
      "\nMedians of %d repetitions, (min–max) where they differ. × direct: throughput relative "
      "to the direct run; ÷ best peer: the proxy's CPU (or memory) relative to the peer that "
      "spent the least.\n",
      opt.repeat);
  // Failed proxy starts count along with failed calls, so a run with a missing proxy also ends
  // with status 1.
  uint64_t errors = setup_errors;
  for (const Scenario& sc : scenarios) {
    PrintScenario(sc, order);
    for (const auto& [name, v] : sc.samples) {
      for (const Sample& s : v) errors += s.errors;
    }
  }
  PrintGoals(scenarios, order);
  if (!opt.csv.empty()) WriteCsv(opt.csv, scenarios);
  std::printf("\nErrors: %llu\n", static_cast<unsigned long long>(errors));
  return errors == 0 ? 0 : 1;
}
