// Cost of one log call: filtered out, encoded only, and written in full.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <source_location>
#include <string>

#include "logger/core.h"
#include "logger/logger.h"

namespace vantrel::logger {
namespace {

Config BenchConfig(const char* level, const char* encoding) {
  Config c;
  c.node_id = "0b7e3c1a-5d2f-4c8e-9a61-3f0d2b4c6e8a";
  c.service_name = "vantrel";
  c.service_version = "1.4.2";
  c.level = level;
  c.encoding = encoding;
  return c;
}

int DevNull() {
  static int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) std::abort();
  return fd;
}

LevelLogger Build(const Config& config) {
  auto built = BuildLevelLogger(config, DevNull(), DevNull());
  if (!built) std::abort();
  return *built;
}

// A call below the minimum level.
void BM_FilteredDebugf(benchmark::State& state) {
  LevelLogger logger = Build(BenchConfig("info", "json"));
  int port = 50051;
  for (auto _ : state) {
    logger.Debugf("grpc server started at port %d", port);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilteredDebugf);

// Time, caller and JSON encoding of one record into a reused buffer; no write.
void BM_EncodeJsonRecord(benchmark::State& state) {
  CoreOptions options;
  options.node_id = "0b7e3c1a-5d2f-4c8e-9a61-3f0d2b4c6e8a";
  options.service_name = "vantrel";
  options.service_version = "1.4.2";
  options.stacktrace = false;
  options.fd = DevNull();
  Core core(options);
  std::string buffer;
  const std::source_location where = std::source_location::current();
  for (auto _ : state) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    buffer.clear();
    core.Encode(buffer, Level::kInfo, now, "HTTP PROXY", &where,
                "grpc server started at port 50051", {});
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.size()));
}
BENCHMARK(BM_EncodeJsonRecord);

// A whole formatted call: message, time, caller, encoding and one write(2)
// to /dev/null.
void BM_InfofToDevNull(benchmark::State& state) {
  const char* encoding = state.range(0) == 0 ? "json" : "console";
  state.SetLabel(encoding);
  LevelLogger logger = Build(BenchConfig("info", encoding));
  int port = 50051;
  for (auto _ : state) logger.Infof("grpc server started at port %d", port);
}
BENCHMARK(BM_InfofToDevNull)->Arg(0)->Arg(1);

// The bare write(2) of a record-sized buffer to /dev/null: the floor under
// every written record.
void BM_WriteOnlyToDevNull(benchmark::State& state) {
  std::string record(230, 'x');
  record.back() = '\n';
  for (auto _ : state) {
    ssize_t n = write(DevNull(), record.data(), record.size());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WriteOnlyToDevNull);

// An error record with its stack trace, to /dev/null.
void BM_ErrorfWithStackToDevNull(benchmark::State& state) {
  LevelLogger logger = Build(BenchConfig("info", "json"));
  for (auto _ : state) logger.Errorf("serve failed: %s", "connection reset by peer");
}
BENCHMARK(BM_ErrorfWithStackToDevNull);

}  // namespace
}  // namespace vantrel::logger
