#pragma once

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/error.h"
#include "http/handler.h"
#include "http/header.h"

// The outgoing HTTP client, one per event loop, driven by that loop so that
// no request holds a thread while it waits and none leaves its loop: plain
// HTTP/1.1 straight to an origin on connections of our own, everything else
// (TLS, upstream proxies) through libcurl's multi interface.
namespace vantrel::http_client {

// Where a response body comes from: a libcurl transfer or a connection of
// our own to the origin.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next piece as received, valid until the next call; empty at the end.
  virtual http::Task<Result<std::span<const char>>> Next() = 0;
  // Whether Next would answer without waiting.
  virtual bool Ready() const = 0;
  // Whether the request body is still being read from the client: the origin
  // answered before it had taken the whole body.
  virtual bool StillSending() const = 0;
  // Ends the exchange (an unfinished one is cancelled) and waits until the
  // request body is no longer read.
  virtual http::Task<void> Finish() = 0;
};

// The origin's answer to one request: status and header fields as received
// (interim 1xx answers skipped), the body as it arrives.
class ClientResponse {
 public:
  // decode_gzip: the client asked the origin for gzip on the caller's behalf.
  ClientResponse(int status, http::Header header, bool decode_gzip,
                 std::unique_ptr<ResponseBody> body);
  ~ClientResponse();
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;

  int status() const { return status_; }
  http::Header& header() { return header_; }

  // The next piece of the body, valid until the next call; empty at its end.
  // A gzip body the client asked for on its own is handed out decoded.
  http::Task<Result<std::span<const char>>> Next();
  // Whether Next would answer without waiting.
  bool Ready() const;
  // Whether the request body is still being read from the client.
  bool StillSending() const { return body_->StillSending(); }
  // Ends the exchange (an unfinished transfer is cancelled) and waits until
  // the request body is no longer read. Must be awaited before the request
  // goes away.
  http::Task<void> Finish();

 private:
  struct Gunzip;

  int status_ = 0;
  http::Header header_;
  std::unique_ptr<ResponseBody> body_;
  std::unique_ptr<Gunzip> gunzip_;
};

class CurlMulti;
class OriginClient;

// The client of one event loop: its own curl multi handle, so that https and
// proxied requests run on the loop that forwards them, and its own pool of
// kept origin connections. Made at the loop's first forward and freed with
// the loop. Its requests are made from
// coroutines on that loop.
class Client : public boost::asio::execution_context::service {
 public:
  using key_type = Client;
  static inline boost::asio::execution_context::id id;

  explicit Client(boost::asio::io_context& loop);
  ~Client() override;

  // The client of `loop`.
  static Client& Of(boost::asio::io_context& loop);

  // Sends the request once: method, URL, header fields and the body streamed
  // from request.body, through the upstream proxy `proxy` (a URL with its
  // scheme) or, when it is "", straight to the origin. Returns when the
  // response header has arrived. The request is cancelled when
  // request.cancel fires.
  http::Task<Result<std::unique_ptr<ClientResponse>>> Do(http::Request& request,
                                                         std::string proxy = {});

 private:
  void shutdown() override;
  CurlMulti& Curl();

  std::once_flag curl_made_;
  std::unique_ptr<CurlMulti> curl_;
  std::unique_ptr<OriginClient> origins_;  // plain HTTP straight to origins
};

}  // namespace vantrel::http_client
