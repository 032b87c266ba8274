#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "base/error.h"
#include "http/client.h"
#include "http/handler.h"

namespace vantrel::http {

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

// Plain HTTP/1.1 straight to origins, on connections of our own: a pool of
// idle keep-alive connections (100 in all, each closed after 90 s idle; 2 per
// origin; those freed beyond either limit kept for 1 s so that the requests
// of a busy origin still find one), bodies streamed both ways without a copy
// of their own.
class OriginClient {
 public:
  explicit OriginClient(boost::asio::io_context& context);
  ~OriginClient();

  // Sends the request and returns once the origin's final header has
  // arrived. A request that fails on a reused connection before the origin
  // answered is sent again on another one when `replayable`.
  Task<Result<std::unique_ptr<ClientResponse>>> Do(Request& request, OutgoingRequest outgoing);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vantrel::http
