#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantrel::mtls {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct EvpPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

// One PEM block: its type, header lines and decoded body.
struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;
};

// Decodes the first PEM block of `text`, skipping text before its BEGIN line and
// malformed blocks. On success `rest` is the text after the block; without any
// block it returns false.
bool DecodePem(std::string_view text, PemBlock& block, std::string_view& rest);

// Trusted roots built from PEM text.
struct CertPool {
  std::vector<X509Ptr> certs;
  // The accepted certificates, re-encoded as PEM (the form gRPC credentials take).
  std::string pem;

  bool empty() const { return certs.empty(); }
  // Adds every certificate to `store` (for example SSL_CTX_get_cert_store).
  void AddTo(X509_STORE* store) const;
  // A new store holding the certificates; the caller owns the reference.
  X509_STORE* NewStore() const;
};

// Lets a listener's clients resume their TLS sessions: a context that verifies
// client certificates refuses a resumption unless it names a session context.
bool AllowResumption(SSL_CTX* ctx);

// Takes the PEM blocks one after the other: a "CERTIFICATE" block without header
// lines that parses as X.509 joins the pool; other types, blocks with headers and
// unparsable certificates are skipped; text without a further block ends the
// scan. Returns whether any certificate was added.
bool AppendCertsFromPEM(CertPool& pool, std::string_view pem_text);

// A certificate chain (leaf first) with the leaf's private key.
struct KeyPair {
  std::vector<X509Ptr> chain;
  EvpPkeyPtr key;
  // The chain and the key re-encoded as PEM (key as PKCS #8), for gRPC credentials.
  std::string cert_chain_pem;
  std::string private_key_pem;

  // Installs the chain and the key as the certificate of `ctx`.
  Result<void> UseIn(SSL_CTX* ctx) const;
};

// Builds a key pair from PEM text: every "CERTIFICATE" block of `cert_pem`
// (leaf first) and the first "... PRIVATE KEY" block of `key_pem` in PKCS #1,
// PKCS #8 or SEC 1 form; the key must match the leaf.
Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem);

// Reads both files, then X509KeyPair.
Result<KeyPair> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file);

// Reads a whole file; errors read "open <path>: <reason>" or "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

// "tls: <what>: <OpenSSL's reason for its latest error>", clearing the queue.
std::string OpenSslError(std::string_view what);

}  // namespace vantrel::mtls
