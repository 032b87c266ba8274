#pragma once

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <variant>

namespace vantrel::net {

// A connected byte stream of any stream family (TCP, or a unix socket towards
// a gateway), with or without TLS on it, as an HTTP/2 session drives it. The
// HTTP server's own streams are the TCP ones of stream.h.
using AnySocket = boost::asio::generic::stream_protocol::socket;
using AnyTlsSocket = boost::asio::ssl::stream<AnySocket>;
// TLS on a TCP socket as the HTTPS listener accepts it, whose handshake
// chose HTTP/2.
using TcpTlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
using Transport = std::variant<AnySocket, AnyTlsSocket, TcpTlsSocket>;

}  // namespace vantrel::net
