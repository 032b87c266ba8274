// The relay between HTTP/2 peers driven by nghttp2 in the test: a caller on
// one end of a socket pair, gateways on loopback that answer as the case
// needs (refusing, resetting, answering as no gRPC server would).

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <thread>

#include "fixtures/h2_peer.h"
#include "grpc_client/dialer.h"
#include "grpc_proxy/relay.h"

namespace vantrel::grpc_proxy {
namespace {

using testing::Fields;
using testing::H2Listener;
using testing::H2Peer;

// How a gateway answers the `attempt`th stream it is sent (from 0).
using Answer = std::function<void(H2Peer& peer, int32_t stream, int attempt)>;

// The relay on a loop of its own, towards one gateway that answers with
// `answer`.
class Relayed {
 public:
  explicit Relayed(Answer answer)
      : answer_(std::move(answer)), gateway_([this](int fd) {
          return std::make_unique<H2Peer>(
              fd, true, std::vector<nghttp2_settings_entry>{},
              [this](H2Peer& peer, int32_t stream) { answer_(peer, stream, attempts_++); });
        }) {
    grpc_client::GatewayAddress address;
    address.address = gateway_.address();
    address.authority = gateway_.address();
    address.host_port = gateway_.address();
    connection_ = std::make_shared<grpc_client::GatewayDialer>(
        std::vector<grpc_client::GatewayAddress>{address}, nullptr, false);
    handler_ = TransparentHandler(NewStreamDirector(connection_));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Relayed() {
    caller_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // A caller connected through a socket pair.
  H2Peer& Caller() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    asio::post(io_, [this, fd = fds[0]] {
      handler_->Start(grpc_client::Socket(io_, asio::generic::stream_protocol(AF_UNIX, 0), fd));
    });
    caller_ = std::make_unique<H2Peer>(fds[1], false);
    caller_->Start();
    return *caller_;
  }
  void DropCaller() { caller_.reset(); }

  int attempts() const { return attempts_; }
  // The streams the gateway was sent, on all its connections.
  std::vector<H2Peer::Stream> GatewayStreams() {
    std::vector<H2Peer::Stream> all;
    for (H2Peer* peer : gateway_.Peers()) {
      peer->With([&](nghttp2_session*) {
        for (const auto& [id, s] : peer->streams()) all.push_back(s);
      });
    }
    return all;
  }

 private:
  Answer answer_;
  std::atomic<int> attempts_{0};
  H2Listener gateway_;
  std::shared_ptr<grpc_client::GatewayDialer> connection_;
  std::shared_ptr<Handler> handler_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread thread_;
  std::unique_ptr<H2Peer> caller_;
};

// One unary call with an empty message; the request stays open when
// `half_close` is false.
int32_t Call(H2Peer& caller, bool half_close = true) {
  auto sent = std::make_shared<bool>(false);
  return caller.Request(
      {{":method", "POST"},
       {":scheme", "http"},
       {":path", "/pkg.Service/Method"},
       {":authority", "relay"},
       {"content-type", "application/grpc"},
       {"te", "trailers"}},
      [sent, half_close](uint8_t* buf, size_t length, uint32_t* flags) -> ssize_t {
        if (*sent) {
          if (!half_close) return NGHTTP2_ERR_DEFERRED;
          *flags |= NGHTTP2_DATA_FLAG_EOF;
          return 0;
        }
        if (length < 5) return 0;
        std::fill(buf, buf + 5, 0);
        *sent = true;
        return 5;
      });
}

std::string Field(const H2Peer::Stream& s, std::string_view name) {
  for (const Fields* block : {&s.trailers, &s.head}) {
    for (const auto& [k, v] : *block) {
      if (k == name) return v;
    }
  }
  return "<none>";
}

const Fields kOk = {{":status", "200"}, {"content-type", "application/grpc"}, {"grpc-status", "0"}};

// Streams the gateway refused unprocessed are opened again, up to three
// times; other resets and answers end the call with the status a gRPC
// client would give them.
TEST(RelayPeers, GatewayAnswersBecomeTheCallersStatus) {
  struct Case {
    const char* what;
    Answer answer;
    std::string status, message;
    int attempts;
  } cases[] = {
      {"refused once, then answered",
       [](H2Peer& peer, int32_t id, int attempt) {
         if (attempt == 0) return peer.Reset(id, NGHTTP2_REFUSED_STREAM);
         peer.Respond(id, kOk);
       },
       "0", "<none>", 2},
      {"refused every time",
       [](H2Peer& peer, int32_t id, int) { peer.Reset(id, NGHTTP2_REFUSED_STREAM); }, "14",
       "the gateway refused the stream", 4},
      {"cancelled", [](H2Peer& peer, int32_t id, int) { peer.Reset(id, NGHTTP2_CANCEL); }, "1",
       "the gateway cancelled the stream", 1},
      {"reset with an error",
       [](H2Peer& peer, int32_t id, int) { peer.Reset(id, NGHTTP2_INTERNAL_ERROR); }, "13",
       "Received RST_STREAM with error code 2", 1},
      {"an HTTP error",
       [](H2Peer& peer, int32_t id, int) {
         peer.Respond(id, {{":status", "503"}});
       },
       "14", "Received http2 header with status: 503", 1},
      {"not gRPC",
       [](H2Peer& peer, int32_t id, int) {
         peer.Respond(id, {{":status", "200"}, {"content-type", "text/html"}});
       },
       "2", "transport: received unexpected content-type \"text/html\"", 1},
      {"a status and its message",
       [](H2Peer& peer, int32_t id, int) {
         peer.Respond(id, {{":status", "200"},
                           {"content-type", "application/grpc"},
                           {"grpc-status", "5"},
                           {"grpc-message", "not%20here"}});
       },
       "5", "not here", 1},
      {"no status",
       [](H2Peer& peer, int32_t id, int) {
         peer.Respond(id, {{":status", "200"}, {"content-type", "application/grpc"}});
       },
       "2", "the gateway ended the call without a status", 1},
  };
  for (Case& c : cases) {
    Relayed relayed(c.answer);
    H2Peer& caller = relayed.Caller();
    int32_t id = Call(caller);
    ASSERT_TRUE(caller.WaitFor([&](H2Peer& p) { return p.stream(id).closed; })) << c.what;
    caller.With([&](nghttp2_session*) {
      EXPECT_EQ(Field(caller.stream(id), ":status"), "200") << c.what;
      EXPECT_EQ(Field(caller.stream(id), "grpc-status"), c.status) << c.what;
      EXPECT_EQ(Field(caller.stream(id), "grpc-message"), c.message) << c.what;
    });
    EXPECT_EQ(relayed.attempts(), c.attempts) << c.what;
  }
}

// A caller's stream that goes away, by a reset or with its connection,
// cancels the gateway's.
TEST(RelayPeers, ACallerGoneCancelsTheGatewaysStream) {
  for (bool whole_connection : {false, true}) {
    Relayed relayed([](H2Peer&, int32_t, int) {});  // never answers
    H2Peer& caller = relayed.Caller();
    int32_t id = Call(caller, /*half_close=*/false);
    auto gateway_stream = [&](auto pred) {
      for (int i = 0; i < 500; ++i) {
        std::vector<H2Peer::Stream> streams = relayed.GatewayStreams();
        if (!streams.empty() && pred(streams[0])) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return false;
    };
    ASSERT_TRUE(gateway_stream([](const H2Peer::Stream& s) { return !s.head.empty(); }));
    if (whole_connection) {
      relayed.DropCaller();
    } else {
      caller.Reset(id, NGHTTP2_CANCEL);
    }
    EXPECT_TRUE(gateway_stream([](const H2Peer::Stream& s) {
      return s.closed && s.close_code == NGHTTP2_CANCEL;
    })) << whole_connection;
  }
}

}  // namespace
}  // namespace vantrel::grpc_proxy
