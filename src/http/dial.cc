/*
 * Opens a TCP connection to a "host:port" target within one overall time limit. The target is
 * split, then turned into endpoints, either directly from a literal address or through the
 * resolver, and these are tried one at a time in order until one connects. Each wait races the
 * same timer, so time spent on the lookup is gone for the connects. Failures come back as "dial
 * tcp" error results.
 */
#include "http/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>
#include <vector>

#include "base/format.h"
#include "http/conn_stream.h"
#include "http/proxy_env.h"

namespace vantrel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Completions yield their error code in a tuple instead of throwing, so whichever side of a `||`
// race finishes first wins, even with an error.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Lowers a leading capital so the text reads on after a colon: "Connection refused" becomes
// "connection refused". Two leading capitals are taken as an acronym and kept.
std::string SystemText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Task<Result<tcp::socket>> DialSocket(std::string_view target, int keep_alive_seconds,
                                     std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto split = SplitHostPort(target);
  if (!split) co_return Fail("dial tcp: " + split.error().Text());
  const auto& [host, port] = *split;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  // One deadline for the lookup and every connection attempt.
  asio::steady_timer deadline(executor);
  if (limit.count() > 0) {
    deadline.expires_after(limit);
  } else {
    // A zero or negative limit means no deadline: the timer still runs in each race but never
    // wins.
    deadline.expires_at(asio::steady_timer::time_point::max());
  }

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
  // The digit and length checks come first so that std::stoul cannot throw; "65536" passes them,
  // fails the range check and goes to the resolver.
  if (!ec && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      port.size() <= 5 && std::stoul(port) <= 65535) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(std::stoul(port)));
  } else {
    tcp::resolver resolver(executor);
    auto first = co_await (resolver.async_resolve(host, port, kUse) || deadline.async_wait(kUse));
    if (first.index() == 1) {
      co_return Fail(Format("dial tcp: lookup %s: i/o timeout", host.empty() ? port : host));
    }
    auto [resolve_ec, results] = std::get<0>(std::move(first));
    if (resolve_ec) {
      std::string why = resolve_ec == asio::error::host_not_found      ? "no such host"
                        : resolve_ec == asio::error::service_not_found ? "unknown port"
                                                                       : SystemText(resolve_ec);
      co_return Fail(Format("dial tcp: lookup %s: %s", host.empty() ? port : host, why));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return Fail(Format("dial tcp: lookup %s: no such host", host));

  std::string last_error;
  for (const tcp::endpoint& endpoint : endpoints) {
    tcp::socket socket(executor);
    auto first = co_await (socket.async_connect(endpoint, kUse) || deadline.async_wait(kUse));
    if (first.index() == 1) {
      // The shared deadline is spent, so the remaining endpoints are not tried.
      co_return Fail(Format("dial tcp %s: i/o timeout", internal::EndpointText(endpoint)));
    }
    auto [connect_ec] = std::get<0>(first);
    if (connect_ec) {
      last_error = Format("dial tcp %s: connect: %s", internal::EndpointText(endpoint),
                          SystemText(connect_ec));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::socket::keep_alive(true), ignored);
    int fd = socket.native_handle();
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep_alive_seconds, sizeof keep_alive_seconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep_alive_seconds, sizeof keep_alive_seconds);
    co_return socket;
  }
  // Only the last endpoint's failure is reported; the list was not empty, so there is one.
  co_return Fail(last_error);
}

}  // namespace vantrel::http
