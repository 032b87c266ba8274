#pragma once

// A running vantrel whose HTTP proxy listener the tests talk to, and small
// client helpers on raw sockets (the exact bytes matter).

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/origin.h"
#include "fixtures/process.h"

namespace vantrel::testing {

using Env = std::map<std::string, std::optional<std::string>>;

// The environment of a test process: no upstream proxy unless a test names one.
inline Env ProxyFreeEnv(Env extra = {}) {
  Env env = {{"HTTP_PROXY", std::nullopt},    {"http_proxy", std::nullopt},
             {"HTTPS_PROXY", std::nullopt},   {"https_proxy", std::nullopt},
             {"NO_PROXY", std::nullopt},      {"no_proxy", std::nullopt},
             {"REQUEST_METHOD", std::nullopt}};
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// The text of a JSON string starting at `at` (just after its opening quote).
inline std::string JsonString(const std::string& text, size_t at) {
  std::string out;
  for (size_t i = at; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    char e = text[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'u':
        out += static_cast<char>(std::stoi(text.substr(i + 1, 4), nullptr, 16));
        i += 4;
        break;
      default:
        out += e;
    }
  }
  return out;
}

class Vantrel {
 public:
  // `http_extra` adds lines to the server.http section (indented by four).
  explicit Vantrel(Env env = {}, const std::string& http_extra = "") {
    // A port found free can be taken by another program before vantrel
    // listens on it; vantrel then ends, and starts again on other ports.
    for (int attempt = 0; attempt < 3 && !ready_; ++attempt) {
      if (attempt > 0) http_port_ = FreePort();
      std::string yaml = "server:\n  http:\n    port: " + std::to_string(http_port_) +
                         "\n    pprof_port: " + std::to_string(FreePort()) + "\n" + http_extra +
                         "  grpc:\n    port: " + std::to_string(FreePort()) +
                         "\n    start_timeout: 0s\nclient:\n  grpc:\n    grpc_gateway:\n"
                         "      addresses: [\"127.0.0.1:1\"]\n"
                         "logger:\n  level: info\n  encoding: json\n  disableStacktrace: true\n";
      std::string path = dir_.Write("vantrel.yml", yaml);
      process_ = std::make_unique<Process>(VantrelArgs({"-config", path}), ProxyFreeEnv(env));
      // The listener writes no record when it starts: wait until it listens.
      ready_ = WaitUntilListening(*process_, http_port_);
      if (!ready_ && process_->Running()) break;
    }
  }

  bool ready() const { return ready_; }
  int port() const { return http_port_; }
  Process& process() { return *process_; }

  // Messages of the error records of the "HTTP PROXY" logger.
  std::vector<std::string> ProxyErrors() {
    std::vector<std::string> out;
    for (const std::string& line : Lines(process_->Stderr())) {
      if (line.find("\"logger\":\"HTTP PROXY\"") == std::string::npos) continue;
      if (line.find("\"level\":\"error\"") == std::string::npos) continue;
      size_t msg = line.find("\"msg\":\"");
      if (msg != std::string::npos) out.push_back(JsonString(line, msg + 7));
    }
    return out;
  }

  // Waits until at least `count` such records were written.
  std::vector<std::string> WaitProxyErrors(
      size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> errors;
    while ((errors = ProxyErrors()).size() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return errors;
  }

 private:
  TempDir dir_;
  int http_port_ = FreePort();
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

// One client connection to the proxy.
class Client {
 public:
  explicit Client(int port, const std::string& host = "127.0.0.1") : fd_(ConnectTcp(host, port)) {}
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(std::string_view bytes) { return SendAll(fd_, bytes); }
  HttpResponse Read(bool head = false,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return ReadResponse(fd_, pending_, head, timeout);
  }
  HttpResponse Exchange(std::string_view request, bool head = false) {
    Send(request);
    return Read(head);
  }
  // Bytes read past the last response.
  std::string& pending() { return pending_; }

 private:
  int fd_;
  std::string pending_;
};

}  // namespace vantrel::testing
