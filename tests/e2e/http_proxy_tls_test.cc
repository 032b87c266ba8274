// The HTTP proxy behind mutual TLS: a tunnel whose client side is TLS (the
// relay copies, it cannot splice) and a forwarded request.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <future>
#include <regex>

#include "e2e/http_proxy_e2e.h"
#include "fixtures/certs.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// A blocking TLS client connection speaking HTTP/1.1 by ALPN.
class TlsClient {
 public:
  TlsClient(int port, const CertFiles& files) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx_, files.ca.c_str(), nullptr);
    SSL_CTX_use_certificate_chain_file(ctx_, files.client_cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, files.client_key.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    static const unsigned char kAlpn[] = "\x08http/1.1";
    SSL_CTX_set_alpn_protos(ctx_, kAlpn, sizeof kAlpn - 1);
    fd_ = ConnectTcp("127.0.0.1", port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, "127.0.0.1");
    ok_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return ok_; }
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      int n =
          SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `count` bytes arrived or the connection ends.
  std::string Recv(size_t count) {
    std::string out;
    char buffer[65536];
    while (out.size() < count) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(std::min(sizeof buffer, count - out.size())));
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads to the end: true when it came as TLS's close_notify, not as a
  // bare end of the connection (which could be a cut).
  bool EndsWithCloseNotify() {
    char buffer[4096];
    int n;
    while ((n = SSL_read(ssl_, buffer, sizeof buffer)) > 0) {
    }
    return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN;
  }
  std::string RecvUntil(std::string_view marker) {
    std::string out;
    char c;
    while (out.find(marker) == std::string::npos && SSL_read(ssl_, &c, 1) == 1) out.push_back(c);
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

class MutualTls : public ::testing::Test {
 protected:
  MutualTls()
      : files_(WriteCertFiles(dir_.path())),
        vantrel_({}, "    tls:\n      enabled: true\n      cert: " + files_.server_cert +
                         "\n      key: " + files_.server_key + "\n      ca: " + files_.ca + "\n") {}
  void SetUp() override { ASSERT_TRUE(vantrel_.ready()) << vantrel_.process().Stderr(); }

  TempDir dir_;
  CertFiles files_;
  Vantrel vantrel_;
};

TEST_F(MutualTls, TunnelRelaysThroughTheTlsConnection) {
  std::promise<bool> origin_closed;
  TcpServer echo([&](int fd) {
    EchoUntilClosed(fd);
    origin_closed.set_value(true);
  });
  {
    TlsClient client(vantrel_.port(), files_);
    ASSERT_TRUE(client.ok());
    std::string target = "127.0.0.1:" + std::to_string(echo.port());
    client.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\nfirst");
    std::string answer = client.RecvUntil("\r\n\r\n");
    EXPECT_TRUE(
        std::regex_match(answer, std::regex("HTTP/1\\.1 200 OK\r\nDate: [^\r]+ GMT\r\n\r\n")))
        << answer;
    EXPECT_EQ(client.Recv(5), "first");
    // Blocks large and small, each echoed whole before the next.
    std::string block;
    for (size_t size : {size_t{1}, size_t{1000}, size_t{1024}, size_t{70000}, size_t{1} << 20,
                        size_t{3}, size_t{1} << 20}) {
      block.resize(size);
      for (size_t i = 0; i < size; ++i) block[i] = static_cast<char>((i * 29 + size) & 0xff);
      ASSERT_TRUE(client.Send(block));
      EXPECT_TRUE(client.Recv(size) == block) << size;
    }
  }
  // The client's end closes the origin connection too.
  auto closed = origin_closed.get_future();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(vantrel_.ProxyErrors().empty());
}

// An origin that ends the tunnel: the client reads all it sent, then an
// orderly TLS end.
TEST_F(MutualTls, ATunnelTheOriginEndsEndsWithCloseNotify) {
  TcpServer origin([](int fd) { (void)!write(fd, "bye", 3); });  // then closed
  TlsClient client(vantrel_.port(), files_);
  ASSERT_TRUE(client.ok());
  std::string target = "127.0.0.1:" + std::to_string(origin.port());
  client.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  client.RecvUntil("\r\n\r\n");
  EXPECT_EQ(client.Recv(3), "bye");
  EXPECT_TRUE(client.EndsWithCloseNotify());
}

TEST_F(MutualTls, ForwardsOverTls) {
  Origin origin([](OriginExchange& e) { e.Respond(200, {{"X-Origin", "1"}}, "from origin"); });
  TlsClient client(vantrel_.port(), files_);
  ASSERT_TRUE(client.ok());
  client.Send("GET " + origin.url("/over-tls") +
              " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string reply = client.Recv(1 << 16);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nfrom origin")) << reply;
  EXPECT_EQ(origin.requests().at(0).Get("X-Forwarded-For"), "127.0.0.1");
}

}  // namespace
}  // namespace vantrel::testing
