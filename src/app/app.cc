#include "app/app.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <memory>
#include <thread>

#include "app/drain.h"
#include "grpc_client/dialer.h"
#include "grpc_proxy/relay.h"
#include "grpc_server/service.h"
#include "http_server/server.h"
#include "mtls/mtls.h"
#include "mtls/reloader.h"
#include "runtime/io_runtime.h"

namespace vantrel::app {
namespace {

int signal_pipe[2] = {-1, -1};

void OnSignal(int sig, siginfo_t* info, void*) {
  // The process's own abort() (a failed check, a terminate) goes on to end it
  // as an abort once this returns; only a signal from outside is a stop.
  if (sig == SIGABRT && info && info->si_pid == getpid()) return;
  unsigned char number = static_cast<unsigned char>(sig);
  (void)!write(signal_pipe[1], &number, 1);
}

// Subscribes SIGINT, SIGTERM and SIGABRT (stop) and SIGHUP (reload); until
// then they keep their default effect. The descriptor yields one byte per
// signal, its number.
int SubscribeSignals() {
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  struct sigaction action = {};
  action.sa_sigaction = OnSignal;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGHUP}) sigaction(sig, &action, nullptr);
  return signal_pipe[0];
}

// How often the certificate files are looked at; a change is taken once it
// has held for one more look.
constexpr int kWatchMillis = 2000;

}  // namespace

Result<void> App::Start(const logger::LevelLogger& logger) {
  // Who may use the HTTP proxy and where it may go: a bad auth file or
  // network list ends start-up before anything listens.
  auto proxy_policy = http_server::LoadProxyPolicy(config_->server.http);
  if (!proxy_policy) return Fail(proxy_policy.error());
  if (auto users = proxy_policy->auth) {
    const std::string& path = config_->server.http.auth_file;
    mtls::Reloader::Process().AddFiles("auth file", {path}, [users, path]() -> Result<void> {
      auto auth = http_proxy::ProxyAuth::Load(path);
      if (!auth) return Fail(auth.error());
      users->Set(std::move(*auth));
      return {};
    });
  }

  // Step 1, the gateway connection; start-up ends when it cannot be built.
  auto gateway = grpc_client::New(config_->client.grpc.grpc_gateway);
  if (!gateway) {
    logger.Error(gateway.error());
    return Fail(gateway.error());
  }
  if (const mtls::ClientCertificate& tls = config_->client.grpc.grpc_gateway.tls; tls.enabled) {
    mtls::Reloader::Process().Add("gateway connection", tls,
                                  [gateway = *gateway](const mtls::Material& material) {
                                    return gateway->InstallTls(material.pair, material.pool);
                                  });
  }

  // Step 2, the gRPC proxy service on a thread of its own; its failures are
  // logged there and never stop the process.
  // Every loop starts connecting to the gateway at once, in the background.
  for (boost::asio::io_context* loop :
       boost::asio::use_service<runtime::ConnectionLoops>(runtime_.context()).all()) {
    boost::asio::post(*loop, [gateway = *gateway, loop] {
      grpc_proxy::ConnectInBackground(*gateway, loop->get_executor());
    });
  }
  std::thread([gateway = *gateway, logger,
               grpc = grpc_server::ServerGRPCConfig(config_->server.grpc),
               &context = runtime_.context()] {
    auto service = grpc_server::New(grpc_proxy::NewStreamDirector(gateway), logger, grpc, context);
    if (!service) {
      logger.Errorf("grpc server create err: %v", service.error());
      return;
    }
    if (auto started = (*service)->Start(); !started) {
      logger.Errorf("grpc server start err: %v", started.error());
    }
  }).detach();

  // Steps 3 to 5, the HTTP proxy listener on a thread of its own; its failure
  // is handed over to the wait below.
  const config::Http& http = config_->server.http;
  // The listener's TLS serves on server.http.port; tls.port plays no part.
  mtls::ServerConfig http_tls = http.mtls;
  http_tls.port = http.port;
  auto http_server = std::make_shared<const http_server::Server>(http_server::NewServer(
      logger, mtls::NewServerMTLS(http_tls, logger), http, std::move(*proxy_policy)));
  // Shared with the listener's thread: it may still be returning from the
  // hand-off when the wait below has ended.
  auto failures = std::make_shared<FailureHandoff>();
  std::thread([http_server, failures, &context = runtime_.context()] {
    if (auto served = http_server->Start(context); !served) failures->Post(served.error());
  }).detach();

  return gracefulDown(*failures, logger);
}

Result<void> App::gracefulDown(FailureHandoff& failures, const logger::LevelLogger& logger) {
  int signals = SubscribeSignals();
  mtls::Reloader& reloader = mtls::Reloader::Process();
  for (;;) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {failures.fd(), POLLIN, 0}};
    int ready = poll(fds, 2, kWatchMillis);
    if (ready < 0 && errno == EINTR) continue;
    // A proxy listener that stopped serving is a failure of the whole process,
    // so that a supervisor sees it and restarts it.
    if (fds[1].revents & POLLIN) {
      if (std::optional<Error> failed = failures.Take()) return Fail(*failed);
    }
    if (ready == 0) {
      reloader.Check(logger);
      continue;
    }
    bool stop = false;
    unsigned char sig = 0;
    while (!stop && read(signals, &sig, 1) == 1) {
      if (sig == SIGHUP) {
        reloader.ReloadAll(logger);
      } else {
        stop = true;
      }
    }
    if (stop) break;
  }
  const std::chrono::nanoseconds limit = config_->server.drain_timeout;
  if (limit > std::chrono::nanoseconds::zero()) {
    Drain(boost::asio::use_service<runtime::ConnectionLoops>(runtime_.context()).all(), limit,
          signals, logger);
  }
  return {};
}

}  // namespace vantrel::app
