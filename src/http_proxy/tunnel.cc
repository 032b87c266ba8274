#include "http_proxy/tunnel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "metrics/access.h"
#include "net/dial.h"
#include "net/proxy_env.h"
#include "net/stream.h"
#include "runtime/drain.h"

namespace vantrel::http_proxy {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kCopyBuffer = 32 * 1024;
constexpr size_t kProbeBuffer = 1024;
constexpr int kPipeSize = 1 << 20;
constexpr int kKeepAliveSeconds = 15;

// Forwards to the wrapped stream without a coroutine frame of its own: idle
// tunnels hold one pending wait per direction.
class SharedStream : public http::Stream {
 public:
  SharedStream(std::unique_ptr<http::Stream> inner, asio::any_io_executor executor)
      : inner_(std::move(inner)), executor_(std::move(executor)) {}
  // A stream taken over from the server finishes closing on its loop: let
  // it go only after what was queued there before.
  ~SharedStream() override {
    if (executor_) asio::post(executor_, [inner = std::move(inner_)] {});
  }

  http::Task<Result<size_t>> ReadSome(std::span<char> buffer) override {
    return closed_ ? Closed<size_t>() : inner_->ReadSome(buffer);
  }
  http::Task<Result<void>> WriteAll(std::span<const char> data) override {
    return closed_ ? Closed<void>() : inner_->WriteAll(data);
  }
  void Close() override {
    closed_ = true;
    inner_->Close();
  }
  void Abort() override {
    closed_ = true;
    inner_->Abort();
  }
  int PlainFd() const override { return closed_ ? -1 : inner_->PlainFd(); }
  tcp::socket* PlainSocket() override { return closed_ ? nullptr : inner_->PlainSocket(); }
  http::Task<Result<void>> WaitReadable() override {
    return closed_ ? Closed<void>() : inner_->WaitReadable();
  }
  http::Task<Result<void>> WaitWritable() override {
    return closed_ ? Closed<void>() : inner_->WaitWritable();
  }

 private:
  template <class T>
  static http::Task<Result<T>> Closed() {
    co_return Fail("use of closed network connection");
  }

  std::unique_ptr<http::Stream> inner_;
  asio::any_io_executor executor_;
  bool closed_ = false;
};

// A pipe between two sockets, made large when the system allows: splice pays
// only with a large pipe. Held only while bytes flow; an emptied pipe goes to
// a small per-thread pool, because making and enlarging one costs four system
// calls, paid by every flow that runs dry and starts again.
class Pipe {
 public:
  ~Pipe() { Close(); }
  bool open() const { return read_ >= 0; }
  size_t capacity() const { return capacity_; }
  int read_end() const { return read_; }
  int write_end() const { return write_; }

  bool Open() {
    if (!pool_.empty()) {
      Pooled pooled = pool_.back();
      pool_.pop_back();
      read_ = pooled.read;
      write_ = pooled.write;
      capacity_ = pooled.capacity;
      return true;
    }
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    read_ = fds[0];
    write_ = fds[1];
    // Past the per-user limit of pipe memory the default size stays.
    int size = fcntl(write_, F_SETPIPE_SZ, kPipeSize);
    if (size < 0) size = fcntl(write_, F_GETPIPE_SZ);
    capacity_ = size > 0 ? static_cast<size_t>(size) : 65536;
    return true;
  }
  void Close() {
    if (read_ >= 0) close(read_);
    if (write_ >= 0) close(write_);
    read_ = write_ = -1;
  }
  // Gives back a pipe that holds no bytes.
  void CloseEmpty() {
    if (open() && pool_.size() < kPooledPipes) {
      pool_.push_back({read_, write_, capacity_});
      read_ = write_ = -1;
    }
    Close();
  }

 private:
  static constexpr size_t kPooledPipes = 4;
  struct Pooled {
    int read;
    int write;
    size_t capacity;
  };
  static thread_local std::vector<Pooled> pool_;

