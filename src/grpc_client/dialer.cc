#include "grpc_client/dialer.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <chrono>
#include <functional>

#include "base/format.h"
#include "base/text.h"
#include "mtls/pem.h"
#include "net/address.h"
#include "net/dial.h"
#include "net/error_text.h"
#include "net/proxy_env.h"

namespace vantrel::grpc_client {
namespace {

namespace ssl = asio::ssl;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How long one connection attempt may take, set-up and handshakes included.
constexpr std::chrono::seconds kConnectLimit{20};
constexpr size_t kMaxProxyReply = 8 << 10;

// TLS 1.2 suites HTTP/2 allows (forward secrecy, AEAD); TLS 1.3's are all fine.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

Result<std::shared_ptr<ssl::context>> ClientSettings(const mtls::KeyPair& pair,
                                                     const mtls::CertPool& pool, bool skip_verify);

Result<std::shared_ptr<ssl::context>> TlsSettings(const mtls::ClientCertificate& tls) {
  Result<mtls::KeyPair> pair = mtls::LoadX509KeyPair(tls.cert, tls.key);
  if (!pair) return Fail(pair.error());
  Result<std::string> bundle = mtls::ReadFile(tls.ca_cert);
  if (!bundle) return Fail(bundle.error());
  mtls::CertPool pool;
  if (!mtls::AppendCertsFromPEM(pool, *bundle)) {
    return Fail(Format("no CA certificate found in %s", tls.ca_cert));
  }
  return ClientSettings(*pair, pool, tls.insecure_skip_verify);
}

Result<std::shared_ptr<ssl::context>> ClientSettings(const mtls::KeyPair& pair,
                                                     const mtls::CertPool& pool, bool skip_verify) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* ctx = context->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
    return Fail(mtls::OpenSslError("gateway TLS settings"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (Result<void> used = pair.UseIn(ctx); !used) return Fail(used.error());
  // The bundle is the only trust: the system's store is not consulted.
  pool.AddTo(SSL_CTX_get_cert_store(ctx));
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  SSL_CTX_set_verify(ctx, skip_verify ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  return context;
}

// The path of a "unix:" or "unix-abstract:" target: what follows the scheme,
// or with "//" the path after an authority, which must be empty.
Result<std::string_view> UnixPath(std::string_view rest) {
  if (!rest.starts_with("//")) return rest;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (!authority.empty()) {
    return Fail(Format("failed to build resolver: invalid (non-empty) authority: %s", authority));
  }
  return slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
}

// Reads one configured address: a gRPC target ("dns:", "passthrough:",
// "unix:", "unix-abstract:", "ipv4:", "ipv6:") or a plain "host:port".
Result<GatewayAddress> ParseAddress(const std::string& address) {
  GatewayAddress a;
  a.address = address;
  std::string_view t = address;
  auto strip_authority = [](std::string_view rest) {
    // "//authority/endpoint" or "endpoint".
    if (!rest.starts_with("//")) return rest;
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    return slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  };
  if (t.starts_with("unix-abstract:") || t.starts_with("unix:")) {
    const bool abstract = t.starts_with("unix-abstract:");
    Result<std::string_view> path = UnixPath(t.substr(t.find(':') + 1));
    if (!path) return Fail(path.error());
    a.unix_path = abstract ? std::string(1, '\0') + std::string(*path) : std::string(*path);
    a.authority = "localhost";
  } else if (t.starts_with("dns:") || t.starts_with("passthrough:")) {
    a.host_port = strip_authority(t.substr(t.find(':') + 1));
    a.authority = a.host_port;
    // The name service's port when the target names none.
    if (t.starts_with("dns:")) a.host_port = net::WithDefaultPort(a.host_port, "443");
  } else if (t.starts_with("ipv4:") || t.starts_with("ipv6:")) {
    std::string_view list = t.substr(5);
    a.host_port = list.substr(0, list.find(','));
    a.authority = a.host_port;
  } else {
    a.host_port = address;
    a.authority = address;
  }
  return a;
}

struct ProxyTarget {
  std::string host_port;
  std::string credentials;  // "user:password", or ""
};

// http://[user[:password]@]host:port[/...]
ProxyTarget ParseProxy(std::string_view url) {
  size_t sep = url.find("://");
  std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  ProxyTarget target;
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    target.credentials =
        UnescapePercent(rest.substr(0, at)).value_or(std::string(rest.substr(0, at)));
    rest.remove_prefix(at + 1);
  }
  target.host_port = rest;
  if (rest.find(':') == std::string_view::npos || rest.ends_with(']')) {
    target.host_port += ":80";
  }
  return target;
}

std::string Base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Asks an HTTP proxy for a tunnel to `target` on a connected socket.
runtime::Task<Result<void>> ProxyConnect(asio::ip::tcp::socket& socket, const ProxyTarget& proxy,
                                         const std::string& target) {
  std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (!proxy.credentials.empty()) {
    request += "Proxy-Authorization: Basic " + Base64(proxy.credentials) + "\r\n";
  }
  request += "\r\n";
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  if (write_ec) co_return Fail("proxy CONNECT: " + net::SystemText(write_ec));
  // Read the reply head byte by byte, so that nothing of the tunnel is taken.
  std::string head;
  char c = 0;
  while (!head.ends_with("\r\n\r\n")) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&c, 1), kTuple);
    if (ec) co_return Fail("proxy CONNECT: " + net::SystemText(ec));
    head.push_back(c);
    if (head.size() > kMaxProxyReply) co_return Fail("proxy CONNECT: reply head too long");
  }
  // "HTTP/1.x 200", then the end of the line or a space and the reason.
  std::string_view status = std::string_view(head).substr(0, head.find("\r\n"));
  if (!(status.starts_with("HTTP/1.") && status.size() >= 12 && status[8] == ' ' &&
        status.substr(9, 3) == "200" && (status.size() == 12 || status[12] == ' '))) {
    co_return Fail(Format("proxy CONNECT: %s", status));
  }
  co_return Result<void>();
}

}  // namespace

