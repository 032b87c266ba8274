// The peers of the packaged unit's sandbox check (tests/sandbox/check.sh),
// which runs vantrel as the systemd service would and talks to it from
// outside:
//
//   sandbox_peers serve DIR
//     writes TLS material into DIR (ca.crt, server.crt/.key, client.crt/.key,
//     mode 0644 so that the service's dynamic user can read them), starts an
//     echoing gRPC gateway and an HTTP origin on 127.0.0.1, writes their
//     ports to DIR/peers.env (GATEWAY_PORT=..., ORIGIN_PORT=...) and serves
//     until it is stopped.
//   sandbox_peers call HOST:PORT DIR
//     makes one gRPC call over mutual TLS with DIR's client certificate and
//     checks that the gateway's echo comes back with status OK.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/certs.h"
#include "fixtures/grpc_gateway.h"
#include "fixtures/origin.h"

namespace vantrel::testing {
namespace {

constexpr char kMethod[] = "/vantrel.sandbox.Echo/Call";
constexpr char kPayload[] = "\x0a\x0bsandbox ok!";  // field 1, 11 bytes

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  return out.good() && chmod(path.c_str(), 0644) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

int Serve(const std::string& dir) {
  CertAuthority ca("vantrel sandbox CA");
  IssuedCert server = ca.IssueServer();
  IssuedCert client = ca.IssueClient();
  if (!WriteFile(dir + "/ca.crt", ca.cert_pem()) ||
      !WriteFile(dir + "/server.crt", server.cert_pem) ||
      !WriteFile(dir + "/server.key", server.key_pem) ||
      !WriteFile(dir + "/client.crt", client.cert_pem) ||
      !WriteFile(dir + "/client.key", client.key_pem)) {
    std::fprintf(stderr, "sandbox_peers: cannot write the TLS material into %s\n", dir.c_str());
    return 1;
  }
  GrpcGateway gateway([](const std::string&) {
    GatewayPlan plan;
    plan.echo = true;
    return plan;
  });
  Origin origin([](OriginExchange& exchange) {
    exchange.Respond(200, {{"Content-Type", "text/plain"}}, "origin ok\n");
  });
  std::string env = "GATEWAY_PORT=" + std::to_string(gateway.port()) +
                    "\nORIGIN_PORT=" + std::to_string(origin.port()) + "\n";
  if (!WriteFile(dir + "/peers.env.tmp", env) ||
      rename((dir + "/peers.env.tmp").c_str(), (dir + "/peers.env").c_str()) != 0) {
    std::fprintf(stderr, "sandbox_peers: cannot write %s/peers.env\n", dir.c_str());
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}

int Call(const std::string& target, const std::string& dir) {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ReadFile(dir + "/ca.crt");
  options.pem_cert_chain = ReadFile(dir + "/client.crt");
  options.pem_private_key = ReadFile(dir + "/client.key");
  auto channel = grpc::CreateChannel(target, grpc::SslCredentials(options));
  CallResult result = Unary(channel, kMethod, kPayload, [](grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  });
  if (!result.status.ok()) {
    std::fprintf(stderr, "sandbox_peers: call failed: %d %s\n", result.status.error_code(),
                 result.status.error_message().c_str());
    return 1;
  }
  if (result.responses.size() != 1 || result.responses[0] != kPayload) {
    std::fprintf(stderr, "sandbox_peers: %zu responses, not the one echo\n",
                 result.responses.size());
    return 1;
  }
  std::printf("gRPC call over mutual TLS: status OK, echo intact\n");
  return 0;
}

}  // namespace
}  // namespace vantrel::testing

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 3) return vantrel::testing::Serve(argv[2]);
  if (mode == "call" && argc == 4) return vantrel::testing::Call(argv[2], argv[3]);
  std::fprintf(stderr, "usage: sandbox_peers serve DIR | call HOST:PORT DIR\n");
  return 2;
}
