// Starting the vantrel binary in front of test gateways, for the gRPC tests.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/grpc_gateway.h"
#include "fixtures/process.h"

namespace vantrel::testing {

struct VantrelOptions {
  std::vector<std::string> addresses;
  // YAML lines under client.grpc.grpc_gateway.tls and server.grpc.tls, each
  // line without indentation ("enabled: true").
  std::vector<std::string> gateway_tls;
  std::vector<std::string> listener_tls;
  // Further YAML lines under server.grpc ("max_concurrent_streams: 3").
  std::vector<std::string> listener;
  std::string start_timeout = "0s";
  int grpc_port = 0;  // 0: a free port
  std::map<std::string, std::optional<std::string>> env;
};

inline std::string Indented(const std::vector<std::string>& lines, const std::string& indent) {
  std::string out;
  for (const std::string& line : lines) out += indent + line + "\n";
  return out;
}

inline std::string VantrelConfig(const VantrelOptions& o, int grpc_port) {
  std::string addresses = "[";
  for (size_t i = 0; i < o.addresses.size(); ++i) {
    addresses += (i ? ", \"" : "\"") + o.addresses[i] + "\"";
  }
  addresses += "]";
  std::string yaml = "server:\n  http:\n    port: " + std::to_string(FreePort()) +
                     "\n    pprof_port: " + std::to_string(FreePort()) +
                     "\n  grpc:\n    port: " + std::to_string(grpc_port) +
                     "\n    start_timeout: " + o.start_timeout + "\n";
  yaml += Indented(o.listener, "    ");
  if (!o.listener_tls.empty()) yaml += "    tls:\n" + Indented(o.listener_tls, "      ");
  yaml += "client:\n  grpc:\n    grpc_gateway:\n      addresses: " + addresses + "\n";
  if (!o.gateway_tls.empty()) yaml += "      tls:\n" + Indented(o.gateway_tls, "        ");
  yaml += "logger:\n  level: info\n  encoding: json\n";
  return yaml;
}

// The vantrel process with its configuration file.
class Vantrel {
 public:
  explicit Vantrel(const VantrelOptions& o)
      : grpc_port_(o.grpc_port ? o.grpc_port : FreePort()),
        config_(dir_.Write("vantrel.yml", VantrelConfig(o, grpc_port_))),
        process_(VantrelArgs({"-config", config_}), o.env) {}

  // A sanitizer build reports faults of the process on its standard error.
  ~Vantrel() {
    std::string err = process_.Stderr();
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error:"), std::string::npos) << err;
  }

  Process& process() { return process_; }
  int grpc_port() const { return grpc_port_; }
  const TempDir& dir() const { return dir_; }

  // Waits for the gRPC listener's start record.
  bool WaitStarted() {
    return process_.WaitForStderr("grpc server started at port " + std::to_string(grpc_port_));
  }

  std::shared_ptr<grpc::Channel> Channel() {
    return PlainChannel("127.0.0.1:" + std::to_string(grpc_port_));
  }

 private:
  int grpc_port_;
  TempDir dir_;
  std::string config_;
  Process process_;
};

// The JSON records of one level on standard error.
inline std::vector<std::string> Records(const std::string& stderr_text, const std::string& level) {
  std::vector<std::string> out;
  for (const std::string& line : Lines(stderr_text)) {
    if (line.starts_with("{\"level\":\"" + level + "\"")) out.push_back(line);
  }
  return out;
}

inline std::string MsgField(const std::string& text) { return "\"msg\":\"" + text + "\""; }

}  // namespace vantrel::testing
