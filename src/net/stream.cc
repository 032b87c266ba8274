#include "net/stream.h"

#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstring>

#include "base/format.h"
#include "net/error_text.h"

namespace vantrel::net {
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
    if (auto now = ReceiveNow(socket, sink); now && std::get<0>(*now)) co_return;
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  };
  co_await (drain() || timer.async_wait(asio::use_awaitable));
}

}  // namespace

// ---- SocketStream: hopping onto the loop after a takeover, from elsewhere -

// Where no hop is needed the operation itself is returned, without a frame
// of its own in between.
Task<Result<size_t>> SocketStream::ReadSome(std::span<char> buffer) {
  if (OnLoop()) return DoReadSome(buffer);
  return asio::co_spawn(loop_, DoReadSome(buffer), asio::use_awaitable);
}

Task<Result<void>> SocketStream::WriteAll(std::span<const char> data) {
  asio::const_buffer buffer(data.data(), data.size());
  if (OnLoop()) co_return co_await DoWrite(std::span(&buffer, 1));
  co_return co_await asio::co_spawn(loop_, DoWrite(std::span(&buffer, 1)), asio::use_awaitable);
}

Task<Result<void>> SocketStream::WriteBuffers(std::span<const asio::const_buffer> buffers) {
  if (OnLoop()) return DoWrite(buffers);
  return asio::co_spawn(loop_, DoWrite(buffers), asio::use_awaitable);
}

void SocketStream::Release() {
  EndWatch();
  released_ = true;
}

// ---- TcpStream ----------------------------------------------------------

TcpStream::TcpStream(tcp::socket socket, Loop loop)
    : SocketStream(std::move(loop)), shared_(std::make_shared<Shared>(std::move(socket))) {}

TcpStream::~TcpStream() {
  if (watch_) watch_->stopped = true;
  // A socket closed on the loop already has nothing left to close; what is
  // still queued on it holds the socket itself.
  if (!released_ && !shared_->socket.is_open()) return;
  // Closing must happen on the loop when others may still use the socket;
  // the posted task keeps it alive.
  asio::post(loop_, [shared = std::move(shared_)] {
    boost::system::error_code ec;
    shared->socket.close(ec);
  });
}

int TcpStream::PlainFd() const { return NonBlockingFd(shared_->socket); }

tcp::socket* TcpStream::PlainSocket() {
  return NonBlockingFd(shared_->socket) >= 0 ? &shared_->socket : nullptr;
}

std::optional<boost::system::error_code> TcpStream::ReadableBeforeWait() {
  Reads& reads = shared_->reads;
  if (reads.Trusted()) return std::nullopt;
  std::optional<boost::system::error_code> now = ReadableNow(shared_->socket);
  // Nothing there, or bytes: no read has met the end (bytes come before it).
  if (!now || !*now) reads.unseen = false;
  return now;
}

Task<Result<size_t>> TcpStream::DoReadSome(std::span<char> buffer) {
  auto shared = shared_;
  // What is there, or the end, first once the reactor may have met the end:
  // it would read again only on a fresh edge. Otherwise its own first try
  // does the same.
  std::optional<std::tuple<boost::system::error_code, size_t>> got;
  if (!shared->reads.Trusted() && !buffer.empty()) {
    got = ReceiveNow(shared->socket, buffer);
    if (!got || !std::get<0>(*got)) shared->reads.unseen = false;
  }
  if (!got) {
    got =
        co_await shared->socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    Note(shared->reads, std::get<0>(*got), std::get<1>(*got));
  }
  auto [ec, n] = *got;
  if (ec == asio::error::eof) co_return size_t{0};
  if (ec) co_return Fail(Format("read: %s", IoErrorText(ec)));
  co_return n;
}

Task<Result<void>> TcpStream::DoWrite(std::span<const asio::const_buffer> buffers) {
  auto shared = shared_;
  auto [ec, n] = co_await asio::async_write(shared->socket, buffers, kTuple);
  if (ec) co_return Fail(Format("write: %s", IoErrorText(ec)));
  co_return Result<void>();
}

