#include "net/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <variant>
#include <vector>

#include "base/format.h"
#include "net/address.h"
#include "net/error_text.h"
#include "net/socket_wait.h"

namespace vantrel::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using runtime::Task;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Opens the socket and connects it. A wait for writability ends only once the
// connection is made or has failed, so the outcome is read from the socket at
// once, without the readiness check Asio's own connect makes first.
Task<boost::system::error_code> Connect(tcp::socket& socket, const tcp::endpoint& endpoint) {
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC,
                    IPPROTO_TCP);
  if (fd < 0) co_return boost::system::error_code(errno, boost::system::system_category());
  boost::system::error_code ec = AdoptNewSocket(socket, endpoint.protocol(), fd);
  if (ec) co_return ec;
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) ==
      0) {
    co_return ec;
  }
  if (errno != EINPROGRESS && errno != EINTR) {
    co_return boost::system::error_code(errno, boost::system::system_category());
  }
  auto [waited] = co_await socket.async_wait(tcp::socket::wait_write, kUse);
  if (waited) co_return waited;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
    error = errno;
  }
  co_return boost::system::error_code(error, boost::system::system_category());
}

}  // namespace

Task<Result<tcp::socket>> DialSocket(std::string_view target, int keep_alive_seconds,
                                     std::chrono::milliseconds limit, const DialPolicy* policy) {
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
    deadline.expires_at(asio::steady_timer::time_point::max());
  }

  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  asio::ip::address literal = asio::ip::make_address(host, ec);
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
  std::optional<Error> forbidden;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (policy) {
      if (std::optional<std::string> why = policy->Refuses(endpoint.address(), endpoint.port())) {
        if (!forbidden) forbidden = ForbiddenError(EndpointText(endpoint), *why);
        continue;
      }
    }
    tcp::socket socket(executor);
    boost::system::error_code connect_ec;
    if (limit.count() > 0) {
      auto first = co_await (Connect(socket, endpoint) || deadline.async_wait(kUse));
      if (first.index() == 1) {
        co_return Fail(Format("dial tcp %s: i/o timeout", EndpointText(endpoint)));
      }
      connect_ec = std::get<0>(first);
    } else {
      connect_ec = co_await Connect(socket, endpoint);
    }
    if (connect_ec) {
      last_error =
          Format("dial tcp %s: connect: %s", EndpointText(endpoint), SystemText(connect_ec));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::socket::keep_alive(true), ignored);
    int fd = socket.native_handle();
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep_alive_seconds, sizeof keep_alive_seconds);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep_alive_seconds, sizeof keep_alive_seconds);
    co_return socket;
  }
  if (forbidden) co_return Fail(std::move(*forbidden));
  co_return Fail(last_error);
}

}  // namespace vantrel::net
