// The HTTP proxy listener behind mutual TLS, as clients meet it: HTTP/1.1 and
// HTTP/2 for a client whose certificate chains to the configured CA, refusal
// of every other client, the plain-HTTP answer, and unreadable CA files.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// An HTTP/2 frame's header and payload.
std::string H2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out = {static_cast<char>(payload.size() >> 16),
                     static_cast<char>(payload.size() >> 8), static_cast<char>(payload.size()),
                     static_cast<char>(type), static_cast<char>(flags)};
  for (int i = 0; i < 4; ++i) out += static_cast<char>(stream >> (24 - 8 * i));
  return out + payload;
}

// An HPACK bomb: a GET whose block indexes one 2000-byte field and then refers
// to it `copies` times, decoding to some 2 KB per byte of block.
std::string BombBlock(int copies) {
  std::string block = "\x82\x87\x84";                              // GET, https, /
  block += "\x01\x09localhost";                                    // :authority, not indexed
  block += "\x40\x06x-bomb\x7f\xd1\x0e" + std::string(2000, 'b');  // indexed as 62
  block.append(copies, '\xbe');
  return block;
}

// The :status of the first answer head on stream `id` in `frames`, or 0; and
// whether a GOAWAY came.
struct H2Answer {
  int status = 0;
  bool goaway = false;
};
H2Answer ReadAnswers(std::string_view frames, nghttp2_hd_inflater* inflater, uint32_t id) {
  H2Answer answer;
  while (frames.size() >= 9) {
    const size_t length = size_t{static_cast<uint8_t>(frames[0])} << 16 |
                          size_t{static_cast<uint8_t>(frames[1])} << 8 |
                          static_cast<uint8_t>(frames[2]);
    if (frames.size() < 9 + length) break;
    const uint8_t type = frames[3];
    uint32_t stream = 0;
    for (int i = 5; i < 9; ++i) stream = stream << 8 | static_cast<uint8_t>(frames[i]);
    auto payload = reinterpret_cast<const uint8_t*>(frames.data() + 9);
    if (type == NGHTTP2_GOAWAY) answer.goaway = true;
    if (type == NGHTTP2_HEADERS) {
      // Every head is decoded, to keep the decoder's table in step.
      size_t left = length;
      for (;;) {
        nghttp2_nv nv;
        int flags = 0;
        ssize_t n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, payload, left, 1);
        if (n < 0) break;
        payload += n;
        left -= static_cast<size_t>(n);
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) && stream == id && answer.status == 0 &&
            std::string_view(reinterpret_cast<char*>(nv.name), nv.namelen) == ":status") {
          answer.status = std::stoi(std::string(reinterpret_cast<char*>(nv.value), nv.valuelen));
        }
        if (flags & NGHTTP2_HD_INFLATE_FINAL) {
          nghttp2_hd_inflate_end_headers(inflater);
          break;
        }
      }
    }
    frames.remove_prefix(9 + length);
  }
  return answer;
}

// A header block that decodes to far more than the limit is answered 431
// without being decoded further: the bombs cost the process little, another
// client is served meanwhile, and a connection that keeps sending them is
// closed (GOAWAY).
TEST_F(TlsListener, HpackBombsAreAnswered431CheaplyAndTheirConnectionClosed) {
  constexpr int kConnections = 4, kBlocks = 10;
  const std::string bomb = BombBlock(14000);
  const auto cpu = [&] {
    std::ifstream stat("/proc/" + std::to_string(process_->pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
      if (i >= 14) ticks += std::stol(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
  };
  const std::chrono::milliseconds before = cpu();
  std::vector<std::thread> attackers;
  std::vector<H2Answer> answers(kConnections);
  std::vector<std::vector<int>> statuses(kConnections);
  for (int k = 0; k < kConnections; ++k) {
    attackers.emplace_back([&, k] {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL_CTX_load_verify_locations(ctx, files_.ca.c_str(), nullptr);
      SSL_CTX_use_certificate_chain_file(ctx, files_.client_cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, files_.client_key.c_str(), SSL_FILETYPE_PEM);
      SSL_CTX_set_alpn_protos(ctx, reinterpret_cast<const uint8_t*>("\x02h2"), 3);
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_));
      inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
      SSL* ssl = SSL_new(ctx);
      if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        SSL_set_fd(ssl, fd);
        timeval limit{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (SSL_connect(ssl) == 1) {
          std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + H2Frame(4, 0, 0, "");
          SSL_write(ssl, out.data(), static_cast<int>(out.size()));
          nghttp2_hd_inflater* inflater;
          nghttp2_hd_inflate_new(&inflater);
          std::string in;
          char buf[16384];
          // One block at a time, each answered before the next.
          for (int i = 0; i < kBlocks && !answers[k].goaway; ++i) {
            const uint32_t id = 1 + 2 * static_cast<uint32_t>(i);
            out = H2Frame(1, 5, id, bomb);  // END_STREAM, END_HEADERS
            if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
            H2Answer got;
            while (got.status == 0 && !got.goaway) {
              int n = SSL_read(ssl, buf, sizeof buf);
              if (n <= 0) break;
              in.append(buf, static_cast<size_t>(n));
              nghttp2_hd_inflater* scratch;  // the answers so far, decoded anew
              nghttp2_hd_inflate_new(&scratch);
              got = ReadAnswers(in, scratch, id);
              nghttp2_hd_inflate_del(scratch);
            }
            statuses[k].push_back(got.status);
            answers[k].goaway = got.goaway;
            if (got.status == 0) break;
          }
          nghttp2_hd_inflate_del(inflater);
        }
      }
      SSL_free(ssl);
      close(fd);
      SSL_CTX_free(ctx);
    });
  }
  // Another client is served meanwhile.
  auto other = Get("/ping", true);
  for (auto& t : attackers) t.join();
  EXPECT_TRUE(other.ok()) << other.error;
  EXPECT_EQ(other.status, 200);
  for (int k = 0; k < kConnections; ++k) {
    // Eight are answered; the ninth is too, and closes the connection.
    EXPECT_EQ(statuses[k], std::vector<int>(9, 431)) << k;
    EXPECT_TRUE(answers[k].goaway) << k;
  }
  // Each block decodes to some 28 MB: decoded whole, the 36 blocks took
  // about 300 ms of CPU here, now about 20 (TLS handshakes included); a
  // sanitizer build spends several times more on its own.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr auto kCpuBound = 2000ms;
#else
  constexpr auto kCpuBound = 150ms;
#endif
  EXPECT_LT(cpu() - before, kCpuBound);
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
