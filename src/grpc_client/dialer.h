#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/swappable.h"
#include "grpc_client/settings.h"
#include "h2/session.h"
#include "mtls/pem.h"
#include "runtime/task.h"

namespace vantrel::grpc_client {

namespace asio = boost::asio;
// The byte streams to gateways (and from callers), and the HTTP/2 sessions
// on them.
using h2::Session;
using h2::Socket;
using h2::TlsSocket;
using h2::Transport;

// Where one configured address leads, as read once at start-up.
struct GatewayAddress {
  std::string address;    // as configured
  std::string authority;  // what outgoing calls name as their authority
  // A TCP address ("host:port") or a unix socket (path; a leading NUL for an
  // abstract one).
  std::string host_port;
  std::string unix_path;
  std::string proxy;  // the HTTPS proxy URL that carries it, or "" for none
  // Why the proxy chosen for it cannot be used: every connection then fails
  // with this, rather than going around the proxy.
  std::string proxy_error;
};

// The gateway's settings and the dialer of its addresses, shared by every
// event loop: the addresses in turn, TLS towards them (or none) and the proxy
// decision of each. It holds no connection: each loop keeps its own HTTP/2
// connections to the addresses, in its gateway pool.
class GatewayDialer : public std::enable_shared_from_this<GatewayDialer> {
 public:
  GatewayDialer(std::vector<GatewayAddress> addresses,
                std::shared_ptr<boost::asio::ssl::context> tls, bool verify);

  const std::vector<GatewayAddress>& addresses() const { return addresses_; }
  bool tls() const { return tls_ != nullptr; }

  // Puts TLS settings built from new material in place (TLS must be on):
  // connections made from now on present and trust it.
  Result<void> InstallTls(const mtls::KeyPair& pair, const mtls::CertPool& pool);

  // Opens a connection to one address on the calling coroutine's loop:
  // through its proxy when it has one, then the TLS handshake (offering "h2")
  // when TLS is on. The error text says which step failed and why.
  runtime::Task<Result<Transport>> Connect(const GatewayAddress& address) const;

 private:
  std::vector<GatewayAddress> addresses_;
  std::shared_ptr<Swappable<boost::asio::ssl::context>> tls_;  // null: plaintext
  bool verify_;
};

// Builds the gateway's settings and dialer: TLS material from PEM files (or
// plaintext), the address list, the proxy decision for each address.
// Nothing is dialled here.
Result<std::shared_ptr<GatewayDialer>> New(const GRPCConfig& config);

}  // namespace vantrel::grpc_client
