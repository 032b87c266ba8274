// The relay between HTTP/2 peers in memory: callers and gateways driven by
// nghttp2 in the test, joined to the relay's sessions by in-memory pipes on
// the test's own loop, so that every step is the test's to take.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/memory_peer.h"
#include "grpc_client/gateway_pool.h"
#include "grpc_proxy/links.h"
#include "grpc_proxy/relay.h"

namespace vantrel::grpc_proxy {
namespace {

using h2::MemoryPipe;
using testing::Fields;
using testing::GrpcMessage;
using testing::MemoryPeer;
using Body = MemoryPeer::Body;

// How a gateway answers the `attempt`th stream it is sent (from 0, over all
// its connections).
using Answer = std::function<void(MemoryPeer& gateway, int32_t stream, int attempt)>;

// The relay towards a gateway of `addresses` addresses, every connection to
// them a MemoryPeer that answers with `answer`.
class MemoryRelay {
 public:
  explicit MemoryRelay(Answer answer, size_t addresses = 1,
                       std::vector<nghttp2_settings_entry> gateway_settings = {})
      : answer_(std::move(answer)), gateway_settings_(std::move(gateway_settings)) {
    std::vector<grpc_client::GatewayAddress> list;
    for (size_t i = 0; i < addresses; ++i) {
      grpc_client::GatewayAddress a;
      a.address = a.authority = a.host_port = "gateway-" + std::to_string(i);
      list.push_back(a);
    }
    dialer_ = std::make_shared<grpc_client::GatewayDialer>(std::move(list), nullptr, false);
    director_ = std::make_shared<const StreamDirector>(NewStreamDirector(dialer_));
    grpc_client::GatewayPool::Of(io_.get_executor())
        .Gateway(*dialer_, io_.get_executor(), std::make_unique<Connector>(*this));
  }
  ~MemoryRelay() {
    callers_.clear();
    gateways_.clear();
    Settle();
  }

  // A new caller connection.
  MemoryPeer& Caller(std::vector<nghttp2_settings_entry> settings = {}) {
    auto [ours, theirs] = MemoryPipe::Open(io_.get_executor());
    auto link = std::make_shared<CallerLink>(std::move(ours), director_, 100,
                                             metrics::OpenConnection(), ConnectionSlot());
    link->Start();
    callers_.push_back(std::make_unique<MemoryPeer>(std::move(theirs), false, std::move(settings)));
    return *callers_.back();
  }
  void DropCallers() { callers_.clear(); }

  // Runs the loop until nothing is left to do now, or for `time`.
  void Settle(std::chrono::milliseconds time = std::chrono::milliseconds(0)) {
    if (time.count() > 0) {
      io_.restart();
      io_.run_for(time);
    }
    do {
      io_.restart();
    } while (io_.poll() > 0);
  }

  // The gateway's connections made so far, and which one each attempt went to.
  std::vector<std::unique_ptr<MemoryPeer>>& gateways() { return gateways_; }
  const std::vector<MemoryPeer*>& attempts() const { return attempts_; }

 private:
  class Connector final : public grpc_client::Connector {
   public:
    explicit Connector(MemoryRelay& relay) : relay_(relay) {}
    runtime::Task<Result<std::shared_ptr<grpc_client::PooledLink>>> Connect(
        const grpc_client::GatewayAddress&) override {
      // A connection takes a turn of the loop to make.
      co_await asio::post(relay_.io_.get_executor(), asio::use_awaitable);
      auto [ours, theirs] = MemoryPipe::Open(relay_.io_.get_executor());
      relay_.gateways_.push_back(std::make_unique<MemoryPeer>(
          std::move(theirs), true, relay_.gateway_settings_, [this](MemoryPeer& peer, int32_t id) {
            relay_.attempts_.push_back(&peer);
            relay_.answer_(peer, id, static_cast<int>(relay_.attempts_.size()) - 1);
          }));
      co_return MakeGatewayLink(std::move(ours));
    }

