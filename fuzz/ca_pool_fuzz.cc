// The CA-pool builder and the key-pair reader over PEM text. The pool must
// hold exactly the certificates its PEM form holds: reading that form back
// gives the same certificates in order, and a store can be built from it.
// The input, split at the first NUL, is also read as a certificate chain and a
// private key, which must end in a key pair or an error.

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "mtls/pem.h"

namespace {

using vantrel::mtls::CertPool;

std::string Der(X509* cert) {
  unsigned char* out = nullptr;
  int n = i2d_X509(cert, &out);
  FUZZ_CHECK(n > 0, "a pooled certificate cannot be encoded");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(bytes), size);

  CertPool pool;
  bool added = vantrel::mtls::AppendCertsFromPEM(pool, text);
  FUZZ_CHECK(added == !pool.empty(), "added %d with %zu certificates", added, pool.certs.size());

  CertPool again;
  vantrel::mtls::AppendCertsFromPEM(again, pool.pem);
  FUZZ_CHECK(again.certs.size() == pool.certs.size(), "%zu certificates read back as %zu",
             pool.certs.size(), again.certs.size());
  for (size_t i = 0; i < pool.certs.size(); ++i) {
    FUZZ_CHECK(Der(pool.certs[i].get()) == Der(again.certs[i].get()), "certificate %zu changed", i);
  }
  FUZZ_CHECK(again.pem == pool.pem, "the PEM form is not stable");

  X509_STORE* store = pool.NewStore();
  FUZZ_CHECK(store != nullptr, "no store");
  int objects = sk_X509_OBJECT_num(X509_STORE_get0_objects(store));
  FUZZ_CHECK(objects <= static_cast<int>(pool.certs.size()) && (objects > 0) == !pool.empty(),
             "%d objects in a store of %zu certificates", objects, pool.certs.size());
  X509_STORE_free(store);

  size_t nul = text.find('\0');
  std::string_view cert = text.substr(0, nul);
  std::string_view key = nul == std::string_view::npos ? text : text.substr(nul + 1);
  auto pair = vantrel::mtls::X509KeyPair(cert, key);
  if (pair) {
    FUZZ_CHECK(!pair->chain.empty() && pair->key, "a key pair without chain or key");
  } else {
    FUZZ_CHECK(!pair.error().Text().empty(), "empty error");
  }
  ERR_clear_error();
  return 0;
}
