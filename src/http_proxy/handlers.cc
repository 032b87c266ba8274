#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <string>

#include "http/date.h"
#include "http/reply.h"
#include "http/sniff.h"
#include "http_client/client.h"
#include "http_proxy/headers.h"
#include "http_proxy/proxy.h"
#include "http_proxy/tunnel.h"
#include "http_proxy/upstream.h"
#include "net/address.h"
#include "net/proxy_env.h"

namespace vantrel::http_proxy {

namespace asio = boost::asio;

http::Task<void> Proxy::handleHTTP(http::ResponseWriter& writer, http::Request& request) {
  // The outgoing request line is built from the parsed URL.
  request.request_uri.clear();
  delHopHeaders(request.header);
  if (auto split = net::SplitHostPort(request.remote_addr)) {
    appendHostToXForwardHeader(request.header, split->first);
  }

  // The request goes out on this event loop's own client.
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto& loop = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  Result<std::unique_ptr<http_client::ClientResponse>> response = Fail(Error());
  if (Result<std::string> proxy = UpstreamProxyFor(request.url); !proxy) {
    response = Fail(std::move(proxy.error()));
  } else {
    response = co_await http_client::Client::Of(loop).Do(request, std::move(*proxy));
  }
  if (!response) {
    logger_.Error(response.error());
    co_await ReplyError(writer, response.error().Text(), DialFailureStatus(response.error()));
    co_return;
  }
  http_client::ClientResponse& origin = **response;
  delHopHeaders(origin.header());
  copyHeader(writer.header(), std::move(origin.header()));
  writer.WriteHeader(origin.status());
  // A reply without a type gets one from its first bytes: the header waits
  // until they are here, however the origin sends them.
  const bool sniffed =
      !writer.header().Has("Content-Type") && !writer.header().Has("Content-Encoding");
  size_t copied = 0;
  // The body is copied as it arrives; the outcome of the copy is not reported.
  bool broken_off = false;
  for (;;) {
    Result<std::span<const char>> chunk = co_await origin.Next();
    if (!chunk) {
      broken_off = true;
      break;
    }
    if (chunk->empty()) break;
    if (!co_await writer.Write(*chunk)) break;
    copied += chunk->size();
    // Push out what was written when the origin has nothing more right now,
    // so slow streams reach the client as they come (a reply whose type is
    // sniffed, once its first 512 bytes are here).
    if (!origin.Ready() && (!sniffed || copied >= http::kSniffLength) && !co_await writer.Flush()) {
      break;
    }
  }
  // An origin that answered before taking the whole body: the answer goes
  // out now, and the rest of the body is not waited for (the copy of it ends,
  // and the client connection with the reply).
  if (origin.StillSending()) {
    (void)co_await writer.Flush();
    request.body->Abandon();
  }
  co_await origin.Finish();
  if (broken_off && writer.CanTakeOver()) {
    // The origin's body broke off: send what came, then end the connection
    // so that the reply cannot pass for complete (a chunked reply would
    // otherwise get its last chunk).
    (void)co_await writer.Flush();
    if (Result<http::Takeover> taken = writer.TakeOver()) {
      Share(std::move(taken->stream), executor)->Abort();
    }
  }
}

http::Task<void> Proxy::handleTunneling(http::ResponseWriter& writer, http::Request& request) {
  const metrics::Clock::time_point started = metrics::Clock::now();
  Result<std::unique_ptr<http::Stream>> dialled =
      co_await DialTcp(request.host, request.dial_policy);
  if (!dialled) {
    logger_.Error(dialled.error());
    co_await ReplyError(writer, dialled.error().Text(), DialFailureStatus(dialled.error()));
    co_return;
  }
  std::shared_ptr<http::Stream> origin = Share(std::move(*dialled));
  if (!writer.CanTakeOver()) {
    logger_.Error("Hijacking not supported");
    origin->Close();
    co_await ReplyError(writer, "Hijacking not supported", 500);
    co_return;
  }
  Result<http::Takeover> takeover = writer.TakeOver();
  if (!takeover) {
    logger_.Error(takeover.error());
    origin->Close();
    co_await ReplyError(writer, takeover.error().Text(), 503);
    co_return;
  }
  asio::any_io_executor loop = co_await asio::this_coro::executor;
  std::shared_ptr<http::Stream> client = Share(std::move(takeover->stream), loop);

  bool http10 = request.proto_major == 1 && request.proto_minor == 0;
  std::string answer = http10 ? "HTTP/1.0 200 OK\r\nDate: " : "HTTP/1.1 200 OK\r\nDate: ";
  answer += http::HttpDateNow();
  answer += "\r\n";
  if (!http10 && http::internal::HasToken(request.header, "Connection", "close")) {
    answer += "Connection: close\r\n";
  }
  answer += "\r\n";
  // A failed answer ends the relays through the failing client connection.
  (void)co_await client->WriteAll(answer);

  metrics::TunnelOpened(metrics::Clock::now() - started);
  auto account = std::make_shared<TunnelAccount>(request, started);

  // Bytes the server read past the CONNECT header come first on the way to
  // the origin.
  if (!takeover->read_ahead.empty()) {
    if (!co_await origin->WriteAll(takeover->read_ahead)) {
      client->Close();
      origin->Close();
      co_return;
    }
    account->Add(metrics::TunnelDirection::kClientToOrigin, takeover->read_ahead.size());
  }

  // Both directions on the connection's loop, where this handler runs:
  // either may close both connections, and neither runs while the other
  // touches them.
  StartTunnel(loop, std::move(client), std::move(origin), std::move(account));
}

}  // namespace vantrel::http_proxy
