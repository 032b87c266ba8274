// The relay as a caller and a gateway see it: messages in every streaming
// shape, metadata, status, deadlines, cancellation and the payload check.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "e2e/grpc_harness.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using When = GatewayPlan::When;

// Tests whose planner varies its plan pick it by the end of the method name, as with "/Hang" and
// "/BadReply"; this name matches neither.
const std::string kMethod = "/relay.test.Service/Method";

// A gateway and vantrel in front of it; each test gives the gateway its plan.
class Relay : public ::testing::Test {
 protected:
  // The order matters: the gateway must exist first because its address goes into vantrel's
  // configuration, and the channel is made after the listener has logged its start, so a first
  // call does not race the process coming up.
  void Start(GrpcGateway::Planner planner = nullptr) {
    gateway_ = std::make_unique<GrpcGateway>(std::move(planner));
    VantrelOptions options;
    options.addresses = {gateway_->address()};
    vantrel_ = std::make_unique<Vantrel>(options);
    ASSERT_TRUE(vantrel_->WaitStarted()) << vantrel_->process().Stderr();
    channel_ = vantrel_->Channel();
  }
  // The lambda holds its own copy of the plan, so the test's local variable may change or go away,
  // and whichever method is called gets the same answer.
  void Start(const GatewayPlan& plan) {
    Start([plan](const std::string&) { return plan; });
  }

