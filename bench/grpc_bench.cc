// The gRPC relay's cost: the same workloads sent straight to a gateway and
// through vantrel, in one run. The client and the gateway share one CPU,
// vantrel is pinned to another (see grpc_bench.sh).
//
// Usage: grpc_bench [--seconds S] [--threads N] [--vantrel-cpu C] [--client-cpu C]
//                   [--streams N] [--stream-mib M] [--phases ubsh]
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/grpc_gateway.h"
#include "fixtures/process.h"

namespace vantrel::bench {
namespace {

using namespace std::chrono_literals;
using testing::GrpcCall;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------ gateway

grpc::ByteBuffer Buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// A payload of `size` bytes that is one length-delimited field.
std::string Payload(size_t size) {
  if (size < 2) return std::string(size, '\0');
  std::string key_and_length = "\x0a";
  size_t body = size - 2;
  // Shrink the body until key, varint length and body add up to `size`.
  for (;;) {
    std::string len;
    size_t v = body;
    do {
      len.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      v >>= 7;
    } while (v);
    if (1 + len.size() + body == size) return key_and_length + len + std::string(body, 'p');
    --body;
  }
}

class Echo final : public grpc::ServerGenericBidiReactor {
 public:
  Echo() { StartRead(&buffer_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      StartWrite(&buffer_);
    } else {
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
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer buffer_;
};

// Sends x-count messages of x-size bytes after the request.
class Stream final : public grpc::ServerGenericBidiReactor {
 public:
  explicit Stream(grpc::GenericCallbackServerContext* context) {
    auto get = [&](const char* key, size_t fallback) {
      auto it = context->client_metadata().find(key);
      return it == context->client_metadata().end() ? fallback
                                                    : static_cast<size_t>(std::stoull(std::string(
                                                          it->second.data(), it->second.size())));
    };
    left_ = get("x-count", 1);
    message_ = Buffer(Payload(get("x-size", 1 << 20)));
    StartRead(&request_);
  }
  void OnReadDone(bool) override { Next(); }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status::CANCELLED);
    Next();
  }
  void OnDone() override { delete this; }

 private:
  void Next() {
    if (left_ == 0) return Finish(grpc::Status::OK);
    --left_;
    StartWrite(&message_);
  }
  size_t left_;
  grpc::ByteBuffer request_, message_;
};

// Stays open until the caller goes.
class Hold final : public grpc::ServerGenericBidiReactor {
 public:
  Hold() { StartRead(&buffer_); }
  void OnReadDone(bool ok) override {
    if (ok) {
      StartRead(&buffer_);
    } else {
      Finish(grpc::Status::OK);
    }
  }
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer buffer_;
};

class Gateway final : public grpc::CallbackGenericService {
 public:
  Gateway() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    builder.SetMaxReceiveMessageSize(INT_MAX);
    builder.SetMaxSendMessageSize(INT_MAX);
    server_ = builder.BuildAndStart();
  }
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    const std::string& m = context->method();
    if (m.ends_with("/Stream")) return new Stream(context);
    if (m.ends_with("/Hold")) return new Hold();
    return new Echo();
  }
  int port() const { return port_; }
  uint64_t calls() const { return calls_.load(); }

 private:
  int port_ = 0;
  std::atomic<uint64_t> calls_{0};
  std::unique_ptr<grpc::Server> server_;
};

// ------------------------------------------------------------------ measures

struct ProcStat {
  double cpu_seconds = 0;
  long rss_kib = 0;
};

ProcStat ReadProc(pid_t pid) {
  ProcStat out;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Fields after the command name, which is in parentheses.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string f;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoul(f);
    if (i == 15) stime = std::stoul(f);
  }
  out.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) out.rss_kib = std::stol(line.substr(6));
  }
  return out;
}

struct Outcome {
  uint64_t calls = 0;
  double seconds = 0;
  double p50_us = 0, p99_us = 0;
  double cpu_seconds = 0;  // vantrel's, during the run
  uint64_t failures = 0;
};

double Percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

