#include "app/drain.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/format.h"
#include "metrics/metrics.h"
#include "runtime/drain.h"

namespace vantrel::app {
namespace {

using Clock = std::chrono::steady_clock;

// "30s", "1.5s", "250ms"
std::string SecondsText(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 1000) return Format("%dms", ms);
  std::string text = Format("%d", ms / 1000);
  if (int64_t fraction = ms % 1000; fraction != 0) {
    std::string digits = Format("%d", 1000 + fraction).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

}  // namespace

void Drain(const std::vector<boost::asio::io_context*>& loops, std::chrono::nanoseconds limit,
           int signals, const logger::LevelLogger& logger) {
  const Clock::time_point started = Clock::now();
  const Clock::time_point deadline = started + std::chrono::duration_cast<Clock::duration>(limit);
  logger.Infof("draining: the listeners take no new connections; waiting up to %s for %d in flight",
               SecondsText(limit), runtime::InFlight());
  metrics::SetDraining(true);
  runtime::BeginDrain(loops);
  for (;;) {
    if (runtime::InFlight() == 0) {
      logger.Infof("drained in %s", SecondsText(Clock::now() - started));
      return;
    }
    Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      logger.Infof("drain limit of %s passed with %d still in flight", SecondsText(limit),
                   runtime::InFlight());
      return;
    }
    // Rounded up, so that the wait never ends just before the deadline.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{runtime::DrainIdleFd(), POLLIN, 0}, {signals, POLLIN, 0}};
    int ready = poll(fds, 2, static_cast<int>(std::min<int64_t>(wait, 60'000)));
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      (void)!read(fds[0].fd, &count, sizeof count);
    }
    if (fds[1].revents & POLLIN) {
      unsigned char sig = 0;
      while (read(signals, &sig, 1) == 1) {
        // A reload request does not end the drain.
        if (sig == SIGHUP) continue;
        logger.Infof("second stop signal: ending at once with %d still in flight",
                     runtime::InFlight());
        return;
      }
    }
  }
}

}  // namespace vantrel::app
