#include "http/socket_wait.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <variant>

namespace vantrel::http {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How often a wait for readiness looks at the socket itself, in case the edge
// that would have woken it was missed.
constexpr auto kRecheck = std::chrono::milliseconds(100);

// Waits for an edge, and looks at the socket itself (poll honours the
// socket's receive low-water mark) every so often in case the edge came
// before the wait was registered.
asio::awaitable<error_code> AwaitPolled(asio::ip::tcp::socket& socket,
                                        asio::socket_base::wait_type wait, short events,
                                        bool look_first) {
  using namespace asio::experimental::awaitable_operators;
  auto ready = [&] {
    pollfd p = {socket.native_handle(), events, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  if (look_first && ready()) co_return error_code();
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    timer.expires_after(kRecheck);
    auto first = co_await (socket.async_wait(wait, kTuple) || timer.async_wait(kTuple));
    if (first.index() == 0) co_return std::get<0>(std::get<0>(first));
    if (ready()) co_return error_code();
  }
}

// What Asio records of a socket (non-blocking, possibly a duplicate) is kept
// in its implementation, which basic_socket holds as a protected member.
struct SocketRecord : asio::ip::tcp::socket {
  static asio::detail::socket_ops::state_type& StateOf(asio::ip::tcp::socket& socket) {
    auto impl = &SocketRecord::impl_;
    return (socket.*impl).get_implementation().state_;
  }
};

}  // namespace

std::optional<std::tuple<error_code, size_t>> ReceiveNow(asio::ip::tcp::socket& socket,
                                                         std::span<char> buffer, int flags) {
  for (;;) {
    ssize_t n = ::recv(socket.native_handle(), buffer.data(), buffer.size(), flags | MSG_DONTWAIT);
    if (n > 0) return std::tuple(error_code(), static_cast<size_t>(n));
    if (n == 0) return std::tuple(error_code(asio::error::eof), size_t{0});
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return std::tuple(error_code(errno, boost::system::system_category()), size_t{0});
  }
}

std::optional<error_code> ReadableNow(asio::ip::tcp::socket& socket) {
  char byte;
  auto now = ReceiveNow(socket, std::span(&byte, 1), MSG_PEEK);
  if (!now) return std::nullopt;
  return std::get<0>(*now);
}

asio::awaitable<error_code> AwaitWritable(asio::ip::tcp::socket& socket) {
  // The caller's write has just found the socket full: wait first.
  return AwaitPolled(socket, asio::socket_base::wait_write, POLLOUT, false);
}

asio::awaitable<error_code> AwaitPollReadable(asio::ip::tcp::socket& socket) {
  return AwaitPolled(socket, asio::socket_base::wait_read, POLLIN, true);
}

int NonBlockingFd(asio::ip::tcp::socket& socket) {
  if (!socket.is_open()) return -1;
  boost::system::error_code ec;
  if (!socket.native_non_blocking()) socket.native_non_blocking(true, ec);
  return ec ? -1 : socket.native_handle();
}

error_code AdoptNewSocket(asio::ip::tcp::socket& socket, const asio::ip::tcp& protocol, int fd) {
  error_code ec;
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  namespace ops = asio::detail::socket_ops;
  ops::state_type& state = SocketRecord::StateOf(socket);
  state = static_cast<ops::state_type>((state & ~ops::possible_dup) | ops::internal_non_blocking);
  return ec;
}

}  // namespace vantrel::http
