#include "app/app.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace vantrel::app {
namespace {

int signal_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  char one = 1;
  (void)!write(signal_pipe[1], &one, 1);
}

// Subscribes SIGINT, SIGTERM and SIGABRT; until then they keep their default effect.
int SubscribeStopSignals() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action = {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGABRT}) sigaction(sig, &action, nullptr);
  return signal_pipe[0];
}

}  // namespace

Result<void> App::Start(const logger::LevelLogger& logger) {
  (void)logger;
  // Step 1, the gateway connection: built by the gRPC side (not yet wired).

  // Step 2, the gRPC proxy service on a thread of its own (not yet wired).

  // Steps 3 to 5, the HTTP proxy listener on a thread of its own; its failure
  // is handed over to the wait below (not yet wired).
  FailureHandoff failures;

  gracefulDown(failures);
  return {};
}

void App::gracefulDown(FailureHandoff& failures) {
  int signals = SubscribeStopSignals();
  pollfd fds[2] = {{signals, POLLIN, 0}, {failures.fd(), POLLIN, 0}};
  while (poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  if (fds[1].revents & POLLIN) failures.Take();
}

}  // namespace vantrel::app
