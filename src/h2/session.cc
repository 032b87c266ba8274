#include "h2/session.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace vantrel::h2 {
namespace {

// Plain connections read into one buffer per thread, so that an idle
// connection holds none; TLS ones read through their own.
constexpr size_t kReadSize = 64 << 10;
// What one connection may read before the loop's other connections get a
// turn.
constexpr size_t kReadShare = 256 << 10;
constexpr size_t kTlsReadSize = 16 << 10;
// Write buffers larger than this are handed back once a connection is idle.
constexpr size_t kKeptWriteBuffer = 8 << 10;
// Frames gathered for one write.
constexpr size_t kSendBatch = 64 << 10;
// The connection's flow-control window (the stream's is Session::kStreamWindow).
constexpr int32_t kConnectionWindow = 16 << 20;
// How long a drained connection waits for its client to close its side.
constexpr std::chrono::seconds kLingerTime{1};
// A client's streams open with a small window and get the full one once
// WidenStream says their bytes are being taken: what a stream nobody reads
// holds stays small.
constexpr int32_t kOpeningWindow = 64 << 10;

thread_local std::vector<std::shared_ptr<Session>> woken;
// The sessions' own event handlers under way on this thread, and whether a
// flush is posted for sessions woken outside them.
thread_local int dispatching = 0;
thread_local bool flush_posted = false;

}  // namespace

// Marks an event handler of the sessions' own: the frames of every session
// woken meanwhile are written as the outermost one ends.
struct Session::Dispatch {
  Dispatch() { ++dispatching; }
  // The flush counts as part of the handler: what it wakes joins it.
  ~Dispatch() {
    if (dispatching == 1) FlushWoken();
    --dispatching;
  }
  Dispatch(const Dispatch&) = delete;
  Dispatch& operator=(const Dispatch&) = delete;
};

