#include "mtls/pem.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "fixtures/certs.h"
#include "fixtures/process.h"
#include "logger/level_logger.h"
#include "mtls/mtls.h"

namespace vantrel::mtls {
namespace {

using testing::CertAuthority;
using testing::KeyType;

const CertAuthority& Ca() {
  static CertAuthority ca;
  return ca;
}

std::string WithHeader(std::string pem) {
  size_t eol = pem.find('\n');
  return pem.insert(eol + 1, "Proc-Type: 4,ENCRYPTED\n\n");
}

std::string Retyped(std::string pem, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = pem.find(from, at)) != std::string::npos; at += to.size()) {
    pem.replace(at, from.size(), to);
  }
  return pem;
}

TEST(CertPool, TakesOnlyPlainParsableCertificateBlocks) {
  const std::string cert = Ca().cert_pem();
  const std::string other = Ca().IssueClient().cert_pem;
  const std::string garbage_cert =
      "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
  struct Case {
    std::string name;
    std::string text;
    bool added;
    size_t count;
  };
  const Case cases[] = {
      {"empty", "", false, 0},
      {"text only", "no certificates here\n", false, 0},
      {"one", cert, true, 1},
      {"two", cert + other, true, 2},
      {"text before", "bundle:\n" + cert, true, 1},
      {"with headers", WithHeader(cert), false, 0},
      {"other type", Retyped(cert, "CERTIFICATE", "TRUSTED CERTIFICATE"), false, 0},
      {"key block", Ca().self().key_pem, false, 0},
      {"unparsable", garbage_cert, false, 0},
      {"unparsable then good", garbage_cert + cert, true, 1},
      {"bad base64", Retyped(cert, "M", "*"), false, 0},
      {"truncated", cert.substr(0, cert.size() / 2), false, 0},
  };
  for (const Case& c : cases) {
    CertPool pool;
    EXPECT_EQ(AppendCertsFromPEM(pool, c.text), c.added) << c.name;
    EXPECT_EQ(pool.certs.size(), c.count) << c.name;
    if (c.count > 0) {
      CertPool again;
      EXPECT_TRUE(AppendCertsFromPEM(again, pool.pem)) << c.name;
      EXPECT_EQ(again.certs.size(), c.count) << c.name;
    }
  }
}

TEST(KeyPair, AcceptsEveryKeyFormAndChecksTheMatch) {
  testing::IssuedCert ec = Ca().IssueServer(KeyType::kEcP256);
  testing::IssuedCert ec2 = Ca().IssueServer(KeyType::kEcP256);
  testing::IssuedCert rsa = Ca().IssueServer(KeyType::kRsa2048);
  struct Case {
    std::string name;
    std::string cert, key;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"ec pkcs8", ec.cert_pem, ec.key_pem, ""},
      {"ec sec1", ec.cert_pem, ec.traditional_key_pem, ""},
      {"rsa pkcs8", rsa.cert_pem, rsa.key_pem, ""},
      {"rsa pkcs1", rsa.cert_pem, rsa.traditional_key_pem, ""},
      {"chain", ec.cert_pem + Ca().cert_pem(), "junk\n" + ec.key_pem, ""},
      {"mismatch", ec.cert_pem, ec2.key_pem, "tls: private key does not match public key"},
      {"type mismatch", ec.cert_pem, rsa.key_pem,
       "tls: private key type does not match public key type"},
      {"no cert pem", "plain text", ec.key_pem,
       "tls: failed to find any PEM data in certificate input"},
      {"switched", ec.key_pem, ec.cert_pem,
       "tls: failed to find certificate PEM data in certificate input, but did find a private "
       "key; PEM inputs may have been switched"},
      {"no key pem", ec.cert_pem, "", "tls: failed to find any PEM data in key input"},
      {"cert as key", ec.cert_pem, ec.cert_pem,
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"bad key", ec.cert_pem, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "tls: failed to parse private key"},
  };
  for (const Case& c : cases) {
    Result<KeyPair> pair = X509KeyPair(c.cert, c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(pair) << c.name << ": " << pair.error().Text();
      EXPECT_FALSE(pair->chain.empty()) << c.name;
      EXPECT_NE(pair->private_key_pem.find("BEGIN PRIVATE KEY"), std::string::npos) << c.name;
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      EXPECT_TRUE(pair->UseIn(ctx)) << c.name;
      EXPECT_EQ(SSL_CTX_check_private_key(ctx), 1) << c.name;
      SSL_CTX_free(ctx);
    } else {
      ASSERT_FALSE(pair) << c.name;
      EXPECT_EQ(pair.error().Text(), c.error) << c.name;
    }
  }
}

TEST(ReadFile, ReportsTheSystemReason) {
  EXPECT_EQ(ReadFile("/nonexistent/file.pem").error().Text(),
            "open /nonexistent/file.pem: no such file or directory");
  EXPECT_EQ(ReadFile("").error().Text(), "open : no such file or directory");
  EXPECT_EQ(ReadFile("/").error().Text(), "read /: is a directory");
}

TEST(GRPCServerMTLSOpts, ChecksKeyPairThenCaThenPool) {
  testing::TempDir dir;
  testing::CertFiles files = testing::WriteCertFiles(dir.path());
  std::string no_certs = dir.Write("text.pem", "only text\n");
  logger::LevelLogger log(nullptr, "", logger::Level::kInfo);
  auto opts = [&](std::string cert, std::string key, std::string ca) {
    ServerConfig config;
    config.cert = std::move(cert);
    config.key = std::move(key);
    config.ca_cert = std::move(ca);
    return NewServerMTLS(config, log).GRPCServerMTLSOpts();
  };

  auto good = opts(files.server_cert, files.server_key, files.ca);
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_NE(*good, nullptr);

  auto bad_pair = opts(files.server_cert, files.client_key, "/missing/ca.pem");
  EXPECT_EQ(bad_pair.error().Text(), "tls: private key does not match public key");
  auto missing_cert = opts("", files.server_key, files.ca);
  EXPECT_EQ(missing_cert.error().Text(), "open : no such file or directory");
  auto missing_ca = opts(files.server_cert, files.server_key, "/missing/ca.pem");
  EXPECT_EQ(missing_ca.error().Text(), "open /missing/ca.pem: no such file or directory");
  auto empty_pool = opts(files.server_cert, files.server_key, no_certs);
  ASSERT_FALSE(empty_pool);
  EXPECT_EQ(empty_pool.error().Text(), "no CA certificate found in " + no_certs);
}

}  // namespace
}  // namespace vantrel::mtls
