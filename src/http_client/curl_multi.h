#pragma once

#include <curl/curl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "http/handler.h"
#include "http_client/client.h"
#include "net/dial_policy.h"
#include "runtime/event.h"

// The libcurl side of the outgoing client: https, and requests through an
// upstream proxy. One multi handle per event loop.
namespace vantrel::http_client {

namespace asio = boost::asio;
using http::BodyReader;
using http::Header;
using http::Request;
using http::Task;
using http::Url;
using net::DialPolicy;
using runtime::LatchedEvent;

inline constexpr size_t kCurlBodyChunk = 32 * 1024;  // one read of the request body
inline constexpr size_t kResponseHeld =
    64 * 1024;                                     // response bytes held before the transfer pauses
inline constexpr long kReceiveBuffer = 64 * 1024;  // curl's receive buffer per transfer
// Transfer handles kept for the next requests: making one afresh (a large
// zeroed record and its receive buffer) costs more than the rest of a small
// request's set-up.
inline constexpr size_t kIdleTransfers = 16;
inline constexpr auto kTlsHandshakeLimit = std::chrono::seconds(10);

class CurlMulti;

// One request in flight. Fields marked "strand" are touched only on the
// multi handle's strand; the others are shared with the handler and the body pump
// under `mutex`.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(CurlMulti* client, const asio::any_io_executor& executor)
      : client(client), handler_signal(executor), pump_signal(executor), pump_done(executor) {}
  ~Exchange();

  CurlMulti* const client;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* proxy_headers = nullptr;
  std::string url;
  std::string method;
  char error_buffer[CURL_ERROR_SIZE] = {};
  BodyReader* body = nullptr;
  bool upload = false;
  bool decode_gzip = false;  // we asked the origin for gzip on the client's behalf
  bool in_multi = false;     // strand
  std::optional<asio::steady_timer> handshake_limit;  // strand, while a TLS handshake runs
  const DialPolicy* policy = nullptr;
  std::optional<Error> forbidden;  // strand: the policy refused an address curl would dial

  runtime::LatchedEvent handler_signal;  // header, body bytes or the end arrived
  runtime::LatchedEvent pump_signal;     // curl wants body bytes, or the exchange ended
  runtime::LatchedEvent pump_done;

  std::mutex mutex;
  // Request body: the bytes curl takes next, and whether more will come.
  std::string body_out;
  size_t body_out_offset = 0;
  bool body_asked = false;
  bool body_end = false;
  bool body_failed = false;
  uint64_t body_given = 0;
  bool send_paused = false;
  // Response: the header block being read, then the body bytes not yet taken.
  int status = 0;
  bool interim = false;
  bool in_header = false;
  bool header_done = false;
  std::vector<std::pair<std::string, std::string>> lines;
  Header header;
  std::string response_in;
  bool recv_paused = false;
  // The end: finished by curl, aborted, or closed by the handler.
  bool finished = false;
  bool closed = false;
  std::optional<Error> error;

  void OnHeaderLine(std::string_view line);
};

// A loop's multi handle and its glue to the loop: socket waits and one timer,
// every curl call on one strand of the loop (which a loop run by one thread,
// as the server's are, never leaves).
class CurlMulti {
 public:
  explicit CurlMulti(asio::io_context& context)
      : context_(context), strand_(asio::make_strand(context)), timer_(strand_) {
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMulti::SocketCallback);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMulti::TimerCallback);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 100L);
  }

  ~CurlMulti();
  CurlMulti(const CurlMulti&) = delete;
  CurlMulti& operator=(const CurlMulti&) = delete;

  // The request through libcurl: https, or through an upstream proxy
  // (`proxy`, "" for none). `scheme` is the URL's, in lower case.
  Task<Result<std::unique_ptr<ClientResponse>>> Do(Request& request, std::string scheme,
                                                   std::string proxy);

  // Any thread: a transfer handle with every option at its default.
  CURL* TakeTransfer() {
    {
      std::lock_guard lock(idle_mutex_);
      if (!idle_.empty()) {
        CURL* easy = idle_.back();
        idle_.pop_back();
        return easy;
      }
    }
    return curl_easy_init();
  }
  // Any thread: a handle no longer in the multi.
  void GiveBack(CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(idle_mutex_);
      if (idle_.size() < kIdleTransfers) {
        idle_.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  // Handler side: hands a change of the pause state to the strand.
  void Resume(const std::shared_ptr<Exchange>& exchange) {
    asio::post(strand_, [this, exchange] { ResumeOnStrand(exchange); });
  }
  // Handler side: ends a transfer that is still running.
  void Abort(const std::shared_ptr<Exchange>& exchange, std::optional<Error> error) {
    asio::post(strand_, [this, exchange, error = std::move(error)]() mutable {
      End(exchange, std::move(error));
    });
  }

 private:
  struct Watch {
    Watch(asio::io_context& context, curl_socket_t fd) : descriptor(context), fd(fd) {}
    asio::posix::stream_descriptor descriptor;
    curl_socket_t fd;
    int want = 0;
    bool reading = false;
    bool writing = false;
    bool released = false;
  };

  Result<void> Prepare(Exchange& exchange, Request& request, const std::string& proxy);
  static Task<void> Pump(std::shared_ptr<Exchange> exchange);
  void Start(const std::shared_ptr<Exchange>& exchange);
  void End(const std::shared_ptr<Exchange>& exchange, std::optional<Error> error);
  void ResumeOnStrand(const std::shared_ptr<Exchange>& exchange);
  void Act(curl_socket_t fd, int events);
  void Arm(const std::shared_ptr<Watch>& watch);

  static int SocketCallback(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int TimerCallback(CURLM*, long timeout_ms, void* self);
  static size_t HeaderCallback(char* data, size_t size, size_t count, void* exchange);
  static size_t WriteCallback(char* data, size_t size, size_t count, void* exchange);
  static size_t ReadCallback(char* data, size_t size, size_t count, void* exchange);
  static int SeekCallback(void* exchange, curl_off_t offset, int origin);
  static curl_socket_t OpenSocketCallback(void* exchange, curlsocktype purpose,
                                          curl_sockaddr* address);
  static CURLcode TlsCallback(CURL* easy, void* ssl_ctx, void* exchange);

  asio::io_context& context_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;  // strand
  std::unordered_map<Exchange*, std::shared_ptr<Exchange>> active_;    // strand
  std::mutex idle_mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace vantrel::http_client
