#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <optional>
#include <span>
#include <tuple>

namespace vantrel::net {

// Reads and readiness waits that cannot miss a wake-up. Asio's reactor is
// edge-triggered. Its wait (async_wait) re-arms the descriptor, which makes the
// kernel look at the socket afresh. A receive through it is tried once and then
// waits for the next edge; once a receive on a socket has completed with
// nothing (the end of the stream or an error), the reactor tries no other
// receive on it until a fresh edge, and a peer that has closed or reset sends
// none, so the receive would last for ever.

// A receive tried on the socket itself, not through the reactor: nothing when
// it would block, else what a receive through the reactor completes with (the
// bytes, eof for the end, or the error). Try it before every receive through
// the reactor (a read, a peeking watch) that may follow one that met the end.
std::optional<std::tuple<boost::system::error_code, size_t>> ReceiveNow(
    boost::asio::ip::tcp::socket& socket, std::span<char> buffer, int flags = 0);

// Whether a receive through the reactor that completed like this met the end
// of the stream or an error. Asio's reactor then tries no other receive on the
// socket until a fresh edge, which a closed peer never sends: the next receive
// must look at the socket itself first (ReceiveNow).
inline bool MetEnd(const boost::system::error_code& ec, size_t n) {
  return ec != boost::asio::error::operation_aborted && (ec || n == 0);
}

// Whether a read would not block now, asked of the socket itself (a peeking
// ReceiveNow): nothing while no bytes, end or error are waiting, else the
// outcome in the form the peeking receive below gives it (no error for bytes,
// eof for the end, or the error).
std::optional<boost::system::error_code> ReadableNow(boost::asio::ip::tcp::socket& socket);

// Completes once a read would not block: bytes, the end of the stream or an
// error are waiting. Nothing is consumed, and nothing is tried first: meant
// for a caller whose own read has just found the socket empty. Asio's wait
// re-arms the descriptor in the reactor (EPOLL_CTL_MOD), which looks at the
// socket afresh, so a wake-up that came before the wait is not missed, nor
// the end of a stream that a read has met already. The operation is returned
// as it is, without a coroutine frame of its own: idle tunnels hold one per
// direction. Deferred, it resumes the awaiting frame from its handler, where
// one through use_awaitable would keep two frames of its own while it waits.
inline auto AwaitReadable(boost::asio::ip::tcp::socket& socket) {
  return socket.async_wait(boost::asio::socket_base::wait_read,
                           boost::asio::as_tuple(boost::asio::deferred));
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

}  // namespace vantrel::net
