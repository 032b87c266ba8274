#include "http/conn_stream.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "base/format.h"
#include "net/error_text.h"
#include "net/socket_wait.h"

namespace vantrel::http::internal {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long a closing connection waits for the peer to take its last bytes.
constexpr auto kDrainTime = std::chrono::milliseconds(500);

// Reads and drops what the peer still sends until it closes or `deadline`.
Task<void> Drain(tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(socket.get_executor(), kDrainTime);
  auto drain = [&]() -> Task<void> {
    char sink[4096];
    // The end (or a reset) may have been met already, by a read that left the
    // reactor waiting for a fresh edge: ask the socket itself first. Then
    // every read goes through the reactor, so the timer can end a peer that
    // keeps sending.
    if (auto now = net::ReceiveNow(socket, sink); now && std::get<0>(*now)) co_return;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  };
  co_await (drain() || timer.async_wait(asio::use_awaitable));
}

}  // namespace

// ---- ConnStream: deferred watches ----------------------------------------

struct ConnStream::PendingWatch {
  PendingWatch(ConnStream& stream, std::shared_ptr<Cancellation> cancel)
      : stream(stream), loop(stream.loop_), cancel(std::move(cancel)) {}
  ConnStream& stream;
  Loop loop;
  std::shared_ptr<Cancellation> cancel;
  // Set on the loop; the starter reads it to skip what is no longer wanted.
  std::atomic<bool> dropped = false;
};

// Begins the watches asked for on one execution context, one to two ticks of
// kWatchDelay later: a list of the watches asked for since the last tick and a
// list of those asked for before it, which are due. A timer runs only while
// either list holds some.
class WatchStarter : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WatchStarter(asio::execution_context& context) : service(context) {}

  static WatchStarter& Of(const Loop& loop) {
    return asio::use_service<WatchStarter>(loop.context());
  }

  void Add(std::shared_ptr<ConnStream::PendingWatch> watch) {
    std::lock_guard lock(mutex_);
    if (!timer_) timer_.emplace(watch->loop);
    fresh_.push_back(std::move(watch));
    if (!armed_) Arm();
  }

 private:
  using List = std::vector<std::shared_ptr<ConnStream::PendingWatch>>;

  void shutdown() override {
    std::lock_guard lock(mutex_);
    fresh_.clear();
    due_.clear();
    timer_.reset();
  }

  // Called with the mutex held.
  void Arm() {
    armed_ = true;
    timer_->expires_after(kWatchDelay);
    timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) Tick();
    });
  }

  void Tick() {
    List due;
    {
      std::lock_guard lock(mutex_);
      due.swap(due_);
      due_.swap(fresh_);
      armed_ = false;
      if (!due_.empty()) Arm();
    }
    for (auto& watch : due) {
      if (watch->dropped.load(std::memory_order_relaxed)) continue;
      const Loop& loop = watch->loop;
      asio::post(loop, [watch] {
        if (watch->dropped) return;
        ConnStream& stream = watch->stream;
        stream.pending_watch_.reset();
        stream.BeginWatch([cancel = std::move(watch->cancel)] { cancel->Fire(); });
      });
    }
  }

  std::mutex mutex_;
  List fresh_;
  List due_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
};

ConnStream::~ConnStream() {
  if (pending_watch_) pending_watch_->dropped = true;
}

void ConnStream::StartWatch(std::shared_ptr<Cancellation> cancel) {
  if (pending_watch_) return;
  pending_watch_ = std::make_shared<PendingWatch>(*this, std::move(cancel));
  if (!starter_) starter_ = &WatchStarter::Of(loop_);
  starter_->Add(pending_watch_);
}

void ConnStream::StopWatch() {
  if (pending_watch_) {
    pending_watch_->dropped = true;
    pending_watch_.reset();
    return;
  }
  EndWatch();
}

void ConnStream::Release() {
  StopWatch();
  released_ = true;
}

// ---- ConnStream: hopping onto the loop after a takeover, from elsewhere ---

Task<Result<size_t>> ConnStream::ReadSome(std::span<char> buffer) {
  if (OnLoop()) co_return co_await DoReadSome(buffer);
  co_return co_await asio::co_spawn(loop_, DoReadSome(buffer), asio::use_awaitable);
}

Task<Result<void>> ConnStream::WriteAll(std::span<const char> data) {
  asio::const_buffer buffer(data.data(), data.size());
  if (OnLoop()) co_return co_await DoWrite(std::span(&buffer, 1));
  co_return co_await asio::co_spawn(loop_, DoWrite(std::span(&buffer, 1)), asio::use_awaitable);
}

Task<Result<void>> ConnStream::WriteBuffers(std::span<const asio::const_buffer> buffers) {
  if (OnLoop()) co_return co_await DoWrite(buffers);
  co_return co_await asio::co_spawn(loop_, DoWrite(buffers), asio::use_awaitable);
}

