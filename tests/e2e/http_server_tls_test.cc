// The HTTP proxy listener behind mutual TLS, as clients meet it: HTTP/1.1 and
// HTTP/2 for a client whose certificate chains to the configured CA, refusal
// of every other client, the plain-HTTP answer, and unreadable CA files.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fixtures/certs.h"
#include "fixtures/curl_client.h"
#include "fixtures/process.h"
#include "fixtures/raw_http.h"
#include "fixtures/tls_client.h"

namespace vantrel::testing {
namespace {

std::string ConfigYaml(int http_port, const std::string& cert, const std::string& key,
                       const std::string& ca) {
  return "server:\n  http:\n    port: " + std::to_string(http_port) +
         "\n    pprof_port: 0\n    tls:\n      enabled: true\n      cert: " + cert +
         "\n      key: " + key + "\n      ca: " + ca +
         "\n  grpc:\n    port: " + std::to_string(FreePort()) +
         "\n    start_timeout: 0s\nclient:\n  grpc:\n    grpc_gateway:\n      addresses: "
         "[\"127.0.0.1:1\"]\nlogger:\n  level: info\n  encoding: json\n";
}

struct ClientTls {
  int max_version = 0;  // 0: the newest
  std::string ca, cert, key;
  std::string tls12_ciphers;  // empty: OpenSSL's list
  std::string groups;         // empty: OpenSSL's list
};

// Whether a TLS handshake with the given client settings succeeds and the
// server then answers a request.
bool Handshake(int port, const ClientTls& c) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Let the client really offer old versions and weak suites.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, 0);
  SSL_CTX_set_max_proto_version(ctx, c.max_version);
  SSL_CTX_set_cipher_list(ctx, c.tls12_ciphers.empty()
                                   ? "ALL:@SECLEVEL=0"
                                   : (c.tls12_ciphers + ":@SECLEVEL=0").c_str());
  if (!c.groups.empty()) SSL_CTX_set1_groups_list(ctx, c.groups.c_str());
  SSL_CTX_load_verify_locations(ctx, c.ca.c_str(), nullptr);
  if (!c.cert.empty()) {
    SSL_CTX_use_certificate_chain_file(ctx, c.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, c.key.c_str(), SSL_FILETYPE_PEM);
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    ok = SSL_connect(ssl) == 1;
    if (ok) {
      // With TLS 1.3 the server judges the client's certificate after the
      // client has finished: a refusal shows on the first read.
      const char request[] = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
      char answer[64];
      ok = SSL_write(ssl, request, sizeof request - 1) > 0 &&
           SSL_read(ssl, answer, sizeof answer) > 0;
    }
    SSL_free(ssl);
  }
  close(fd);
  SSL_CTX_free(ctx);
  return ok;
}

bool Handshake(int port, int max_version, const std::string& ca, const std::string& cert,
               const std::string& key) {
  return Handshake(port, ClientTls{max_version, ca, cert, key});
}

class TlsListener : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    process_ = std::make_unique<Process>(VantrelArgs(
        {"-config", dir_.Write("vantrel.yml", ConfigYaml(port_, files_.server_cert,
                                                         files_.server_key, files_.ca))}));
    ASSERT_TRUE(process_->WaitForStdout("version:")) << process_->Stderr();
    for (int i = 0; i < 100 && !Get("/ping", false).ok(); ++i) std::this_thread::sleep_for(20ms);
  }

  CurlResponse Get(const std::string& path, bool http2, const std::string& cert = "",
                   const std::string& key = "") {
    CurlRequest request;
    request.url = "https://localhost:" + std::to_string(port_) + path;
    request.http2 = http2;
    request.ca = files_.ca;
    request.client_cert = cert.empty() ? files_.client_cert : cert;
    request.client_key = key.empty() ? files_.client_key : key;
    return CurlPerform(request);
  }

  TempDir dir_;
  CertFiles files_ = WriteCertFiles(dir_.path());
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

TEST_F(TlsListener, GoodClientOverHttp11AndHttp2) {
  auto h1 = Get("/ping", false);
  ASSERT_TRUE(h1.ok()) << h1.error;
  EXPECT_EQ(h1.version, CURL_HTTP_VERSION_1_1);
  EXPECT_EQ(h1.status, 200);
  EXPECT_EQ(h1.body, "ping ok");
  EXPECT_EQ(h1.Field("Content-Type"), "text/plain; charset=utf-8");

  auto h2 = Get("/ping", true);
  ASSERT_TRUE(h2.ok()) << h2.error;
  EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(h2.status, 200);
  EXPECT_EQ(h2.body, "ping ok");
  EXPECT_EQ(h2.Field("content-length"), "7");

  auto health = Get("/health-check", true);
  ASSERT_TRUE(health.ok()) << health.error;
  EXPECT_EQ(health.status, 204);

  // Over HTTP/2 a request carries only a path: forwarding has no scheme.
  auto forwarded = Get("/elsewhere", true);
  ASSERT_TRUE(forwarded.ok()) << forwarded.error;
  EXPECT_EQ(forwarded.status, 503);
  EXPECT_EQ(forwarded.body, "unsupported protocol scheme \"\"\n");
}

