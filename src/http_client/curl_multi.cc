#include "http_client/curl_multi.h"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstring>

#include "http/conn_stream.h"
#include "net/address.h"
#include "net/dial_policy.h"

namespace vantrel::http_client {

using tcp = asio::ip::tcp;

// With its loop: transfers still under way end here, their handles given
// back before the idle ones go.
CurlMulti::~CurlMulti() {
  for (auto& [raw, exchange] : active_) {
    exchange->in_multi = false;
    curl_multi_remove_handle(multi_, exchange->easy);
  }
  active_.clear();
  for (auto& [fd, watch] : watches_) {
    watch->released = true;
    watch->descriptor.release();  // curl closes its own sockets
  }
  watches_.clear();
  for (CURL* easy : idle_) curl_easy_cleanup(easy);
  curl_multi_cleanup(multi_);
}

Exchange::~Exchange() {
  if (easy) client->GiveBack(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(proxy_headers);
}

// --- Callbacks (on the strand, from inside curl calls) ---

// A TLS handshake (with the origin, or with an https proxy) begins once its
// connection is up: curl asks for a context of its own then. The handshake
// has its own time limit; the context counts the handshakes it completed.
CURLcode CurlMulti::TlsCallback(CURL*, void* ssl_ctx, void* raw) {
  auto* exchange = static_cast<Exchange*>(raw);
  CurlMulti* client = exchange->client;
  auto it = client->active_.find(exchange);
  if (it == client->active_.end()) return CURLE_OK;
  auto* raw_ctx = static_cast<SSL_CTX*>(ssl_ctx);
  SSL_CTX_up_ref(raw_ctx);
  std::shared_ptr<SSL_CTX> ctx(raw_ctx, SSL_CTX_free);
  exchange->handshake_limit.emplace(client->strand_, kTlsHandshakeLimit);
  exchange->handshake_limit->async_wait([client, ctx, weak = std::weak_ptr<Exchange>(it->second)](
                                            const boost::system::error_code& ec) {
    std::shared_ptr<Exchange> exchange = weak.lock();
    if (ec || !exchange || !exchange->in_multi) return;
    if (SSL_CTX_sess_connect_good(ctx.get()) == 0) {
      client->End(exchange, Error("net/http: TLS handshake timeout"));
    }
  });
  return CURLE_OK;
}

int CurlMulti::SocketCallback(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* impl = static_cast<CurlMulti*>(self);
  auto it = impl->watches_.find(fd);
  if (what == CURL_POLL_REMOVE) {
    if (it != impl->watches_.end()) {
      std::shared_ptr<Watch> watch = it->second;
      impl->watches_.erase(it);
      watch->want = 0;
      watch->released = true;
      // curl keeps the descriptor; release it without closing.
      watch->descriptor.release();
    }
    return 0;
  }
  std::shared_ptr<Watch> watch;
  if (it == impl->watches_.end()) {
    watch = std::make_shared<Watch>(impl->context_, fd);
    boost::system::error_code ec;
    watch->descriptor.assign(fd, ec);
    if (ec) return -1;
    impl->watches_.emplace(fd, watch);
  } else {
    watch = it->second;
  }
  watch->want = what;
  impl->Arm(watch);
  return 0;
}

void CurlMulti::Arm(const std::shared_ptr<Watch>& watch) {
  short armed = 0;
  if ((watch->want & CURL_POLL_IN) && !watch->reading) {
    armed |= POLLIN;
    watch->reading = true;
    watch->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read,
        asio::bind_executor(strand_, [this, watch](boost::system::error_code ec) {
          watch->reading = false;
          if (watch->released || ec == asio::error::operation_aborted) return;
          if (!(watch->want & CURL_POLL_IN)) return;
          Act(watch->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_IN);
          if (!watch->released) Arm(watch);
        }));
  }
  if ((watch->want & CURL_POLL_OUT) && !watch->writing) {
    armed |= POLLOUT;
    watch->writing = true;
    watch->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_write,
        asio::bind_executor(strand_, [this, watch](boost::system::error_code ec) {
          watch->writing = false;
          if (watch->released || ec == asio::error::operation_aborted) return;
          if (!(watch->want & CURL_POLL_OUT)) return;
          Act(watch->fd, ec ? CURL_CSELECT_ERR : CURL_CSELECT_OUT);
          if (!watch->released) Arm(watch);
        }));
  }
  if (armed == 0) return;
  // The reactor wakes a wait only on an edge that comes after it was
  // registered: one that came between curl's last read or write and now is
  // lost, and the transfer would stall. Look at the socket once, now that the
  // waits are in place.
  pollfd p = {watch->fd, armed, 0};
  if (::poll(&p, 1, 0) <= 0) return;
  int events = ((p.revents & (POLLIN | POLLHUP)) ? CURL_CSELECT_IN : 0) |
               ((p.revents & POLLOUT) ? CURL_CSELECT_OUT : 0) |
               ((p.revents & POLLERR) ? CURL_CSELECT_ERR : 0);
  asio::post(strand_, [this, watch, events]() mutable {
    if (watch->released) return;
    if (!(watch->want & CURL_POLL_IN)) events &= ~CURL_CSELECT_IN;
    if (!(watch->want & CURL_POLL_OUT)) events &= ~CURL_CSELECT_OUT;
    if (events != 0) Act(watch->fd, events);
  });
}