GatewayDialer::GatewayDialer(std::vector<GatewayAddress> addresses,
                             std::shared_ptr<asio::ssl::context> tls, bool verify)
    : addresses_(std::move(addresses)),
      tls_(tls ? std::make_shared<Swappable<asio::ssl::context>>(std::move(tls)) : nullptr),
      verify_(verify) {}

Result<void> GatewayDialer::InstallTls(const mtls::KeyPair& pair, const mtls::CertPool& pool) {
  if (!tls_) return Fail("the gateway connection does not use TLS");
  Result<std::shared_ptr<asio::ssl::context>> built = ClientSettings(pair, pool, !verify_);
  if (!built) return Fail(built.error());
  tls_->Set(std::move(*built));
  return {};
}

runtime::Task<Result<Transport>> GatewayDialer::Connect(const GatewayAddress& address) const {
  auto executor = co_await asio::this_coro::executor;
  // One limit for the whole set-up: whatever step is under way when it
  // passes finds its socket closed.
  auto close_now = std::make_shared<std::function<void()>>();
  struct Forget {
    std::shared_ptr<std::function<void()>> f;
    ~Forget() { *f = nullptr; }
  } forget{close_now};
  asio::steady_timer limit(executor, kConnectLimit);
  limit.async_wait([close_now](const boost::system::error_code& ec) {
    if (!ec && *close_now) (*close_now)();
  });
  Socket socket(executor);
  if (!address.unix_path.empty()) {
    asio::local::stream_protocol::socket local(executor);
    auto [ec] = co_await local.async_connect(
        asio::local::stream_protocol::endpoint(address.unix_path), kTuple);
    if (ec) {
      co_return Fail(Format("dial unix %s: connect: %s", address.unix_path, net::SystemText(ec)));
    }
    socket = Socket(executor, asio::generic::stream_protocol(AF_UNIX, 0), local.release());
  } else {
    if (!address.proxy_error.empty()) co_return Fail(address.proxy_error);
    ProxyTarget proxy;
    if (!address.proxy.empty()) proxy = ParseProxy(address.proxy);
    Result<asio::ip::tcp::socket> tcp = co_await net::DialSocket(
        proxy.host_port.empty() ? address.host_port : proxy.host_port, 0,
        std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit));
    if (!tcp) co_return Fail(tcp.error());
    *close_now = [&tcp] {
      boost::system::error_code ignored;
      tcp->close(ignored);
    };
    if (!proxy.host_port.empty()) {
      if (Result<void> tunnel = co_await ProxyConnect(*tcp, proxy, address.host_port); !tunnel) {
        co_return Fail(tunnel.error());
      }
    }
    *close_now = nullptr;
    int one = 1;
    setsockopt(tcp->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int family = tcp->local_endpoint().protocol().family();
    socket = Socket(executor, asio::generic::stream_protocol(family, IPPROTO_TCP), tcp->release());
  }
  if (!tls_) co_return Transport(std::move(socket));

  // The settings in place now, kept for the handshake.
  std::shared_ptr<asio::ssl::context> settings = tls_->Get();
  TlsSocket tls(std::move(socket), *settings);
  *close_now = [&tls] {
    boost::system::error_code ignored;
    tls.next_layer().close(ignored);
  };
  SSL* ssl = tls.native_handle();
  std::string host = "localhost";
  if (!address.host_port.empty()) {
    if (auto split = net::SplitHostPort(address.host_port); split) host = split->first;
  }
  bool ip = net::IpAddress::Parse(host).has_value();
  if (!ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (verify_) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      // The name must be one of the certificate's DNS names; its subject's
      // common name does not count, nor does a partial wildcard.
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      X509_VERIFY_PARAM_set_hostflags(
          param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
  }
  auto [ec] = co_await tls.async_handshake(TlsSocket::client, kTuple);
  *close_now = nullptr;
  if (ec) co_return Fail("tls handshake: " + net::SystemText(ec));
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  if (std::string_view(reinterpret_cast<const char*>(alpn), alpn_len) != "h2") {
    co_return Fail("tls handshake: the gateway did not agree to h2");
  }
  co_return Transport(std::move(tls));
}

Result<std::shared_ptr<GatewayDialer>> New(const GRPCConfig& config) {
  std::shared_ptr<asio::ssl::context> tls;
  if (config.tls.enabled) {
    Result<std::shared_ptr<asio::ssl::context>> built = TlsSettings(config.tls);
    if (!built) return Fail(built.error());
    tls = std::move(*built);
  }
  net::ProxySelector proxies(net::ProxyEnvironment::FromEnvironment());
  std::vector<GatewayAddress> addresses;
  for (const std::string& text : config.addresses) {
    Result<GatewayAddress> parsed = ParseAddress(text);
    if (!parsed) return Fail(parsed.error());
    GatewayAddress& address = *parsed;
    if (!address.host_port.empty()) {
      Result<std::string> chosen = proxies.ProxyFor("https", address.host_port);
      if (!chosen) {
        address.proxy_error = "proxyconnect: " + chosen.error().Text();
      } else if (!chosen->empty()) {
        // Only a plain HTTP proxy is spoken to: its CONNECT request, and the
        // credentials in it, would go in the clear to any other kind.
        std::string scheme = chosen->substr(0, chosen->find("://"));
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (scheme == "http") {
          address.proxy = *chosen;
        } else {
          address.proxy_error = Format("proxyconnect: unsupported proxy scheme %q", scheme);
        }
      }
    }
    addresses.push_back(std::move(address));
  }
  return std::make_shared<GatewayDialer>(std::move(addresses), std::move(tls),
                                         !config.tls.insecure_skip_verify);
}

}  // namespace vantrel::grpc_client
