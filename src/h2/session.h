#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "h2/memory_pipe.h"
#include "net/transport.h"

namespace vantrel::h2 {

namespace asio = boost::asio;

// A connected byte stream: a socket of any stream family, with or without
// TLS on it, or TLS on a TCP socket as the HTTPS listener accepts it
// (net/transport.h).
using Socket = net::AnySocket;
using TlsSocket = net::AnyTlsSocket;
using TcpTlsSocket = net::TcpTlsSocket;
using Transport = net::Transport;

// One HTTP/2 connection driven by nghttp2 on the loop of its socket. Bytes
// read are handed to the session at once; frames the session has to send are
// written once the event at hand is done (Wake), so that the frames of many
// streams go out in one write. A plain socket is read until it has no more
// before anything is written, so that what a busy peer sends meanwhile joins
// the same write; it is read and written by the system calls themselves,
// waiting through the loop only when the socket has nothing to give or no
// room. One read and one write are in flight at most.
//
// The session itself (the nghttp2 session, the filter on received frames,
// the frames gathered for a write, the flush after every event) is in
// session.cc; what moves its bytes is in socket_io.cc, or for a session on
// one end of a MemoryPipe (another session on the same loop at the other
// end, in tests) in memory_io.cc.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // A stream's flow-control window: large enough that a stream is not held
  // back by the round trip on a fast network, bounded so that a slow side
  // holds back a fast one.
  static constexpr int32_t kStreamWindow = 1 << 20;
  // Header blocks over the limit a peer may send before its connection is
  // closed: one is a mistake, a stream of them an attack on the decoder.
  static constexpr int kMaxOversizedBlocks = 8;

  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  nghttp2_session* session() const { return session_; }
  asio::any_io_executor executor() {
    return std::visit([](auto& stream) -> asio::any_io_executor { return stream.get_executor(); },
                      transport_);
  }
  bool closed() const { return closed_; }

  // Asks for the session's frames to be written after the current event:
  // at the end of the sessions' own event handler under way, else once the
  // loop's event at hand is done.
  void Wake();
  // Closes the connection at once; OnClosed follows (once).
  void Close();
  // Serving: tells the client to open no more streams; the connection ends
  // once those it has are done.
  void GoAway();
  // Gives an open stream the full flow-control window (a client's streams
  // open with a smaller one); false if the stream is not open (yet).
  bool WidenStream(int32_t id);

  // For the session's send-data callback: a DATA frame whose payload the
  // session leaves to us (NGHTTP2_DATA_FLAG_NO_COPY), written in order with
  // the frames the session serialises itself.
  void AppendData(std::string_view header, std::string_view payload, size_t padlen);

  // Whether a TLS connection's parameters fall short of what HTTP/2
  // requires (TLS 1.2 with a suite HTTP/2 forbids).
  static bool InadequateSecurity(SSL* ssl);

 protected:
  // `max_streams`: how many streams a client may open, when serving;
  // `max_header_list`: the largest header list the peer may send, as
  // HTTP/2 counts it (0: none advertised).
  Session(Transport transport, bool server, const nghttp2_session_callbacks* callbacks,
          uint32_t max_streams, uint32_t max_header_list = 0);
  // The same on one end of an in-memory pipe; transport() is then a socket
  // never opened.
  Session(MemoryPipe::End end, bool server, const nghttp2_session_callbacks* callbacks,
          uint32_t max_streams, uint32_t max_header_list = 0);
  // Sends the settings and starts reading.
  void Start();
  Transport& transport() { return transport_; }
  // The connection is gone: the session sees no more bytes, and its streams
  // get no close callbacks from it.
  virtual void OnClosed() = 0;

 private:
  struct Dispatch;
  // Writes the frames of every session woken on this thread.
  static void FlushWoken();

  // Makes the nghttp2 session, with the settings and windows of its role.
  void Setup(const nghttp2_session_callbacks* callbacks, uint32_t max_streams,
             uint32_t max_header_list);

  // What moves the bytes (socket_io.cc, memory_io.cc). Starts reading.
  void StartSocket();
  void StartMemory();
  // Writes `sending_`; false while a write is under way, after which the
  // flush goes on by itself.
  bool SendSocket();
  bool SendMemory();
  // Says that nothing more will be written; closes.
  void ShutSocket();
  void CloseSocket();
  // Hands bytes from the pipe to the session.
  void OnMemoryBytes(std::string_view bytes);

  // Waits for bytes; a plain socket only once a read has found it empty.
  void Read();
  // Reads a plain socket until it is empty (or has given a fair share).
  void ReadPlain();
  // The same, once the loop's other work at hand is done.
  void ReadPlainLater();
  void Flush();
  // Makes room in `out_` for `more` bytes.
  void Reserve(size_t more);
  // Sends what is left of `sending_` on a plain socket; false while it waits
  // for room.
  bool SendPlain();
  // Hands received bytes to the session; false once the connection must end.
  bool Receive(const uint8_t* data, size_t n);
  void OnRead(const boost::system::error_code& ec, size_t n);
  void OnWritten(const boost::system::error_code& ec);

  Transport transport_;
  MemoryPipe::End pipe_;  // a session in memory only
  nghttp2_session* session_ = nullptr;
  std::unique_ptr<uint8_t[]> in_;  // TLS connections only
  std::string out_, sending_;
  size_t sent_ = 0;  // of `sending_`, on a plain socket
  bool writing_ = false;
  bool woken_ = false;
  bool closed_ = false;

  // Where the received bytes stand in the frames.
  static constexpr size_t kFrameHeader = 9;
  bool server_;
  size_t preface_left_;  // the client's connection preface, when serving
  size_t payload_left_ = 0;
  size_t held_ = 0;
  uint8_t header_[kFrameHeader];
  bool dropping_ = false;
  uint32_t max_opened_ = 0;
  // After our GOAWAY and the last stream: half-closes, and closes once the
  // client has closed its side or a short time has passed.
  void Linger();

  bool goaway_sent_ = false;
  bool lingering_ = false;
  std::unique_ptr<asio::steady_timer> linger_;
};

}  // namespace vantrel::h2
