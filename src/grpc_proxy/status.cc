/*
 * Translates between what gRPC puts in HTTP/2 headers and the Status a caller receives. A
 * gateway's header block is fed field by field into GatewayHead::Add; RefusedHead then judges
 * whether it can start an answer, and EndStatus turns the last block into the call's outcome.
 * FaultStatus covers the other way a call can end, when a message stream has found a bad message.
 * The remaining functions are stateless helpers for timeouts, escaped text, content types and
 * method names. EndStatus moves data out of the head, so it has to be the last use of it.
 */
#include "grpc_proxy/status.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/format.h"
#include "grpc_proxy/message_stream.h"

namespace vantrel::grpc_proxy {

// The comparison is case-sensitive, which suits HTTP/2, where field names are lowercase. A new key
// must go under the case for its exact length, or it will never match.
bool IsReservedKey(std::string_view key) {
  if (key.starts_with(':')) return true;
  // By length first: every key of every call is looked at.
  switch (key.size()) {
    case 2:
      return key == "te";
    case 10:
      return key == "user-agent";
    case 11:
      return key == "grpc-status";
    case 12:
      return key == "content-type" || key == "grpc-message" || key == "grpc-timeout";
    case 13:
      return key == "grpc-encoding";
    case 17:
      return key == "grpc-message-type";
    default:
      return false;
  }
}

std::optional<std::chrono::nanoseconds> ParseTimeout(std::string_view text) {
  constexpr uint64_t kCenturyHours = 24 * 365 * 100;
  // At least one digit and the unit, at most eight digits and the unit. This bounds the value to
  // 99999999, which the conversions below rely on.
  if (text.size() < 2 || text.size() > 9) return std::nullopt;
  uint64_t value = 0;
  std::string_view digits = text.substr(0, text.size() - 1);
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Parsing must use up all the digits: "1.5S" stops at the dot and is rejected. A minus sign
  // fails outright because the value is unsigned.
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  using namespace std::chrono;
  switch (text.back()) {
    case 'H':
      // Eight digits of hours overflow the clock: beyond a century is as good
      // as no deadline.
      return duration_cast<nanoseconds>(hours(std::min<uint64_t>(value, kCenturyHours)));
    // Needs no cap: 99999999 minutes are about 6.0e18 nanoseconds, and a signed 64-bit count holds
    // about 9.2e18.
    case 'M':
      return duration_cast<nanoseconds>(minutes(value));
    case 'S':
      return duration_cast<nanoseconds>(seconds(value));
    case 'm':
      return duration_cast<nanoseconds>(milliseconds(value));
    case 'u':
      return duration_cast<nanoseconds>(microseconds(value));
    case 'n':
      return nanoseconds(value);
    default:
      return std::nullopt;
  }
}

std::string FormatTimeout(std::chrono::nanoseconds left) {
  // The finest unit whose count fits in 8 digits, rounded up.
  constexpr std::pair<int64_t, char> kUnits[] = {{1, 'n'},           {1000, 'u'},
                                                 {1000000, 'm'},     {1000000000, 'S'},
                                                 {60000000000, 'M'}, {3600000000000, 'H'}};
  // A deadline already past becomes "0n", as the format has no sign.
  const int64_t ns = std::max<int64_t>(left.count(), 0);
  for (auto [unit, suffix] : kUnits) {
    // Rounds up so that the receiver never gets less time than is left. The limit is tested after
    // rounding: 99999999001ns gives 100000000 microseconds, one digit too many, and so goes out as
    // "100000m".
    int64_t count = (ns + unit - 1) / unit;
    if (count < 100000000) return std::to_string(count) + suffix;
  }
  return "99999999H";
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // char may be signed; without the cast a byte such as 0xC3 would be negative and index kHex
    // out of bounds.
    auto b = static_cast<uint8_t>(ch);
    if (b < 0x20 || b > 0x7e || b == '%') {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Takes both letter cases, though PercentEncode writes only uppercase; -1 means not a hex digit.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied as it stands. Output is
    // not scanned again: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() + 0 && hex(text[i + 1]) >= 0 &&
        hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A missing or unreadable :status arrives here as 0 and falls to kUnknown.
Code CodeOfHttpStatus(int status) {
  switch (status) {
    case 400:
      return Code::kInternal;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::kUnavailable;
    default:
      return Code::kUnknown;
  }
}

// The character after the prefix decides, so "application/grpc-web" does not match. The size is
// compared first, which keeps the index in range.
bool IsGrpcContentType(std::string_view v) {
  constexpr std::string_view kGrpc = "application/grpc";
  return v.starts_with(kGrpc) &&
         (v.size() == kGrpc.size() || v[kGrpc.size()] == '+' || v[kGrpc.size()] == ';');
}

// "/pkg.Service/Method" passes on its second slash, while "/noslash" has none left once the first
// is removed. The leading slash is optional, so "a/b" passes too.
bool WellFormedMethod(std::string_view method) {
  if (method.starts_with('/')) method.remove_prefix(1);
  return method.find('/') != std::string_view::npos;
}

std::optional<Status> FaultStatus(const MessageStream& stream) {
  // There is no default label, so a compiler can warn when a new fault has no status here.
  switch (stream.fault()) {
    case MessageStream::Fault::kInvalidPayload:
      return Status{Code::kInternal, std::string(kUnmarshalFailed) + stream.wire().Text()};
    case MessageStream::Fault::kCompressed:
      return Status{Code::kInternal, "grpc: compressed flag set with identity or empty encoding"};
    case MessageStream::Fault::kUnknownEncoding:
      return Status{
          Code::kUnimplemented,
          Format("grpc: Decompressor is not installed for grpc-encoding %q", stream.encoding())};
    case MessageStream::Fault::kCorrupt:
      return Status{Code::kInternal, "grpc: failed to decompress the received message: " +
                                         std::string(stream.corrupt())};
    case MessageStream::Fault::kTooLargeInflated:
      return Status{Code::kResourceExhausted,
                    Format("grpc: received message after decompression larger than max %d",
                           MessageStream::kMaxMessageBytes)};
    case MessageStream::Fault::kCompressedTooLarge:
      return Status{Code::kResourceExhausted,
                    Format("grpc: received compressed message larger than max (%d vs. %d)",
                           stream.too_large(), MessageStream::kMaxCompressedBytes)};
    // The size that was found comes first, the limit second.
    case MessageStream::Fault::kTooLarge:
      return Status{Code::kResourceExhausted,
                    Format("grpc: received message larger than max (%d vs. %d)", stream.too_large(),
                           MessageStream::kMaxMessageBytes)};
    case MessageStream::Fault::kNone:
      break;
  }
  return std::nullopt;
}

// For the fields with a member of their own a repeated name overwrites the earlier value; other
// metadata keeps its duplicates, in order of arrival.
void GatewayHead::Add(std::string_view name, std::string_view value) {
  if (name == ":status") {
    int v = 0;
    std::from_chars(value.data(), value.data() + value.size(), v);
    // Text that does not parse leaves 0, which RefusedHead turns down like any status other than
    // 200.
    http_status = v;
  } else if (name == "grpc-status") {
    int v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The whole value must be a number: "5x" counts as 2, the code for unknown.
    grpc_status = ec == std::errc() && p == value.data() + value.size() ? v : 2;
  } else if (name == "content-type") {
    // Three states for RefusedHead: unset when no content type came, an empty string for a gRPC
    // one, the offending text otherwise.
    content_type = IsGrpcContentType(value) ? std::string() : std::string(value);
  } else if (name == "grpc-message") {
    grpc_message = value;
  } else if (name == "grpc-status-details-bin") {
    details = value;
  } else if (name == "grpc-encoding") {
    encoding = value;
  } else if (!IsReservedKey(name)) {
    metadata.emplace_back(name, value);
  }
}

// The HTTP status is judged first, so a 503 with an HTML body is reported as a 503 and not as a
// wrong content type.
std::optional<Status> RefusedHead(const GatewayHead& head) {
  if (head.http_status != 200) {
    return Status{CodeOfHttpStatus(head.http_status),
                  Format("Received http2 header with status: %d", head.http_status)};
  }
  if (!head.content_type) {
    return Status{Code::kUnknown, "malformed header: missing HTTP content-type"};
  }
  if (!head.content_type->empty()) {
    return Status{Code::kUnknown,
                  Format("transport: received unexpected content-type %q", *head.content_type)};
  }
  return std::nullopt;
}

Status EndStatus(GatewayHead& head, bool trailers_only, size_t partial, Metadata& trailers,
                 std::string& details) {
  // Only a block that is also the answer's head is checked. Ordinary trailers carry no :status, so
  // http_status would be 0 and every such call would be refused.
  if (trailers_only) {
    if (std::optional<Status> refused = RefusedHead(head)) return std::move(*refused);
  }
  // A message cut short overrides whatever status the gateway sent, even 0. Like a refused head,
  // it leaves trailers and details untouched.
  if (partial > 0) return {Code::kInternal, std::string(kUnmarshalFailed) + "unexpected EOF"};
  if (!head.grpc_status) {
    // The caller still gets the metadata, but not the details.
    trailers = std::move(head.metadata);
    return {Code::kUnknown, "the gateway ended the call without a status"};
  }
  trailers = std::move(head.metadata);
  details = std::move(head.details);
  // A number that Code does not name, such as 6, is carried through unchanged; the enum's fixed
  // int type makes that cast valid.
  return {static_cast<Code>(*head.grpc_status), PercentDecode(head.grpc_message)};
}

}  // namespace vantrel::grpc_proxy
