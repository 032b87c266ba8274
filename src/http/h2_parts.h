#pragma once

// The pieces of HTTP/2 serving: a stream's request body as the handler reads
// it, its response writer, and the connection, a server session of the h2/
// driver whose callbacks turn into requests for the handler.
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/connection_gate.h"
#include "h2/session.h"
#include "http/deadline.h"
#include "http/h1_conn.h"
#include "http/handler.h"
#include "metrics/metrics.h"
#include "runtime/drain.h"
#include "runtime/event.h"

namespace vantrel::http::internal::http2 {

// How many streams a client may have open at once.
inline constexpr uint32_t kMaxConcurrentStreams = 250;
// The largest header list a client may send, as HTTP/2 counts it.
inline constexpr size_t kMaxHeaderListBytes = kMaxHeaderBytes;

class H2Conn;
struct H2Stream;

class H2Body final : public BodyReader {
 public:
  explicit H2Body(H2Stream& stream) : stream_(stream) {}
  Task<Result<size_t>> Read(std::span<char> out) override;
  void Abandon() override;

 private:
  H2Stream& stream_;
};

class H2Writer final : public ResponseWriter {
 public:
  explicit H2Writer(H2Stream& stream) : stream_(stream) {}
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = (status < 100 || status > 999) ? 500 : status;
  }
  Task<Result<void>> Write(std::span<const char> data) override;
  Task<Result<void>> Flush() override;
  bool CanTakeOver() const override { return false; }
  Result<Takeover> TakeOver() override { return Fail("Hijacking not supported"); }

  // Completes the response once the handler has returned.
  void Finish();
  // nghttp2's pull of response body bytes.
  ssize_t ReadData(uint8_t* buf, size_t length, uint32_t* flags);

  int status() const { return status_; }
  int64_t written() const { return written_; }

 private:
  // Submits the response header; `final` when the handler has returned.
  // False when bytes written beyond the declared Content-Length were dropped.
  bool Submit(bool final);
  // Waits until nghttp2 has taken every held and pending byte.
  Task<Result<void>> Drain();

  H2Stream& stream_;
  Header header_;
  int status_ = 0;
  bool submitted_ = false;
  bool has_body_ = false;  // a data provider was submitted
  bool deferred_ = false;  // nghttp2 waits for resume_data
  bool eof_ = false;
  int64_t content_length_ = -1;
  int64_t written_ = 0;
  std::string held_;
  size_t held_pos_ = 0;
  std::span<const char> pending_;
};

struct H2Stream {
  H2Stream(H2Conn& conn, int32_t id, const Loop& loop)
      : conn(conn), id(id), body(*this), writer(*this), body_signal(loop), write_signal(loop) {}

  H2Conn& conn;
  int32_t id;
  Request request;
  std::string authority;
  std::string path;
  H2Body body;
  H2Writer writer;

  std::string in;         // received body bytes not yet read
  uint64_t received = 0;  // body bytes the handler read
  size_t in_pos = 0;
  bool in_ended = false;
  bool abandoned = false;  // the handler wants no more of the body
  bool closed = false;
  bool started = false;                             // the header block is complete
  std::chrono::steady_clock::time_point begun;      // the header block began
  std::chrono::steady_clock::time_point body_wait;  // the handler waits for body bytes since
  bool waiting_for_body = false;
  bool handler_running = false;
  // The handler left a body unread: refuse the rest once the answer is out.
  bool reset_after_answer = false;
  runtime::PulseEvent body_signal;
  runtime::PulseEvent write_signal;
};

// One HTTP/2 connection of the TLS listener. Each stream's request runs the
// handler as a coroutine of its own on the connection's loop.
class H2Conn final : public h2::Session {
 public:
  using Clock = std::chrono::steady_clock;

  H2Conn(h2::TcpTlsSocket tls, const Loop& loop, std::string remote_addr,
         std::shared_ptr<Handler> handler, ConnLimits limits, metrics::OpenConnection counted,
         ConnectionSlot slot);
  ~H2Conn() override;

  // Starts serving; a client that comes during a drain is told to go away at
  // once.
  void Start();

  const ConnLimits& limits() const { return limits_; }
  // Whether the connection has ended: streams get no more bytes, and their
  // answers go nowhere.
  bool dead() const { return closed(); }
  // Gives back flow-control credit for body bytes the application took.
  void Consumed(int32_t id, size_t n) {
    if (!dead() && n > 0) {
      nghttp2_session_consume(session(), id, n);
      Wake();
    }
  }

 private:
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* user);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static int OnDataChunkRecv(nghttp2_session*, uint8_t flags, int32_t stream_id,
                             const uint8_t* data, size_t len, void* user);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* user);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user);
  static const nghttp2_session_callbacks* Callbacks();

  // A header block past the limit: answered 431 when it opens a request.
  int Oversized(const nghttp2_frame* frame);
  H2Stream* Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void StartRequest(H2Stream& stream, bool ended);
  Task<void> RunHandler(std::shared_ptr<H2Conn> self, H2Stream* stream);
  void Release(H2Stream& stream);
  void OnClosed() override;
  // Whether any time limit applies; then the connection is looked at every
  // tick, see Check.
  bool Limited() const {
    return limits_.read_header.count() > 0 || limits_.idle.count() > 0 || limits_.body.count() > 0;
  }
  // Resets streams whose head or body is late, and ends the connection once
  // it has idled too long.
  void Check();

  class Checks final : public Deadline {
   public:
    Checks(H2Conn& conn, const Loop& loop) : Deadline(loop.context()), conn_(conn) {}

   private:
    void Expired() override { conn_.Check(); }
    H2Conn& conn_;
  };

  Loop loop_;
  std::string remote_addr_;
  std::shared_ptr<Handler> handler_;
  std::map<int32_t, std::unique_ptr<H2Stream>> streams_;
  // The header block being received, as HTTP/2 counts its size, and how many
  // blocks went over the limit.
  size_t block_bytes_ = 0;
  int oversized_blocks_ = 0;
  ConnLimits limits_;
  Checks checks_;
  Clock::time_point idle_since_ = Clock::now();
  // The listener's count and place for this connection, given back with it.
  metrics::OpenConnection counted_;
  ConnectionSlot slot_;
  // The connection is in flight for the drain until it closes.
  runtime::DrainWatch drain_{[](void* self) { static_cast<H2Conn*>(self)->GoAway(); }, this};
};

}  // namespace vantrel::http::internal::http2
