#include "grpc_server/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "http/dial_policy.h"
#include "http/drain.h"
#include "runtime/io_runtime.h"
#include "metrics/metrics.h"
#include "mtls/mtls.h"
#include "mtls/pem.h"
#include "mtls/reloader.h"

namespace vantrel::grpc_server {
namespace {

namespace asio = boost::asio;

// How long the accept thread waits at its cap before it looks again, should
// a wake-up have been missed.
constexpr std::chrono::seconds kCapRecheck{1};

// Services that must outlive the thread that started them: a server whose
// listener failed keeps serving the connections it has.
void KeepForProcess(std::shared_ptr<Service> service) {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<Service>> kept;
  std::lock_guard lock(mutex);
  kept.push_back(std::move(service));
}

// A dual-stack socket listening on every local address, as ":port".
Result<int> Listen(int64_t port) {
  auto fail = [&](const char* op, int err) {
    return Fail(
        Errorf("cannot listen %d: %w", port,
               Error(Format("listen tcp :%d: %s: %s", port, op, mtls::SystemErrorText(err)))));
  };
  if (port < 0 || port > 65535) {
    return Fail(Errorf("cannot listen %d: %w", port,
                       Error(Format("listen tcp: address %d: invalid port", port))));
  }
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return fail("socket", errno);
  int one = 1, zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0) {
    int err = errno;
    close(fd);
    return fail("bind", err);
  }
  if (listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return fail("listen", err);
  }
  return fd;
}

bool RetryAcceptAtOnce(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
      return true;
    default:
      return false;
  }
}

bool RetryAcceptLater(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The stream limit as HTTP/2 carries it: a negative one is none (0).
uint32_t StreamLimit(int64_t configured) {
  return static_cast<uint32_t>(std::clamp<int64_t>(configured, 0, INT32_MAX));
}

}  // namespace

// The hand-off of an early serving failure to Start, which takes it only while
// it waits.
struct Service::Startup {
  std::mutex mutex;
  std::condition_variable posted;
  std::optional<Error> failure;
  bool waiting = true;
};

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
    close(fd);
    return;
  }
  if (!tls_) {
    handler_->Serve(std::move(socket), std::move(counted), std::move(slot));
    return;
  }
  std::shared_ptr<asio::ssl::context> settings = tls_->Get();
  auto tls = std::make_shared<grpc_client::TlsSocket>(std::move(socket), *settings);
  // An unfinished handshake is closed once its time is up.
  std::shared_ptr<asio::steady_timer> timer;
  if (config_.handshake_timeout.count() > 0) {
    timer = std::make_shared<asio::steady_timer>(loop, config_.handshake_timeout);
    timer->async_wait([tls](const boost::system::error_code& ec) {
      boost::system::error_code ignored;
      if (!ec) tls->next_layer().close(ignored);
    });
  }
  auto held = std::make_shared<metrics::OpenConnection>(std::move(counted));
  auto held_slot = std::make_shared<ConnectionSlot>(std::move(slot));
  tls->async_handshake(
      grpc_client::TlsSocket::server, [tls, timer, settings, handler = handler_, held,
                                       held_slot](const boost::system::error_code& ec) {
        if (timer) timer->cancel();
        if (ec || !tls->next_layer().is_open()) return;
        // A client that negotiated no protocol is refused too.
        const unsigned char* alpn = nullptr;
        unsigned int alpn_len = 0;
        SSL_get0_alpn_selected(tls->native_handle(), &alpn, &alpn_len);
        if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != "h2") {
          boost::system::error_code ignored;
          tls->next_layer().close(ignored);
          return;
        }
        handler->Serve(std::move(*tls), std::move(*held), std::move(*held_slot));
      });
}

