#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/connection_gate.h"
#include "base/error.h"
#include "runtime/task.h"

// The process's listeners (the HTTP proxy's, the gRPC one, diagnostics): one
// way to listen, one accept loop and one policy for failed accepts. Every
// accept of the process happens here.
namespace vantrel::net {

// Socket options accepted connections inherit from their listener (Linux
// copies them to each connection as its handshake completes).
struct ListenOptions {
  bool no_delay = false;
  // Keep-alive probes after so long idle, then at that interval; 0: none.
  int keep_alive_seconds = 0;
};

// Listens on ":port": every local address, IPv4 and IPv6 (one dual-stack
// socket where the host has IPv6). Errors read like "listen tcp :8080: bind:
// address already in use". The bound port counts among the process's own
// (see NoteOwnPort).
Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& context, int64_t port,
                                              const ListenOptions& options = {});

// Hands an accepted connection over: its descriptor (non-blocking,
// close-on-exec, owned by the starter from now on), the loop that serves it,
// its peer and its place under the cap. Called on the listener's loop; an
// error it returns counts as a failed accept.
using ConnStarter = std::function<boost::system::error_code(
    boost::asio::io_context& loop, int fd, const boost::asio::ip::tcp::endpoint& peer,
    ConnectionSlot slot)>;

struct AcceptOptions {
  // Open connections: at the cap new ones wait in the backlog until one
  // closes. Null: no cap.
  std::shared_ptr<ConnectionGate> gate;
  // Connections go to the loops of the listener's runtime in turn; else they
  // stay on the listener's own loop.
  bool deal = true;
  // A failed accept that passes is logged ("http: Accept error: ...; retrying
  // in 5ms"); else the listener retries in silence.
  bool log_retries = true;
  // The drain shuts the listener; accepting then ends without a failure.
  bool drained = true;
};

// What stopped a listener: the code and the text "accept tcp [::]:8080:
// accept4: too many open files".
struct AcceptFailure {
  boost::system::error_code code;
  std::string text;
};

// Accepts until accepting fails for good (or the drain shuts the listener),
// on the listener's loop. A failure that passes (out of descriptors, buffers
// or memory; a connection that failed before it was taken) is retried after
// 5 ms, doubling up to 1 s.
runtime::Task<std::optional<AcceptFailure>> AcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                                       ConnStarter start,
                                                       AcceptOptions options = {});

// Runs AcceptLoop on the listener's loop and blocks the calling thread (which
// must not run that loop) until it ends.
std::optional<AcceptFailure> RunAcceptLoop(boost::asio::ip::tcp::acceptor& acceptor,
                                           ConnStarter start, AcceptOptions options = {});

}  // namespace vantrel::net
