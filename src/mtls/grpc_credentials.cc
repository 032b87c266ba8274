/*
 * Builds the TLS context the gRPC listener serves with. The key pair and the CA bundle are read
 * from the configured paths, then GrpcServerSettings puts them into a fresh context. A step that
 * reports failure ends the build with an error, so a half-configured context is not handed out.
 */
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "base/format.h"
#include "mtls/mtls.h"
#include "mtls/pem.h"
#include "mtls/reloader.h"

namespace vantrel::mtls {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2 suites HTTP/2 allows (forward secrecy, AEAD); TLS 1.3's are all fine.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// "h2" when the client offers it. A client offering no protocol gets through
// the handshake and is refused right after it.
int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
             unsigned int inlen, void*) {
  // The offer is a row of names, each behind a length byte. For 2 "h2" 8 "http/1.1" the first pass
  // matches, and the result points into the client's list, just past the length.
  for (unsigned int i = 0; i < inlen;) {
    unsigned int len = in[i];
    // A length reaching past the end of the list stops the search, and the offer is refused.
    if (i + 1 + len > inlen) break;
    if (len == 2 && in[i + 1] == 'h' && in[i + 2] == '2') {
      *out = in + i + 1;
      *outlen = 2;
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  // Ends the handshake for a client whose list lacks "h2". OpenSSL does not call this function for
  // a client that sends no list.
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> GrpcServerSettings(const KeyPair& pair,
                                                         const CertPool& pool) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* ctx = tls->native_handle();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx, kTls12Suites) != 1) {
    return Fail(OpenSslError("settings"));
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (Result<void> used = pair.UseIn(ctx); !used) return Fail(used.error());
  if (!AllowResumption(ctx)) return Fail(OpenSslError("session context"));
  pool.AddTo(SSL_CTX_get_cert_store(ctx));
  for (const X509Ptr& cert : pool.certs) SSL_CTX_add_client_CA(ctx, cert.get());
  // Errors left by filling the store would otherwise be taken for the failure of a later TLS call
  // on this thread.
  ERR_clear_error();
  // A client certificate is required and must chain to the bundle.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, SelectH2, nullptr);
  return tls;
}

Result<std::shared_ptr<ssl::context>> ServerMTLS::LoadGRPCKeyPair() const {
  Result<KeyPair> pair = LoadX509KeyPair(config_.cert, config_.key);
  if (!pair) return Fail(pair.error());
  Result<std::string> bundle = ReadFile(config_.ca_cert);
  if (!bundle) return Fail(bundle.error());
  CertPool pool;
  // Unlike the HTTPS listener, this one does not start with an empty pool.
  if (!AppendCertsFromPEM(pool, *bundle)) {
    return Fail(Format("no CA certificate found in %s", config_.ca_cert));
  }
  return GrpcServerSettings(*pair, pool);
}

Result<std::shared_ptr<ssl::context>> ServerMTLS::GRPCServerMTLSOpts() const {
  return LoadGRPCKeyPair();
}

}  // namespace vantrel::mtls
