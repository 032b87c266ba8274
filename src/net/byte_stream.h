#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <span>

#include "base/error.h"
#include "runtime/task.h"

namespace vantrel::net {

using runtime::Task;

// A raw byte stream: a plain TCP connection or TLS over TCP.
//
// A stream taken over from the server may be used from any executor: its
// operations run on the connection's loop. At most one read (ReadSome or
// WaitReadable) and one write (WriteAll or WaitWritable) may be in progress at
// a time; a read and a write may be in progress together.
class Stream {
 public:
  virtual ~Stream() = default;
  // Reads what is available, at least one byte; 0 at end of stream. The
  // buffer must not be empty.
  virtual Task<Result<size_t>> ReadSome(std::span<char> buffer) = 0;
  virtual Task<Result<void>> WriteAll(std::span<const char> data) = 0;
  // Closes the connection; safe more than once and from any thread. Pending
  // operations fail.
  virtual void Close() = 0;
  // Closes it without the orderly end a protocol may send first (TLS's
  // close_notify), so that the peer can tell a stream cut short from one
  // that ended.
  virtual void Abort() { Close(); }
  // The socket's descriptor, in non-blocking mode, when bytes cross it
  // unencrypted (splice can move them), otherwise -1. The stream keeps owning
  // it: wait for readiness with WaitReadable / WaitWritable, never register it
  // with another event loop.
  virtual int PlainFd() const = 0;
  // Waits until the socket can be read (end of stream and errors count) or
  // written without blocking; only for streams with a PlainFd.
  virtual Task<Result<void>> WaitReadable() { co_return Fail("not a plain TCP stream"); }
  virtual Task<Result<void>> WaitWritable() { co_return Fail("not a plain TCP stream"); }
  // The socket itself where PlainFd is one, for readiness waits with a plain
  // completion handler (async_wait) from the connection's loop; otherwise
  // null. The stream keeps owning it, as it does its descriptor.
  virtual boost::asio::ip::tcp::socket* PlainSocket() { return nullptr; }
};

}  // namespace vantrel::net
