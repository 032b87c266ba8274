#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/handler.h"
#include "http_client/client.h"
#include "http_client/outgoing.h"

namespace vantrel::http_client {

namespace origin_pool {
class OriginPool;
}  // namespace origin_pool

// Plain HTTP/1.1 straight to origins, on connections of our own, for the
// requests of one event loop: the loop's pool of idle keep-alive connections
// (100 in all and 2 per origin, counted over all loops; each closed after
// 90 s idle; those freed beyond either limit kept for 1 s so that the
// requests of a busy origin still find one), taking one another loop keeps
// when its own has none; bodies streamed both ways without a copy of their
// own.
class OriginClient {
 public:
  explicit OriginClient(boost::asio::io_context& loop);
  ~OriginClient();

  // Closes the kept connections: the loop is going.
  void Shutdown();

  // Sends the request and returns once the origin's final header has
  // arrived. A request that fails on a reused connection before the origin
  // answered is sent again on another one when `replayable`.
  http::Task<Result<std::unique_ptr<ClientResponse>>> Do(http::Request& request,
                                                         OutgoingRequest outgoing);

 private:
  std::shared_ptr<origin_pool::OriginPool> impl_;
};

}  // namespace vantrel::http_client