   private:
    MemoryRelay& relay_;
  };

  asio::io_context io_;
  Answer answer_;
  std::vector<nghttp2_settings_entry> gateway_settings_;
  std::shared_ptr<grpc_client::GatewayDialer> dialer_;
  std::shared_ptr<const StreamDirector> director_;
  std::vector<std::unique_ptr<MemoryPeer>> gateways_;
  std::vector<MemoryPeer*> attempts_;
  std::vector<std::unique_ptr<MemoryPeer>> callers_;
};

// A protobuf message of one bytes field: `n` times `c`; the relay checks
// that messages are well formed.
std::string Proto(size_t n, char c) {
  std::string m = "\x0a";
  for (size_t v = n;; v >>= 7) {
    if (v < 0x80) {
      m += static_cast<char>(v);
      break;
    }
    m += static_cast<char>(0x80 | (v & 0x7f));
  }
  return m + std::string(n, c);
}

const Fields kRequest = {{":method", "POST"},
                         {":scheme", "http"},
                         {":path", "/pkg.Service/Method"},
                         {":authority", "relay"},
                         {"content-type", "application/grpc"},
                         {"te", "trailers"}};
const Fields kAnswerHead = {{":status", "200"}, {"content-type", "application/grpc"}};
const Fields kOk = {{"grpc-status", "0"}};

// A call with `body` as its request; it stays open after it unless `end`.
int32_t Call(MemoryPeer& caller, std::string body = GrpcMessage(""), bool end = true,
             Fields extra = {}) {
  Fields head = kRequest;
  head.insert(head.end(), extra.begin(), extra.end());
  return caller.Request(head, std::make_shared<Body>(Body{std::move(body), end}));
}

std::string Field(const MemoryPeer::Stream& s, std::string_view name) {
  for (const Fields* block : {&s.trailers, &s.head}) {
    for (const auto& [k, v] : *block) {
      if (k == name) return v;
    }
  }
  return "<none>";
}

Fields With(Fields a, const Fields& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the gateway answers becomes the caller's answer: messages as they
// are, its status, or the status a gRPC client would give what is no gRPC
// answer. Streams it refused unprocessed are opened again, up to three times.
TEST(RelayInMemory, GatewayAnswersBecomeTheCallersAnswer) {
  struct Case {
    const char* what;
    Answer answer;
    std::string status, message, data;
    size_t attempts;
  } cases[] = {
      {"a message and trailers",
       [](MemoryPeer& g, int32_t id, int) {
         g.Respond(id, kAnswerHead,
                   std::make_shared<Body>(Body{GrpcMessage(Proto(2, 'h')), true, kOk}));
       },
       "0", "<none>", GrpcMessage(Proto(2, 'h')), 1},
      {"trailers only",
       [](MemoryPeer& g, int32_t id, int) {
         g.Respond(id, With(kAnswerHead, {{"grpc-status", "5"}, {"grpc-message", "not%20here"}}));
       },
       "5", "not here", "", 1},
      {"no status", [](MemoryPeer& g, int32_t id, int) { g.Respond(id, kAnswerHead); }, "2",
       "the gateway ended the call without a status", "", 1},
      {"a message, no status",
       [](MemoryPeer& g, int32_t id, int) {
         g.Respond(id, kAnswerHead, std::make_shared<Body>(Body{GrpcMessage(Proto(2, 'h'))}));
       },
       "2", "the gateway ended the call without a status", GrpcMessage(Proto(2, 'h')), 1},
      {"refused once, then answered",
       [](MemoryPeer& g, int32_t id, int attempt) {
         if (attempt == 0) return g.Reset(id, NGHTTP2_REFUSED_STREAM);
         g.Respond(id, With(kAnswerHead, kOk));
       },
       "0", "<none>", "", 2},
      {"refused every time",
       [](MemoryPeer& g, int32_t id, int) { g.Reset(id, NGHTTP2_REFUSED_STREAM); }, "14",
       "the gateway refused the stream", "", 4},
      {"cancelled", [](MemoryPeer& g, int32_t id, int) { g.Reset(id, NGHTTP2_CANCEL); }, "1",
       "the gateway cancelled the stream", "", 1},
      {"reset with an error",
       [](MemoryPeer& g, int32_t id, int) { g.Reset(id, NGHTTP2_INTERNAL_ERROR); }, "13",
       "Received RST_STREAM with error code 2", "", 1},
      {"an HTTP error",
       [](MemoryPeer& g, int32_t id, int) {
         g.Respond(id, {{":status", "503"}});
       },
       "14", "Received http2 header with status: 503", "", 1},
      {"not gRPC",
       [](MemoryPeer& g, int32_t id, int) {
         g.Respond(id, {{":status", "200"}, {"content-type", "text/html"}});
       },
       "2", "transport: received unexpected content-type \"text/html\"", "", 1},
      {"the connection lost", [](MemoryPeer& g, int32_t, int) { g.Close(); }, "14",
       "the gateway connection was lost", "", 1},
  };
  for (Case& c : cases) {
    MemoryRelay relay(c.answer);
    MemoryPeer& caller = relay.Caller();
    int32_t id = Call(caller);
    relay.Settle();
    const MemoryPeer::Stream& s = caller.stream(id);
    EXPECT_TRUE(s.closed) << c.what;
    EXPECT_EQ(Field(s, ":status"), "200") << c.what;
    EXPECT_EQ(Field(s, "content-type"), "application/grpc") << c.what;
    EXPECT_EQ(Field(s, "grpc-status"), c.status) << c.what;
    EXPECT_EQ(Field(s, "grpc-message"), c.message) << c.what;
    EXPECT_EQ(s.data, c.data) << c.what;
    EXPECT_EQ(relay.attempts().size(), c.attempts) << c.what;
  }
}

// A gateway going away with a stream it has not processed (GOAWAY naming an
// earlier one): the call opens again on a new connection, up to three times.
TEST(RelayInMemory, StreamsAGatewayGoingAwayLeftUnprocessedAreRetried) {
  for (bool every_time : {false, true}) {
    MemoryRelay relay([&](MemoryPeer& g, int32_t id, int attempt) {
      if (every_time || attempt == 0) return g.GoAway(id - 1);  // none processed
      g.Respond(id, With(kAnswerHead, kOk));
    });
    MemoryPeer& caller = relay.Caller();
    int32_t id = Call(caller, GrpcMessage(Proto(7, 'r')));
    relay.Settle();
    const MemoryPeer::Stream& s = caller.stream(id);
    EXPECT_TRUE(s.closed) << every_time;
    EXPECT_EQ(Field(s, "grpc-status"), every_time ? "14" : "0") << every_time;
    const size_t attempts = every_time ? 4 : 2;
    ASSERT_EQ(relay.attempts().size(), attempts) << every_time;
    ASSERT_EQ(relay.gateways().size(), attempts) << every_time;
    // Each on a connection of its own, with the whole request.
    for (size_t i = 0; i < attempts; ++i) {
      EXPECT_EQ(relay.attempts()[i], relay.gateways()[i].get()) << every_time;
      EXPECT_EQ(relay.gateways()[i]->streams().begin()->second.data, GrpcMessage(Proto(7, 'r')));
    }
  }
}

// A stream refused once its request has been sent is opened again only
// while the relay still keeps all it sent; a larger request fails the call.
TEST(RelayInMemory, OnlyARequestStillKeptIsSentAgain) {
  for (size_t size : {size_t{1000}, size_t{100000}}) {
    std::vector<std::pair<MemoryPeer*, int32_t>> streams;
    MemoryRelay relay([&](MemoryPeer& g, int32_t id, int attempt) {
      if (attempt > 0) return g.Respond(id, With(kAnswerHead, kOk));
      streams.emplace_back(&g, id);  // refused below, once the request is in
    });
    MemoryPeer& caller = relay.Caller();
    const std::string request = GrpcMessage(Proto(size, 'r'));
    int32_t id = Call(caller, request);
    relay.Settle();
    ASSERT_EQ(streams.size(), 1u) << size;
    EXPECT_EQ(streams[0].first->stream(streams[0].second).data, request) << size;
    streams[0].first->Reset(streams[0].second, NGHTTP2_REFUSED_STREAM);
    relay.Settle();
    const bool kept = size < kReplayLimit;
    EXPECT_EQ(Field(caller.stream(id), "grpc-status"), kept ? "0" : "14") << size;
    ASSERT_EQ(relay.attempts().size(), kept ? 2u : 1u) << size;
    if (kept) {
      EXPECT_EQ(relay.attempts()[1]->streams().rbegin()->second.data, request);
    }
  }
}

// With two addresses, a stream refused on one connection is opened again on
// the other.
TEST(RelayInMemory, ARefusedStreamMovesToAnotherAddress) {
  MemoryRelay relay(
      [](MemoryPeer& g, int32_t id, int attempt) {
        if (attempt == 0) return g.Reset(id, NGHTTP2_REFUSED_STREAM);
        g.Respond(id, With(kAnswerHead, kOk));
      },
      2);
  MemoryPeer& caller = relay.Caller();
  int32_t id = Call(caller);
  relay.Settle();
  EXPECT_EQ(Field(caller.stream(id), "grpc-status"), "0");
  ASSERT_EQ(relay.attempts().size(), 2u);
  EXPECT_NE(relay.attempts()[0], relay.attempts()[1]);
}

// A caller's stream that goes away, by its reset, by its connection lost or
// by its deadline, cancels the gateway's; the caller hears of the deadline.
TEST(RelayInMemory, ACallerGoneOrOutOfTimeCancelsTheGatewaysStream) {
  enum How { kReset, kConnectionLost, kDeadline };
  for (How how : {kReset, kConnectionLost, kDeadline}) {
    MemoryRelay relay([](MemoryPeer&, int32_t, int) {});  // never answers
    MemoryPeer& caller = relay.Caller();
    Fields extra;
    if (how == kDeadline) extra = {{"grpc-timeout", "50m"}};
    int32_t id = Call(caller, GrpcMessage(""), false, extra);
    relay.Settle();
    ASSERT_EQ(relay.gateways().size(), 1u) << how;
    MemoryPeer& gateway = *relay.gateways()[0];
    ASSERT_EQ(gateway.streams().size(), 1u) << how;
    const MemoryPeer::Stream& g = gateway.streams().begin()->second;
    EXPECT_FALSE(g.closed) << how;
    switch (how) {
      case kReset:
        caller.Reset(id, NGHTTP2_CANCEL);
        relay.Settle();
        break;
      case kConnectionLost:
        relay.DropCallers();
        relay.Settle();
        break;
      case kDeadline:
        // What is left of the time goes to the gateway.
        EXPECT_NE(Field(g, "grpc-timeout"), "<none>");
        relay.Settle(std::chrono::milliseconds(200));
        EXPECT_EQ(Field(caller.stream(id), "grpc-status"), "4");
        EXPECT_EQ(Field(caller.stream(id), "grpc-message"), "context deadline exceeded");
        break;
    }
    EXPECT_TRUE(g.closed) << how;
    EXPECT_EQ(g.close_code, static_cast<uint32_t>(NGHTTP2_CANCEL)) << how;
  }
}

// Under the largest message a gRPC client takes by default.
constexpr size_t kLarge = 4000000;

// A caller that does not read holds back a gateway that answers fast: the
// relay takes no more than its windows and buffers allow, and once the
// caller reads, every byte arrives.
TEST(RelayInMemory, ASlowCallerHoldsBackAFastGateway) {
  const std::string answer = GrpcMessage(Proto(kLarge, 'a'));
  MemoryRelay relay([&](MemoryPeer& g, int32_t id, int) {
    g.Respond(id, kAnswerHead, std::make_shared<Body>(Body{answer, true, kOk}));
  });
  MemoryPeer& caller = relay.Caller();
  caller.SetReading(false);
  int32_t id = Call(caller);
  relay.Settle();
  ASSERT_EQ(relay.gateways().size(), 1u);
  const MemoryPeer::Stream& g = relay.gateways()[0]->streams().begin()->second;
  EXPECT_GT(g.sent, 0u);
  EXPECT_LT(g.sent, size_t{1} << 20);
  EXPECT_LT(caller.stream(id).data.size(), size_t{128} << 10);
  EXPECT_FALSE(caller.stream(id).closed);

  caller.SetReading(true);
  relay.Settle();
  EXPECT_EQ(g.sent, answer.size());
  EXPECT_TRUE(caller.stream(id).closed);
  EXPECT_TRUE(caller.stream(id).data == answer);
  EXPECT_EQ(Field(caller.stream(id), "grpc-status"), "0");
}

// A gateway that does not read holds back a caller that sends fast, the
// same way.
TEST(RelayInMemory, ASlowGatewayHoldsBackAFastCaller) {
  const std::string request = GrpcMessage(Proto(kLarge, 'r'));
  MemoryPeer* gateway = nullptr;
  int32_t gateway_stream = 0;
  MemoryRelay relay([&](MemoryPeer& g, int32_t id, int) {
    gateway = &g;
    gateway_stream = id;
    g.SetReading(false);
  });
  MemoryPeer& caller = relay.Caller();
  int32_t id = Call(caller, request);
  relay.Settle();
  ASSERT_NE(gateway, nullptr);
  const size_t sent = caller.stream(id).sent;
  EXPECT_GT(sent, 0u);
  EXPECT_LT(sent, size_t{2} << 20);
  EXPECT_LT(gateway->stream(gateway_stream).data.size(), size_t{128} << 10);

  gateway->SetReading(true);
  relay.Settle();
  EXPECT_EQ(caller.stream(id).sent, request.size());
  EXPECT_TRUE(gateway->stream(gateway_stream).ended);
  EXPECT_TRUE(gateway->stream(gateway_stream).data == request);
  gateway->Respond(gateway_stream, With(kAnswerHead, kOk));
  relay.Settle();
  EXPECT_EQ(Field(caller.stream(id), "grpc-status"), "0");
}

// The window the relay grants the gateway's stream: the opening one until
// the caller shows it reads, or the full one at once for a caller that
// grants as large a window itself.
TEST(RelayInMemory, TheGatewaysStreamGetsTheFullWindowOnceTheCallerReads) {
  for (bool wide : {false, true}) {
    MemoryRelay relay([](MemoryPeer&, int32_t, int) {});  // answers later
    std::vector<nghttp2_settings_entry> settings;
    if (wide) settings.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20});
    MemoryPeer& caller = relay.Caller(settings);
    int32_t id = Call(caller, GrpcMessage(""), false);
    relay.Settle();
    ASSERT_EQ(relay.gateways().size(), 1u) << wide;
    MemoryPeer& gateway = *relay.gateways()[0];
    const int32_t stream = gateway.streams().begin()->first;
    auto window = [&] {
      return nghttp2_session_get_stream_remote_window_size(gateway.session(), stream);
    };
    if (wide) {
      // Counted from HTTP/2's default of 65,535 bytes when the stream opened
      // before the gateway had the relay's settings, which say 65,536.
      EXPECT_GE(window(), 1 << 20);
      EXPECT_LE(window(), (1 << 20) + 1);
    } else {
      EXPECT_EQ(window(), 64 << 10);
      // The caller's first credit for its stream.
      caller.WindowUpdate(id, 1 << 16);
      relay.Settle();
      EXPECT_EQ(window(), 1 << 20);
    }
  }
}

}  // namespace
}  // namespace vantrel::grpc_proxy
