#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "http/url.h"
#include "net/dial_policy.h"

// What the outgoing client decides about a request before it goes out, for
// both of its transports.
namespace vantrel::http_client {

inline constexpr std::string_view kUserAgent = "vantrel";

// What the outgoing client has decided about one request before it is sent.
struct OutgoingRequest {
  std::string host_port;  // where to connect: the URL's host with its port
  std::string head;       // request line and header block, blank line included
  bool decode_gzip = false;
  bool upload = false;           // a body follows the head
  bool chunked = false;          // ... in chunks (otherwise exactly content_length bytes)
  bool expect_continue = false;  // ... once the origin asks for it, or after a second
  bool replayable = false;       // may be sent again when a reused connection fails it
};

// Header fields the client writes itself from the request's framing and URL.
inline bool WrittenByClient(std::string_view name) {
  return name == "Host" || name == "Content-Length" || name == "Transfer-Encoding" ||
         name == "Trailer";
}

// The header fields sent to the origin after Host, in order: the client's own
// (less what the client writes from the framing and the URL, and theirs for
// gzip when we ask for it ourselves), then our defaults.
template <class Emit>
void OutgoingFields(const http::Request& request, bool decode_gzip, Emit&& emit) {
  const http::Header& in = request.header;
  for (const auto& [name, values] : in) {
    if (WrittenByClient(name)) continue;
    if (decode_gzip && name == "Accept-Encoding") continue;
    for (const std::string& value : values) emit(std::string_view(name), std::string_view(value));
  }
  if (!in.Has("User-Agent")) emit(std::string_view("User-Agent"), kUserAgent);
  if (decode_gzip) emit(std::string_view("Accept-Encoding"), std::string_view("gzip"));
  if (request.close) emit(std::string_view("Connection"), std::string_view("close"));
}

// We ask for gzip (and decode it) only when the client said nothing of
// encodings and wants the whole body.
bool DecodesGzip(const http::Request& request);

// How the request body goes to the origin: its framing follows the incoming
// body (a length, or chunked when the length is unknown); a POST, PUT or PATCH
// without a body still says its length is 0.
struct BodyFraming {
  bool chunked = false;
  bool has_bytes = false;    // body bytes follow the head
  bool zero_length = false;  // "Content-Length: 0", nothing follows
};

BodyFraming FramingOf(const http::Request& request);

// The policy's refusal of a URL whose host is an address literal.
std::optional<Error> RefusedLiteral(const net::DialPolicy& policy, const http::Url& url);

// The request as written on a connection of our own; nothing when its target
// or a field holds bytes that cannot go on the wire as they are.
std::optional<OutgoingRequest> PlainRequest(const http::Request& request);

}  // namespace vantrel::http_client