TEST_F(TlsListener, OtherClientsAreRefused) {
  // No certificate, a certificate from another CA, an expired one.
  EXPECT_FALSE(Handshake(port_, 0, files_.ca, "", ""));
  EXPECT_FALSE(Handshake(port_, 0, files_.ca, files_.foreign_cert, files_.foreign_key));
  EXPECT_FALSE(Handshake(port_, 0, files_.ca, files_.expired_cert, files_.expired_key));
  // TLS 1.1 even with a good certificate.
  EXPECT_FALSE(Handshake(port_, TLS1_1_VERSION, files_.ca, files_.client_cert, files_.client_key));
  // The good client over TLS 1.2 and 1.3.
  EXPECT_TRUE(Handshake(port_, TLS1_2_VERSION, files_.ca, files_.client_cert, files_.client_key));
  EXPECT_TRUE(Handshake(port_, 0, files_.ca, files_.client_cert, files_.client_key));

  ASSERT_TRUE(process_->WaitForStderr("http: TLS handshake error from 127.0.0.1:"));
  std::string log = process_->Stderr();
  EXPECT_NE(log.find("peer did not return a certificate"), std::string::npos) << log;
  EXPECT_NE(log.find("unsupported protocol"), std::string::npos) << log;
  EXPECT_TRUE(process_->Running());
}

TEST_F(TlsListener, ClientsResumeTheirSessions) {
  TlsClient client(files_.ca_pem, files_.client_cert_pem, files_.client_key_pem, {"http/1.1"});
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  TlsClient::Outcome first = client.Exchange(port_, ping);
  ASSERT_TRUE(first.handshake);
  EXPECT_NE(first.received.find("ping ok"), std::string::npos) << first.received;
  // The certificate file holds the leaf alone, and so does the handshake,
  // though the client bundle's CA would complete the chain.
  EXPECT_EQ(first.peer_chain, 1u);
  TlsClient::Outcome again = client.Exchange(port_, ping);
  ASSERT_TRUE(again.handshake) << process_->Stderr();
  EXPECT_TRUE(again.resumed);
  EXPECT_NE(again.received.find("ping ok"), std::string::npos) << again.received;
}

TEST_F(TlsListener, PlainHttpGetsTheFixedAnswer) {
  std::string answer = RawExchange("127.0.0.1", port_, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(answer,
            "HTTP/1.0 400 Bad Request\r\n\r\nClient sent an HTTP request to an HTTPS server.\n");
  // The first bytes may come in pieces: the listener looks once five are there.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval limit{3, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ASSERT_EQ(write(fd, "GE", 2), 2);
  std::this_thread::sleep_for(300ms);
  const std::string rest = "T / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  std::string pieces;
  char buf[512];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) pieces.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_EQ(pieces, answer);
  // A proxy request in absolute form starts differently: only the handshake fails.
  std::string other = RawExchange("127.0.0.1", port_, "GET http://x/ HTTP/1.1\r\n\r\n", "", 2000);
  EXPECT_EQ(other.find("HTTP/1.0 400"), std::string::npos) << other;
}