  // Members are destroyed in reverse order: the channel is released, then vantrel stops, and the
  // gateway goes last, so the process does not lose its gateway while it is still running.
  std::unique_ptr<GrpcGateway> gateway_;
  std::unique_ptr<Vantrel> vantrel_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Taking ints lets one list mix hex bytes, characters and loop counters without narrowing errors.
// Zero bytes are kept, where a string built from a plain literal would end at the first one:
// Bytes({0, 1, 0xfe, 0xff}) has length 4.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

TEST_F(Relay, UnaryCarriesMessageHeadersTrailersAndStatus) {
  GatewayPlan plan;
  plan.headers = {{"x-gateway-header", "h1"}};
  plan.replies = {Bytes({0x0a, 0x02, 'o', 'k'})};
  plan.trailers = {{"x-gateway-trailer", "t1"}};
  Start(plan);

  // Valid protobuf wire data: 0x0a is field 1 with a length, 5, followed by "hello"; 0x10 is field
  // 2 as a varint, 0x2a or 42. The relay checks payloads, so arbitrary text would not do here.
  std::string request = Bytes({0x0a, 0x05, 'h', 'e', 'l', 'l', 'o', 0x10, 0x2a});
  CallResult r = Unary(channel_, kMethod, request);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(r.responses, std::vector<std::string>{plan.replies[0]});
  EXPECT_EQ(r.headers.count("x-gateway-header"), 1u);
  EXPECT_EQ(r.trailers.count("x-gateway-trailer"), 1u);
  // A trailer must not surface among the headers; merging the two sets would still satisfy the two
  // counts above.
  EXPECT_EQ(r.headers.count("x-gateway-trailer"), 0u);

  ASSERT_TRUE(gateway_->WaitForCalls(1, true));
  GatewayRecord call = gateway_->Calls()[0];
  EXPECT_EQ(call.method, kMethod);
  EXPECT_EQ(call.messages, std::vector<std::string>{request});
  EXPECT_TRUE(call.half_closed);
  EXPECT_FALSE(call.cancelled);
  // The caller dialled vantrel, yet the gateway sees its own address as authority: the value is
  // set for the outgoing call and not copied from the incoming one.
  EXPECT_EQ(call.authority, gateway_->address());
}

TEST_F(Relay, ClientStreamingDeliversEveryMessageInOrder) {
  GatewayPlan plan;
  plan.replies = {Bytes({0x08, 0x03})};
  Start(plan);

  GrpcCall call(channel_, kMethod);
  std::vector<std::string> sent;
  for (int i = 1; i <= 3; ++i) {
    // The payloads are 08 01, 08 02 and 08 03. Since they differ, a lost, repeated or swapped
    // message breaks the comparison with the gateway's record.
    sent.push_back(Bytes({0x08, i}));
    ASSERT_TRUE(call.Write(sent.back()));
  }
  ASSERT_TRUE(call.WritesDone());
  EXPECT_EQ(call.Read(), plan.replies[0]);
  EXPECT_EQ(call.Read(), std::nullopt);
  EXPECT_TRUE(call.Finish().ok());
  ASSERT_TRUE(gateway_->WaitForCalls(1, true));
  EXPECT_EQ(gateway_->Calls()[0].messages, sent);
}

TEST_F(Relay, ServerStreamingSendsHeadersBeforeTheFirstOfFiveMessages) {
  GatewayPlan plan;
  plan.headers = {{"x-stream", "yes"}};
  for (int i = 1; i <= 5; ++i) plan.replies.push_back(Bytes({0x08, i}));
  plan.trailers = {{"x-end", "done"}};
  Start(plan);

  GrpcCall call(channel_, kMethod);
  ASSERT_TRUE(call.Write(Bytes({0x08, 0x05})));
  ASSERT_TRUE(call.WritesDone());
  std::optional<std::string> first = call.Read();
  ASSERT_TRUE(first);
  // Checked after a single read and before the call finishes, so the headers must have come with
  // or ahead of the first message.
  EXPECT_EQ(call.headers().count("x-stream"), 1u);
  std::vector<std::string> got = {*first};
  while (auto m = call.Read()) got.push_back(*m);
  EXPECT_EQ(got, plan.replies);
  EXPECT_TRUE(call.Finish().ok());
  EXPECT_EQ(call.trailers().count("x-end"), 1u);
}

TEST_F(Relay, BidiPingPong) {
  Start(GatewayPlan{.echo = true});
  GrpcCall call(channel_, kMethod);
  for (int i = 1; i <= 5; ++i) {
    std::string ping = Bytes({0x08, i, 0x12, 0x01, 'p'});
    ASSERT_TRUE(call.Write(ping));
    // Each ping is answered before the next is sent and while the sending side is still open. A
    // relay that gathered messages until the half-close would block here on the first round.
    EXPECT_EQ(call.Read(), ping);
  }
  ASSERT_TRUE(call.WritesDone());
  EXPECT_EQ(call.Read(), std::nullopt);
  EXPECT_TRUE(call.Finish().ok());
}

TEST_F(Relay, LargeMessagesPassIntact) {
  Start(GatewayPlan{.echo = true});
  // One bytes field of 6 MiB, so the payload arrives in many slices.
  std::string body(6 << 20, '\0');
  // The factor 7 is odd, so the low byte runs through 256 different values before it repeats, and
  // misplaced pieces are likely to show.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7);
  // The key 0x0a is followed by the length as a varint: 80 80 80 03 is 3 << 21, or 6291456, which
  // equals 6 << 20. Changing the size of the body means changing these bytes too, or the payload
  // becomes invalid.
  std::string payload = Bytes({0x0a, 0x80, 0x80, 0x80, 0x03}) + body;
  CallResult r = Unary(channel_, kMethod, payload);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(r.responses.size(), 1u);
  // Comparing inside EXPECT_TRUE means a mismatch does not print two payloads of 6 MiB.
  EXPECT_TRUE(r.responses[0] == payload);
}

TEST_F(Relay, MetadataPassesBothWaysExceptReservedKeys) {
  GatewayPlan plan;
  plan.headers = {{"x-answer-bin", Bytes({0, 1, 0xfe, 0xff})}, {"x-answer", "a"}};
  plan.replies = {""};
  plan.trailers = {{"x-trailer-bin", Bytes({0xff, 0})}};
  Start(plan);

  grpc::ChannelArguments args;
  // The user agent is a channel argument, so this test needs a channel of its own. Turning off the
  // HTTP proxy keeps a proxy set in the environment from being put in front of the local address.
  args.SetUserAgentPrefix("caller-agent/7");
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(vantrel_->grpc_port()),
                                           grpc::InsecureChannelCredentials(), args);
  CallResult r = Unary(channel, kMethod, "", [](grpc::ClientContext& c) {
    c.AddMetadata("authorization", "Bearer token");
    c.AddMetadata("x-request-id", "42");
    c.AddMetadata("x-multi", "one");
    c.AddMetadata("x-multi", "two");
    // gRPC allows arbitrary bytes only under keys ending in "-bin", which travel as base64. The
    // values 0, 0x80 and 0xff would be damaged or rejected if the relay treated this key as text.
    c.AddMetadata("x-blob-bin", Bytes({0, 0x80, 0xff}));
  });
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();