Result<void> Service::Start() {
  Result<int> listener = Listen(config_.port);
  if (!listener) return Fail(listener.error());
  sockaddr_storage bound = {};
  socklen_t bound_length = sizeof bound;
  if (getsockname(*listener, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
    http::NoteOwnPort(ntohs(bound.ss_family == AF_INET6
                                ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                : reinterpret_cast<sockaddr_in*>(&bound)->sin_port));
  }
  logger_.Infof("grpc server started at port %d", config_.port);
  if (tls_) {
    // New handshakes take the material a reload puts in place.
    mtls::Reloader::Process().Add(
        "gRPC listener", config_.mtls,
        [settings = tls_](const mtls::Material& material) -> Result<void> {
          auto rebuilt = mtls::GrpcServerSettings(material.pair, material.pool);
          if (!rebuilt) return Fail(rebuilt.error());
          settings->Set(std::move(*rebuilt));
          return {};
        });
  }

  auto startup = std::make_shared<Startup>();
  std::thread([self = shared_from_this(), fd = *listener, startup] {
    self->Serve(fd, startup);
  }).detach();

  std::unique_lock lock(startup->mutex);
  if (config_.start_timeout > std::chrono::nanoseconds::zero()) {
    startup->posted.wait_for(lock, config_.start_timeout,
                             [&] { return startup->failure.has_value(); });
  }
  startup->waiting = false;
  if (startup->failure) {
    Error failure = std::move(*startup->failure);
    logger_.Error(failure);
    return Fail(std::move(failure));
  }
  return {};
}

void Service::Serve(int listener, std::shared_ptr<Startup> startup) {
  auto backoff = std::chrono::milliseconds(0);
  std::optional<http::ListenerWatch> watch(std::in_place, listener);
  // Connections hold the gate: they give their slots back whenever they close.
  std::shared_ptr<ConnectionGate> gate;
  struct Room {
    std::mutex mutex;
    std::condition_variable freed;
  };
  auto room = std::make_shared<Room>();
  if (cap_ > 0) {
    gate = std::make_shared<ConnectionGate>(cap_);
    gate->SetWaker([room] {
      std::lock_guard lock(room->mutex);
      room->freed.notify_all();
    });
  }
  for (;;) {
    if (gate && !gate->HasRoom()) {
      // Callers wait in the backlog until one of ours closes.
      std::unique_lock lock(room->mutex);
      if (gate->Pause()) {
        room->freed.wait_for(lock, kCapRecheck, [&] { return gate->HasRoom(); });
      }
      lock.unlock();
      if (http::Draining()) {
        watch.reset();
        close(listener);
        KeepForProcess(shared_from_this());
        return;
      }
      continue;
    }
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (http::Draining()) {
        // The drain shut the listener: an orderly end.
        watch.reset();
        close(listener);
        KeepForProcess(shared_from_this());
        return;
      }
      if (RetryAcceptAtOnce(err)) continue;
      if (RetryAcceptLater(err)) {
        backoff = backoff == backoff.zero()
                      ? std::chrono::milliseconds(5)
                      : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      watch.reset();
      close(listener);
      Error failure = Errorf("cannot listen and serve: %w",
                             Error(Format("accept tcp [::]:%d: accept4: %s", config_.port,
                                          mtls::SystemErrorText(err))));
      {
        // After Start has returned nobody takes the failure: it is dropped.
        std::lock_guard lock(startup->mutex);
        if (startup->waiting) {
          startup->failure = std::move(failure);
          startup->posted.notify_all();
        }
      }
      KeepForProcess(shared_from_this());
      return;
    }
    backoff = backoff.zero();
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    asio::io_context& loop = asio::use_service<runtime::ConnectionLoops>(context_).Next(context_);
    auto slot = std::make_shared<ConnectionSlot>(gate ? gate->Take() : ConnectionSlot());
    asio::post(loop, [self = shared_from_this(), &loop, fd, slot] {
      self->Adopt(loop, fd, std::move(*slot));
    });
  }
}

}  // namespace vantrel::grpc_server
