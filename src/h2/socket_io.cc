// The session's bytes over a socket: a plain one read until it is empty and
// written by the system calls themselves, a TLS one through Asio.

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>

#include "h2/dispatch.h"
#include "h2/session.h"

namespace vantrel::h2 {
namespace {

// Plain connections read into one buffer per thread, so that an idle
// connection holds none; TLS ones read through their own.
constexpr size_t kReadSize = 64 << 10;
// What one connection may read before the loop's other connections get a
// turn.
constexpr size_t kReadShare = 256 << 10;
constexpr size_t kTlsReadSize = 16 << 10;

int NativeHandle(Transport& transport) {
  return std::visit(
      [](auto& stream) {
        if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, Socket>) {
          return stream.native_handle();
        } else {
          return stream.next_layer().native_handle();
        }
      },
      transport);
}

}  // namespace

void Session::StartSocket() {
  if (std::holds_alternative<Socket>(transport_)) {
    // Bytes may have come before anyone waited for them: read first.
    ReadPlainLater();
    return;
  }
  in_ = std::make_unique<uint8_t[]>(kTlsReadSize);
  Read();
}

bool Session::SendSocket() {
  if (std::holds_alternative<Socket>(transport_)) {
    sent_ = 0;
    return SendPlain();
  }
  writing_ = true;
  std::visit(
      [this](auto& stream) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, Socket>) {
          asio::async_write(stream, asio::buffer(sending_),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        size_t) { self->OnWritten(ec); });
        }
      },
      transport_);
  return false;
}

void Session::ShutSocket() { ::shutdown(NativeHandle(transport_), SHUT_WR); }

void Session::CloseSocket() {
  boost::system::error_code ignored;
  std::visit(
      [&](auto& stream) {
        if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, Socket>) {
          stream.close(ignored);
        } else {
          stream.next_layer().close(ignored);
        }
      },
      transport_);
}

void Session::ReadPlainLater() {
  asio::post(executor(), [self = shared_from_this()] {
    Dispatch dispatch;
    if (self->closed_) return;
    self->ReadPlain();
  });
}

void Session::Read() {
  if (auto* plain = std::get_if<Socket>(&transport_)) {
    // Only ever after a read found the socket empty, within the same event:
    // bytes that come later wake the loop again.
    plain->async_wait(Socket::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        Dispatch dispatch;
                        if (self->closed_) return;
                        if (ec) {
                          self->Close();
                        } else {
                          self->ReadPlain();
                        }
                      });
    return;
  }
  std::visit(
      [this](auto& stream) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, Socket>) {
          stream.async_read_some(asio::buffer(in_.get(), kTlsReadSize),
                                 [self = shared_from_this()](const boost::system::error_code& ec,
                                                             size_t n) { self->OnRead(ec, n); });
        }
      },
      transport_);
}

void Session::ReadPlain() {
  thread_local std::unique_ptr<uint8_t[]> buffer = std::make_unique<uint8_t[]>(kReadSize);
  const int fd = std::get<Socket>(transport_).native_handle();
  size_t taken = 0;
  while (!closed_) {
    ssize_t got = ::recv(fd, buffer.get(), kReadSize, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Wake();
      Read();
      return;
    }
    if (got <= 0 || !Receive(buffer.get(), static_cast<size_t>(got))) {
      Close();
      return;
    }
    taken += static_cast<size_t>(got);
    if (taken >= kReadShare) {
      // More may be waiting: write what is due, let the others have their
      // turn, then read on.
      Wake();
      ReadPlainLater();
      return;
    }
  }
}

void Session::OnRead(const boost::system::error_code& ec, size_t n) {
  Dispatch dispatch;
  if (closed_) return;
  if (ec) {
    Close();
  } else if (!Receive(in_.get(), n)) {
    Close();
  } else {
    Wake();
    Read();
  }
}

bool Session::SendPlain() {
  const int fd = std::get<Socket>(transport_).native_handle();
  while (sent_ < sending_.size()) {
    ssize_t n =
        ::send(fd, sending_.data() + sent_, sending_.size() - sent_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      sent_ += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // No room: the wait ends once the peer has taken some.
      writing_ = true;
      std::get<Socket>(transport_)
          .async_wait(Socket::wait_write,
                      [self = shared_from_this()](const boost::system::error_code& ec) {
                        Dispatch dispatch;
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) {
                          self->Close();
                        } else if (self->SendPlain()) {
                          self->Flush();
                        }
                      });
      return false;
    }
    Close();
    return false;
  }
  sending_.clear();
  return true;
}

void Session::OnWritten(const boost::system::error_code& ec) {
  Dispatch dispatch;
  writing_ = false;
  sending_.clear();
  if (ec) {
    Close();
  } else {
    Flush();
  }
}

}  // namespace vantrel::h2