  ASSERT_TRUE(gateway_->WaitForCalls(1));
  Metadata seen = gateway_->Calls()[0].metadata;
  // Collects the values under one key in stored order, so that the repeated "x-multi" is checked
  // for both its count and its order.
  auto values = [&](const std::string& key) {
    std::vector<std::string> out;
    auto [b, e] = seen.equal_range(key);
    for (auto it = b; it != e; ++it) out.push_back(it->second);
    return out;
  };
  EXPECT_EQ(values("authorization"), std::vector<std::string>{"Bearer token"});
  EXPECT_EQ(values("x-request-id"), std::vector<std::string>{"42"});
  EXPECT_EQ(values("x-multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(values("x-blob-bin"), std::vector<std::string>{Bytes({0, 0x80, 0xff})});
  ASSERT_EQ(values("user-agent").size(), 1u);
  // One value without the caller's prefix shows that the outgoing call carries its own user agent;
  // had the caller's been copied as well, it would appear here or raise the count above.
  EXPECT_EQ(values("user-agent")[0].find("caller-agent/7"), std::string::npos);

  EXPECT_EQ(r.headers.find("x-answer-bin")->second, Bytes({0, 1, 0xfe, 0xff}));
  EXPECT_EQ(r.headers.find("x-answer")->second, "a");
  EXPECT_EQ(r.trailers.find("x-trailer-bin")->second, Bytes({0xff, 0}));
}

TEST_F(Relay, FailureWithoutMessageDropsHeadersButKeepsTrailers) {
  GatewayPlan plan;
  plan.headers_first = true;
  plan.headers = {{"x-early", "dropped"}};
  plan.trailers = {{"x-why", "kept"}};
  plan.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no such thing");
  Start(plan);

  CallResult r = Unary(channel_, kMethod, Bytes({0x08, 0x01}));
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(r.status.error_message(), "no such thing");
  EXPECT_TRUE(r.responses.empty());
  EXPECT_EQ(r.headers.count("x-early"), 0u);
  // The dropped header must not come back as a trailer, which could happen if the relay folded
  // leftover headers into the final status.
  EXPECT_EQ(r.trailers.count("x-early"), 0u);
  EXPECT_EQ(r.trailers.count("x-why"), 1u);
}

TEST_F(Relay, StatusCodeMessageAndDetailsArriveOnce) {
  GatewayPlan plan;
  plan.replies = {Bytes({0x08, 0x01})};
  plan.status = grpc::Status(grpc::StatusCode::ABORTED, "try again", Bytes({0x0a, 0x01, 'd'}));
  Start(plan);

  CallResult r = Unary(channel_, kMethod, "");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::ABORTED);
  EXPECT_EQ(r.status.error_message(), "try again");
  EXPECT_EQ(r.status.error_details(), Bytes({0x0a, 0x01, 'd'}));
  // The status details themselves travel under this trailer key. A relay that both copied the
  // gateway's trailers and set the details on its own status would deliver the key twice.
  EXPECT_EQ(r.trailers.count("grpc-status-details-bin"), 1u);
  EXPECT_EQ(r.responses.size(), 1u);
}

TEST_F(Relay, DeadlineCarriesOverAndItsExpiryEndsBothCalls) {
  Start([](const std::string& method) {
    GatewayPlan plan;
    if (method.ends_with("/Hang")) plan.respond = When::kNever;
    return plan;
  });

  // With a deadline, the gateway's is no later (the timeout header is rounded
  // up to whole units, so allow for that).
  auto deadline = std::chrono::system_clock::now() + 3s;
  CallResult r =
      Unary(channel_, kMethod, "", [&](grpc::ClientContext& c) { c.set_deadline(deadline); });
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // Without one, the gateway sees none.
  ASSERT_TRUE(Unary(channel_, kMethod, "").status.ok());
  ASSERT_TRUE(gateway_->WaitForCalls(2));
  std::vector<GatewayRecord> calls = gateway_->Calls();
  // The core converts the timeout to a deadline on its own clock: allow a little slack.
  EXPECT_LE(calls[0].deadline - calls[0].arrived, 3s + 50ms);
  // The lower bound catches a relay that replaces the caller's deadline with a much shorter one.
  // If the call takes 20 ms to arrive, about 2.98 s remain, well inside both limits.
  EXPECT_GT(calls[0].deadline - calls[0].arrived, 2s);
  // The maximum time point is how gRPC expresses the lack of a deadline, so a default timeout
  // added by the relay would fail here.
  EXPECT_EQ(calls[1].deadline, std::chrono::system_clock::time_point::max());

  GrpcCall hang(channel_, "/relay.test.Service/Hang", [](grpc::ClientContext& c) {
    c.set_deadline(std::chrono::system_clock::now() + 300ms);
  });
  hang.Write(Bytes({0x08, 0x01}));
  EXPECT_EQ(hang.Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The caller's own library can report the expired deadline without any help from the relay, so
  // the gateway's record is checked as well. Its index is 2 because the two earlier calls hold 0
  // and 1.
  ASSERT_TRUE(gateway_->WaitForCall(2, [](const GatewayRecord& c) { return c.done; }));
  EXPECT_TRUE(gateway_->Calls()[2].cancelled);
}

TEST_F(Relay, CallerCancellationReachesTheGateway) {
  Start(GatewayPlan{.respond = When::kNever});
  GrpcCall call(channel_, kMethod);
  ASSERT_TRUE(call.Write(Bytes({0x08, 0x01})));
  // Waiting for the message proves that the outgoing call exists before the cancellation.
  // Cancelling sooner could end the call before it reached the gateway, leaving no record to
  // check.
  ASSERT_TRUE(gateway_->WaitForCall(0, [](const GatewayRecord& c) { return !c.messages.empty(); }));
  call.Cancel();
  EXPECT_EQ(call.Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(gateway_->WaitForCall(0, [](const GatewayRecord& c) { return c.done; }));
  EXPECT_TRUE(gateway_->Calls()[0].cancelled);
  // A cancellation must not be turned into a normal end of sending, which the gateway could take
  // for a complete request.
  EXPECT_FALSE(gateway_->Calls()[0].half_closed);
}

TEST_F(Relay, GatewayEndingEarlyEndsTheCallerAtOnce) {
  GatewayPlan plan;
  plan.respond = When::kAfterFirstMessage;
  plan.replies = {Bytes({0x08, 0x07})};
  plan.trailers = {{"x-early", "1"}};
  Start(plan);

  // The caller keeps its sending side open; a deadline turns a hang into a failure.
  GrpcCall call(channel_, kMethod, [](grpc::ClientContext& c) {
    c.set_deadline(std::chrono::system_clock::now() + 10s);
  });
  // WritesDone is never called, so the gateway's status alone has to end the call; a relay waiting
  // for the caller's half-close would run into the deadline.
  ASSERT_TRUE(call.Write(Bytes({0x08, 0x01})));
  EXPECT_EQ(call.Read(), plan.replies[0]);
  EXPECT_EQ(call.Read(), std::nullopt);
  grpc::Status status = call.Finish();
  EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  EXPECT_EQ(call.trailers().count("x-early"), 1u);
}

// Some of the keys decoded: 0x23 opens group 4 and 0x24 closes it, with group 5 between 0x2b and
// 0x2c; 88 00 is key 0x08 written in two bytes; f8 ff ff ff 0f is field 536870911, the highest
// number allowed. Decoding and encoding again would shorten the long forms, so equality requires
// the original bytes to be passed on.
TEST_F(Relay, UnknownFieldsOfEveryWireTypePassByteForByte) {
  Start(GatewayPlan{.echo = true});
  // varint, fixed64, bytes, a group holding a nested group, a non-minimal key
  // inside a group, fixed32, a non-minimal varint value, a huge field number.
  std::string payload = Bytes({0x08, 0x96, 0x01,                                      //
                               0x11, 1,    2,    3,    4,    5,    6,    7,    8,     //
                               0x1a, 0x03, 'a',  'b',  'c',                           //
                               0x23, 0x2b, 0x08, 0x01, 0x2c, 0x88, 0x00, 0x05, 0x24,  //
                               0x2d, 0xde, 0xad, 0xbe, 0xef,                          //
                               0x30, 0x80, 0x80, 0x00,                                //
                               0xf8, 0xff, 0xff, 0xff, 0x0f, 0x01});
  CallResult r = Unary(channel_, kMethod, payload);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_TRUE(gateway_->WaitForCalls(1));
  EXPECT_EQ(gateway_->Calls()[0].messages, std::vector<std::string>{payload});
  EXPECT_EQ(r.responses, std::vector<std::string>{payload});
}

TEST_F(Relay, LongFirstKeyArrivesOneByteShorterBothWays) {
  GatewayPlan plan;
  plan.replies = {Bytes({0x90, 0x00, 0x02})};  // field 2 with a two-byte key
  Start(plan);
  // 88 00 is the key 0x08 stretched to two bytes, with value 1, followed by field 2 with value 2.
  // The first key comes out in its short form and the rest is unchanged, so five bytes become 08
  // 01 10 02; the reply likewise goes from 90 00 02 to 10 02.
  CallResult r = Unary(channel_, kMethod, Bytes({0x88, 0x00, 0x01, 0x10, 0x02}));
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_TRUE(gateway_->WaitForCalls(1));
  EXPECT_EQ(gateway_->Calls()[0].messages,
            std::vector<std::string>{Bytes({0x08, 0x01, 0x10, 0x02})});
  EXPECT_EQ(r.responses, std::vector<std::string>{Bytes({0x10, 0x02})});
}

TEST_F(Relay, InvalidWireFormatIsRefusedInEitherDirection) {
  Start([](const std::string& method) {
    GatewayPlan plan;
    if (method.ends_with("/BadReply")) {
      // 0x0f means field 1 with wire type 7, which protobuf does not define, so the payload fails
      // at its first key.
      plan.replies = {Bytes({0x0f, 0x00})};
    } else {
      // The gateway stays silent here, so the error the caller sees must come from the relay's own
      // check.
      plan.respond = When::kNever;
    }
    return plan;
  });

  // The outgoing call is open before the caller's first message arrives.
  GrpcCall call(channel_, kMethod);
  // Waiting first ensures there is an open call that the refusal must cancel, and that record 0
  // exists for the checks below.
  ASSERT_TRUE(gateway_->WaitForCalls(1));
  call.Write(Bytes({0x0f, 0x01}));
  grpc::Status status = call.Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(
      status.error_message().starts_with("grpc: failed to unmarshal the received message: "))
      << status.error_message();
  ASSERT_TRUE(gateway_->WaitForCall(0, [](const GatewayRecord& c) { return c.done; }));
  EXPECT_TRUE(gateway_->Calls()[0].cancelled);
  EXPECT_TRUE(gateway_->Calls()[0].messages.empty());

  CallResult bad_reply = Unary(channel_, "/relay.test.Service/BadReply", "");
  EXPECT_EQ(bad_reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_TRUE(bad_reply.status.error_message().starts_with(
      "grpc: failed to unmarshal the received message: "))
      << bad_reply.status.error_message();
  // The error must replace the bad reply, not follow it.
  EXPECT_TRUE(bad_reply.responses.empty());
}

TEST_F(Relay, ZeroLengthMessagesStayZeroLength) {
  GatewayPlan plan;
  plan.echo = true;
  plan.replies = {""};
  Start(plan);
  CallResult r = Unary(channel_, kMethod, "");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  // One empty message comes from the echo and one from the planned reply. Zero bytes are a valid
  // protobuf message, so a relay that took them for the end of the stream or skipped them would
  // return fewer.
  EXPECT_EQ(r.responses, (std::vector<std::string>{"", ""}));
  ASSERT_TRUE(gateway_->WaitForCalls(1));
  EXPECT_EQ(gateway_->Calls()[0].messages, std::vector<std::string>{""});
}

TEST_F(Relay, ManyConcurrentCalls) {
  Start(GatewayPlan{.echo = true});
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while earlier threads
    // run; the rest is shared by reference and outlives them through the joins below.
    callers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The pair of thread and round, 1 to 8 and 1 to 25, makes each payload unique, so a reply
        // delivered to the wrong call on the shared channel is not counted.
        std::string m = Bytes({0x08, t + 1, 0x10, i + 1});
        CallResult r = Unary(channel_, kMethod, m);
        if (r.status.ok() && r.responses == std::vector<std::string>{m}) ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  // 8 threads with 25 calls each make 200; a failed or mixed-up call leaves the count short.
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace vantrel::testing
