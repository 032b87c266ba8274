#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "base/format.h"
#include "http/server.h"
#include "mtls/mtls.h"
#include "mtls/pem.h"
#include "mtls/reloader.h"

namespace vantrel::mtls {
namespace {

namespace ssl = boost::asio::ssl;

// The TLS 1.2 suites of the HTTPS listener, nothing else: 0xC030, 0xC014,
// 0x009D, 0x0035, 0xC02F, 0xC02B.
constexpr const char* kTls12Suites =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-SHA384:AES256-SHA:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kGroups = "P-521:P-384:P-256";

// The HTTPS listener's settings: client certificates required and verified
// against `pool`, TLS 1.2 at least, three NIST groups, the six TLS 1.2 suites,
// ALPN "h2" then "http/1.1".
Result<std::shared_ptr<ssl::context>> NewTlsSettings(const CertPool& pool) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, 0) != 1) {
    return Fail(OpenSslError("protocol versions"));
  }
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return Fail(OpenSslError("groups"));
  if (SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) return Fail(OpenSslError("cipher suites"));
  if (SSL_CTX_set_ciphersuites(ctx, kTls13Suites) != 1) return Fail(OpenSslError("cipher suites"));
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (!AllowResumption(ctx)) return Fail(OpenSslError("session context"));
  pool.AddTo(SSL_CTX_get_cert_store(ctx));
  // The pool's subjects go into the certificate request, so clients can pick
  // a certificate the listener will accept.
  for (const X509Ptr& cert : pool.certs) SSL_CTX_add_client_CA(ctx, cert.get());
  ERR_clear_error();
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  http::SelectAlpn(*tls);
  return tls;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> HttpsServerSettings(const KeyPair& pair,
                                                          const CertPool& pool) {
  auto tls = NewTlsSettings(pool);
  if (!tls) return Fail(tls.error());
  if (Result<void> used = pair.UseIn((*tls)->native_handle()); !used) return Fail(used.error());
  return tls;
}

Result<void> ServerMTLS::StartHttpsServer(boost::asio::io_context& context,
                                          std::shared_ptr<http::Handler> handler,
                                          const http::ServerLimits& limits) const {
  auto ca = ReadFile(config_.ca_cert);
  if (!ca) return Fail(ca.error());
  // An empty pool is accepted: every client certificate then fails.
  CertPool pool;
  AppendCertsFromPEM(pool, *ca);
  auto tls = NewTlsSettings(pool);
  if (!tls) return Fail(tls.error());
  auto acceptor = http::Listen(context, config_.port);
  if (!acceptor) return Fail(acceptor.error());
  auto pair = LoadX509KeyPair(config_.cert, config_.key);
  Result<void> installed = pair ? pair->UseIn((*tls)->native_handle()) : Fail(pair.error());
  if (!installed) {
    boost::system::error_code ignored;
    acceptor->close(ignored);
    return installed;
  }
  // New handshakes take the material a reload puts in place.
  auto settings = std::make_shared<Swappable<ssl::context>>(std::move(*tls));
  int reload = Reloader::Process().Add(
      "HTTPS listener", config_, [settings](const Material& material) -> Result<void> {
        auto rebuilt = HttpsServerSettings(material.pair, material.pool);
        if (!rebuilt) return Fail(rebuilt.error());
        settings->Set(std::move(*rebuilt));
        return {};
      });
  Result<void> served = http::ServeTLS(*acceptor, settings, std::move(handler), limits);
  Reloader::Process().Remove(reload);
  return served;
}

}  // namespace vantrel::mtls
