#include "net/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <expected>
#include <future>

#include "base/format.h"
#include "logger/std_logger.h"
#include "net/address.h"
#include "net/dial_policy.h"
#include "net/error_text.h"
#include "runtime/drain.h"
#include "runtime/io_runtime.h"

namespace vantrel::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using runtime::Task;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kFirstRetry = std::chrono::milliseconds(5);
constexpr auto kMaxRetry = std::chrono::milliseconds(1000);

// How long the accept loop waits at its cap before it looks again, should
// a wake-up have been missed.
constexpr auto kCapRecheck = std::chrono::seconds(1);

// Connections taken at once from the backlog after each wake-up.
constexpr int kAcceptBatch = 64;

// Accept failures that pass: the process or system is short of something, or
// a connection failed before it was accepted (a firewall rule refusing it is
// one: EPERM).
bool TemporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EINTR:
    case EAGAIN:
    case ECONNRESET:
    case ETIMEDOUT:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ENETDOWN:
    case EPERM:
      return true;
    default:
      return false;
  }
}

std::string DurationText(std::chrono::milliseconds d) {
  if (d >= std::chrono::seconds(1) && d.count() % 1000 == 0) return Format("%ds", d.count() / 1000);
  return Format("%dms", d.count());
}

std::string ListenerText(const tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  tcp::endpoint local = acceptor.local_endpoint(ec);
  return ec ? std::string("listener") : EndpointText(local);
}

void SetConnectionOptions(tcp::acceptor& acceptor, const ListenOptions& options) {
  boost::system::error_code ignored;
  if (options.no_delay) acceptor.set_option(tcp::no_delay(true), ignored);
  if (options.keep_alive_seconds > 0) {
    acceptor.set_option(asio::socket_base::keep_alive(true), ignored);
    int seconds = options.keep_alive_seconds;
    setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
  }
}

// Takes one connection from the backlog, without waiting: its descriptor,
// made non-blocking, or would_block when none is waiting.
std::expected<int, boost::system::error_code> AcceptNow(tcp::acceptor& acceptor,
                                                        tcp::endpoint& peer) {
  for (;;) {
    socklen_t length = static_cast<socklen_t>(peer.capacity());
    int fd =
        ::accept4(acceptor.native_handle(), peer.data(), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      peer.resize(length);
      return fd;
    }
    // A connection that failed before it was taken is not the listener's
    // failure: take the next.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(make_error_code(asio::error::would_block));
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
}

}  // namespace

Result<tcp::acceptor> Listen(asio::io_context& context, int64_t port,
                             const ListenOptions& options) {
  if (port < 0 || port > 65535) return Fail(Format("listen tcp: address %d: invalid port", port));
  auto fail = [&](std::string_view op, const boost::system::error_code& ec) {
    return Fail(Format("listen tcp :%d: %s: %s", port, op, IoErrorText(ec)));
  };
  boost::system::error_code ec;
  tcp::acceptor acceptor(context);
  tcp::endpoint endpoint(asio::ip::address_v6::any(), static_cast<uint16_t>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    // No IPv6 on this host: every IPv4 address then.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail("socket", ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  // Set before listening, so that every connection inherits them.
  SetConnectionOptions(acceptor, options);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  boost::system::error_code ignored;
  NoteOwnPort(acceptor.local_endpoint(ignored).port());
  return acceptor;
}

Task<std::optional<AcceptFailure>> AcceptLoop(tcp::acceptor& acceptor, ConnStarter start,
                                              AcceptOptions options) {
  // The drain shuts the socket; the registration ends with the loop, before
  // the owner closes it.
  std::optional<runtime::ListenerWatch> watch;
  if (options.drained) watch.emplace(acceptor.native_handle());
  auto stopped = [&] { return options.drained && runtime::Draining(); };
  const std::shared_ptr<ConnectionGate>& gate = options.gate;
  std::chrono::milliseconds delay(0);
  asio::steady_timer timer(acceptor.get_executor());
  // At the cap, the loop waits on this until a connection closes.
  auto room = std::make_shared<asio::steady_timer>(acceptor.get_executor());
  if (gate) {
    gate->SetWaker([room, executor = acceptor.get_executor()] {
      asio::post(executor, [room] { room->cancel(); });
    });
  }
  tcp::endpoint peer;
  auto& own = static_cast<asio::io_context&>(acceptor.get_executor().context());
  runtime::ConnectionLoops& loops = asio::use_service<runtime::ConnectionLoops>(own);
  // The backlog is taken without waiting.
  boost::system::error_code setup;
  acceptor.non_blocking(true, setup);
  if (setup) {
    co_return AcceptFailure{
        setup, Format("accept tcp %s: %s", ListenerText(acceptor), IoErrorText(setup))};
  }
  for (;;) {
    // Take the whole backlog at each wake-up, up to a batch: each wait for
    // the next connection completes only after every other ready handler
    // has run, so a busy loop would otherwise accept one connection per turn.
    boost::system::error_code ec;
    if (gate && !gate->HasRoom()) {
      // Connections wait in the backlog until one of ours closes.
      if (gate->Pause()) {
        room->expires_after(kCapRecheck);
        co_await room->async_wait(kTuple);
      }
      if (stopped()) co_return std::nullopt;
      continue;
    }
    for (int i = 0; i < kAcceptBatch && (!gate || gate->HasRoom()); ++i) {
      auto fd = AcceptNow(acceptor, peer);
      if (!fd) {
        ec = fd.error();
        break;
      }
      delay = std::chrono::milliseconds(0);
      // The next loop in turn takes the connection.
      asio::io_context& loop = options.deal ? loops.Next(own) : own;
      ec = start(loop, *fd, peer, gate ? gate->Take() : ConnectionSlot());
      if (ec) break;
    }
    if (gate && !gate->HasRoom() && (!ec || ec == asio::error::would_block)) continue;
    if (!ec || ec == asio::error::would_block) {
      auto [waited] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
      ec = waited;
      if (!ec) continue;
    }
    if (stopped()) co_return std::nullopt;
    std::string text =
        Format("accept tcp %s: accept4: %s", ListenerText(acceptor), IoErrorText(ec));
    if (!TemporaryAcceptError(ec)) co_return AcceptFailure{ec, std::move(text)};
    delay = delay.count() == 0 ? kFirstRetry : std::min(delay * 2, kMaxRetry);
    if (options.log_retries) {
      logger::StdPrint(Format("http: Accept error: %s; retrying in %s", text, DurationText(delay)));
    }
    timer.expires_after(delay);
    co_await timer.async_wait(kTuple);
  }
}

std::optional<AcceptFailure> RunAcceptLoop(tcp::acceptor& acceptor, ConnStarter start,
                                           AcceptOptions options) {
  std::promise<std::optional<AcceptFailure>> done;
  auto ended = done.get_future();
  asio::co_spawn(acceptor.get_executor(),
                 AcceptLoop(acceptor, std::move(start), std::move(options)),
                 [&done](std::exception_ptr failure, std::optional<AcceptFailure> result) {
                   if (failure) result = AcceptFailure{{}, "http: accept loop failed"};
                   done.set_value(std::move(result));
                 });
  return ended.get();
}

}  // namespace vantrel::net
