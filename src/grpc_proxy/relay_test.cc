/*
 * Checks the timeout and percent-encoding helpers by direct calls, then the relay itself by real
 * gRPC calls over loopback TCP. Each relay test gives a director to a relay running on its own
 * thread, calls it through a client channel and compares the status that comes back. The directors
 * return an error or an empty route, so no gateway has to run. A counter shared with the test body
 * tells whether a director was asked.
 */
#include "grpc_proxy/relay.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "fixtures/grpc_gateway.h"

namespace vantrel::grpc_proxy {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

TEST(Timeout, ParsedAndWrittenAsTheWireHasThem) {
  struct Case {
    std::string_view text;
    // nullopt marks text that must be rejected: no digits, nine digits, a unit in the wrong case,
    // a sign, a fraction.
    std::optional<std::chrono::nanoseconds> value;
  } cases[] = {
      {"1H", 1h},          {"2M", 2min},         {"3S", 3s},
      {"250m", 250ms},     {"7u", 7us},          {"99999999n", 99999999ns},
      {"", std::nullopt},  {"S", std::nullopt},  {"123456789S", std::nullopt},
      {"1s", std::nullopt}, {"-1S", std::nullopt}, {"1.5S", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTimeout(c.text), c.value) << c.text;
  // The longest a header can say, in hours, is capped at a century rather
  // than overflowing into the past.
  EXPECT_EQ(ParseTimeout("99999999H"), std::chrono::hours(24 * 365 * 100));

  // The finest unit that fits in eight digits, never shorter than the time left.
  EXPECT_EQ(FormatTimeout(0ns), "0n");
  EXPECT_EQ(FormatTimeout(99999999ns), "99999999n");
  EXPECT_EQ(FormatTimeout(100000000ns), "100000u");
  // 100000.001 microseconds, rounded up.
  EXPECT_EQ(FormatTimeout(100000001ns), "100001u");
  EXPECT_EQ(FormatTimeout(2999ms + 1ns), "2999001u");
  // In microseconds this would take eleven digits, so milliseconds are the first unit that fits.
  EXPECT_EQ(FormatTimeout(3h), "10800000m");
  EXPECT_EQ(FormatTimeout(-5s), "0n");
  for (std::chrono::nanoseconds left : std::initializer_list<std::chrono::nanoseconds>{
           1ns, 999ns, 1234567us, 25h, 700000h}) {
    // Only a lower bound is asked for: rounding up may lengthen a time but must not shorten it.
    auto parsed = ParseTimeout(FormatTimeout(left));
    ASSERT_TRUE(parsed) << FormatTimeout(left);
    EXPECT_GE(*parsed, left);
  }
}

TEST(PercentEncode, KeepsPrintableAsciiOnly) {
  EXPECT_EQ(PercentEncode("plain text: ok!"), "plain text: ok!");
  EXPECT_EQ(PercentEncode("50% off\n"), "50%25 off%0A");
  // The accented letter is two bytes in UTF-8, and each is escaped on its own.
  EXPECT_EQ(PercentEncode("caf\xc3\xa9"), "caf%C3%A9");
}

// The relay served on a loopback port by a loop of its own.
class Served {
 public:
  explicit Served(StreamDirector director) : handler_(TransparentHandler(std::move(director))) {
    acceptor_.open(tcp::v4());
    // Port 0 lets the system pick a free port, which Channel() reads back from the acceptor.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    // Queued before the thread starts, because run() returns at once on a loop that has no work.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  // The thread is joined before the members go: its callbacks use them, and destroying a
  // std::thread that is still joinable terminates the process.
  ~Served() {
    io_.stop();
    thread_.join();
  }
  std::shared_ptr<grpc::Channel> Channel() {
    return testing::PlainChannel("127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()));
  }

 private:
  // Takes one connection, then queues itself again from the callback, which also keeps run()
  // supplied with work. An error ends the chain.
  void Accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec) return;
      // release() gives up the descriptor without closing it, so it can be wrapped again in the
      // socket type the handler takes.
      grpc_client::Socket plain(io_, asio::generic::stream_protocol(AF_INET, IPPROTO_TCP),
                                socket.release());
      handler_->Start(std::move(plain));
      Accept();
    });
  }

  // Declared first so that it is destroyed last, after the acceptor that refers to it.
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::shared_ptr<Handler> handler_;
  std::thread thread_;
};

// A director's refusal ends the call with the director's status, and no
// outgoing call is attempted; a route without a connection has nowhere to go.
TEST(TransparentHandler, DirectorErrorBecomesTheCallersStatus) {
  // Atomic because the director runs on the relay's thread while the test reads the count from its
  // own.
  std::atomic<int> asked{0};
  Served refusing([&](const IncomingCall& call) -> std::expected<Route, Status> {
    ++asked;
    EXPECT_EQ(call.method, "/pkg.Service/Method");
    return std::unexpected(Status{Code::kPermissionDenied, "not you"});
  });
  testing::CallResult r = testing::Unary(refusing.Channel(), "/pkg.Service/Method", "\x08\x01");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(r.status.error_message(), "not you");
  EXPECT_TRUE(r.responses.empty());
  EXPECT_EQ(asked.load(), 1);

  Served nowhere([](const IncomingCall&) -> std::expected<Route, Status> { return Route{}; });
  r = testing::Unary(nowhere.Channel(), "/pkg.Service/Method", "");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(r.status.error_message(), "no gateway address to connect to");
}

// Calls announcing compressed messages, and malformed method names, are
// refused before the director is asked.
TEST(TransparentHandler, RefusedCallsNeverReachTheDirector) {
  std::atomic<int> asked{0};
  Served served([&](const IncomingCall&) -> std::expected<Route, Status> {
    ++asked;
    return std::unexpected(Status{Code::kPermissionDenied, "asked"});
  });
  auto channel = served.Channel();
  for (auto [algorithm, name] :
       {std::pair{GRPC_COMPRESS_GZIP, "gzip"}, {GRPC_COMPRESS_DEFLATE, "deflate"}}) {
    testing::CallResult r =
        testing::Unary(channel, "/pkg.Service/Method", std::string(64, 'a'),
                       [&](grpc::ClientContext& c) { c.set_compression_algorithm(algorithm); });
    EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << name;
    EXPECT_EQ(
        r.status.error_message(),
        std::string("grpc: Decompressor is not installed for grpc-encoding \"") + name + "\"");
  }
  testing::CallResult malformed = testing::Unary(channel, "/noslash", "");
  EXPECT_EQ(malformed.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(malformed.status.error_message(), "malformed method name: \"/noslash\"");
  EXPECT_EQ(asked.load(), 0);
  // Other calls go on to the director.
  EXPECT_EQ(testing::Unary(channel, "/pkg.Service/Method", "").status.error_message(), "asked");
  // The count moving now shows that the zero above did not come from a director that was never
  // connected.
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace
}  // namespace vantrel::grpc_proxy
