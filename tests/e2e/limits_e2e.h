#pragma once

// A vantrel whose server.http and server.grpc sections a test extends, for the
// tests of the listeners' limits and the proxy's policy.

#include <memory>
#include <string>
#include <vector>

#include "e2e/http_proxy_e2e.h"
#include "fixtures/process.h"

namespace vantrel::testing {

struct LimitedOptions {
  std::string http_lines;  // under server.http, indented by four
  std::string grpc_lines;  // under server.grpc, indented by four
  std::string gateway = "127.0.0.1:1";
  // Run through a wrapper (prlimit ...) that execs vantrel.
  std::vector<std::string> wrapper;
  bool wait = true;  // wait until the proxy listener listens
};

class LimitedVantrel {
 public:
  explicit LimitedVantrel(const LimitedOptions& o) {
    std::string yaml = "server:\n  http:\n    port: " + std::to_string(http_port_) +
                       "\n    pprof_port: " + std::to_string(pprof_port_) + "\n" + o.http_lines +
                       "  grpc:\n    port: " + std::to_string(grpc_port_) +
                       "\n    start_timeout: 0s\n" + o.grpc_lines +
                       "client:\n  grpc:\n    grpc_gateway:\n      addresses: [\"" + o.gateway +
                       "\"]\nlogger:\n  level: info\n  encoding: json\n  disableStacktrace: true\n";
    std::string path = dir_.Write("vantrel.yml", yaml);
    std::vector<std::string> argv = o.wrapper;
    for (std::string& a : VantrelArgs({"-config", path})) argv.push_back(std::move(a));
    process_ = std::make_unique<Process>(argv, ProxyFreeEnv({{"grpc_proxy", std::nullopt}}));
    if (o.wait) ready_ = WaitUntilListening(*process_, http_port_);
  }

  bool ready() const { return ready_; }
  int port() const { return http_port_; }
  int grpc_port() const { return grpc_port_; }
  int pprof_port() const { return pprof_port_; }
  Process& process() { return *process_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  int http_port_ = FreePort();
  int pprof_port_ = FreePort();
  int grpc_port_ = FreePort();
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

}  // namespace vantrel::testing