// ---- TcpStream ----------------------------------------------------------

TcpStream::TcpStream(tcp::socket socket, Loop loop)
    : ConnStream(std::move(loop)), socket_(std::make_shared<tcp::socket>(std::move(socket))) {}

TcpStream::~TcpStream() {
  if (watch_) watch_->stopped = true;
  // Closing must happen on the loop when others may still use the socket;
  // the posted task keeps it alive.
  asio::post(loop_, [socket = socket_] {
    boost::system::error_code ec;
    socket->close(ec);
  });
}

int TcpStream::PlainFd() const { return net::NonBlockingFd(*socket_); }

std::optional<boost::system::error_code> TcpStream::ReadableBeforeWait() {
  if (!reads_->met_end && !reads_->unseen) return std::nullopt;
  std::optional<boost::system::error_code> now = net::ReadableNow(*socket_);
  // Nothing there, or bytes: no read has met the end (bytes come before it).
  if (!now || !*now) reads_->unseen = false;
  return now;
}

Task<Result<size_t>> TcpStream::DoReadSome(std::span<char> buffer) {
  auto socket = socket_;
  // Take what is already there, or the end, straight away: after a readable
  // wait that met the end of the stream, Asio's reactor waits for a fresh
  // edge before it reads again, and a peer that has closed sends none.
  std::optional<std::tuple<boost::system::error_code, size_t>> got;
  if (!buffer.empty()) got = net::ReceiveNow(*socket, buffer);
  if (!got) {
    got = co_await socket->async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    NoteRead(*reads_, std::get<0>(*got), std::get<1>(*got));
  }
  auto [ec, n] = *got;
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return Fail(Format("read: %s", net::IoErrorText(ec)));
  co_return n;
}

Task<Result<void>> TcpStream::DoWrite(std::span<const asio::const_buffer> buffers) {
  auto socket = socket_;
  auto [ec, n] = co_await asio::async_write(*socket, buffers, kTuple);
  if (ec) co_return Fail(Format("write: %s", net::IoErrorText(ec)));
  co_return Result<void>();
}

Task<Result<void>> TcpStream::DoWait(tcp::socket::wait_type type) {
  auto socket = socket_;
  // Two statements, not a conditional expression: g++ 12 destroys the
  // temporary of a co_await on a conditional twice.
  boost::system::error_code ec;
  if (type == tcp::socket::wait_read) {
    std::tie(ec) = co_await net::AwaitReadable(*socket);
  } else {
    ec = co_await net::AwaitWritable(*socket);
  }
  if (ec) co_return Fail(Format("wait: %s", net::IoErrorText(ec)));
  co_return Result<void>();
}

Task<Result<void>> TcpStream::WaitReadable() {
  if (OnLoop()) co_return co_await DoWait(tcp::socket::wait_read);
  co_return co_await asio::co_spawn(loop_, DoWait(tcp::socket::wait_read), asio::use_awaitable);
}

Task<Result<void>> TcpStream::WaitWritable() {
  if (OnLoop()) co_return co_await DoWait(tcp::socket::wait_write);
  co_return co_await asio::co_spawn(loop_, DoWait(tcp::socket::wait_write), asio::use_awaitable);
}

void TcpStream::Close() {
  auto close = [socket = socket_] {
    boost::system::error_code ec;
    socket->close(ec);
  };
  if (released_) return asio::post(loop_, close);
  close();
}

// A peeking receive consumes nothing, so a watch can be dropped at any time
// without losing bytes: a takeover hands the socket over untouched.
void TcpStream::BeginWatch(std::function<void()> gone) {
  if (watch_) return;
  // Bytes waiting (a pipelined request) say nothing more; only the end of the
  // stream or an error tells that the client has gone.
  if (auto now = ReadableBeforeWait()) {
    if (*now) gone();
    return;
  }
  auto watch = std::make_shared<Watch>();
  watch_ = watch;
  socket_->async_receive(
      asio::buffer(&watch->byte, 1), asio::socket_base::message_peek,
      asio::bind_cancellation_slot(
          watch->cancel.slot(),
          asio::bind_executor(loop_, [this, watch, gone = std::move(gone), socket = socket_,
                                      reads = reads_](boost::system::error_code ec, size_t n) {
            // Noted even for a stopped watch: the reactor has seen it.
            NoteRead(*reads, ec, n);
            if (watch->stopped) return;
            watch_.reset();
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
            if (ec) gone();
          })));
}

void TcpStream::EndWatch() {
  if (!watch_) return;
  reads_->unseen = true;
  watch_->stopped = true;
  // The pending receive goes too: an idle connection keeps nothing of it.
  watch_->cancel.emit(asio::cancellation_type::all);
  watch_.reset();
}

