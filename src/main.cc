#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "app/app.h"
#include "app/diagnostics.h"
#include "app/flags.h"
#include "app/heap.h"
#include "base/cpus.h"
#include "base/format.h"
#include "config/config.h"
#include "logger/logger.h"
#include "logger/std_logger.h"
#include "metrics/access.h"
#include "runtime/io_runtime.h"

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vantrel;

  app::FlagsOutcome flags = app::ParseFlags(std::span<const char* const>(argv, argc));
  if (flags.kind != app::FlagsOutcome::Kind::kRun) {
    WriteAll(STDERR_FILENO, flags.output);
    return flags.exit_status;
  }

  // A peer or a log reader that went away is an error on that write, never
  // the end of the process.
  signal(SIGPIPE, SIG_IGN);

  // Every connection takes a descriptor, and the listeners' automatic caps
  // are shares of the limit: take all the system allows, as the hard limit
  // says, rather than the soft limit's customary 1024.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  // Relayed messages pass through buffers as large as the messages, allocated
  // and freed per message. With glibc's default thresholds every free of a
  // large one hands it back and the next one faults the pages in again, which
  // doubles the relay's CPU per GB; keep such memory in the process instead.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  // (StartHeapTrimmer hands it back once the load has passed.)
  mallopt(M_TRIM_THRESHOLD, 64 << 20);

  auto config = config::NewConfig(flags.config_path);
  if (!config) logger::StdFatal(Format("cannot load init env config %s", config.error()));

  auto built = logger::InitLogger((*config)->logger);
  if (!built) logger::StdFatal(built.error().Text());
  const logger::LevelLogger& log = built->BaseLogger();
  if ((*config)->logger.access_log) metrics::EnableAccessLog(log);

  // The loops serve the diagnostics listener, both proxy listeners, their
  // connections and tunnels, the gateway connections and the outgoing
  // client: by default a loop (an io_context and its thread) per CPU the
  // process may use, since more threads than CPUs would only hand work to
  // each other.
  const int64_t workers = (*config)->server.workers;
  static runtime::IoRuntime runtime(
      workers > 0 ? static_cast<unsigned>(std::min<int64_t>(workers, 1024)) : UsableCpus());
  app::StartDiagnostics(runtime.context(), log, **config);
  app::StartHeapTrimmer(runtime.context());
  runtime.Run();

  const char* version = getenv("VERSION");
  WriteAll(STDOUT_FILENO, Format("version: %s \n", version ? version : ""));

  app::App runner = app::NewApp(*config, runtime);
  if (auto started = runner.Start(log); !started) logger::StdFatal(started.error().Text());

  // Whatever is still open (everything, unless a drain ran) ends with the process.
  _exit(0);
}
