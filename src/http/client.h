#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "http/handler.h"
#include "http/header.h"

// The outgoing HTTP client, driven by the HTTP side's io_context so that no
// request holds a thread while it waits: plain HTTP/1.1 straight to an origin
// on connections of our own, everything else (TLS, upstream proxies) through
// libcurl's multi interface.
namespace vantrel::http {

// Where a response body comes from: a libcurl transfer or a connection of
// our own to the origin.
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // The next piece as received, valid until the next call; empty at the end.
  virtual Task<Result<std::span<const char>>> Next() = 0;
  // Whether Next would answer without waiting.
  virtual bool Ready() const = 0;
  // Whether the request body is still being read from the client: the origin
  // answered before it had taken the whole body.
  virtual bool StillSending() const = 0;
  // Ends the exchange (an unfinished one is cancelled) and waits until the
  // request body is no longer read.
  virtual Task<void> Finish() = 0;
};

// The origin's answer to one request: status and header fields as received
// (interim 1xx answers skipped), the body as it arrives.
class ClientResponse {
 public:
  // decode_gzip: the client asked the origin for gzip on the caller's behalf.
  ClientResponse(int status, Header header, bool decode_gzip, std::unique_ptr<ResponseBody> body);
  ~ClientResponse();
  ClientResponse(const ClientResponse&) = delete;
  ClientResponse& operator=(const ClientResponse&) = delete;

  int status() const { return status_; }
  Header& header() { return header_; }

  // The next piece of the body, valid until the next call; empty at its end.
  // A gzip body the client asked for on its own is handed out decoded.
  Task<Result<std::span<const char>>> Next();
  // Whether Next would answer without waiting.
  bool Ready() const;
  // Whether the request body is still being read from the client.
  bool StillSending() const { return body_->StillSending(); }
  // Ends the exchange (an unfinished transfer is cancelled) and waits until
  // the request body is no longer read. Must be awaited before the request
  // goes away.
  Task<void> Finish();

 private:
  struct Gunzip;

  int status_ = 0;
  Header header_;
  std::unique_ptr<ResponseBody> body_;
  std::unique_ptr<Gunzip> gunzip_;
};

class Client {
 public:
  // The process-wide client, created at the first call and bound to the
  // io_context of that call's executor.
  static Client& Shared(boost::asio::io_context& context);

  // Sends the request once: method, URL, header fields and the body streamed
  // from request.body. Returns when the response header has arrived. The
  // request is cancelled when request.cancel fires. The upstream proxy comes
  // from the environment, read at the first call.
  Task<Result<std::unique_ptr<ClientResponse>>> Do(Request& request);

  class Impl;

 private:
  explicit Client(boost::asio::io_context& context);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::http