int CurlMulti::TimerCallback(CURLM*, long timeout_ms, void* self) {
  auto* impl = static_cast<CurlMulti*>(self);
  impl->timer_.cancel();
  if (timeout_ms < 0) return 0;
  if (timeout_ms == 0) {
    // Not from inside this curl call: curl asks to be called back soon.
    asio::post(impl->strand_, [impl] { impl->Act(CURL_SOCKET_TIMEOUT, 0); });
    return 0;
  }
  impl->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
  impl->timer_.async_wait([impl](boost::system::error_code ec) {
    if (!ec) impl->Act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

size_t CurlMulti::HeaderCallback(char* data, size_t size, size_t count, void* ptr) {
  auto* exchange = static_cast<Exchange*>(ptr);
  size_t n = size * count;
  bool done;
  {
    std::lock_guard lock(exchange->mutex);
    if (exchange->closed) return 0;
    bool before = exchange->header_done;
    exchange->OnHeaderLine(std::string_view(data, n));
    done = !before && exchange->header_done;
  }
  if (done) exchange->handler_signal.Raise();
  return n;
}

size_t CurlMulti::WriteCallback(char* data, size_t size, size_t count, void* ptr) {
  auto* exchange = static_cast<Exchange*>(ptr);
  size_t n = size * count;
  {
    std::lock_guard lock(exchange->mutex);
    if (exchange->closed) return 0;
    if (!exchange->response_in.empty() && exchange->response_in.size() + n > kResponseHeld) {
      // The client reads slower than the origin sends: hold the origin back.
      exchange->recv_paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    exchange->response_in.append(data, n);
  }
  exchange->handler_signal.Raise();
  return n;
}

size_t CurlMulti::ReadCallback(char* data, size_t size, size_t count, void* ptr) {
  auto* exchange = static_cast<Exchange*>(ptr);
  size_t room = size * count;
  bool wake_pump = false;
  size_t result;
  {
    std::lock_guard lock(exchange->mutex);
    if (!exchange->body_asked) {
      exchange->body_asked = true;
      wake_pump = true;
    }
    if (exchange->closed || exchange->body_failed) {
      result = CURL_READFUNC_ABORT;
    } else if (exchange->body_out_offset < exchange->body_out.size()) {
      size_t n = std::min(room, exchange->body_out.size() - exchange->body_out_offset);
      std::memcpy(data, exchange->body_out.data() + exchange->body_out_offset, n);
      exchange->body_out_offset += n;
      exchange->body_given += n;
      if (exchange->body_out_offset == exchange->body_out.size()) {
        exchange->body_out.clear();
        exchange->body_out_offset = 0;
        wake_pump = true;
      }
      result = n;
    } else if (exchange->body_end) {
      result = 0;
    } else {
      exchange->send_paused = true;
      wake_pump = true;
      result = CURL_READFUNC_PAUSE;
    }
  }
  if (wake_pump) exchange->pump_signal.Raise();
  return result;
}

int CurlMulti::SeekCallback(void* ptr, curl_off_t offset, int origin) {
  // curl rewinds to send the request again on another connection; that works
  // only while none of the body was handed over.
  auto* exchange = static_cast<Exchange*>(ptr);
  std::lock_guard lock(exchange->mutex);
  if (offset == 0 && origin == SEEK_SET && exchange->body_given == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

// --- Strand work ---

curl_socket_t CurlMulti::OpenSocketCallback(void* ptr, curlsocktype, curl_sockaddr* address) {
  auto* exchange = static_cast<Exchange*>(ptr);
  std::optional<tcp::endpoint> endpoint;
  if (address->family == AF_INET && address->addrlen >= sizeof(sockaddr_in)) {
    tcp::endpoint e;
    std::memcpy(e.data(), &address->addr, sizeof(sockaddr_in));
    e.resize(sizeof(sockaddr_in));
    endpoint = e;
  } else if (address->family == AF_INET6 && address->addrlen >= sizeof(sockaddr_in6)) {
    tcp::endpoint e;
    std::memcpy(e.data(), &address->addr, sizeof(sockaddr_in6));
    e.resize(sizeof(sockaddr_in6));
    endpoint = e;
  }
  if (endpoint && exchange->policy) {
    if (auto why = exchange->policy->Refuses(endpoint->address(), endpoint->port())) {
      if (!exchange->forbidden) {
        exchange->forbidden = net::ForbiddenError(net::EndpointText(*endpoint), *why);
      }
      return CURL_SOCKET_BAD;
    }
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void CurlMulti::Act(curl_socket_t fd, int events) {
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    Exchange* raw = nullptr;
    curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &raw);
    auto it = active_.find(raw);
    if (it == active_.end()) continue;
    std::shared_ptr<Exchange> exchange = it->second;
    CURLcode code = message->data.result;
    std::optional<Error> error;
    if (code != CURLE_OK) {
      error = Error(exchange->error_buffer[0] ? std::string(exchange->error_buffer)
                                              : std::string(curl_easy_strerror(code)));
    }
    End(exchange, std::move(error));
  }
}

void CurlMulti::Start(const std::shared_ptr<Exchange>& exchange) {
  {
    std::lock_guard lock(exchange->mutex);
    if (exchange->finished) return;  // cancelled before it started
  }
  CURLMcode code = curl_multi_add_handle(multi_, exchange->easy);
  if (code != CURLM_OK) {
    End(exchange, Error(curl_multi_strerror(code)));
    return;
  }
  exchange->in_multi = true;
  active_.emplace(exchange.get(), exchange);
}

void CurlMulti::End(const std::shared_ptr<Exchange>& exchange, std::optional<Error> error) {
  if (exchange->in_multi) {
    exchange->in_multi = false;
    curl_multi_remove_handle(multi_, exchange->easy);
    active_.erase(exchange.get());
  }
  exchange->handshake_limit.reset();
  {
    std::lock_guard lock(exchange->mutex);
    if (exchange->finished) return;
    exchange->finished = true;
    if (error && exchange->forbidden) error = exchange->forbidden;
    if (error && !exchange->closed) exchange->error = std::move(error);
  }
  exchange->handler_signal.Raise();
  exchange->pump_signal.Raise();
}

void CurlMulti::ResumeOnStrand(const std::shared_ptr<Exchange>& exchange) {
  if (!exchange->in_multi) return;
  int mask;
  {
    std::lock_guard lock(exchange->mutex);
    mask =
        (exchange->recv_paused ? CURLPAUSE_RECV : 0) | (exchange->send_paused ? CURLPAUSE_SEND : 0);
  }
  CURLcode code = curl_easy_pause(exchange->easy, mask);
  if (code != CURLE_OK) End(exchange, Error(curl_easy_strerror(code)));
}

}  // namespace vantrel::http_client