// Runs `one(thread)` in `threads` loops for `seconds`; each run is one call
// (or one round trip) and returns false on failure.
template <class F>
Outcome Run(int threads, double seconds, pid_t vantrel, F one) {
  std::atomic<bool> stop{false};
  std::vector<std::vector<double>> latencies(threads);
  std::vector<uint64_t> failures(threads);
  ProcStat before = vantrel > 0 ? ReadProc(vantrel) : ProcStat{};
  auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      auto& mine = latencies[t];
      mine.reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        auto a = Clock::now();
        bool ok = one(t);
        auto b = Clock::now();
        if (!ok) ++failures[t];
        mine.push_back(std::chrono::duration<double, std::micro>(b - a).count());
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  Outcome o;
  o.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ProcStat after = vantrel > 0 ? ReadProc(vantrel) : ProcStat{};
  o.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  for (uint64_t f : failures) o.failures += f;
  o.calls = all.size();
  o.p50_us = Percentile(all, 0.50);
  o.p99_us = Percentile(all, 0.99);
  return o;
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

}  // namespace
}  // namespace vantrel::bench

int main(int argc, char** argv) {
  using namespace vantrel;
  using namespace vantrel::bench;
  double seconds = 3;
  int threads = 8, vantrel_cpu = 1, client_cpu = 0, streams = 1000, stream_mib = 256;
  std::string phases = "ubsh";  // unary, bidi, streaming, held streams
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--seconds") seconds = std::stod(argv[i + 1]);
    if (a == "--threads") threads = std::stoi(argv[i + 1]);
    if (a == "--vantrel-cpu") vantrel_cpu = std::stoi(argv[i + 1]);
    if (a == "--client-cpu") client_cpu = std::stoi(argv[i + 1]);
    if (a == "--streams") streams = std::stoi(argv[i + 1]);
    if (a == "--stream-mib") stream_mib = std::stoi(argv[i + 1]);
    if (a == "--phases") phases = argv[i + 1];
  }
  PinTo(client_cpu);
  Gateway gateway;

  testing::TempDir dir;
  int grpc_port = testing::FreePort();
  std::string config = dir.Write(
      "vantrel.yml", "server:\n  http:\n    port: " + std::to_string(testing::FreePort()) +
                         "\n    pprof_port: " + std::to_string(testing::FreePort()) +
                         "\n  grpc:\n    port: " + std::to_string(grpc_port) +
                         "\n    start_timeout: 0s\nclient:\n  grpc:\n    grpc_gateway:\n"
                         "      addresses: [\"127.0.0.1:" +
                         std::to_string(gateway.port()) +
                         "\"]\nlogger:\n  level: warn\n  encoding: json\n");
  testing::Process vantrel(
      {"/usr/bin/taskset", "-c", std::to_string(vantrel_cpu), VANTREL_BINARY, "-config", config});
  // The start record is info-level; with level warn, wait for the port instead.
  auto via = testing::PlainChannel("127.0.0.1:" + std::to_string(grpc_port));
  auto direct = testing::PlainChannel("127.0.0.1:" + std::to_string(gateway.port()));
  for (int i = 0; i < 200 && !testing::Unary(via, "/bench.B/Echo", "").status.ok(); ++i) {
    std::this_thread::sleep_for(20ms);
  }

  std::printf(
      "vantrel on CPU %d, client and gateway on CPU %d, %d client threads, %.0f s per run\n\n",
      vantrel_cpu, client_cpu, threads, seconds);
  std::printf("| workload | path | calls/s | p50 µs | p99 µs | vantrel CPU µs/call | failures |\n");
  std::printf("|---|---|---|---|---|---|---|\n");

  struct Unary {
    const char* name;
    size_t size;
  } unaries[] = {{"unary 64 B", 64}, {"unary 16 KiB", 16 << 10}};
  for (const Unary& u : unaries) {
    if (phases.find('u') == std::string::npos) break;
    std::string payload = Payload(u.size);
    for (int path = 0; path < 2; ++path) {
      auto& channel = path ? via : direct;
      Outcome o = Run(threads, seconds, path ? vantrel.pid() : -1, [&](int) {
        auto r = testing::Unary(channel, "/bench.B/Echo", payload);
        return r.status.ok() && r.responses.size() == 1;
      });
      std::printf(
          "| %s | %s | %.0f | %.0f | %.0f | %s | %llu |\n", u.name, path ? "vantrel" : "direct",
          o.calls / o.seconds, o.p50_us, o.p99_us,
          path ? std::to_string(static_cast<int>(o.cpu_seconds * 1e6 / o.calls)).c_str() : "-",
          static_cast<unsigned long long>(o.failures));
    }
  }

  // Bidi ping-pong: one long call per thread, one round trip per iteration.
  std::string ping = Payload(64);
  for (int path = 0; path < 2 && phases.find('b') != std::string::npos; ++path) {
    auto& channel = path ? via : direct;
    std::vector<std::unique_ptr<GrpcCall>> calls;
    for (int t = 0; t < threads; ++t)
      calls.push_back(std::make_unique<GrpcCall>(channel, "/bench.B/Echo"));
    Outcome o = Run(threads, seconds, path ? vantrel.pid() : -1,
                    [&](int t) { return calls[t]->Write(ping) && calls[t]->Read().has_value(); });
    for (auto& c : calls) {
      c->WritesDone();
      c->Finish();
    }
    std::printf(
        "| bidi ping-pong 64 B (round trips) | %s | %.0f | %.0f | %.0f | %s | %llu |\n",
        path ? "vantrel" : "direct", o.calls / o.seconds, o.p50_us, o.p99_us,
        path ? std::to_string(static_cast<int>(o.cpu_seconds * 1e6 / o.calls)).c_str() : "-",
        static_cast<unsigned long long>(o.failures));
  }

  // Server streaming of 1 MiB messages.
  std::printf("\n| server streaming, 1 MiB messages | path | MB/s | vantrel CPU s/GB |\n");
  std::printf("|---|---|---|---|\n");
  for (int path = 0; path < 2 && phases.find('s') != std::string::npos; ++path) {
    auto& channel = path ? via : direct;
    ProcStat before = ReadProc(vantrel.pid());
    auto start = Clock::now();
    GrpcCall call(channel, "/bench.B/Stream", [&](grpc::ClientContext& c) {
      c.AddMetadata("x-count", std::to_string(stream_mib));
      c.AddMetadata("x-size", std::to_string(1 << 20));
    });
    call.Write("");
    call.WritesDone();
    size_t bytes = 0;
    while (auto m = call.Read()) bytes += m->size();
    call.Finish();
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    ProcStat after = ReadProc(vantrel.pid());
    double gb = static_cast<double>(bytes) / 1e9;
    std::printf("| %d MiB | %s | %.0f | %s |\n", stream_mib, path ? "vantrel" : "direct",
                static_cast<double>(bytes) / 1e6 / s,
                path ? std::to_string((after.cpu_seconds - before.cpu_seconds) / gb).c_str() : "-");
  }

  // Memory per held stream.
  if (phases.find('h') != std::string::npos) {
    std::this_thread::sleep_for(500ms);
    ProcStat before = ReadProc(vantrel.pid());
    uint64_t calls_before = gateway.calls();
    std::vector<std::unique_ptr<GrpcCall>> held;
    for (int i = 0; i < streams; ++i)
      held.push_back(std::make_unique<GrpcCall>(via, "/bench.B/Hold"));
    while (gateway.calls() < calls_before + static_cast<uint64_t>(streams)) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(500ms);
    ProcStat after = ReadProc(vantrel.pid());
    std::printf("\n%d held streams: vantrel RSS %ld KiB -> %ld KiB, %.1f KiB per stream\n", streams,
                before.rss_kib, after.rss_kib,
                static_cast<double>(after.rss_kib - before.rss_kib) / streams);
    for (auto& c : held) c->Cancel();
    held.clear();
  }
  return 0;
}
