// The HTTP/2 session: its settings and windows, the filter on the frames it
// receives, and the frames it sends, gathered into batches and flushed after
// every event of its own.

#include "h2/session.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstring>
#include <vector>

#include "h2/dispatch.h"

namespace vantrel::h2 {

constinit thread_local int internal::dispatching = 0;

namespace {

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
// Whether a flush is posted for sessions woken outside the sessions' own
// event handlers.
thread_local bool flush_posted = false;

}  // namespace

Session::Session(Transport transport, bool server, const nghttp2_session_callbacks* callbacks,
                 uint32_t max_streams, uint32_t max_header_list)
    : transport_(std::move(transport)), server_(server), preface_left_(server ? 24 : 0) {
  Setup(callbacks, max_streams, max_header_list);
}

Session::Session(MemoryPipe::End end, bool server, const nghttp2_session_callbacks* callbacks,
                 uint32_t max_streams, uint32_t max_header_list)
    : transport_(Socket(end.executor())),
      pipe_(std::move(end)),
      server_(server),
      preface_left_(server ? 24 : 0) {
  Setup(callbacks, max_streams, max_header_list);
}

void Session::Setup(const nghttp2_session_callbacks* callbacks, uint32_t max_streams,
                    uint32_t max_header_list) {
  const bool server = server_;
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Credit is given back once the other side has taken the bytes.
  nghttp2_option_set_no_auto_window_update(option, 1);
  // A server session would keep up to max_streams closed streams (about
  // 350 bytes each) so that a priority naming one still places a new stream
  // behind it; without them such a stream takes the default priority, which
  // orders only the sends. They held 14 MiB with 64 gRPC callers.
  nghttp2_option_set_no_closed_streams(option, 1);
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
  SSL* ssl = std::visit(
      [](auto& stream) -> SSL* {
        if constexpr (std::is_same_v<std::decay_t<decltype(stream)>, Socket>) {
          return nullptr;
        } else {
          return stream.native_handle();
        }
      },
      transport_);
  if (ssl && InadequateSecurity(ssl)) {
    nghttp2_session_terminate_session(session_, NGHTTP2_INADEQUATE_SECURITY);
  }
  Wake();
  if (pipe_.pipe) {
    StartMemory();
  } else {
    StartSocket();
  }
}

void Session::Wake() {
  if (woken_ || closed_) return;
  woken_ = true;
  woken.push_back(shared_from_this());
  // Woken from outside the sessions' handlers (a timer, a connection made, a
  // new connection to serve): the flush follows the event at hand.
  if (internal::dispatching == 0 && !flush_posted) {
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
    // Then whatever the batch left behind, unless the write waits.
    if (!(pipe_.pipe ? SendMemory() : SendSocket())) return;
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
  if (pipe_.pipe) {
    pipe_.pipe->Shut(pipe_.side);
  } else {
    ShutSocket();
  }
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
  if (pipe_.pipe) {
    pipe_.pipe->Close(pipe_.side);
  } else {
    CloseSocket();
  }
  OnClosed();
}

}  // namespace vantrel::h2
