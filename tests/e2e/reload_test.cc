// TLS material replaced on disk while vantrel runs: taken on SIGHUP and on
// its own within the watch interval, kept when the new one is broken; and
// the HTTPS listener's HTTP/2 connections during a drain.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/certs.h"
#include "fixtures/grpc_gateway.h"
#include "fixtures/origin.h"
#include "fixtures/process.h"
#include "fixtures/raw_http.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A TLS connection made by hand: which certificate the server presents, and
// what it answers on a connection that stays open.
class TlsConnection {
 public:
  // Connects, offers one ALPN protocol and presents the client certificate. A refused connection
  // or a failed handshake returns early with served_ empty, which is how the other members and
  // WaitServed recognise failure.
  TlsConnection(int port, const IssuedCert& client, const std::string& alpn) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // Verification is off because the tests want to see whichever certificate is presented. The
    // client can still read it after the handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    BIO* cert_bio =
        BIO_new_mem_buf(client.cert_pem.data(), static_cast<int>(client.cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(client.key_pem.data(), static_cast<int>(client.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The context took its own references to the certificate and key, so the local ones can go at
    // once.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cert_bio);
    BIO_free(key_bio);
    // ALPN's wire form puts a length byte before each name: "h2" becomes the byte 2 followed by
    // "h2", and "http/1.1" is preceded by 8.
    std::string wire = std::string(1, static_cast<char>(alpn.size())) + alpn;
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    fd_ = ConnectTcp("127.0.0.1", port);
    if (fd_ < 0) return;
    // Bounds a single blocking receive, in the handshake as well as in Receive, so a silent server
    // cannot hang the test.
    timeval limit{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    // The get1 call hands over a reference of our own, hence the X509_free below.
    if (X509* peer = SSL_get1_peer_certificate(ssl_)) {
      char cn[256] = {};
      // A certificate without a common name leaves the zeroed buffer as it is, so served_ stays
      // empty as if the handshake had failed. Server certificates in these tests therefore need a
      // name.
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      served_ = cn;
      X509_free(peer);
    }
  }
  // SSL_set_fd does not hand over ownership of the socket, so it is closed here, after the SSL
  // object that uses it. Either may be missing when the constructor returned early. No
  // close_notify is sent.
  ~TlsConnection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) close(fd_);
    SSL_CTX_free(ctx_);
  }

  // The common name of the server's certificate; empty without a handshake.
  const std::string& served() const { return served_; }

  // A non-empty served_ implies that ssl_ exists and the handshake is done, so it is checked
  // before SSL_write.
  bool Send(const std::string& bytes) {
    return !served_.empty() && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
  }
  // Reads until `enough` bytes, the end of the connection or 5 s.
  std::string Receive(size_t enough, bool* ended = nullptr) {
    // The receive limit starts anew with each read, so a peer that keeps sending can hold this
    // longer than 5 s. The result may exceed `enough`, since a read takes up to 4096 bytes, and
    // `enough` of 0 returns at once without reading. `ended` is written only when a read fails, so
    // the caller must initialise it.
    std::string out;
    char buffer[4096];
    while (out.size() < enough) {
      int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n <= 0) {
        // Anything but the receive time-out (a want-read on this blocking
        // socket) is the end, a close without close_notify included.
        if (ended) *ended = SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ;
        break;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  // Doubles as the sign that the handshake succeeded.
  std::string served_;
};

// Certificate files laid out as a Kubernetes Secret volume: each version in
// a directory of its own, "..data" a link to the current one, and the names
// the configuration uses links through it.
class SecretVolume {
 public:
  // The links dangle until the first Swap creates "..data", so call Swap before starting a process
  // that reads them. The root must exist and not yet hold these names, or create_symlink throws.
  explicit SecretVolume(const std::string& root) : root_(root) {
    for (const char* name : {"tls.crt", "tls.key", "ca.crt"}) {
      fs::create_symlink(std::string("..data/") + name, root_ + "/" + name);
    }
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }

  // Writes a new version and swaps the link to it in one rename.
  void Swap(const std::string& cert, const std::string& key, const std::string& ca) {
    // Versions are numbered from "..v1", and old directories stay on disk. A fresh directory each
    // time means that files in use are not rewritten.
    std::string version = "..v" + std::to_string(++versions_);
    fs::create_directory(root_ + "/" + version);
    Write(version + "/tls.crt", cert);
    Write(version + "/tls.key", key);
    Write(version + "/ca.crt", ca);
    // The target is relative, so it resolves inside root_. The temporary name is free again for
    // the next Swap because the rename below consumes it.
    fs::create_symlink(version, root_ + "/..data_tmp");
    // Rename replaces the old link atomically: at any instant all three names lead to the same
    // complete version. Moving the link before the files were written would expose a partial set.
    fs::rename(root_ + "/..data_tmp", root_ + "/..data");
  }

 private:
  void Write(const std::string& name, const std::string& content) {
    FILE* f = fopen((root_ + "/" + name).c_str(), "w");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  std::string root_;
  int versions_ = 0;
};

// The name becomes the common name that TlsConnection::served() reads back, which is how the tests
// tell one version from the next.
IssuedCert ServerCert(const CertAuthority& ca, const std::string& name) {
  CertOptions options;
  options.common_name = name;
  options.ip_addresses = {"127.0.0.1"};
  options.server_auth = true;
  return ca.Issue(options);
}

// The indentation places the block inside http: or grpc: under server:, so it must directly follow
// that section's own keys.
std::string ListenerTls(const SecretVolume& volume) {
  return "    tls:\n      enabled: true\n      cert: " + volume.path("tls.crt") +
         "\n      key: " + volume.path("tls.key") + "\n      ca: " + volume.path("ca.crt") + "\n";
}

// Both listeners with the volume's material.
std::string Config(const SecretVolume& volume, int http, int grpc, const std::string& server = "") {
  // `server` lands after the gRPC listener's block, so its lines need an indent of two and a final
  // newline. The tests using this configuration make no calls through to the gateway address.
  return "server:\n  http:\n    port: " + std::to_string(http) +
         "\n    pprof_port: " + std::to_string(FreePort()) + "\n" + ListenerTls(volume) +
         "  grpc:\n    port: " + std::to_string(grpc) + "\n    start_timeout: 0s\n" +
         ListenerTls(volume) + server +
         "client:\n  grpc:\n    grpc_gateway:\n      addresses: [\"127.0.0.1:1\"]\n"
         "logger:\n  level: info\n  encoding: json\n  disableStacktrace: true\n";
}

// Waits until a new handshake on `port` is served `name`; how long it took,
// or nullopt after `timeout`.
std::optional<Clock::duration> WaitServed(int port, const IssuedCert& client,
                                          const std::string& alpn, const std::string& name,
                                          std::chrono::milliseconds timeout) {
  // Polls with a complete new connection each time, closed again before the sleep. A failed
  // handshake yields an empty name and counts as not yet served, so `name` must not be empty. The
  // time-out is checked between attempts, so one slow attempt can overrun it.
  auto start = Clock::now();
  while (Clock::now() - start < timeout) {
    if (TlsConnection(port, client, alpn).served() == name) return Clock::now() - start;
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Counts over everything written since the process started, so totals grow from one stage of a
// test to the next.
size_t CountLines(Process& process, const std::string& text) {
  size_t n = 0;
  for (const std::string& line : Lines(process.Stderr())) n += line.find(text) != std::string::npos;
  return n;
}

// `count` is a running total, not the number of new lines: a caller expecting two more after four
// passes 6.
bool WaitLines(Process& process, const std::string& text, size_t count,
               std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (CountLines(process, text) >= count) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// One process goes through all the stages, so each relies on the certificate and the record counts
// the previous one left behind. The names first, second and third show which version is in use.
TEST(Reload, SwappedCertificatesServeNewHandshakesAndBrokenOnesAreKeptOut) {
  TempDir dir;
  CertAuthority ca;
  CertOptions client_options;
  client_options.common_name = "client";
  client_options.client_auth = true;
  IssuedCert client = ca.Issue(client_options);
  SecretVolume volume(dir.path());
  IssuedCert first = ServerCert(ca, "first");
  volume.Swap(first.cert_pem, first.key_pem, ca.cert_pem());

  int http = FreePort(), grpc = FreePort();
  Process vantrel(VantrelArgs({"-config", dir.Write("v.yml", Config(volume, http, grpc))}));
  ASSERT_TRUE(WaitUntilListening(vantrel, http)) << vantrel.Stderr();
  ASSERT_TRUE(WaitUntilListening(vantrel, grpc)) << vantrel.Stderr();
  EXPECT_EQ(TlsConnection(http, client, "http/1.1").served(), "first");
  EXPECT_EQ(TlsConnection(grpc, client, "h2").served(), "first");
  // Held open across the first reload, to show later that a connection made with the old
  // certificate still works.
  TlsConnection open(http, client, "http/1.1");
  ASSERT_EQ(open.served(), "first");

  // SIGHUP: new handshakes get the new certificate at once.
  IssuedCert second = ServerCert(ca, "second");
  // The files must be in place before the signal, or the reload could read the old version.
  volume.Swap(second.cert_pem, second.key_pem, ca.cert_pem());
  vantrel.Signal(SIGHUP);
  EXPECT_TRUE(WaitServed(http, client, "http/1.1", "second", 3s));
  EXPECT_TRUE(WaitServed(grpc, client, "h2", "second", 3s));
  EXPECT_TRUE(WaitLines(vantrel, "reloaded the TLS material of the HTTPS listener", 1, 3s));
  EXPECT_TRUE(WaitLines(vantrel, "reloaded the TLS material of the gRPC listener", 1, 3s));
  // The connection opened before goes on.
  ASSERT_TRUE(open.Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string answer = open.Receive(1);
  // The reply's head and body may arrive in separate reads. If the body is not there yet this
  // reads once more; otherwise it asks for 0 bytes and returns at once, instead of waiting on an
  // open connection.
  answer += open.Receive(answer.find("ping ok") == std::string::npos ? 1 : 0);
  EXPECT_NE(answer.find("ping ok"), std::string::npos) << answer;

  // Without a signal the change is noticed within the watch interval.
  IssuedCert third = ServerCert(ca, "third");
  volume.Swap(third.cert_pem, third.key_pem, ca.cert_pem());
  // The wait is longer than the 10 s bound checked below, so a reload at 11 s fails with a
  // measured time rather than as never seen.
  auto took = WaitServed(http, client, "http/1.1", "third", 12s);
  ASSERT_TRUE(took);
  EXPECT_LT(*took, 10s);
  EXPECT_TRUE(WaitServed(grpc, client, "h2", "third", 3s));

  // Broken material is refused with one error record per endpoint naming
  // the file; the material in use stays.
  CertAuthority other("other CA");
  // Every broken set carries this certificate, so a listener that wrongly took one would present
  // "fourth" instead of "third".
  IssuedCert fourth = ServerCert(ca, "fourth");
  struct Broken {
    std::string name, cert, key, ca, named;
    bool signal;
  } broken[] = {
      {"key of another certificate", fourth.cert_pem, first.key_pem, ca.cert_pem(),
       volume.path("tls.key"), false},
      {"CA file without a certificate", fourth.cert_pem, fourth.key_pem, "not a certificate\n",
       volume.path("ca.crt"), true},
      {"no key at all", fourth.cert_pem, "", other.cert_pem(), volume.path("tls.key"), true},
  };
  // Two listeners use the volume and each reports a refusal once, so the expected total goes 2, 4,
  // 6.
  size_t failures = 0;
  for (const Broken& b : broken) {
    SCOPED_TRACE(b.name);
    volume.Swap(b.cert, b.key, b.ca);
    if (b.signal) vantrel.Signal(SIGHUP);
    failures += 2;
    // Long enough for the first case, which sends no signal and depends on the watch.
    ASSERT_TRUE(WaitLines(vantrel, "cannot reload the TLS material", failures, 12s))
        << vantrel.Stderr();
    for (const std::string& line : Lines(vantrel.Stderr())) {
      if (line.find("cannot reload the TLS material") == std::string::npos) continue;
      EXPECT_TRUE(line.starts_with("{\"level\":\"error\"")) << line;
    }
    // Both records of this round are present by now, so the last line belongs to the current case
    // and must name its file.
    std::string last = Lines(vantrel.Stderr()).back();
    EXPECT_NE(last.find(b.named), std::string::npos) << last;
    EXPECT_EQ(TlsConnection(http, client, "http/1.1").served(), "third");
    EXPECT_EQ(TlsConnection(grpc, client, "h2").served(), "third");
  }
  // A failure is reported once, not at every look.
  std::this_thread::sleep_for(5s);
  // The broken files are still in place, so a repeated report would push the count past 6.
  EXPECT_EQ(CountLines(vantrel, "cannot reload the TLS material"), failures);

  vantrel.Signal(SIGTERM);
  EXPECT_EQ(vantrel.Wait(), 0);
}

// The gateway records the common name its peer presented with each call. That tells whether a call
// travelled on the connection made before the reload or on a later one.
TEST(Reload, TheGatewayConnectionPresentsTheNewCertificateOnceMadeAgain) {
  TempDir dir;
  CertAuthority ca;
  auto client_cert = [&](const std::string& name) {
    CertOptions options;
    options.common_name = name;
    options.client_auth = true;
    return ca.Issue(options);
  };
  IssuedCert one = client_cert("vantrel one"), two = client_cert("vantrel two");
  IssuedCert gateway_cert = ServerCert(ca, "gateway");
  SecretVolume volume(dir.path());
  volume.Swap(one.cert_pem, one.key_pem, ca.cert_pem());
  auto gateway = std::make_unique<GrpcGateway>(
      nullptr, GatewayTls(gateway_cert.cert_pem, gateway_cert.key_pem, ca.cert_pem()));
  // The configuration names this address, so the gateway that replaces the first one must listen
  // on the same port.
  const int gateway_port = gateway->port();

  int grpc = FreePort();
  // One worker keeps the calls on one event loop. With more, the call after the reload could open
  // another loop's first gateway connection and present the new certificate too early.
  std::string yaml = "server:\n  http:\n    port: " + std::to_string(FreePort()) +
                     "\n    pprof_port: " + std::to_string(FreePort()) +
                     "\n  grpc:\n    port: " + std::to_string(grpc) +
                     "\n    start_timeout: 0s\n  workers: 1\nclient:\n  grpc:\n    grpc_gateway:\n"
                     "      addresses: [\"" +
                     gateway->address() + "\"]\n      tls:\n        enabled: true\n        cert: " +
                     volume.path("tls.crt") + "\n        key: " + volume.path("tls.key") +
                     "\n        ca: " + volume.path("ca.crt") +
                     "\nlogger:\n  level: info\n  encoding: json\n  disableStacktrace: true\n";
  Process vantrel(VantrelArgs({"-config", dir.Write("v.yml", yaml)}),
                  {{"https_proxy", std::nullopt}, {"HTTPS_PROXY", std::nullopt}});
  ASSERT_TRUE(WaitUntilListening(vantrel, grpc)) << vantrel.Stderr();
  auto channel = PlainChannel("127.0.0.1:" + std::to_string(grpc));
  ASSERT_TRUE(Unary(channel, "/reload.test.Service/Call", "").status.ok()) << vantrel.Stderr();
  EXPECT_EQ(gateway->Calls().back().peer_common_name, "vantrel one");

  volume.Swap(two.cert_pem, two.key_pem, ca.cert_pem());
  vantrel.Signal(SIGHUP);
  // Waiting for the record proves that the new material is loaded before the next call. Otherwise
  // seeing "vantrel one" again could just mean a late reload.
  ASSERT_TRUE(WaitLines(vantrel, "reloaded the TLS material of the gateway connection", 1, 3s))
      << vantrel.Stderr();
  // The connection already made goes on with the certificate it presented.
  ASSERT_TRUE(Unary(channel, "/reload.test.Service/Call", "").status.ok());
  EXPECT_EQ(gateway->Calls().back().peer_common_name, "vantrel one");

  // A new connection presents the new certificate.
  gateway->Stop();
  // The replacement is constructed before the assignment destroys the old object, so the old one
  // has to be stopped first to give up the port. The new gateway starts with no recorded calls.
  gateway = std::make_unique<GrpcGateway>(
      nullptr, GatewayTls(gateway_cert.cert_pem, gateway_cert.key_pem, ca.cert_pem()),
      gateway_port);
  auto deadline = Clock::now() + 15s;
  // Calls may fail until vantrel has connected again, so this retries until one succeeds or 15 s
  // pass.
  while (Clock::now() < deadline && !Unary(channel, "/reload.test.Service/Call", "").status.ok()) {
    std::this_thread::sleep_for(200ms);
  }
  // Guards the back() below, which needs at least one recorded call.
  ASSERT_GE(gateway->CallCount(), 1u);
  EXPECT_EQ(gateway->Calls().back().peer_common_name, "vantrel two");
  vantrel.Signal(SIGTERM);
  EXPECT_EQ(vantrel.Wait(), 0);
}

// Keeps one HTTP/2 connection without any streams, stops the process, and reads what the server
// sends until it closes.
TEST(Drain, HttpsHttp2ConnectionsAreToldGoaway) {
  TempDir dir;
  CertAuthority ca;
  CertOptions client_options;
  client_options.client_auth = true;
  IssuedCert client = ca.Issue(client_options);
  SecretVolume volume(dir.path());
  IssuedCert server = ServerCert(ca, "server");
  volume.Swap(server.cert_pem, server.key_pem, ca.cert_pem());
  int http = FreePort(), grpc = FreePort();
  Process vantrel(VantrelArgs(
      {"-config", dir.Write("v.yml", Config(volume, http, grpc, "  drain_timeout: 20s\n"))}));
  ASSERT_TRUE(WaitUntilListening(vantrel, http)) << vantrel.Stderr();

  TlsConnection h2(http, client, "h2");
  ASSERT_EQ(h2.served(), "server");
  // The client preface, then an empty SETTINGS frame: length 0, type 4, no flags, stream 0. The
  // explicit size of 9 is needed because the literal starts with a zero byte and would otherwise
  // give an empty string.
  ASSERT_TRUE(h2.Send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") +
                      std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9)));
  // Nine bytes are one frame header, so the server has begun to speak HTTP/2 before the signal is
  // sent.
  std::string frames = h2.Receive(9);
  vantrel.Signal(SIGTERM);
  bool ended = false;
  // SIZE_MAX is out of reach, so this reads until the connection ends; 5 s of silence would leave
  // `ended` false. Appending to the earlier bytes keeps the frames aligned from the first header
  // for HasFrameOfType.
  frames += h2.Receive(SIZE_MAX, &ended);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(HasFrameOfType(frames, 7));  // GOAWAY
  EXPECT_EQ(vantrel.Wait(), 0);
}

}  // namespace
}  // namespace vantrel::testing
