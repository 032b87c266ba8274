#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "http/handler.h"
#include "http/header.h"

// The outgoing HTTP client: libcurl's multi interface driven by the HTTP
// side's io_context, so no request holds a thread while it waits.
namespace vantrel::http {

class Exchange;

// The origin's answer to one request: status and header fields as received
// (interim 1xx answers skipped), the body as it arrives.
class ClientResponse {
 public:
  explicit ClientResponse(std::shared_ptr<Exchange> exchange);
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
  // Ends the exchange (an unfinished transfer is cancelled) and waits until
  // the request body is no longer read. Must be awaited before the request
  // goes away.
  Task<void> Finish();

 private:
  struct Gunzip;
  Task<Result<std::span<const char>>> NextRaw();

  std::shared_ptr<Exchange> exchange_;
  int status_ = 0;
  Header header_;
  std::string chunk_;  // the piece handed out last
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