  int read_ = -1;
  int write_ = -1;
  size_t capacity_ = 0;
};

thread_local std::vector<Pipe::Pooled> Pipe::pool_;

size_t Pending(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

enum class CopyEnd { kDone, kFallBack };

// Moves bytes socket to socket through a pipe. kFallBack when splice cannot
// serve these descriptors before anything was moved.
http::Task<CopyEnd> SpliceCopy(http::Stream& destination, http::Stream& source,
                               TunnelAccount* account, metrics::TunnelDirection direction) {
  Pipe pipe;
  size_t in_pipe = 0;  // spliced in, not yet out
  // However the copy ends, an empty pipe goes back to the pool: the next
  // tunnel takes it instead of making one.
  struct GiveBack {
    Pipe& pipe;
    const size_t& in_pipe;
    ~GiveBack() {
      if (in_pipe == 0) pipe.CloseEmpty();
    }
  } give_back{pipe, in_pipe};
  bool moved = false;
  // The source is read before any wait: the wait comes only after a splice
  // found it empty, so it has nothing to look at first.
  for (bool empty = false;;) {
    if (empty) {
      // Idle: wait without a pipe.
      if (!co_await source.WaitReadable()) co_return CopyEnd::kDone;
      empty = false;
    }
    if (!pipe.open() && !pipe.Open()) co_return moved ? CopyEnd::kDone : CopyEnd::kFallBack;
    // Descriptors are looked up after every wait: the other direction may
    // have closed the connection meanwhile.
    int in = source.PlainFd();
    int out = destination.PlainFd();
    if (in < 0 || out < 0) co_return CopyEnd::kDone;
    ssize_t n = splice(in, nullptr, pipe.write_end(), nullptr, pipe.capacity(),
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) co_return CopyEnd::kDone;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pipe.CloseEmpty();  // nothing in flight: give the pipe back while idle
        empty = true;
        continue;
      }
      co_return !moved && errno == EINVAL ? CopyEnd::kFallBack : CopyEnd::kDone;
    }
    moved = true;
    in_pipe = static_cast<size_t>(n);
    while (in_pipe > 0) {
      out = destination.PlainFd();
      if (out < 0) co_return CopyEnd::kDone;
      ssize_t m = splice(pipe.read_end(), nullptr, out, nullptr, in_pipe,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (!co_await destination.WaitWritable()) co_return CopyEnd::kDone;
          continue;
        }
        co_return CopyEnd::kDone;
      }
      in_pipe -= static_cast<size_t>(m);
      if (account) account->Add(direction, static_cast<size_t>(m));
    }
  }
}

// Copies through a buffer. The large buffer is held only while bytes flow: a
// plain source is waited on without one, other sources read into a small
// buffer until a read fills it.
http::Task<void> BufferCopy(http::Stream& destination, http::Stream& source, TunnelAccount* account,
                            metrics::TunnelDirection direction) {
  std::unique_ptr<char[]> large;
  std::array<char, kProbeBuffer> small;
  for (;;) {
    bool plain = source.PlainFd() >= 0;
    if (plain && !large) {
      if (!co_await source.WaitReadable()) co_return;
    }
    if ((plain || large) && !large) large = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    std::span<char> buffer =
        large ? std::span<char>(large.get(), kCopyBuffer) : std::span<char>(small);
    Result<size_t> n = co_await source.ReadSome(buffer);
    if (!n || *n == 0) co_return;
    if (!co_await destination.WriteAll(buffer.first(*n))) co_return;
    if (account) account->Add(direction, *n);
    if (plain) {
      int fd = source.PlainFd();
      if (fd < 0) co_return;
      if (Pending(fd) == 0) large.reset();
    } else if (!large && *n == small.size()) {
      large = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
    } else if (large && *n <= small.size()) {
      large.reset();
    }
  }
}

// A tunnel's two directions between two plain TCP sockets, each spliced as
// SpliceCopy does, but run by plain completion handlers instead of
// coroutines: a direction that waits holds only its pending wait on the
// socket (which holds the tunnel), so an idle tunnel keeps no coroutine
// frames. Everything runs on the tunnel's loop.
class SpliceTunnel : public std::enable_shared_from_this<SpliceTunnel> {
 public:
  SpliceTunnel(asio::any_io_executor loop, std::shared_ptr<http::Stream> client,
               std::shared_ptr<http::Stream> origin, std::shared_ptr<TunnelAccount> account)
      : loop_(std::move(loop)),
        client_(std::move(client)),
        origin_(std::move(origin)),
        account_(std::move(account)) {
    flows_[0].source = flows_[1].destination = client_.get();
    flows_[0].destination = flows_[1].source = origin_.get();
    flows_[0].direction = metrics::TunnelDirection::kClientToOrigin;
    flows_[1].direction = metrics::TunnelDirection::kOriginToClient;
  }

  void Start() {
    Step(0);
    Step(1);
  }

 private:
  struct Flow {
    http::Stream* source = nullptr;
    http::Stream* destination = nullptr;
    metrics::TunnelDirection direction{};
    Pipe pipe;
    size_t in_pipe = 0;  // spliced in, not yet out
    bool moved = false;
  };

