#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::grpc_proxy {

class MessageStream;

// gRPC status codes.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kUnauthenticated = 16,
};

// A call's outcome as the caller receives it.
struct Status {
  Code code = Code::kOk;
  std::string message;
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

// Metadata keys the gRPC layer writes itself; they never pass either way.
bool IsReservedKey(std::string_view key);

// grpc-timeout values: "1S", "250m", at most 8 digits and a unit.
std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text);
std::string FormatTimeout(std::chrono::nanoseconds left);
// grpc-message values: bytes outside printable ASCII, and '%', as %XX.
std::string PercentEncode(std::string_view text);
// The reverse; a '%' not followed by two hex digits stays as it is.
std::string PercentDecode(std::string_view text);

// What a message that ends a call on the way gets as its text.
inline constexpr std::string_view kUnmarshalFailed =
    "grpc: failed to unmarshal the received message: ";

// The status a gRPC client gives an answer whose HTTP status is not 200.
Code CodeOfHttpStatus(int status);

// Whether a content type names gRPC: "application/grpc", alone or with a
// subtype ("+proto") or parameters (";...").
bool IsGrpcContentType(std::string_view v);

// Go-style: the name, less one leading "/", must still hold a "/".
bool WellFormedMethod(std::string_view method);

// The outcome of a call whose messages one direction found at fault, or
// nothing if it found none.
std::optional<Status> FaultStatus(const MessageStream& stream);

// A header block of the gateway's: its answer's head, or its trailers.
struct GatewayHead {
  size_t bytes = 0;
  std::string encoding;  // grpc-encoding of the answer's messages
  int http_status = 0;
  std::optional<std::string> content_type;  // kept when it is not gRPC's
  std::optional<int> grpc_status;
  std::string grpc_message;  // as sent, percent-encoded
  std::string details;       // grpc-status-details-bin, as sent
  Metadata metadata;

  void Add(std::string_view name, std::string_view value);
};

// Why a gateway's answer head cannot start a gRPC answer, if it cannot.
std::optional<Status> RefusedHead(const GatewayHead& head);

// How a call ends when the gateway ends its side with `head` as its last
// block (none for a DATA frame): `trailers_only` when that block is the answer
// head too, `partial` with the bytes of an incomplete last message. Moves the
// head's metadata and details into `trailers` and `details`.
Status EndStatus(GatewayHead& head, bool trailers_only, size_t partial, Metadata& trailers,
                 std::string& details);

}  // namespace vantrel::grpc_proxy
