#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http/handler.h"
#include "metrics/metrics.h"
#include "net/dial_policy.h"

namespace vantrel::http_proxy {

// Opens a TCP connection to "host:port", trying each address of the name in
// turn, with TCP keep-alive on; addresses the policy refuses are not dialed.
// Error texts read like "dial tcp: address example: missing port in address".
http::Task<Result<std::unique_ptr<http::Stream>>> DialTcp(std::string_view target,
                                                          const net::DialPolicy* policy = nullptr);

// The stream made shareable by a tunnel's two directions (or by whoever ends
// it): once either closes it, it reports itself closed (PlainFd -1,
// operations failing), whatever the wrapped stream does, so the other sees
// the end at its next step. With an executor, the wrapped stream is destroyed
// there, after the work queued there before.
std::shared_ptr<http::Stream> Share(std::unique_ptr<http::Stream> stream,
                                    boost::asio::any_io_executor executor = {});

// The account of one open tunnel, shared by its two directions: the bytes
// each moved. The tunnel's end, once both have let go of it, is counted and,
// with access records on, recorded.
class TunnelAccount {
 public:
  TunnelAccount(const http::Request& request, metrics::Clock::time_point started);
  ~TunnelAccount();
  TunnelAccount(const TunnelAccount&) = delete;
  TunnelAccount& operator=(const TunnelAccount&) = delete;

  void Add(metrics::TunnelDirection direction, size_t n) {
    bytes_[static_cast<int>(direction)] += n;
    metrics::TunnelBytes(direction, n);
  }

 private:
  metrics::Clock::time_point started_;
  uint64_t bytes_[2] = {0, 0};
  // Kept only for the access record.
  std::string peer_;
  std::string target_;
};

// Copies from `source` to `destination` until the source ends or a read or
// write fails, then closes the source and the destination. Between two plain
// TCP sockets the bytes move through a pipe with splice(2) and never enter
// the process; otherwise through a copy buffer. No buffer or pipe is held
// while the source is idle (where the source can be waited on).
// With an account, the bytes count towards `direction`.
http::Task<void> transfer(
    std::shared_ptr<http::Stream> destination, std::shared_ptr<http::Stream> source,
    std::shared_ptr<TunnelAccount> account = nullptr,
    metrics::TunnelDirection direction = metrics::TunnelDirection::kClientToOrigin);

// Relays a tunnel both ways, `client` to `origin` and back, on `loop`, the
// loop of both connections, which the caller runs on; each direction as
// transfer does it. Between two plain TCP sockets the directions splice and
// wait on their sockets with plain completion handlers, so an idle tunnel
// holds its two pending waits and no coroutine. The tunnel is in flight, for
// a drain, until both directions have ended.
void StartTunnel(boost::asio::any_io_executor loop, std::shared_ptr<http::Stream> client,
                 std::shared_ptr<http::Stream> origin, std::shared_ptr<TunnelAccount> account);

}  // namespace vantrel::http_proxy