Session::Session(Transport transport, bool server, const nghttp2_session_callbacks* callbacks,
                 uint32_t max_streams, uint32_t max_header_list)
    : transport_(std::move(transport)), server_(server), preface_left_(server ? 24 : 0) {
  if (std::holds_alternative<TlsSocket>(transport_)) {
    in_ = std::make_unique<uint8_t[]>(kTlsReadSize);
  }
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Credit is given back once the other side has taken the bytes.
  nghttp2_option_set_no_auto_window_update(option, 1);
  if (server) {
    nghttp2_session_server_new2(&session_, callbacks, this, option);
  } else {
    nghttp2_session_client_new2(&session_, callbacks, this, option);
  }
  nghttp2_option_del(option);
  // A server says how many streams a client may open; a client refuses pushes.
  const nghttp2_settings_entry settings[] = {
      server ? nghttp2_settings_entry{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_streams}
             : nghttp2_settings_entry{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(server ? kStreamWindow : kOpeningWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, max_header_list},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, max_header_list > 0 ? 3 : 2);
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

Session::~Session() { nghttp2_session_del(session_); }

bool Session::WidenStream(int32_t id) {
  // A stream is open once its HEADERS have been written.
  if (nghttp2_session_get_stream_local_window_size(session_, id) < 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, id, kStreamWindow);
  Wake();
  return true;
}

bool Session::InadequateSecurity(SSL* ssl) {
  // HTTP/2 over TLS 1.2 needs an AEAD suite with ephemeral keys; among the
  // suites the listeners and the gateway client allow, these three fall
  // short.
  if (SSL_version(ssl) != TLS1_2_VERSION) return false;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  const uint16_t id = cipher ? SSL_CIPHER_get_protocol_id(cipher) : 0;
  return id == 0xC014 || id == 0x009D || id == 0x0035;
}

void Session::Start() {
  if (auto* tls = std::get_if<TlsSocket>(&transport_);
      tls && InadequateSecurity(tls->native_handle())) {
    nghttp2_session_terminate_session(session_, NGHTTP2_INADEQUATE_SECURITY);
  }
  Wake();
  if (std::holds_alternative<Socket>(transport_)) {
    // Bytes may have come before anyone waited for them: read first.
    ReadPlainLater();
    return;
  }
  Read();
}

void Session::ReadPlainLater() {
  asio::post(executor(), [self = shared_from_this()] {
    Dispatch dispatch;
    if (self->closed_) return;
    self->ReadPlain();
  });
}

void Session::Wake() {
  if (woken_ || closed_) return;
  woken_ = true;
  woken.push_back(shared_from_this());
  // Woken from outside the sessions' handlers (a timer, a connection made, a
  // new connection to serve): the flush follows the event at hand.
  if (dispatching == 0 && !flush_posted) {
    flush_posted = true;
    asio::post(executor(), [] {
      flush_posted = false;
      Dispatch dispatch;
    });
  }
}

void Session::FlushWoken() {
  // Two lists kept per thread, taking turns: links woken while the others
  // flush wait for the next turn. A call from within a flush leaves the
  // work to the turns already under way.
  thread_local std::vector<std::shared_ptr<Session>> now;
  thread_local bool flushing = false;
  if (flushing) return;
  flushing = true;
  struct Done {
    ~Done() {
      now.clear();
      flushing = false;
    }
  } done;
  while (!woken.empty()) {
    now.swap(woken);
    for (auto& link : now) link->Flush();
    now.clear();
  }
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
  std::get<TlsSocket>(transport_)
      .async_read_some(asio::buffer(in_.get(), kTlsReadSize),
                       [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                         self->OnRead(ec, n);
                       });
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

bool Session::Receive(const uint8_t* data, size_t n) {
  const uint8_t* span = data;  // bytes of this read not yet handed over
  auto hand_over = [&](const uint8_t* end) {
    bool ok = end == span || nghttp2_session_mem_recv(session_, span, end - span) >= 0;
    span = end;
    return ok;
  };
  // Decides on a frame from its header: an RST_STREAM for a stream never
  // opened is dropped. gRPC's own clients send one when a call is cancelled
  // between taking a stream number and sending its headers; the protocol
  // makes that a connection error, which would end every other stream on the
  // connection, while the sender has nothing to be told. A client's streams
  // are those it has numbered (push is off).
  auto decide = [&](const uint8_t* h) {
    payload_left_ = size_t{h[0]} << 16 | size_t{h[1]} << 8 | h[2];
    const uint32_t id =
        (uint32_t{h[5]} << 24 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 8 | h[8]) & 0x7fffffff;
    if (server_) {
      if (h[3] == NGHTTP2_HEADERS && id > max_opened_) max_opened_ = id;
      dropping_ = h[3] == NGHTTP2_RST_STREAM && id > max_opened_;
    } else {
      dropping_ = h[3] == NGHTTP2_RST_STREAM && id != 0 &&
                  (id % 2 == 0 || id >= nghttp2_session_get_next_stream_id(session_));
    }
  };
  const uint8_t* p = data;
  const uint8_t* end = data + n;
  while (p < end) {
    const size_t left = static_cast<size_t>(end - p);
    if (preface_left_ > 0) {
      size_t k = std::min(preface_left_, left);
      preface_left_ -= k;
      p += k;
    } else if (payload_left_ > 0) {
      size_t k = std::min(payload_left_, left);
      if (dropping_) {
        if (!hand_over(p)) return false;
        span = p + k;
      }
      payload_left_ -= k;
      p += k;
    } else if (held_ == 0 && left >= kFrameHeader) {
      decide(p);
      if (dropping_) {
        if (!hand_over(p)) return false;
        span = p + kFrameHeader;
      }
      p += kFrameHeader;
    } else {
      // A frame header split between reads: held until whole.
      if (!hand_over(p)) return false;
      size_t k = std::min(kFrameHeader - held_, left);
      std::memcpy(header_ + held_, p, k);
      held_ += k;
      p += k;
      span = p;
      if (held_ == kFrameHeader) {
        decide(header_);
        if (!dropping_ && nghttp2_session_mem_recv(session_, header_, kFrameHeader) < 0) {
          return false;
        }
        held_ = 0;
      }
    }
  }
  return hand_over(p);
}

void Session::Flush() {
  woken_ = false;
  while (!closed_ && !writing_) {
    while (out_.size() < kSendBatch) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Close();
        return;
      }
      if (n == 0) break;
      Reserve(static_cast<size_t>(n));
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    if (out_.empty()) {
      if (out_.capacity() > kKeptWriteBuffer) std::string().swap(out_);
      if (sending_.capacity() > kKeptWriteBuffer) std::string().swap(sending_);
      // A session that has said and heard all it will (after GOAWAY both ways).
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        if (goaway_sent_) {
          Linger();
        } else {
          Close();
        }
      }
      return;
    }
    sending_.swap(out_);
    if (std::holds_alternative<Socket>(transport_)) {
      sent_ = 0;
      if (!SendPlain()) return;
      continue;  // whatever the batch left behind
    }
    writing_ = true;
    std::visit(
        [this](auto& stream) {
          asio::async_write(stream, asio::buffer(sending_),
                            [self = shared_from_this()](const boost::system::error_code& ec,
                                                        size_t) { self->OnWritten(ec); });
        },
        transport_);
  }
}

void Session::Reserve(size_t more) {
  // Grown to a whole batch at once when the frames are large (a stream of
  // messages), so that they are not copied over and over as it grows.
  if (out_.size() + more > out_.capacity() && more >= 4096) out_.reserve(kSendBatch + more);
}

void Session::AppendData(std::string_view header, std::string_view payload, size_t padlen) {
  Reserve(header.size() + payload.size() + padlen);
  out_.append(header);
  if (padlen > 0) out_.push_back(static_cast<char>(padlen - 1));
  out_.append(payload);
  if (padlen > 1) out_.append(padlen - 1, '\0');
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

void Session::GoAway() {
  if (closed_ || goaway_sent_) return;
  goaway_sent_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  Wake();
}

void Session::Linger() {
  if (lingering_ || closed_) return;
  lingering_ = true;
  // The client may still be sending (window updates, pings): a close with
  // its bytes unread would answer them with a reset, which can make it drop
  // the last frames it has not read yet. Half-close instead, and close once
  // it has closed its side too, or after a while.
  int fd = std::visit(
      [](auto& stream) {
        if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, Socket>) {
          return stream.native_handle();
        } else {
          return stream.next_layer().native_handle();
        }
      },
      transport_);
  ::shutdown(fd, SHUT_WR);
  linger_ = std::make_unique<asio::steady_timer>(executor(), kLingerTime);
  linger_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    Dispatch dispatch;
    if (!ec) self->Close();
  });
}

void Session::Close() {
  if (closed_) return;
  closed_ = true;
  if (linger_) linger_->cancel();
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
  OnClosed();
}

}  // namespace vantrel::h2
