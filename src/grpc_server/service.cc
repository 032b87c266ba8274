/*
 * Serves gRPC on a listening port, with or without mutual TLS, and passes each connection to a
 * proxying handler. New builds the service and its TLS settings; Start then listens, registers for
 * reloads of the key material and spawns the accept loop. Each accepted descriptor is posted to
 * its own loop, where Adopt wraps it, runs the handshake if there is one and hands it over. Start
 * blocks its thread while it waits for an early failure, so another thread must be running the
 * context for one to arrive.
 */
#include "grpc_server/service.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "metrics/metrics.h"
#include "mtls/mtls.h"
#include "mtls/reloader.h"
#include "net/error_text.h"
#include "net/listener.h"

namespace vantrel::grpc_server {
namespace {

namespace asio = boost::asio;

// Services that must outlive the thread that started them: a server whose
// listener failed keeps serving the connections it has.
void KeepForProcess(std::shared_ptr<Service> service) {
  // Nothing is ever taken out, so a service put here lives until the process exits. The lock
  // allows services to end on different threads.
  static std::mutex mutex;
  static std::vector<std::shared_ptr<Service>> kept;
  std::lock_guard lock(mutex);
  kept.push_back(std::move(service));
}

// The stream limit as HTTP/2 carries it: a negative one is none (0).
uint32_t StreamLimit(int64_t configured) {
  // Clamping before the cast matters: -1 becomes 0 instead of 4294967295, and 3000000000 becomes
  // 2147483647.
  return static_cast<uint32_t>(std::clamp<int64_t>(configured, 0, INT32_MAX));
}

}  // namespace

// The hand-off of an early serving failure to Start, which takes it only while
// it waits.
struct Service::Startup {
  std::mutex mutex;
  std::condition_variable posted;
  std::optional<Error> failure;
  // True from the start, so a failure posted before Start reaches its wait is kept as well. The
  // mutex guards this flag and the failure.
  bool waiting = true;
};

// The handler and the cap read config_, not the moved-from parameter, so config_ must be declared
// before them in the class. The context is not owned and must outlive the service.
Service::Service(grpc_proxy::StreamDirector director, logger::LevelLogger logger,
                 ServerGRPCConfig config, asio::io_context& context)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      context_(context),
      handler_(grpc_proxy::TransparentHandler(std::move(director),
                                              StreamLimit(config_.max_concurrent_streams))),
      cap_(ResolveConnectionCap(config_.max_connections, /*http=*/false)) {}

Service::~Service() = default;

Result<std::shared_ptr<Service>> New(grpc_proxy::StreamDirector director,
                                     logger::LevelLogger logger, const ServerGRPCConfig& config,
                                     asio::io_context& context) {
  auto service = std::make_shared<Service>(std::move(director), std::move(logger), config, context);
  if (config.mtls.enabled) {
    mtls::ServerConfig tls = config.mtls;
    tls.port = config.port;
    auto opts = mtls::NewServerMTLS(tls, service->logger_).GRPCServerMTLSOpts();
    if (!opts) return Fail(opts.error());
    service->tls_ = std::make_shared<Swappable<asio::ssl::context>>(std::move(*opts));
  }
  return service;
}

void Service::Adopt(asio::io_context& loop, int fd, ConnectionSlot slot) {
  metrics::OpenConnection counted(metrics::Listener::kGrpc);
  sockaddr_storage local = {};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  boost::system::error_code ec;
  grpc_client::Socket socket(loop);
  socket.assign(asio::generic::stream_protocol(local.ss_family, IPPROTO_TCP), fd, ec);
  if (ec) {
    // A failed assign has not taken the descriptor over, so it is closed by hand.
    close(fd);
    return;
  }
  if (!tls_) {
    handler_->Start(std::move(socket), std::move(counted), std::move(slot));
    return;
  }
  // Takes the settings of this moment; the handshake callback holds them, so a reload in the
  // meantime touches later connections only.
  std::shared_ptr<asio::ssl::context> settings = tls_->Get();
  auto tls = std::make_shared<grpc_client::TlsSocket>(std::move(socket), *settings);
  // An unfinished handshake is closed once its time is up.
  std::shared_ptr<asio::steady_timer> timer;
  if (config_.handshake_timeout.count() > 0) {
    timer = std::make_shared<asio::steady_timer>(loop, config_.handshake_timeout);
    timer->async_wait([tls](const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      // Cancelling the timer also runs this callback, with an error set, and must leave the socket
      // alone.
      if (!ec) tls->next_layer().close(ignored);
    });
  }
  // The callback is not mutable, so its captures are const; going through shared pointers lets it
  // still move the count and the slot on to the handler.
  auto held = std::make_shared<metrics::OpenConnection>(std::move(counted));
  auto held_slot = std::make_shared<ConnectionSlot>(std::move(slot));
  tls->async_handshake(
      grpc_client::TlsSocket::server, [tls, timer, settings, handler = handler_, held,
                                       held_slot](const boost::system::error_code& ec) {
        if (timer) timer->cancel();
        // The timer may have closed the socket after the handshake succeeded but before this
        // callback ran.
        if (ec || !tls->next_layer().is_open()) return;
        // A client that negotiated no protocol is refused too.
        const unsigned char* alpn = nullptr;
        unsigned int alpn_len = 0;
        SSL_get0_alpn_selected(tls->native_handle(), &alpn, &alpn_len);
        // With no protocol chosen the length is 0, and the empty view differs from "h2".
        if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != "h2") {
          boost::system::error_code ignored;
          tls->next_layer().close(ignored);
          return;
        }
        handler->Start(std::move(*tls), std::move(*held), std::move(*held_slot));
      });
}

