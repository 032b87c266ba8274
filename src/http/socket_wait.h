#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace vantrel::http {

// Readiness waits that cannot miss a wake-up. Asio's reactor is edge-triggered
// and a plain async_wait completes only on the next edge: one that arrives
// between a read or write that found nothing to do and the wait's
// registration is lost, and a connection whose peer has nothing more to send
// would then wait forever.

// Completes once a read would not block: bytes, the end of the stream or an
// error are waiting. Nothing is consumed.
boost::asio::awaitable<boost::system::error_code> AwaitReadable(
    boost::asio::ip::tcp::socket& socket);

// Completes once a write would not block, or with the socket's error.
boost::asio::awaitable<boost::system::error_code> AwaitWritable(
    boost::asio::ip::tcp::socket& socket);

}  // namespace vantrel::http
