#include "http_client/client.h"

#include <curl/curl.h>

#include <atomic>
#include <mutex>

#include "base/format.h"
#include "base/text.h"
#include "http_client/curl_multi.h"
#include "http_client/origin.h"
#include "http_client/outgoing.h"

namespace vantrel::http_client {

namespace asio = boost::asio;

namespace {

// Bumped whenever a loop's client goes, so that no thread keeps using a
// client it looked up before.
std::atomic<uint64_t> clients_gone{0};

// A request that fails before anything is sent.
http::Task<Result<std::unique_ptr<ClientResponse>>> Failed(Error error) {
  co_return Fail(std::move(error));
}

}  // namespace

Client::Client(asio::io_context& loop) : asio::execution_context::service(loop) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The loop's own kept connections; one kept by another loop still serves
  // this one's requests, handed over by that loop.
  origins_ = std::make_unique<OriginClient>(loop);
}

void Client::shutdown() {
  // Before the loop's reactor goes.
  origins_->Shutdown();
}

CurlMulti& Client::Curl() {
  // Made at the loop's first https or proxied request: a multi handle holds
  // descriptors of its own, which a loop that never needs one should not.
  std::call_once(curl_made_, [this] {
    curl_ = std::make_unique<CurlMulti>(static_cast<asio::io_context&>(context()));
  });
  return *curl_;
}

Client::~Client() { clients_gone.fetch_add(1, std::memory_order_relaxed); }

Client& Client::Of(asio::io_context& loop) {
  // The last loop this thread asked for: a thread runs one loop, so the
  // registry of the loop's services is searched (under its lock) once.
  struct Last {
    asio::io_context* loop = nullptr;
    Client* client = nullptr;
    uint64_t gone = 0;
  };
  thread_local Last last;
  uint64_t gone = clients_gone.load(std::memory_order_relaxed);
  if (last.loop != &loop || last.gone != gone) {
    last = {&loop, &asio::use_service<Client>(loop), gone};
  }
  return *last.client;
}

http::Task<Result<std::unique_ptr<ClientResponse>>> Client::Do(http::Request& request,
                                                               std::string proxy) {
  // Not a coroutine itself: a plain forward is the origin client's own
  // operation, without a frame of this layer around it.
  const std::string& scheme = request.url.scheme;
  const bool http = EqualFold(scheme, "http");
  if (!http && !EqualFold(scheme, "https")) {
    return Failed(Error(Format("unsupported protocol scheme %q", request.url.scheme)));
  }
  if (request.url.host.empty()) return Failed(Error("http: no Host in request URL"));
  if (http && proxy.empty()) {
    if (std::optional<OutgoingRequest> plain = PlainRequest(request)) {
      return origins_->Do(request, std::move(*plain));
    }
  }
  return Curl().Do(request, http ? "http" : "https", std::move(proxy));
}

}  // namespace vantrel::http_client