void TcpStream::Release() {
  if (watch_) {
    EndWatch();
    // Nothing else is pending on the socket at a takeover.
    boost::system::error_code ec;
    socket_->cancel(ec);
  }
  ConnStream::Release();
}

Task<void> TcpStream::Shutdown() {
  auto socket = socket_;
  boost::system::error_code ec;
  socket->shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) co_await Drain(*socket);
  socket->close(ec);
}

// ---- TlsStream ----------------------------------------------------------

TlsStream::TlsStream(std::shared_ptr<SslStream> ssl, Loop loop)
    : ConnStream(std::move(loop)), ssl_(std::move(ssl)) {}

TlsStream::~TlsStream() {
  if (!released_ && background_) background_->gone = nullptr;
  asio::post(loop_, [ssl = ssl_] {
    boost::system::error_code ec;
    ssl->next_layer().close(ec);
  });
}

Task<Result<size_t>> TlsStream::DoReadSome(std::span<char> buffer) {
  if (auto background = background_) {
    while (background->active) {
      background->wake.expires_at(asio::steady_timer::time_point::max());
      co_await background->wake.async_wait(kTuple);
    }
    if (background->begin < background->end) {
      size_t n = std::min(buffer.size(), background->end - background->begin);
      std::memcpy(buffer.data(), background->data.data() + background->begin, n);
      background->begin += n;
      if (background->begin == background->end) background_.reset();
      co_return n;
    }
    background_.reset();
    if (net::IsEndOfStream(background->ec)) co_return size_t{0};
    if (background->ec) co_return Fail(Format("read: %s", net::IoErrorText(background->ec)));
  }
  auto ssl = ssl_;
  auto [ec, n] = co_await ssl->async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
  if (net::IsEndOfStream(ec)) co_return size_t{0};
  if (ec) co_return Fail(Format("read: %s", net::IoErrorText(ec)));
  co_return n;
}

Task<Result<void>> TlsStream::DoWrite(std::span<const asio::const_buffer> buffers) {
  auto ssl = ssl_;
  auto writing = writing_;
  *writing = true;
  auto [ec, n] = co_await asio::async_write(*ssl, buffers, kTuple);
  *writing = false;
  if (ec) co_return Fail(Format("write: %s", net::IoErrorText(ec)));
  co_return Result<void>();
}

void TlsStream::Close() { CloseSocket(true); }
void TlsStream::Abort() { CloseSocket(false); }

void TlsStream::CloseSocket(bool notify) {
  auto close = [ssl = ssl_, writing = writing_, notify] {
    boost::system::error_code ec;
    if (notify && !*writing && ssl->next_layer().is_open()) {
      // The peer learns that the stream ends here, if the alert fits in the
      // socket at once; its own close_notify is not waited for.
      ssl->next_layer().non_blocking(true, ec);
      ssl->shutdown(ec);
    }
    ssl->next_layer().close(ec);
  };
  if (released_) return asio::post(loop_, close);
  close();
}

// TLS records can only be seen by reading them; the bytes read are kept for
// the next ReadSome, so nothing is lost when the watch ends or the connection
// is taken over.
void TlsStream::BeginWatch(std::function<void()> gone) {
  if (background_) {
    // Already reading, or holding bytes the next request will take.
    if (background_->active) background_->gone = std::move(gone);
    return;
  }
  auto background = std::make_shared<BackgroundRead>(loop_);
  background->data.resize(4096);
  background->active = true;
  background->gone = std::move(gone);
  background_ = background;
  asio::co_spawn(
      loop_,
      [ssl = ssl_, background]() -> Task<void> {
        auto [ec, n] = co_await ssl->async_read_some(asio::buffer(background->data), kTuple);
        background->active = false;
        background->end = n;
        background->ec = ec;
        background->wake.cancel();
        if ((ec || n == 0) && background->gone) {
          auto gone = std::move(background->gone);
          background->gone = nullptr;
          gone();
        }
      },
      asio::detached);
}

void TlsStream::EndWatch() {
  if (background_) background_->gone = nullptr;
}

Task<void> TlsStream::Shutdown() {
  using namespace asio::experimental::awaitable_operators;
  auto ssl = ssl_;
  boost::system::error_code ec;
  if (auto background = background_; background && background->active) {
    // The shutdown both writes and reads: the background read must end first.
    background->gone = nullptr;
    ssl->next_layer().cancel(ec);
    while (background->active) {
      background->wake.expires_at(asio::steady_timer::time_point::max());
      co_await background->wake.async_wait(kTuple);
    }
  }
  asio::steady_timer timer(loop_, kDrainTime);
  co_await (ssl->async_shutdown(kTuple) || timer.async_wait(kTuple));
  ssl->next_layer().close(ec);
}

}  // namespace vantrel::http::internal
