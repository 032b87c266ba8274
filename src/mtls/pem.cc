/*
 * Turns PEM text into the certificates, private keys and CA pools the TLS listeners use. DecodePem
 * hands out one block at a time, and callers pass the remaining text back in until it returns
 * false. X509KeyPair is strict and fails on the first bad certificate, while AppendCertsFromPEM
 * passes over blocks it cannot use. OpenSSL reports through a per-thread error queue, so the
 * parsing helpers clear it to keep old entries from being blamed on a later call.
 */
#include "mtls/pem.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/system_error.h"

namespace vantrel::mtls {
namespace {

// The leading line feed lets a marker match only at the start of a line. Where the text itself
// begins with the marker, substr(1) drops it.
constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

// The line at the start of `data` without its line feed and trailing blanks,
// and the text after it.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  size_t i = data.find('\n');
  std::string_view line, rest;
  if (i == std::string_view::npos) {
    line = data;
  } else {
    line = data.substr(0, i);
    rest = data.substr(i + 1);
  }
  // Carriage returns go too, so files with CRLF line ends read the same.
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; blanks and line breaks are ignored.
bool DecodeBase64(std::string_view in, std::string& out) {
  std::string clean;
  clean.reserve(in.size());
  for (char c : in) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean.push_back(c);
  }
  // Only whole groups of four are accepted. Empty input passes and gives empty bytes.
  if (clean.size() % 4 != 0) return false;
  out.clear();
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = clean[i + j];
      if (c == '=') {
        // Padding only in the last two places of the last quantum.
        if (i + 4 != clean.size() || j < 2) return false;
        v[j] = 0;
        ++pad;
      } else {
        // Nothing may follow padding within the group, so "TW=E" is refused.
        if (pad > 0) return false;
        v[j] = Base64Value(c);
        if (v[j] < 0) return false;
      }
    }
    // Four 6-bit values make three bytes: "TWE=" gives 19, 22, 4 and 0, so n is 0x4D6100. With one
    // pad the last byte is dropped, leaving "Ma".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return true;
}

X509Ptr ParseCertificate(const std::string& der) {
  // d2i_X509 moves p past what it consumed, which is how the check below finds trailing bytes.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // Trailing bytes after the certificate make it unusable too.
  if (cert && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) cert.reset();
  ERR_clear_error();
  return cert;
}

// PKCS #1 (RSA), PKCS #8 and SEC 1 (EC), whatever the block's type says.
EvpPkeyPtr ParsePrivateKey(const std::string& der) {
  // Each try starts from its own pointer, since the d2i functions may move the one they are given.
  auto try_parse = [&](int type) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    EvpPkeyPtr key(type == EVP_PKEY_NONE
                       ? d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size()))
                       : d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size())));
    return key;
  };
  // The type is first worked out from the DER structure; RSA and EC are then tried by name.
  EvpPkeyPtr key = try_parse(EVP_PKEY_NONE);
  if (!key) key = try_parse(EVP_PKEY_RSA);
  if (!key) key = try_parse(EVP_PKEY_EC);
  // Failed tries leave errors behind even when a later one succeeds.
  ERR_clear_error();
  return key;
}

// Two types come out as "[A B]", the form the error messages use.
std::string TypeList(const std::vector<std::string>& types) {
  std::string out = "[";
  for (size_t i = 0; i < types.size(); ++i) {
    if (i) out += ' ';
    out += types[i];
  }
  return out + "]";
}

// Encodes the parsed certificate anew, so text around the blocks in the input file does not carry
// over. On failure nothing is added to `out`.
bool AppendPem(std::string& out, X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return false;
  bool ok = PEM_write_bio_X509(bio, cert) == 1;
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes must be copied before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  if (ok && len > 0) out.append(data, static_cast<size_t>(len));
  BIO_free(bio);
  return ok;
}

bool KeyPem(std::string& out, EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return false;
  // No cipher and no passphrase: the key is written unencrypted, so the result is as secret as the
  // key file.
  bool ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (ok && len > 0) out.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  return ok;
}

}  // namespace