  // Moves what there is until a socket would block (and waits for it), or
  // the direction ends. Descriptors are looked up before every splice: the
  // other direction may have closed the connections meanwhile.
  void Step(size_t i) {
    Flow& flow = flows_[i];
    for (;;) {
      int out = flow.destination->PlainFd();
      if (out < 0) return End(flow);
      if (flow.in_pipe > 0) {
        ssize_t m = splice(flow.pipe.read_end(), nullptr, out, nullptr, flow.in_pipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (m < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) return Wait(i, *flow.destination, tcp::socket::wait_write);
          return End(flow);
        }
        flow.in_pipe -= static_cast<size_t>(m);
        if (account_) account_->Add(flow.direction, static_cast<size_t>(m));
        continue;
      }
      if (!flow.pipe.open() && !flow.pipe.Open()) return flow.moved ? End(flow) : FallBack(i);
      int in = flow.source->PlainFd();
      if (in < 0) return End(flow);
      ssize_t n = splice(in, nullptr, flow.pipe.write_end(), nullptr, flow.pipe.capacity(),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n == 0) return End(flow);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          // Idle: wait without a pipe.
          flow.pipe.CloseEmpty();
          return Wait(i, *flow.source, tcp::socket::wait_read);
        }
        return !flow.moved && errno == EINVAL ? FallBack(i) : End(flow);
      }
      flow.moved = true;
      flow.in_pipe = static_cast<size_t>(n);
    }
  }

  // A readable wait re-arms the descriptor, so a wake-up that came before it
  // is not missed (see AwaitReadable); a writable one that wakes early only
  // costs a splice that finds the socket full again.
  void Wait(size_t i, http::Stream& stream, tcp::socket::wait_type type) {
    tcp::socket* socket = stream.PlainSocket();
    if (!socket) return End(flows_[i]);
    socket->async_wait(type, asio::bind_executor(loop_, [self = shared_from_this(),
                                                         i](const boost::system::error_code& ec) {
                         if (ec) return self->End(self->flows_[i]);
                         self->Step(i);
                       }));
  }

  // The end of a direction closes both connections, as transfer does.
  void End(Flow& flow) {
    if (flow.in_pipe == 0) flow.pipe.CloseEmpty();
    flow.pipe.Close();
    flow.source->Close();
    flow.destination->Close();
  }

  // Splice cannot serve these descriptors: the direction copies instead.
  void FallBack(size_t i) {
    flows_[i].pipe.CloseEmpty();
    asio::co_spawn(loop_, CopyRest(shared_from_this(), i), [](std::exception_ptr) {});
  }

  static http::Task<void> CopyRest(std::shared_ptr<SpliceTunnel> self, size_t i) {
    Flow& flow = self->flows_[i];
    co_await BufferCopy(*flow.destination, *flow.source, self->account_.get(), flow.direction);
    flow.source->Close();
    flow.destination->Close();
  }

  // In flight, for a drain, until both directions have ended; the last to go.
  runtime::DrainWatch in_flight_;
  asio::any_io_executor loop_;
  std::shared_ptr<http::Stream> client_;
  std::shared_ptr<http::Stream> origin_;
  std::shared_ptr<TunnelAccount> account_;
  Flow flows_[2];
};

}  // namespace

http::Task<Result<std::unique_ptr<http::Stream>>> DialTcp(std::string_view target,
                                                          const net::DialPolicy* policy) {
  Result<tcp::socket> socket =
      co_await net::DialSocket(target, kKeepAliveSeconds, std::chrono::milliseconds(0), policy);
  if (!socket) co_return Fail(socket.error());
  net::Loop loop = net::LoopOf(*socket);
  co_return std::make_unique<net::TcpStream>(std::move(*socket), std::move(loop));
}

std::shared_ptr<http::Stream> Share(std::unique_ptr<http::Stream> stream,
                                    asio::any_io_executor executor) {
  return std::make_shared<SharedStream>(std::move(stream), std::move(executor));
}

TunnelAccount::TunnelAccount(const http::Request& request, metrics::Clock::time_point started)
    : started_(started) {
  if (metrics::AccessLogOn()) {
    peer_ = request.remote_addr;
    target_ = request.host;
  }
}

TunnelAccount::~TunnelAccount() {
  metrics::TunnelClosed();
  if (!metrics::AccessLogOn()) return;
  metrics::WriteAccess({.kind = "tunnel",
                        .peer = peer_,
                        .method = "CONNECT",
                        .host = target_,
                        .status = 200,
                        .received = bytes_[0],
                        .sent = bytes_[1],
                        .duration = metrics::Clock::now() - started_});
}

http::Task<void> transfer(std::shared_ptr<http::Stream> destination,
                          std::shared_ptr<http::Stream> source,
                          std::shared_ptr<TunnelAccount> account,
                          metrics::TunnelDirection direction) {
  int in = source->PlainFd();
  int out = destination->PlainFd();
  bool copied = false;
  if (in >= 0 && out >= 0) {
    copied = co_await SpliceCopy(*destination, *source, account.get(), direction) == CopyEnd::kDone;
  }
  if (!copied) co_await BufferCopy(*destination, *source, account.get(), direction);
  source->Close();
  destination->Close();
}

void StartTunnel(asio::any_io_executor loop, std::shared_ptr<http::Stream> client,
                 std::shared_ptr<http::Stream> origin, std::shared_ptr<TunnelAccount> account) {
  if (client->PlainSocket() && origin->PlainSocket()) {
    std::make_shared<SpliceTunnel>(std::move(loop), std::move(client), std::move(origin),
                                   std::move(account))
        ->Start();
    return;
  }
  // The tunnel is in flight, for a drain, until both directions have ended.
  auto in_flight = std::make_shared<runtime::DrainWatch>();
  asio::co_spawn(loop, transfer(origin, client, account, metrics::TunnelDirection::kClientToOrigin),
                 [in_flight](std::exception_ptr) {});
  asio::co_spawn(
      loop, transfer(client, origin, std::move(account), metrics::TunnelDirection::kOriginToClient),
      [in_flight](std::exception_ptr) {});
}

}  // namespace vantrel::http_proxy