Result<void> Service::Start() {
  Result<asio::ip::tcp::acceptor> listener =
      net::Listen(context_, config_.port, net::ListenOptions{.no_delay = true});
  if (!listener) return Fail(Errorf("cannot listen %d: %w", config_.port, listener.error()));
  acceptor_.emplace(std::move(*listener));
  logger_.Infof("grpc server started at port %d", config_.port);
  if (tls_) {
    // New handshakes take the material a reload puts in place.
    mtls::Reloader::Process().Add(
        "gRPC listener", config_.mtls,
        [settings = tls_](const mtls::Material& material) -> Result<void> {
          // A failed rebuild returns before Set, so the settings in use stay in place.
          auto rebuilt = mtls::GrpcServerSettings(material.pair, material.pool);
          if (!rebuilt) return Fail(rebuilt.error());
          settings->Set(std::move(*rebuilt));
          return {};
        });
  }

  auto startup = std::make_shared<Startup>();
  auto self = shared_from_this();
  net::AcceptOptions options;
  // Connections hold the gate: they give their slots back whenever they close.
  if (cap_ > 0) options.gate = std::make_shared<ConnectionGate>(cap_);
  // Failed accepts that pass are retried without a word.
  options.log_retries = false;
  // The accept loop holds the service; a service whose listener has stopped
  // keeps serving the connections it has.
  auto start = [self](asio::io_context& loop, int fd, const asio::ip::tcp::endpoint&,
                      ConnectionSlot slot) {
    auto held = std::make_shared<ConnectionSlot>(std::move(slot));
    // Adopt must run on the loop that will own the connection, not on the accepting one. Until
    // then the task alone carries the descriptor and the slot.
    asio::post(loop, [self, &loop, fd, held] { self->Adopt(loop, fd, std::move(*held)); });
    return boost::system::error_code();
  };
  asio::co_spawn(context_, net::AcceptLoop(*acceptor_, std::move(start), std::move(options)),
                 [self, startup](std::exception_ptr, std::optional<net::AcceptFailure> failure) {
                   boost::system::error_code ignored;
                   self->acceptor_->close(ignored);
                   KeepForProcess(self);
                   if (!failure) return;
                   Error error =
                       Errorf("cannot listen and serve: %w",
                              Error(Format("accept tcp [::]:%d: accept4: %s", self->config_.port,
                                           net::ErrorText(failure->code))));
                   // After Start has returned nobody takes the failure: it is dropped.
                   std::lock_guard lock(startup->mutex);
                   if (startup->waiting) {
                     startup->failure = std::move(error);
                     startup->posted.notify_all();
                   }
                 });

  std::unique_lock lock(startup->mutex);
  // A timeout of zero or less skips the wait, but a failure already posted is still picked up
  // below. The predicate covers one posted before the wait began.
  if (config_.start_timeout > std::chrono::nanoseconds::zero()) {
    startup->posted.wait_for(lock, config_.start_timeout,
                             [&] { return startup->failure.has_value(); });
  }
  // Cleared under the lock, so a failure is either seen by the check below or dropped by the
  // callback, with no gap between.
  startup->waiting = false;
  if (startup->failure) {
    Error failure = std::move(*startup->failure);
    logger_.Error(failure);
    return Fail(std::move(failure));
  }
  return {};
}

}  // namespace vantrel::grpc_server