// Finds the next well-formed block and sets `rest` to the text after its END line. Malformed
// blocks are passed over, not reported. `rest` is a view into `text`, which must outlive it. After
// false, `block` may hold parts of a rejected block and must not be used.
bool DecodePem(std::string_view text, PemBlock& block, std::string_view& rest) {
  std::string_view r = text;
  for (;;) {
    // `r` stands at the start of a line on each round, so a marker right here counts without a
    // line feed before it.
    if (r.starts_with(kPemStart.substr(1))) {
      r.remove_prefix(kPemStart.size() - 1);
    } else if (size_t at = r.find(kPemStart); at != std::string_view::npos) {
      r.remove_prefix(at + kPemStart.size());
    } else {
      return false;
    }
    auto [type_line, after_type] = GetLine(r);
    r = after_type;
    if (!type_line.ends_with(kPemEndOfLine)) continue;
    type_line.remove_suffix(kPemEndOfLine.size());

    block.type.assign(type_line);
    block.headers.clear();
    bool truncated = false;
    for (;;) {
      // The text ran out before any line that is not a header, so there can be no END line.
      if (r.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = GetLine(r);
      // Lines with a colon are headers, as in "Proc-Type: 4,ENCRYPTED". Base64 has no colon, so
      // the first data line or a blank line ends them.
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) break;
      block.headers.emplace_back(TrimSpace(line.substr(0, colon)),
                                 TrimSpace(line.substr(colon + 1)));
      r = next;
    }
    if (truncated) return false;

    size_t end_index, end_trailer_index;
    // With an empty body END follows BEGIN directly, and the line feed kPemEnd starts with has
    // already been consumed.
    if (block.headers.empty() && r.starts_with(kPemEnd.substr(1))) {
      end_index = 0;
      end_trailer_index = kPemEnd.size() - 1;
    } else {
      end_index = r.find(kPemEnd);
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kPemEnd.size();
    }
    std::string_view end_trailer = r.substr(end_trailer_index);
    // What must follow "-----END " is the same type and five dashes; for CERTIFICATE that is 11 +
    // 5 = 16 characters.
    size_t end_trailer_len = type_line.size() + kPemEndOfLine.size();
    if (end_trailer.size() < end_trailer_len) continue;
    std::string_view rest_of_end_line = end_trailer.substr(end_trailer_len);
    end_trailer = end_trailer.substr(0, end_trailer_len);
    if (!end_trailer.starts_with(type_line) || !end_trailer.ends_with(kPemEndOfLine)) continue;
    // Only blanks may follow on the END line.
    if (!GetLine(rest_of_end_line).first.empty()) continue;
    // When this fails, `r` still stands at the body, so the next round can find a BEGIN line
    // inside the rejected block.
    if (!DecodeBase64(r.substr(0, end_index), block.bytes)) continue;
    rest = GetLine(rest_of_end_line).second;
    return true;
  }
}

void CertPool::AddTo(X509_STORE* store) const {
  // The store takes its own reference to each certificate, so the pool need not outlive it.
  for (const X509Ptr& cert : certs) X509_STORE_add_cert(store, cert.get());
  // Every certificate of the pool is trusted as it is, an intermediate as
  // much as a self-signed root: a chain may end at any of them.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  ERR_clear_error();
}

bool AllowResumption(SSL_CTX* ctx) {
  // A session is resumed only by the listener that verified its client.
  static constexpr unsigned char kContext[] = "vantrel";
  // The array's closing zero byte is left out, so the context is 7 bytes long. OpenSSL needs one
  // set to resume sessions where client certificates are verified.
  return SSL_CTX_set_session_id_context(ctx, kContext, sizeof kContext - 1) == 1;
}

// The caller owns the store and must free it; null when it cannot be allocated.
X509_STORE* CertPool::NewStore() const {
  X509_STORE* store = X509_STORE_new();
  if (store) AddTo(store);
  return store;
}

// Adds to what the pool already holds and returns true if at least one certificate was added. One
// bad block does not spoil the rest of the bundle.
bool AppendCertsFromPEM(CertPool& pool, std::string_view pem_text) {
  bool added = false;
  PemBlock block;
  std::string_view rest;
  while (!pem_text.empty() && DecodePem(pem_text, block, rest)) {
    pem_text = rest;
    if (block.type != "CERTIFICATE" || !block.headers.empty()) continue;
    X509Ptr cert = ParseCertificate(block.bytes);
    if (!cert) continue;
    // Encoded before it is stored, so `pem` and `certs` keep listing the same certificates.
    if (!AppendPem(pool.pem, cert.get())) continue;
    pool.certs.push_back(std::move(cert));
    added = true;
  }
  return added;
}

Result<void> KeyPair::UseIn(SSL_CTX* ctx) const {
  auto fail = [] {
    // Takes the oldest queued error, the first thing that went wrong, and drops the others.
    unsigned long code = ERR_get_error();
    char reason[256] = "unknown error";
    if (code) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    return Fail(Format("tls: %s", reason));
  };
  if (chain.empty() || !key) return Fail("tls: empty key pair");
  // The leaf goes first, because OpenSSL attaches chain certificates to the context's current
  // certificate.
  if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) return fail();
  // Keeps a second call on the same context from piling a new chain onto the old one.
  SSL_CTX_clear_chain_certs(ctx);
  for (size_t i = 1; i < chain.size(); ++i) {
    // add1 takes a reference of its own, so this pair may be destroyed while the context lives on.
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return fail();
  }
  if (SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return fail();
  // The chain sent is the file's, never one OpenSSL completes from the
  // trusted certificates.
  SSL_CTX_set_mode(ctx, SSL_MODE_NO_AUTO_CHAIN);
  return {};
}

