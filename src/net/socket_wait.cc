#include "net/socket_wait.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

namespace vantrel::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Deferred waits resume the waiting frame from their handler, without the two
// frames of their own that use_awaitable keeps while they wait.
constexpr auto kTuple = asio::as_tuple(asio::deferred);

// Waits until poll reports `events` on the socket (poll honours the socket's
// receive low-water mark). Asio's wait re-arms the descriptor in the reactor
// (EPOLL_CTL_MOD), and the kernel then looks at the socket afresh, so an edge
// that came before the wait began still wakes it: no timer is needed, and an
// idle connection costs nothing while it waits.
asio::awaitable<error_code> AwaitPolled(asio::ip::tcp::socket& socket,
                                        asio::socket_base::wait_type wait, short events,
                                        bool look_first) {
  auto ready = [&] {
    pollfd p = {socket.native_handle(), events, 0};
    return ::poll(&p, 1, 0) > 0;
  };
  if (look_first && ready()) co_return error_code();
  for (;;) {
    auto [ec] = co_await socket.async_wait(wait, kTuple);
    if (ec || ready()) co_return ec;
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

}  // namespace vantrel::net