Task<Result<void>> TcpStream::DoWait(tcp::socket::wait_type type) {
  auto shared = shared_;
  // Two statements, not a conditional expression: g++ 12 destroys the
  // temporary of a co_await on a conditional twice.
  boost::system::error_code ec;
  if (type == tcp::socket::wait_read) {
    std::tie(ec) = co_await AwaitReadable(shared->socket);
  } else {
    ec = co_await AwaitWritable(shared->socket);
  }
  if (ec) co_return Fail(Format("wait: %s", IoErrorText(ec)));
  co_return Result<void>();
}

Task<Result<void>> TcpStream::WaitReadable() {
  if (OnLoop()) return DoWait(tcp::socket::wait_read);
  return asio::co_spawn(loop_, DoWait(tcp::socket::wait_read), asio::use_awaitable);
}

Task<Result<void>> TcpStream::WaitWritable() {
  if (OnLoop()) return DoWait(tcp::socket::wait_write);
  return asio::co_spawn(loop_, DoWait(tcp::socket::wait_write), asio::use_awaitable);
}

void TcpStream::Close() {
  auto close = [shared = shared_] {
    boost::system::error_code ec;
    shared->socket.close(ec);
  };
  if (released_) return asio::post(loop_, close);
  close();
}

// A peeking receive consumes nothing, so a watch can be dropped at any time
// without losing bytes: a takeover hands the socket over untouched.
void TcpStream::WatchEnd(std::function<void()> gone) {
  if (watch_) return;
  // Bytes waiting (a pipelined request) say nothing more; only the end of the
  // stream or an error tells that the peer has gone.
  if (auto now = ReadableBeforeWait()) {
    if (*now) gone();
    return;
  }
  auto watch = std::make_shared<Watch>();
  watch_ = watch;
  shared_->socket.async_receive(
      asio::buffer(&watch->byte, 1), asio::socket_base::message_peek,
      asio::bind_cancellation_slot(
          watch->cancel.slot(),
          asio::bind_executor(loop_, [this, watch, gone = std::move(gone), shared = shared_](
                                         boost::system::error_code ec, size_t n) {
            // Noted even for a stopped watch: the reactor has seen it.
            Note(shared->reads, ec, n);
            if (watch->stopped) return;
            watch_.reset();
            if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
            if (ec) gone();
          })));
}

void TcpStream::EndWatch() {
  if (!watch_) return;
  shared_->reads.unseen = true;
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
    shared_->socket.cancel(ec);
  }
  SocketStream::Release();
}

Task<void> TcpStream::Shutdown() {
  auto shared = shared_;
  boost::system::error_code ec;
  shared->socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) co_await Drain(shared->socket);
  shared->socket.close(ec);
}

// ---- TlsStream ----------------------------------------------------------

TlsStream::TlsStream(std::shared_ptr<SslStream> ssl, Loop loop)
    : SocketStream(std::move(loop)), ssl_(std::move(ssl)) {}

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
    if (IsEndOfStream(background->ec)) co_return size_t{0};
    if (background->ec) co_return Fail(Format("read: %s", IoErrorText(background->ec)));
  }
  auto ssl = ssl_;
  auto [ec, n] = co_await ssl->async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
  if (IsEndOfStream(ec)) co_return size_t{0};
  if (ec) co_return Fail(Format("read: %s", IoErrorText(ec)));
  co_return n;
}

Task<Result<void>> TlsStream::DoWrite(std::span<const asio::const_buffer> buffers) {
  auto ssl = ssl_;
  auto writing = writing_;
  *writing = true;
  auto [ec, n] = co_await asio::async_write(*ssl, buffers, kTuple);
  *writing = false;
  if (ec) co_return Fail(Format("write: %s", IoErrorText(ec)));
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
void TlsStream::WatchEnd(std::function<void()> gone) {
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

}  // namespace vantrel::net
