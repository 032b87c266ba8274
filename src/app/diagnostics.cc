#include "app/diagnostics.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/format.h"
#include "http/url.h"
#include "metrics/metrics.h"
#include "net/error_text.h"
#include "net/listener.h"
#include "net/socket_wait.h"

namespace vantrel::app {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

namespace {

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so the loops below can tell errors apart.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Limits of a request: a head as large as the proxy listener takes, and a
// small body (read and dropped).
constexpr std::uint32_t kMaxRequestHead = 1 << 20;
// 65536 bytes; a longer body makes the read fail, and the client gets the 400 answer.
constexpr std::uint64_t kMaxRequestBody = 64 << 10;

bool IsLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

DiagnosticsReply TracePage(const std::string& remote_host, std::string_view title) {
  if (!IsLoopbackHost(remote_host)) {
    return {401, "text/plain; charset=utf-8", "not allowed\n"};
  }
  std::string body = Format(
      "<!DOCTYPE html>\n<html>\n<head><title>%s</title></head>\n<body>\n<h1>%s</h1>\n"
      "<p>No entries.</p>\n</body>\n</html>\n",
      title, title);
  return {200, "text/html; charset=utf-8", std::move(body)};
}

// Text as it may stand in HTML, inside an attribute's quotes too.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// A path in its canonical form: no empty, "." or ".." segments; a final
// slash kept.
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  // The bound includes path.size() so that an empty path or a final slash still yields its last,
  // empty segment. "/a/../b//" leaves only "b" in kept and becomes "/b/".
  for (size_t at = 0; at <= path.size();) {
    size_t end = std::min(path.find('/', at), path.size());
    std::string_view segment = path.substr(at, end - at);
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped: "/../x" becomes "/x".
      if (!kept.empty()) kept.pop_back();
    } else if (!segment.empty() && segment != ".") {
      kept.push_back(segment);
    }
    at = end + 1;
  }
  std::string clean;
  for (std::string_view segment : kept) clean.append("/").append(segment);
  if (clean.empty() || (path.ends_with('/') && clean != "/")) clean += '/';
  return clean;
}

// What a request gets: the page its path names, a redirect to the path's
// canonical form, or 404.
DiagnosticsReply Route(const std::map<std::string, DiagnosticsPage>& routes,
                       std::string_view target, const std::string& host) {
  DiagnosticsReply missing{404, "text/plain; charset=utf-8", "404 page not found\n"};
  Result<http::Url> url = http::ParseRequestTarget(target, false);
  if (!url || target == "*") return missing;
  std::string clean = CleanPath(url->path);
  if (clean != url->path && !url->path.empty()) {
    std::string location = http::EscapePath(clean);
    if (!url->raw_query.empty()) location.append("?").append(url->raw_query);
    return {301, "text/html; charset=utf-8",
            Format("<a href=\"%s\">Moved Permanently</a>.\n\n", HtmlEscape(location)), location};
  }
  if (auto page = routes.find(url->path); page != routes.end()) return page->second(host);
  return missing;
}

std::string RemoteHost(const tcp::endpoint& peer) {
  asio::ip::address address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

asio::awaitable<void> ServeConnection(
    tcp::socket socket, std::shared_ptr<const std::map<std::string, DiagnosticsPage>> routes) {
  metrics::OpenConnection open(metrics::Listener::kDiagnostics);
  beast::error_code ec;
  tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) co_return;
  std::string host = RemoteHost(peer);
  beast::flat_buffer buffer;
  for (;;) {
    // Any method, with or without a body: the pages take no input.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kMaxRequestHead);
    parser.body_limit(kMaxRequestBody);
    auto [read_ec, n] = co_await bhttp::async_read(socket, buffer, parser, kUseTuple);
    bhttp::request<bhttp::string_body> request = parser.release();
    if (read_ec) {
      if (read_ec != bhttp::error::end_of_stream && read_ec != asio::error::eof &&
          read_ec != asio::error::connection_reset) {
        bhttp::response<bhttp::string_body> bad{bhttp::status::bad_request, 11};
        bad.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        bad.set(bhttp::field::connection, "close");
        bad.body() = "400 Bad Request";
        bad.prepare_payload();
        co_await bhttp::async_write(socket, bad, kUseTuple);
      }
      break;
    }
    std::string_view target(request.target().data(), request.target().size());
    DiagnosticsReply reply = Route(*routes, target, host);

    bhttp::response<bhttp::string_body> response{static_cast<bhttp::status>(reply.status),
                                                 request.version()};
    if (!reply.location.empty()) response.set(bhttp::field::location, reply.location);
    response.set(bhttp::field::content_type, reply.content_type);
    if (reply.status != 200 && reply.location.empty())
      response.set("X-Content-Type-Options", "nosniff");
    response.body() = std::move(reply.body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    if (request.method() == bhttp::verb::head) response.body().clear();
    auto [write_ec, m] = co_await bhttp::async_write(socket, response, kUseTuple);
    if (write_ec || !response.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> AcceptLoop(
    tcp::acceptor acceptor, logger::LevelLogger logger,
    std::shared_ptr<const std::map<std::string, DiagnosticsPage>> routes) {
  boost::system::error_code ignored;
  tcp protocol = acceptor.local_endpoint(ignored).protocol();
  // Connections stay on the listener's loop; the drain leaves the listener
  // open.
  std::optional<net::AcceptFailure> failure = co_await net::AcceptLoop(
      acceptor,
      [routes, protocol](asio::io_context& loop, int fd, const tcp::endpoint&, ConnectionSlot) {
        tcp::socket socket(loop);
        boost::system::error_code ec = net::AdoptNewSocket(socket, protocol, fd);
        if (!ec) asio::co_spawn(loop, ServeConnection(std::move(socket), routes), asio::detached);
        return ec;
      },
      net::AcceptOptions{.deal = false, .drained = false});
  if (failure) {
    logger.Warnf("pprof start err: %s", Format("accept tcp: %s", net::ErrorText(failure->code)));
  }
}

}  // namespace

std::map<std::string, DiagnosticsPage> DefaultDiagnosticsRoutes() {
  return {
      {"/debug/requests",
       [](const std::string& host) { return TracePage(host, "/debug/requests"); }},
      {"/debug/events", [](const std::string& host) { return TracePage(host, "/debug/events"); }},
      // Counts, not secrets: every client may scrape them.
      {"/metrics",
       [](const std::string&) {
         return DiagnosticsReply{200, std::string(metrics::kContentType), metrics::Scrape()};
       }},
  };
}

void StartDiagnostics(asio::io_context& context, const logger::LevelLogger& logger,
                      const config::Config& config) {
  int64_t port = config.server.http.pprof_port;
  logger.Infof("pprof launch at %d", port);
  auto acceptor = net::Listen(context, port);
  if (!acceptor) {
    logger.Warnf("pprof start err: %s", acceptor.error().Text());
    return;
  }
  auto routes =
      std::make_shared<const std::map<std::string, DiagnosticsPage>>(DefaultDiagnosticsRoutes());
  asio::co_spawn(context, AcceptLoop(std::move(*acceptor), logger, std::move(routes)),
                 asio::detached);
}

}  // namespace vantrel::app
