#pragma once

#include <memory>

#include "app/handoff.h"
#include "base/error.h"
#include "config/config.h"
#include "logger/level_logger.h"
#include "runtime/io_runtime.h"

namespace vantrel::app {

// The runner: connects to the gateway, starts both relays, then waits for a
// stop signal or a failure of the HTTP proxy listener.
class App {
 public:
  App(std::shared_ptr<const config::Config> config, runtime::IoRuntime& runtime)
      : config_(std::move(config)), runtime_(runtime) {}

  // Blocks until the stop condition; fails when the gateway connection cannot
  // be built or the HTTP proxy listener stops with an error.
  Result<void> Start(const logger::LevelLogger& logger);

 private:
  // Waits for a stop signal or a listener's failure, reloading the TLS
  // material on SIGHUP and when its files change; then drains when
  // server.drain_timeout is set.
  Result<void> gracefulDown(FailureHandoff& failures, const logger::LevelLogger& logger);

  std::shared_ptr<const config::Config> config_;
  runtime::IoRuntime& runtime_;
};

inline App NewApp(std::shared_ptr<const config::Config> config, runtime::IoRuntime& runtime) {
  return App(std::move(config), runtime);
}

}  // namespace vantrel::app
