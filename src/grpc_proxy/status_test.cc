/*
 * Checks how a gateway's answer turns into the outcome of a gRPC call, and the text helpers used
 * on the way. Header fields go through GatewayHead first, and EndStatus then yields a code and
 * message and fills in the trailers and details. Faults in message bytes take another path: a
 * MessageStream is fed until it refuses, and FaultStatus words the reason. The table tests print
 * the row's label or input on a mismatch, so a failure names its case.
 */
#include "grpc_proxy/status.h"

#include <gtest/gtest.h>

#include <string>

#include "grpc_proxy/message_stream.h"

namespace vantrel::grpc_proxy {
namespace {

// Adds the fields one by one in the order given, so each test also exercises how Add sorts
// reserved keys from metadata.
GatewayHead Head(const Metadata& fields) {
  GatewayHead head;
  for (const auto& [name, value] : fields) head.Add(name, value);
  return head;
}

// The keys the gRPC layer writes itself never pass as metadata; keys that
// only look like them do.
TEST(IsReservedKey, OnlyTheGrpcLayersOwnKeysAreReserved) {
  for (const char* key :
       {":path", ":x", ":status", ":authority", "content-type", "user-agent", "te", "grpc-status",
        "grpc-message", "grpc-message-type", "grpc-timeout", "grpc-encoding"}) {
    EXPECT_TRUE(IsReservedKey(key)) << key;
  }
  // Near misses rule out shortcuts: "tea" extends "te", "grpc-statuz" has the length of
  // "grpc-status", and "grpc-trace-bin" shows that the "grpc-" prefix alone reserves nothing.
  for (const char* key : {"", "t", "tf", "tea", "user-agents", "grpc-statuz", "content-typo",
                          "grpc-messagex", "grpc-message-typ", "grpc-accept-encoding",
                          "grpc-status-details-bin", "x-user", "grpc-trace-bin"}) {
    EXPECT_FALSE(IsReservedKey(key)) << key;
  }
}

// How the gateway's last header block ends a call.
TEST(EndStatus, TheGatewaysLastBlockDecidesTheOutcome) {
  // The rows also fix which signal wins. HTTP 503 overrides a grpc-status of 0, and so do 3 bytes
  // left of an unfinished message. The details value leaves the trailers and comes back still
  // encoded, as "AAE".
  struct Case {
    const char* what;
    Metadata block;
    bool trailers_only;
    size_t partial;
    Code code;
    std::string message;
    Metadata trailers;
    std::string details;
  } cases[] = {
      {"a status with metadata and details",
       {{"grpc-status", "5"},
        {"grpc-message", "not%20here%"},
        {"x-key", "v"},
        {"grpc-status-details-bin", "AAE"}},
       false,
       0,
       Code::kNotFound,
       "not here%",
       {{"x-key", "v"}},
       "AAE"},
      {"trailers only, answered as gRPC",
       {{":status", "200"}, {"content-type", "application/grpc+proto"}, {"grpc-status", "0"}},
       true,
       0,
       Code::kOk,
       "",
       {},
       ""},
      {"trailers only, an HTTP error",
       {{":status", "503"}, {"grpc-status", "0"}},
       true,
       0,
       Code::kUnavailable,
       "Received http2 header with status: 503",
       {},
       ""},
      {"trailers only, no content type",
       {{":status", "200"}, {"grpc-status", "0"}},
       true,
       0,
       Code::kUnknown,
       "malformed header: missing HTTP content-type",
       {},
       ""},
      {"trailers only, not gRPC's content type",
       {{":status", "200"}, {"content-type", "text/html"}},
       true,
       0,
       Code::kUnknown,
       "transport: received unexpected content-type \"text/html\"",
       {},
       ""},
      {"a message cut short",
       {{"grpc-status", "0"}},
       false,
       3,
       Code::kInternal,
       "grpc: failed to unmarshal the received message: unexpected EOF",
       {},
       ""},
      {"no status",
       {{"x-key", "v"}},
       false,
       0,
       Code::kUnknown,
       "the gateway ended the call without a status",
       {{"x-key", "v"}},
       ""},
      {"a status that is no number", {{"grpc-status", "OK"}}, false, 0, Code::kUnknown, "", {}, ""},
  };
  for (Case& c : cases) {
    GatewayHead head = Head(c.block);
    // Fresh for each row, so nothing left by an earlier row can satisfy a later one.
    Metadata trailers;
    std::string details;
    Status status = EndStatus(head, c.trailers_only, c.partial, trailers, details);
    EXPECT_EQ(status.code, c.code) << c.what;
    EXPECT_EQ(status.message, c.message) << c.what;
    EXPECT_EQ(trailers, c.trailers) << c.what;
    EXPECT_EQ(details, c.details) << c.what;
  }
}

TEST(GatewayHead, ReservedKeysAreReadNotPassed) {
  GatewayHead head = Head({{":status", "200"},
                           {"content-type", "application/grpc"},
                           {"grpc-encoding", "gzip"},
                           {"user-agent", "gw"},
                           {"te", "trailers"},
                           {"x-a", "1"}});
  EXPECT_EQ(head.http_status, 200);
  // A gRPC content type leaves this field empty; the header is not kept as text.
  EXPECT_EQ(head.content_type, "");
  EXPECT_EQ(head.encoding, "gzip");
  EXPECT_EQ(head.metadata, (Metadata{{"x-a", "1"}}));
  EXPECT_EQ(RefusedHead(head), std::nullopt);
}

TEST(CodeOfHttpStatus, AsAGrpcClientReadsIt) {
  // The mapping is not by class: 400 gives kInternal, while 500 gives kUnknown, as does a
  // redirect.
  struct Case {
    int http;
    Code code;
  } cases[] = {{400, Code::kInternal},         {401, Code::kUnauthenticated},
               {403, Code::kPermissionDenied}, {404, Code::kUnimplemented},
               {429, Code::kUnavailable},      {502, Code::kUnavailable},
               {503, Code::kUnavailable},      {504, Code::kUnavailable},
               {500, Code::kUnknown},          {302, Code::kUnknown}};
  for (const Case& c : cases) EXPECT_EQ(CodeOfHttpStatus(c.http), c.code) << c.http;
}

TEST(PercentDecode, UndoesPercentEncode) {
  // "%%41" comes back intact only if the encoder escapes the percent sign itself; decoded as it
  // stands, it would end in "A".
  for (std::string_view text : {"plain", "50% off\n", "caf\xc3\xa9", "%", "%%41"}) {
    EXPECT_EQ(PercentDecode(PercentEncode(text)), text) << text;
  }
  EXPECT_EQ(PercentDecode("%4"), "%4");
  // A bad escape is kept as text and decoding goes on after it: %41 is still read as "A".
  EXPECT_EQ(PercentDecode("%zz%41"), "%zzA");
  EXPECT_EQ(PercentDecode("%e2%82%AC"), "\xe2\x82\xac");
}

TEST(Texts, ContentTypesAndMethodNames) {
  for (std::string_view v :
       {"application/grpc", "application/grpc+proto", "application/grpc;x=1"}) {
    EXPECT_TRUE(IsGrpcContentType(v)) << v;
  }
  // A longer word that merely starts with "application/grpc" must fail; a suffix has to begin with
  // a mark such as "+" or ";".
  for (std::string_view v : {"application/grpcx", "application/json", ""}) {
    EXPECT_FALSE(IsGrpcContentType(v)) << v;
  }
  EXPECT_TRUE(WellFormedMethod("/pkg.Service/Method"));
  EXPECT_TRUE(WellFormedMethod("pkg/Method"));
  // The leading slash is optional and does not count as the separator between service and method.
  EXPECT_FALSE(WellFormedMethod("/noslash"));
  EXPECT_FALSE(WellFormedMethod(""));
}

// The texts a message at fault ends its call with.
TEST(FaultStatus, NamesTheFault) {
  // The bytes are a message prefix: a compressed flag, then a four-byte big-endian length. In the
  // last row 02 00 00 00 is 2 * 2^24 = 33554432, twice the limit of 16777216. The explicit size of
  // 5 keeps the zero bytes, at which a plain literal would end.
  struct Case {
    const char* what;
    std::string_view encoding;
    std::string bytes;
    Code code;
    std::string message;
  } cases[] = {
      {"compressed without an encoding", "", std::string("\x01\0\0\0\0", 5), Code::kInternal,
       "grpc: compressed flag set with identity or empty encoding"},
      {"an encoding not decoded here", "snappy", std::string("\x01\0\0\0\0", 5),
       Code::kUnimplemented, "grpc: Decompressor is not installed for grpc-encoding \"snappy\""},
      {"compressed, too long to hold", "gzip", std::string("\x01\x02\0\0\0", 5),
       Code::kResourceExhausted,
       "grpc: received compressed message larger than max (33554432 vs. 16777216)"},
  };
  for (const Case& c : cases) {
    MessageStream stream;
    stream.SetEncoding(c.encoding);
    // Only the prefix is fed, so the fault has to show before any body byte arrives.
    EXPECT_FALSE(stream.Feed(c.bytes)) << c.what;
    std::optional<Status> status = FaultStatus(stream);
    // Must be an ASSERT, since the lines below dereference the optional.
    ASSERT_TRUE(status) << c.what;
    EXPECT_EQ(status->code, c.code) << c.what;
    EXPECT_EQ(status->message, c.message) << c.what;
  }
  EXPECT_EQ(FaultStatus(MessageStream()), std::nullopt);
}

}  // namespace
}  // namespace vantrel::grpc_proxy
