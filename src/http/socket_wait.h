#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <span>
#include <tuple>

namespace vantrel::http {

// Readiness waits that cannot miss a wake-up. Asio's reactor is edge-triggered
// and a plain async_wait completes only on the next edge: one that arrives
// between a read or write that found nothing to do and the wait's
// registration is lost, and a connection whose peer has nothing more to send
// would then wait forever.

// A receive tried on the socket itself, not through the reactor: nothing when
// it would block, else what a receive through the reactor completes with (the
// bytes, eof for the end, or the error). Try it before every read or readable
// wait that may follow a receive that met the end: once a receive on a socket
// has completed with nothing (the end of the stream or an error), Asio's
// reactor tries no other receive until a fresh edge, and a peer that has
// closed or reset sends none, so the read or wait would last for ever.
std::optional<std::tuple<boost::system::error_code, size_t>> ReceiveNow(
    boost::asio::ip::tcp::socket& socket, std::span<char> buffer, int flags = 0);

// Whether a receive through the reactor that completed like this met the end
// of the stream or an error. Asio's reactor then tries no other receive on the
// socket until a fresh edge, which a closed peer never sends: the next read or
// readable wait must look at the socket itself first (ReceiveNow).
inline bool MetEnd(const boost::system::error_code& ec, size_t n) {
  return ec != boost::asio::error::operation_aborted && (ec || n == 0);
}

// Whether a read would not block now, asked of the socket itself (a peeking
// ReceiveNow): nothing while no bytes, end or error are waiting, else the
// outcome in the form the peeking receive below gives it (no error for bytes,
// eof for the end, or the error).
std::optional<boost::system::error_code> ReadableNow(boost::asio::ip::tcp::socket& socket);

// Completes once a read would not block: bytes, the end of the stream or an
// error are waiting. Nothing is consumed. A peeking receive is tried at once
// and again on every edge, under the reactor's own lock, so no edge is missed;
// it peeks into `scratch`, which must outlive the wait. The operation is
// returned as it is, without a coroutine frame of its own: idle connections
// and tunnels each hold one.
inline auto AwaitReadable(boost::asio::ip::tcp::socket& socket, char& scratch) {
  return socket.async_receive(boost::asio::buffer(&scratch, 1),
                              boost::asio::socket_base::message_peek,
                              boost::asio::as_tuple(boost::asio::use_awaitable));
}

// The failure of a readable wait; the end of the stream is not one (the read
// that follows reports it).
inline boost::system::error_code ReadableError(
    const std::tuple<boost::system::error_code, size_t>& waited) {
  const boost::system::error_code& ec = std::get<0>(waited);
  return ec == boost::asio::error::eof ? boost::system::error_code() : ec;
}

// The socket's descriptor in non-blocking mode, for calls made on it
// directly (splice): switched to it only when Asio's record of the socket
// says it is not yet, which after any asynchronous operation it is. -1 when
// the socket is closed or cannot be switched.
int NonBlockingFd(boost::asio::ip::tcp::socket& socket);

// Gives `socket` a descriptor this process has just made, non-blocking
// (accept4 or socket with SOCK_NONBLOCK), and that it shares with no other
// descriptor. Asio takes any descriptor handed to it for blocking and for a
// possible duplicate: it would switch it to non-blocking before its first wait
// (an ioctl) and, when it is closed, take it out of the reactor by hand (an
// epoll_ctl), which closing a socket's only descriptor does by itself. The
// descriptor is closed if it cannot be given.
boost::system::error_code AdoptNewSocket(boost::asio::ip::tcp::socket& socket,
                                         const boost::asio::ip::tcp& protocol, int fd);

// Completes once a write would not block, or with the socket's error.
boost::asio::awaitable<boost::system::error_code> AwaitWritable(
    boost::asio::ip::tcp::socket& socket);

// Completes once poll reports the socket readable, which, unlike a read,
// honours its receive low-water mark (SO_RCVLOWAT), or with its error.
boost::asio::awaitable<boost::system::error_code> AwaitPollReadable(
    boost::asio::ip::tcp::socket& socket);

}  // namespace vantrel::http