// The listener's TLS 1.2 suites and groups with an RSA server key, which the
// ECDHE-RSA and RSA suites need.
TEST(TlsListenerSettings, SuitesGroupsAndHttp2Security) {
  TempDir dir;
  CertFiles files = WriteCertFiles(dir.path());
  CertAuthority ca;
  IssuedCert server = ca.IssueServer(KeyType::kRsa2048);
  IssuedCert client = ca.IssueClient();
  std::string ca_file = dir.Write("rsa-ca.pem", ca.cert_pem());
  std::string client_cert = dir.Write("client.pem", client.cert_pem);
  std::string client_key = dir.Write("client.key", client.key_pem);
  int port = FreePort();
  Process p(VantrelArgs(
      {"-config",
       dir.Write("vantrel.yml", ConfigYaml(port, dir.Write("server.pem", server.cert_pem),
                                           dir.Write("server.key", server.key_pem), ca_file))}));
  ASSERT_TRUE(p.WaitForStdout("version:")) << p.Stderr();
  auto tls12 = [&](const std::string& ciphers, const std::string& groups = "") {
    return Handshake(port,
                     ClientTls{TLS1_2_VERSION, ca_file, client_cert, client_key, ciphers, groups});
  };
  for (int i = 0; i < 100 && !tls12(""); ++i) std::this_thread::sleep_for(20ms);

  for (const char* allowed : {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-SHA",
                              "AES256-GCM-SHA384", "AES256-SHA", "ECDHE-RSA-AES128-GCM-SHA256"}) {
    EXPECT_TRUE(tls12(allowed)) << allowed;
  }
  for (const char* refused : {"ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-AES128-SHA",
                              "AES128-GCM-SHA256", "DHE-RSA-AES256-GCM-SHA384"}) {
    EXPECT_FALSE(tls12(refused)) << refused;
  }
  // Only P-521, P-384 and P-256 for key exchange. (In TLS 1.2 the client's
  // groups also bound its own P-256 certificate, so only TLS 1.3 can show
  // a refused group.)
  EXPECT_TRUE(tls12("ECDHE-RSA-AES256-GCM-SHA384", "P-384:P-256"));
  EXPECT_TRUE(Handshake(port, ClientTls{0, ca_file, client_cert, client_key, "", "P-521"}));
  EXPECT_FALSE(Handshake(port, ClientTls{0, ca_file, client_cert, client_key, "", "X25519"}));

  // HTTP/2 refuses the suites it forbids; HTTP/1.1 is served over them.
  CurlRequest request;
  request.url = "https://localhost:" + std::to_string(port) + "/ping";
  request.ca = ca_file;
  request.client_cert = client_cert;
  request.client_key = client_key;
  request.tls12_ciphers = "ECDHE-RSA-AES256-SHA";
  request.http2 = true;
  EXPECT_FALSE(CurlPerform(request).ok());
  request.http2 = false;
  auto h1 = CurlPerform(request);
  EXPECT_TRUE(h1.ok()) << h1.error;
  EXPECT_EQ(h1.body, "ping ok");
  request.http2 = true;
  request.tls12_ciphers = "ECDHE-RSA-AES128-GCM-SHA256";
  auto h2 = CurlPerform(request);
  ASSERT_TRUE(h2.ok()) << h2.error;
  EXPECT_EQ(h2.version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(h2.body, "ping ok");
}

// A bundle holding only an intermediate authority trusts the clients it
// issued, the chain ending there.
TEST(TlsListenerFiles, AnIntermediateInTheBundleIsTrustedByItself) {
  TempDir dir;
  CertAuthority root("test root");
  CertAuthority intermediate(root, "test intermediate");
  IssuedCert server = root.IssueServer();
  IssuedCert client = intermediate.IssueClient();
  int port = FreePort();
  Process p(VantrelArgs(
      {"-config",
       dir.Write("vantrel.yml", ConfigYaml(port, dir.Write("server.pem", server.cert_pem),
                                           dir.Write("server.key", server.key_pem),
                                           dir.Write("bundle.pem", intermediate.cert_pem())))}));
  ASSERT_TRUE(p.WaitForStdout("version:")) << p.Stderr();
  ClientTls tls{0, dir.Write("root.pem", root.cert_pem()),
                dir.Write("client.pem", client.cert_pem + intermediate.cert_pem()),
                dir.Write("client.key", client.key_pem)};
  bool accepted = false;
  for (int i = 0; i < 100 && !(accepted = Handshake(port, tls)); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(accepted) << p.Stderr();
}

TEST(TlsListenerFiles, UnreadableCaEndsTheProcessWithItsReason) {
  TempDir dir;
  CertFiles files = WriteCertFiles(dir.path());
  Process p(
      VantrelArgs({"-config", dir.Write("vantrel.yml",
                                        ConfigYaml(FreePort(), files.server_cert, files.server_key,
                                                   dir.path() + "/missing-ca.pem"))}));
  EXPECT_EQ(p.Wait(), 1) << p.Stderr();
  EXPECT_NE(p.Stderr().find("missing-ca.pem"), std::string::npos) << p.Stderr();
}

TEST(TlsListenerFiles, MismatchedKeyEndsTheProcessWithStatusOne) {
  TempDir dir;
  CertFiles files = WriteCertFiles(dir.path());
  Process p(
      VantrelArgs({"-config", dir.Write("vantrel.yml", ConfigYaml(FreePort(), files.server_cert,
                                                                  files.client_key, files.ca))}));
  EXPECT_EQ(p.Wait(), 1) << p.Stderr();
}

}  // namespace
}  // namespace vantrel::testing
