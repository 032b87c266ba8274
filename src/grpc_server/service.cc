#include "grpc_server/service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "mtls/mtls.h"
#include "mtls/pem.h"

namespace vantrel::grpc_server {
namespace {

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
                 ServerGRPCConfig config)
    : director_(std::move(director)), config_(std::move(config)), logger_(std::move(logger)) {}

Service::~Service() = default;

Result<std::shared_ptr<Service>> New(grpc_proxy::StreamDirector director,
                                     logger::LevelLogger logger, const ServerGRPCConfig& config) {
  auto service = std::make_shared<Service>(std::move(director), std::move(logger), config);
  service->handler_ = grpc_proxy::TransparentHandler(service->director_);

  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(service->handler_.get());
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  // No decompressor: a compressed call is refused before it reaches the relay.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);

  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (config.mtls.enabled) {
    mtls::ServerConfig tls = config.mtls;
    tls.port = config.port;
    auto opts = mtls::NewServerMTLS(tls, service->logger_).GRPCServerMTLSOpts();
    if (!opts) return Fail(opts.error());
    creds = opts->front();
  }
  // The listening socket is ours (so that a refused port reports the system's
  // reason); gRPC gets each accepted connection.
  service->acceptor_ = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, creds);
  service->server_ = builder.BuildAndStart();
  if (!service->server_ || !service->acceptor_) return Fail("cannot build the gRPC server");
  return service;
}

Result<void> Service::Start() {
  Result<int> listener = Listen(config_.port);
  if (!listener) return Fail(listener.error());
  logger_.Infof("grpc server started at port %d", config_.port);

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
  for (;;) {
    int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (RetryAcceptAtOnce(err)) continue;
      if (RetryAcceptLater(err)) {
        backoff = backoff == backoff.zero()
                      ? std::chrono::milliseconds(5)
                      : std::min(backoff * 2, std::chrono::milliseconds(1000));
        std::this_thread::sleep_for(backoff);
        continue;
      }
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
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.listener_fd = listener;
    params.fd = fd;
    acceptor_->HandleNewConnection(&params);
  }
}

}  // namespace vantrel::grpc_server
