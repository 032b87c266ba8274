#include "http_client/outgoing.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <charconv>

#include "base/text.h"
#include "http/conn_stream.h"
#include "net/address.h"
#include "net/dial_policy.h"
#include "net/proxy_env.h"

namespace vantrel::http_client {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using http::BodyReader;
using http::Header;
using http::Request;
using http::Task;
using http::Url;
using net::DialPolicy;

namespace {

// Bytes that may stand in a request line or a field as we write it.
bool WritableText(std::string_view text) { return !HasByteBelowOrDel(text, 0x20); }

}  // namespace

bool DecodesGzip(const Request& request) {
  return request.header.Get("Accept-Encoding").empty() && !request.header.Has("Range") &&
         request.method != "HEAD";
}

BodyFraming FramingOf(const Request& request) {
  BodyFraming f;
  const std::string& method = request.method;
  if (method == "HEAD") return f;
  f.chunked = request.chunked || (request.content_length < 0 && request.has_body);
  f.has_bytes = f.chunked || request.content_length > 0;
  f.zero_length = !f.has_bytes && request.content_length == 0 &&
                  (method == "POST" || method == "PUT" || method == "PATCH");
  return f;
}

std::optional<Error> RefusedLiteral(const DialPolicy& policy, const Url& url) {
  std::string host_port =
      http::WithDefaultPort(url.host, EqualFold(url.scheme, "https") ? "443" : "80");
  auto split = net::SplitHostPort(host_port);
  if (!split) return std::nullopt;
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(split->first, ec);
  unsigned port = 0;
  auto [end, parsed] =
      std::from_chars(split->second.data(), split->second.data() + split->second.size(), port);
  if (ec || parsed != std::errc() || port > 65535) return std::nullopt;
  std::optional<std::string> why = policy.Refuses(address, static_cast<uint16_t>(port));
  if (!why) return std::nullopt;
  return net::ForbiddenError(net::EndpointText(tcp::endpoint(address, static_cast<uint16_t>(port))),
                             *why);
}

std::optional<OutgoingRequest> PlainRequest(const Request& request) {
  std::string target = request.url.RequestURI();
  const std::string& host = request.url.host;
  if (!WritableText(target) || !WritableText(host) || target.find(' ') != std::string::npos ||
      host.find(' ') != std::string::npos) {
    return std::nullopt;
  }
  OutgoingRequest out;
  // The dialed address: the URL's port, or http's own.
  out.host_port = http::WithDefaultPort(host, "80");
  out.decode_gzip = DecodesGzip(request);

  std::string& head = out.head;
  head.reserve(256);
  head.append(request.method).append(" ").append(target).append(" HTTP/1.1\r\nHost: ");
  head.append(host).append("\r\n");
  bool writable = true;
  OutgoingFields(request, out.decode_gzip, [&](std::string_view name, std::string_view value) {
    writable = writable && WritableText(value) && WritableText(name);
    head.append(name).append(": ").append(value).append("\r\n");
  });
  if (!writable) return std::nullopt;

  BodyFraming framing = FramingOf(request);
  out.chunked = framing.chunked;
  out.upload = framing.has_bytes;
  out.expect_continue = EqualFold(request.header.Get("Expect"), "100-continue");
  if (framing.chunked) {
    head.append("Transfer-Encoding: chunked\r\n");
  } else if (framing.has_bytes || framing.zero_length) {
    head.append("Content-Length: ").append(std::to_string(request.content_length)).append("\r\n");
  }
  head.append("\r\n");
  const std::string& method = request.method;
  bool idempotent = method == "GET" || method == "HEAD" || method == "OPTIONS" ||
                    method == "TRACE" || request.header.Has("Idempotency-Key") ||
                    request.header.Has("X-Idempotency-Key");
  out.replayable = !out.upload && idempotent;
  return out;
}

}  // namespace vantrel::http_client
