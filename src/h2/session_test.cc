// Sessions on one end of an in-memory pipe: against another session, and
// against raw frames written by the test.

#include "h2/session.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "h2/memory_pipe.h"

namespace vantrel::h2 {
namespace {

// A session that records what its streams get and answers every request
// with an empty 200 when serving.
class Recorder final : public Session {
 public:
  Recorder(MemoryPipe::End end, bool server) : Session(std::move(end), server, Callbacks(), 100) {}
  using Session::Start;

  std::map<int32_t, std::string> statuses;  // :status of each answered stream
  std::vector<int32_t> closed_streams;
  bool connection_closed = false;

 private:
  void OnClosed() override { connection_closed = true; }

  static const nghttp2_session_callbacks* Callbacks() {
    static const nghttp2_session_callbacks* callbacks = [] {
      nghttp2_session_callbacks* cb = nullptr;
      nghttp2_session_callbacks_new(&cb);
      nghttp2_session_callbacks_set_on_header_callback(
          cb, [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                 const uint8_t* value, size_t valuelen, uint8_t, void* user) {
            auto* self = static_cast<Recorder*>(user);
            if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
              self->statuses[frame->hd.stream_id] =
                  std::string(reinterpret_cast<const char*>(value), valuelen);
            }
            return 0;
          });
      nghttp2_session_callbacks_set_on_frame_recv_callback(
          cb, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) {
            auto* self = static_cast<Recorder*>(user);
            if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
              const nghttp2_nv nv[] = {{(uint8_t*)":status", (uint8_t*)"200", 7, 3, 0}};
              nghttp2_submit_response(session, frame->hd.stream_id, nv, 1, nullptr);
              self->Wake();
            }
            return 0;
          });
      nghttp2_session_callbacks_set_on_stream_close_callback(
          cb, [](nghttp2_session*, int32_t id, uint32_t, void* user) {
            static_cast<Recorder*>(user)->closed_streams.push_back(id);
            return 0;
          });
      return cb;
    }();
    return callbacks;
  }
};

int32_t Get(Recorder& client) {
  const nghttp2_nv nv[] = {{(uint8_t*)":method", (uint8_t*)"GET", 7, 3, 0},
                           {(uint8_t*)":scheme", (uint8_t*)"http", 7, 4, 0},
                           {(uint8_t*)":path", (uint8_t*)"/", 5, 1, 0},
                           {(uint8_t*)":authority", (uint8_t*)"a", 10, 1, 0}};
  int32_t id = nghttp2_submit_request(client.session(), nullptr, nv, 4, nullptr, nullptr);
  client.Wake();
  return id;
}

// A frame as raw bytes.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
  std::string f;
  const size_t n = payload.size();
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>(stream >> shift);
  f += payload;
  return f;
}

std::string RstStream(uint32_t stream) {
  return Frame(NGHTTP2_RST_STREAM, 0, stream, std::string("\0\0\0\x08", 4));  // CANCEL
}

// The frame types in `bytes` (after a client's preface, when `preface`).
std::vector<int> FrameTypes(std::string_view bytes, bool preface) {
  if (preface) bytes.remove_prefix(std::min<size_t>(24, bytes.size()));
  std::vector<int> types;
  while (bytes.size() >= 9) {
    const size_t n =
        size_t{uint8_t(bytes[0])} << 16 | size_t{uint8_t(bytes[1])} << 8 | uint8_t(bytes[2]);
    types.push_back(uint8_t(bytes[3]));
    bytes.remove_prefix(std::min(bytes.size(), 9 + n));
  }
  return types;
}

TEST(MemorySession, TwoSessionsTalk) {
  asio::io_context io;
  auto [a, b] = MemoryPipe::Open(io.get_executor());
  auto client = std::make_shared<Recorder>(std::move(a), false);
  auto server = std::make_shared<Recorder>(std::move(b), true);
  client->Start();
  server->Start();
  const int32_t first = Get(*client), second = Get(*client);
  io.run_for(std::chrono::seconds(1));
  EXPECT_EQ(client->statuses[first], "200");
  EXPECT_EQ(client->statuses[second], "200");
  EXPECT_EQ(client->closed_streams, (std::vector<int32_t>{first, second}));

  // Either end closing ends the other's connection.
  server->Close();
  io.restart();
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(client->connection_closed);
}

// A RST_STREAM for a stream never opened is dropped, not taken as a fault of
// the connection, on both sides and wherever the reads split it; a PING
// after it is still answered.
TEST(MemorySession, StrayResetsAreDropped) {
  for (bool server : {true, false}) {
    for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
      asio::io_context io;
      auto [ours, theirs] = MemoryPipe::Open(io.get_executor());
      auto session = std::make_shared<Recorder>(std::move(ours), server);
      std::string heard;
      theirs.pipe->Listen(
          theirs.side, [&](std::string_view bytes) { heard += bytes; }, [] {});
      session->Start();
      std::string bytes = server ? std::string(NGHTTP2_CLIENT_MAGIC) : std::string();
      bytes += Frame(NGHTTP2_SETTINGS, 0, 0, "");
      bytes += RstStream(server ? 7 : 3);  // a client's stream / the server's next one
      bytes += RstStream(2);               // a stream a server would push
      bytes += Frame(NGHTTP2_PING, 0, 0, "12345678");
      if (piece == 0) {
        theirs.pipe->Write(theirs.side, bytes);
      } else {
        for (size_t i = 0; i < bytes.size(); i += piece) {
          theirs.pipe->Write(theirs.side, std::string_view(bytes).substr(i, piece));
          io.restart();
          io.poll();
        }
      }
      io.restart();
      io.run_for(std::chrono::milliseconds(100));
      std::vector<int> types = FrameTypes(heard, !server);
      EXPECT_FALSE(session->connection_closed) << server << piece;
      EXPECT_EQ(std::count(types.begin(), types.end(), NGHTTP2_GOAWAY), 0) << server << piece;
      EXPECT_EQ(std::count(types.begin(), types.end(), NGHTTP2_PING), 1) << server << piece;
    }
  }
}

}  // namespace
}  // namespace vantrel::h2