// The first CERTIFICATE block is taken as the leaf and the others as its chain, in file order. The
// key must belong to that leaf.
Result<KeyPair> X509KeyPair(std::string_view cert_pem, std::string_view key_pem) {
  KeyPair pair;
  std::vector<std::string> skipped;
  std::vector<std::string> chain_der;
  PemBlock block;
  std::string_view rest;
  while (DecodePem(cert_pem, block, rest)) {
    cert_pem = rest;
    if (block.type == "CERTIFICATE") {
      // Moving the bytes out is fine, since the decoder clears and refills them for the next
      // block.
      chain_der.push_back(std::move(block.bytes));
    } else {
      skipped.push_back(block.type);
    }
  }
  if (chain_der.empty()) {
    if (skipped.empty()) return Fail("tls: failed to find any PEM data in certificate input");
    // A lone private key here suggests that the two inputs were swapped, which gets its own
    // message.
    if (skipped.size() == 1 && skipped[0].ends_with("PRIVATE KEY")) {
      return Fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private "
          "key; PEM inputs may have been switched");
    }
    return Fail(Format(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM "
        "blocks of the following types: %s",
        TypeList(skipped)));
  }

  skipped.clear();
  // Stops at the first private key. Blocks before it are skipped, such as the "EC PARAMETERS" that
  // may precede an "EC PRIVATE KEY".
  for (;;) {
    if (!DecodePem(key_pem, block, rest)) {
      if (skipped.empty()) return Fail("tls: failed to find any PEM data in key input");
      if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
        return Fail("tls: found a certificate rather than a key in the PEM for the private key");
      }
      return Fail(Format(
          "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after "
          "skipping PEM blocks of the following types: %s",
          TypeList(skipped)));
    }
    key_pem = rest;
    if (block.type == "PRIVATE KEY" || block.type.ends_with(" PRIVATE KEY")) break;
    skipped.push_back(block.type);
  }

  // Certificates are parsed only once a key block is found, so a missing key is reported ahead of
  // a malformed certificate.
  for (const std::string& der : chain_der) {
    X509Ptr cert = ParseCertificate(der);
    if (!cert) return Fail("x509: malformed certificate");
    if (!AppendPem(pair.cert_chain_pem, cert.get())) return Fail("x509: malformed certificate");
    pair.chain.push_back(std::move(cert));
  }

  // `block` still holds the key block the loop above stopped at.
  pair.key = ParsePrivateKey(block.bytes);
  if (!pair.key) return Fail("tls: failed to parse private key");

  EvpPkeyPtr leaf_key(X509_get_pubkey(pair.chain.front().get()));
  ERR_clear_error();
  if (!leaf_key) return Fail("tls: unknown public key algorithm");
  // Compared first so that an RSA key beside an EC certificate gets the more exact message.
  if (EVP_PKEY_get_base_id(leaf_key.get()) != EVP_PKEY_get_base_id(pair.key.get())) {
    return Fail("tls: private key type does not match public key type");
  }
  // Only 1 means equal; 0 is a mismatch and negative values mean the keys could not be compared.
  if (EVP_PKEY_eq(leaf_key.get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return Fail("tls: private key does not match public key");
  }
  if (!KeyPem(pair.private_key_pem, pair.key.get())) {
    ERR_clear_error();
    return Fail("tls: failed to parse private key");
  }
  return pair;
}

Result<KeyPair> LoadX509KeyPair(const std::string& cert_file, const std::string& key_file) {
  Result<std::string> cert = ReadFile(cert_file);
  if (!cert) return Fail(cert.error());
  Result<std::string> key = ReadFile(key_file);
  if (!key) return Fail(key.error());
  return X509KeyPair(*cert, *key);
}

// Call it right after the failing OpenSSL call: it reports the oldest queued error and empties the
// queue. With nothing queued the text ends in "unknown error".
std::string OpenSslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char reason[256] = "unknown error";
  if (code) ERR_error_string_n(code, reason, sizeof reason);
  ERR_clear_error();
  return Format("tls: %s: %s", what, std::string_view(reason));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Format("open %s: %s", path, SystemErrorText(errno)));
  std::string content;
  struct stat st = {};
  // The size only saves reallocations. Reading goes on to the end of the file, so one that reports
  // size 0 or grows meanwhile is still read.
  if (fstat(fd, &st) == 0 && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int err = errno;
      close(fd);
      return Fail(Format("read %s: %s", path, SystemErrorText(err)));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return content;
}

}  // namespace vantrel::mtls
