// The gRPC side's set-up as users meet it: the gateway connection (addresses,
// TLS, proxy), the listener (port, mutual TLS, refused calls) and start-up.
#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string_view>
#include <thread>

#include "e2e/grpc_harness.h"
#include "fixtures/certs.h"
#include "fixtures/raw_http.h"
#include "fixtures/tls_client.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint8_t kData = 0, kHeaders = 1, kReset = 3, kPing = 6, kGoaway = 7, kWindowUpdate = 8;
constexpr uint8_t kEndStream = 1, kAck = 1, kEndHeaders = 4;

// The length of the payload of the HTTP/2 frame whose 9-byte header starts at
// `at` in `bytes`.
size_t PayloadLength(std::string_view bytes, size_t at) {
  auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
  return size_t{b(0)} << 16 | size_t{b(1)} << 8 | b(2);
}

// An HTTP/2 frame as it came: its header's fields and its payload.
struct WireFrame {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t stream = 0;  // without the reserved bit
  std::string_view payload;
  size_t size = 0;  // header and payload
};

// The frame that starts at `at` in `bytes`, once all of it is there.
std::optional<WireFrame> FrameAt(std::string_view bytes, size_t at = 0) {
  if (bytes.size() < at + 9) return std::nullopt;
  size_t length = PayloadLength(bytes, at);
  if (bytes.size() < at + 9 + length) return std::nullopt;
  auto b = [&](size_t i) { return static_cast<uint8_t>(bytes[at + i]); };
  uint32_t stream = 0;
  for (size_t i = 5; i < 9; ++i) stream = stream << 8 | b(i);
  return WireFrame{b(3), b(4), stream & 0x7fffffff, bytes.substr(at + 9, length), 9 + length};
}

const std::string kMethod = "/connection.test.Service/Call";

std::shared_ptr<grpc::Channel> TlsChannel(int port, const std::string& ca_pem,
                                          const std::string& cert_pem = "",
                                          const std::string& key_pem = "") {
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ca_pem;
  options.pem_cert_chain = cert_pem;
  options.pem_private_key = key_pem;
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::SslCredentials(options), args);
}

// The status of one quick call, with a deadline so that a refused handshake
// cannot keep the test waiting.
grpc::Status Call(const std::shared_ptr<grpc::Channel>& channel,
                  const std::string& method = kMethod) {
  return Unary(
             channel, method, "",
             [](grpc::ClientContext& c) { c.set_deadline(std::chrono::system_clock::now() + 5s); })
      .status;
}

// A listening socket on 127.0.0.1 at a free port.
int ListenOnLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 8);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

TEST(GatewayConnection, TwoAddressesAlternateFailOverAndTakeBackAReturningGateway) {
  GrpcGateway first;
  auto second = std::make_unique<GrpcGateway>();
  const int second_port = second->port();
  VantrelOptions options;
  options.addresses = {first.address(), second->address()};
  Vantrel vantrel(options);
  ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
  auto channel = vantrel.Channel();

  // Until both connections are up, calls go to whichever is ready.
  for (int i = 0; i < 100 && (first.CallCount() == 0 || second->CallCount() == 0); ++i) {
    ASSERT_TRUE(Call(channel).ok());
  }
  auto alternate = [&](GrpcGateway& other) {
    size_t a = first.CallCount(), b = other.CallCount();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(Call(channel).ok());
    EXPECT_EQ(first.CallCount() - a, 5u);
    EXPECT_EQ(other.CallCount() - b, 5u);
  };
  alternate(*second);
  // Each connection keeps its own authority.
  EXPECT_EQ(first.Calls().back().authority, first.address());
  EXPECT_EQ(second->Calls().back().authority, second->address());

  second->Stop();
  // A call may still meet the closing connection; after that, all go to the first.
  int successes = 0;
  for (int i = 0; i < 50 && successes < 3; ++i) successes = Call(channel).ok() ? successes + 1 : 0;
  ASSERT_EQ(successes, 3);
  size_t a = first.CallCount();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Call(channel).ok());
  EXPECT_EQ(first.CallCount() - a, 10u);

  // The second gateway comes back on its address: within the reconnection
  // back-off it takes its share again.
  second.reset();
  GrpcGateway back(nullptr, nullptr, second_port);
  for (int i = 0; i < 100 && back.CallCount() == 0; ++i) {
    ASSERT_TRUE(Call(channel).ok());
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GT(back.CallCount(), 0u);
  alternate(back);
}

// Copies from one socket to the other until the first ends, then ends the
// other's sending side.
void Pump(int from, int to) {
  char buf[16384];
  ssize_t n;
  while ((n = read(from, buf, sizeof buf)) > 0) {
    if (write(to, buf, static_cast<size_t>(n)) != n) break;
  }
  shutdown(to, SHUT_WR);
}

// Accepts connections on a listening socket until destroyed, each served by
// `serve` on a thread of its own; the threads are joined at the end.
class Front {
 public:
  Front(int listener, std::function<void(int client)> serve)
      : listener_(listener), serve_(std::move(serve)) {
    thread_ = std::thread([this] {
      for (int client; (client = accept(listener_, nullptr, nullptr)) >= 0;) {
        std::lock_guard lock(mutex_);
        threads_.emplace_back(serve_, client);
      }
    });
  }
  ~Front() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.join();
  }

 private:
  int listener_;
  std::function<void(int)> serve_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

// Joins `client` to a new connection to 127.0.0.1:`target`, after sending it
// `first`; `up` copies the client's bytes.
void Join(int client, int target, const std::string& first = "",
          const std::function<void(int, int)>& up = Pump,
          const std::function<void(int, int)>& down = Pump) {
  int upstream = ConnectLoopback(target);
  if (upstream < 0 ||
      write(upstream, first.data(), first.size()) != static_cast<ssize_t>(first.size())) {
    close(client);
    if (upstream >= 0) close(upstream);
    return;
  }
  std::thread back(down, upstream, client);
  up(client, upstream);
  back.join();
  close(client);
  close(upstream);
}

// A listening unix socket at `path`.
int ListenOnUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(fd, 8);
  return fd;
}

// A listening unix socket in the abstract namespace, named `name`.
int ListenOnAbstract(const std::string& name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  bind(fd, reinterpret_cast<sockaddr*>(&addr),
       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
  listen(fd, 8);
  return fd;
}

// The address forms a single gateway address may take, and the authority
// the gateway sees for each.
TEST(GatewayConnection, AddressFormsReachTheGateway) {
  GrpcGateway gateway;
  TempDir dir;
  const std::string socket_path = dir.path() + "/gw.sock";
  // A unix socket in front of the TCP gateway.
  Front front(ListenOnUnix(socket_path), [&](int client) { Join(client, gateway.port()); });
  const std::string port = std::to_string(gateway.port());
  const std::string abstract_name = "/vantrel-test-" + std::to_string(getpid()) + "-" + port;
  Front abstract_front(ListenOnAbstract(abstract_name),
                       [&](int client) { Join(client, gateway.port()); });
  struct Case {
    std::string address, authority;
  } cases[] = {
      {"localhost:" + port, "localhost:" + port},
      {"dns:///127.0.0.1:" + port, "127.0.0.1:" + port},
      {"dns:127.0.0.1:" + port, "127.0.0.1:" + port},
      {"passthrough:///127.0.0.1:" + port, "127.0.0.1:" + port},
      {"ipv4:127.0.0.1:" + port, "127.0.0.1:" + port},
      {"unix://" + socket_path, "localhost"},
      {"unix:" + socket_path, "localhost"},
      {"unix-abstract://" + abstract_name, "localhost"},
      {"unix-abstract:" + abstract_name, "localhost"},
  };
  for (const Case& c : cases) {
    VantrelOptions options;
    options.addresses = {c.address};
    Vantrel vantrel(options);
    ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
    grpc::Status status = Call(vantrel.Channel());
    EXPECT_TRUE(status.ok()) << c.address << ": " << status.error_message();
    if (status.ok()) {
      EXPECT_EQ(gateway.Calls().back().authority, c.authority) << c.address;
    }
  }
}

TEST(GatewayConnection, EmptyOrUnreachableAddressesFailEveryCall) {
  VantrelOptions options;
  Vantrel vantrel(options);
  ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
  EXPECT_EQ(Call(vantrel.Channel()).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_TRUE(vantrel.process().Running());

  // An unreachable gateway does not stop start-up either.
  options.addresses = {"127.0.0.1:1"};
  Vantrel unreachable(options);
  ASSERT_TRUE(unreachable.WaitStarted()) << unreachable.process().Stderr();
  EXPECT_EQ(Call(unreachable.Channel()).error_code(), grpc::StatusCode::UNAVAILABLE);

  // A "dns:" target without a port names the name service's 443.
  options.addresses = {"dns:///127.0.0.1"};
  Vantrel portless(options);
  ASSERT_TRUE(portless.WaitStarted()) << portless.process().Stderr();
  grpc::Status status = Call(portless.Channel());
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_NE(status.error_message().find("127.0.0.1:443"), std::string::npos)
      << status.error_message();
}

TEST(GatewayConnection, TlsVerifiesTheGatewayAndPresentsTheClientCertificate) {
  TempDir dir;
  CertFiles certs = WriteCertFiles(dir.path());
  GrpcGateway gateway(nullptr,
                      GatewayTls(certs.server_cert_pem, certs.server_key_pem, certs.ca_pem));

  VantrelOptions options;
  options.addresses = {gateway.address()};
  options.gateway_tls = {"enabled: true", "cert: " + certs.client_cert, "key: " + certs.client_key,
                         "ca: " + certs.ca};
  Vantrel trusting(options);
  ASSERT_TRUE(trusting.WaitStarted()) << trusting.process().Stderr();
  grpc::Status ok = Call(trusting.Channel());
  EXPECT_TRUE(ok.ok()) << ok.error_message();
  ASSERT_EQ(gateway.CallCount(), 1u);
  EXPECT_EQ(gateway.Calls()[0].peer_common_name, "vantrel test client");

  // A gateway whose certificate does not chain to the bundle is refused.
  options.gateway_tls[3] = "ca: " + certs.foreign_ca;
  Vantrel distrusting(options);
  ASSERT_TRUE(distrusting.WaitStarted()) << distrusting.process().Stderr();
  EXPECT_EQ(Call(distrusting.Channel()).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(gateway.CallCount(), 1u);
}

TEST(GatewayConnection, InsecureSkipVerifyStillPresentsTheClientCertificate) {
  TempDir dir;
  CertFiles certs = WriteCertFiles(dir.path());
  CertOptions self_signed;
  self_signed.common_name = "self-signed gateway";
  self_signed.dns_names = {"elsewhere.example"};
  IssuedCert gateway_cert = SelfSigned(self_signed);
  GrpcGateway gateway(nullptr,
                      GatewayTls(gateway_cert.cert_pem, gateway_cert.key_pem, certs.ca_pem));

  VantrelOptions options;
  options.addresses = {gateway.address()};
  options.gateway_tls = {"enabled: true", "insecure_skip_verify: true",
                         "cert: " + certs.client_cert, "key: " + certs.client_key,
                         "ca: " + certs.ca};
  Vantrel vantrel(options);
  ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
  grpc::Status status = Call(vantrel.Channel());
  EXPECT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(gateway.CallCount(), 1u);
  EXPECT_EQ(gateway.Calls()[0].peer_common_name, "vantrel test client");
}

TEST(GatewayConnection, StartUpFailsWithOneRecordAndTheFatalLine) {
  TempDir dir;
  CertFiles certs = WriteCertFiles(dir.path());
  std::string text_only = dir.Write("text.pem", "no certificates in here\n");
  struct Case {
    std::string name;
    std::vector<std::string> tls;
    std::string error;
    std::string address = "127.0.0.1:1";
  } cases[] = {
      {"empty cert",
       {"enabled: true", "cert: ''", "key: " + certs.client_key, "ca: " + certs.ca},
       "open : no such file or directory"},
      {"key of another certificate",
       {"enabled: true", "cert: " + certs.client_cert, "key: " + certs.server_key,
        "ca: /missing/ca.pem"},
       "tls: private key does not match public key"},
      {"missing ca",
       {"enabled: true", "cert: " + certs.client_cert, "key: " + certs.client_key,
        "ca: /missing/ca.pem"},
       "open /missing/ca.pem: no such file or directory"},
      {"ca without certificates",
       {"enabled: true", "cert: " + certs.client_cert, "key: " + certs.client_key,
        "ca: " + text_only},
       "no CA certificate found in " + text_only},
      {"unix target with a host",
       {},
       "failed to build resolver: invalid (non-empty) authority: host",
       "unix://host/tmp/gateway.sock"},
  };
  static const std::regex std_line(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  for (const Case& c : cases) {
    VantrelOptions options;
    options.addresses = {c.address};
    options.gateway_tls = c.tls;
    Vantrel vantrel(options);
    EXPECT_EQ(vantrel.process().Wait(), 1) << c.name;
    std::string err = vantrel.process().Stderr();
    EXPECT_EQ(vantrel.process().Stdout().find("version: "), 0u) << c.name;
    std::vector<std::string> errors = Records(err, "error");
    ASSERT_EQ(errors.size(), 1u) << c.name << "\n" << err;
    EXPECT_NE(errors[0].find(MsgField(c.error)), std::string::npos) << c.name << "\n" << err;
    std::vector<std::string> lines = Lines(err);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines.back(), m, std_line)) << c.name << "\n" << err;
    EXPECT_EQ(m[1], c.error) << c.name;
    EXPECT_EQ(err.find("grpc server started"), std::string::npos) << c.name;
  }
}

TEST(GatewayConnection, TlsOffReadsNoCertificateFiles) {
  GrpcGateway gateway;
  VantrelOptions options;
  options.addresses = {gateway.address()};
  options.gateway_tls = {"enabled: false", "cert: /missing/c.pem", "key: /missing/k.pem",
                         "ca: /missing/ca.pem"};
  Vantrel vantrel(options);
  ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
  EXPECT_TRUE(Call(vantrel.Channel()).ok());
}

// An HTTP CONNECT proxy on loopback that records the request head and then
// joins the client to `target`, for every connection (each of vantrel's event
// loops keeps its own connection to the gateway).
class ConnectProxy {
 public:
  explicit ConnectProxy(int target,
                        std::string reply = "HTTP/1.1 200 Connection established\r\n\r\n")
      : reply_(std::move(reply)),
        front_(ListenOnLoopback(port_), [this, target](int client) { Serve(client, target); }) {}
  int port() const { return port_; }
  std::string request() {
    std::lock_guard lock(mutex_);
    return request_;
  }

 private:
  void Serve(int client, int target) {
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && read(client, &c, 1) == 1) head += c;
    {
      std::lock_guard lock(mutex_);
      request_ = head;
    }
    (void)!write(client, reply_.data(), reply_.size());
    Join(client, target);
  }

  int port_ = 0;
  std::mutex mutex_;
  std::string request_;
  std::string reply_;
  Front front_;  // last: its threads use the members above
};

TEST(GatewayConnection, HttpsProxyFromTheEnvironment) {
  GrpcGateway gateway;
  // A name only the proxy knows how to reach: the call works only through it.
  ConnectProxy proxy(gateway.port());
  VantrelOptions options;
  options.addresses = {"gateway.invalid:" + std::to_string(gateway.port())};
  options.env = {{"HTTPS_PROXY", "http://user:secret@127.0.0.1:" + std::to_string(proxy.port())},
                 {"https_proxy", std::nullopt},
                 {"NO_PROXY", "example.com,10.0.0.0/8"},
                 {"no_proxy", std::nullopt}};
  Vantrel vantrel(options);
  ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
  grpc::Status status = Call(vantrel.Channel());
  EXPECT_TRUE(status.ok()) << status.error_message();
  std::string request = proxy.request();
  EXPECT_TRUE(request.starts_with("CONNECT gateway.invalid:" + std::to_string(gateway.port()) +
                                  " HTTP/1.1\r\n"))
      << request;
  // Basic credentials of user:secret.
  EXPECT_NE(request.find("Proxy-Authorization: Basic dXNlcjpzZWNyZXQ="), std::string::npos)
      << request;

  // Loopback gateways and names listed in NO_PROXY are reached directly.
  GrpcGateway direct;
  ConnectProxy unused(direct.port());
  for (const std::string& address :
       {direct.address(), "localhost:" + std::to_string(direct.port())}) {
    VantrelOptions d;
    d.addresses = {address};
    d.env = {{"HTTPS_PROXY", "127.0.0.1:" + std::to_string(unused.port())},
             {"NO_PROXY", ""},
             {"no_proxy", std::nullopt}};
    Vantrel v(d);
    ASSERT_TRUE(v.WaitStarted()) << v.process().Stderr();
    EXPECT_TRUE(Call(v.Channel()).ok()) << address;
  }
  EXPECT_EQ(unused.request(), "");
}

// A proxy vantrel cannot speak to safely, or whose answer is not a plain 200,
// fails the calls: they never go around it, and no credentials go out in the
// clear.
TEST(GatewayConnection, ProxiesOtherThanPlainHttpFailTheCalls) {
  GrpcGateway gateway;
  struct Case {
    std::string scheme, reply;
  } cases[] = {
      {"https", "HTTP/1.1 200 OK\r\n\r\n"},
      {"socks5", "HTTP/1.1 200 OK\r\n\r\n"},
      {"http", "HTTP/1.1 2000 Nope\r\n\r\n"},
      {"http", "HTTP/1.1_200_OK\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme + " " + c.reply.substr(0, 17));
    ConnectProxy proxy(gateway.port(), c.reply);
    VantrelOptions options;
    options.addresses = {"gateway.invalid:" + std::to_string(gateway.port())};
    options.env = {
        {"HTTPS_PROXY", c.scheme + "://user:secret@127.0.0.1:" + std::to_string(proxy.port())},
        {"https_proxy", std::nullopt},
        {"NO_PROXY", std::nullopt},
        {"no_proxy", std::nullopt}};
    Vantrel vantrel(options);
    ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
    grpc::Status status = Call(vantrel.Channel());
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAVAILABLE) << status.error_message();
    EXPECT_NE(status.error_message().find("proxy"), std::string::npos) << status.error_message();
    if (c.scheme != "http") {
      EXPECT_EQ(proxy.request(), "");
    }
  }
  EXPECT_EQ(gateway.CallCount(), 0u);
}

// In front of a gateway: the first connection that opens a stream gets
// GOAWAY (last stream 0) in answer, so that stream was refused unprocessed, as
// by a gateway going away; every other connection is joined to the gateway.
class GoingAwayOnce {
 public:
  explicit GoingAwayOnce(int target)
      : front_(ListenOnLoopback(port_), [this, target](int client) { Serve(client, target); }) {}
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int refused() const { return refused_.load(); }

 private:
  static bool ReadExactly(int fd, std::string& into, size_t n) {
    size_t start = into.size();
    into.resize(start + n);
    for (size_t got = 0; got < n;) {
      ssize_t r = read(fd, into.data() + start + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  void Serve(int client, int target) {
    // The client preface, then frames until the first HEADERS.
    std::string seen;
    if (!ReadExactly(client, seen, 24)) return (void)close(client);
    for (;;) {
      size_t at = seen.size();
      if (!ReadExactly(client, seen, 9)) return (void)close(client);
      if (!ReadExactly(client, seen, PayloadLength(seen, at))) return (void)close(client);
      if (FrameAt(seen, at)->type == kHeaders) break;
    }
    if (refused_.exchange(1) == 0) {
      // SETTINGS (none), then GOAWAY: last stream 0, NO_ERROR.
      const char frames[] = {0, 0, 0, 4, 0, 0, 0, 0, 0,  //
                             0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      (void)!write(client, frames, sizeof frames);
      char drain[4096];
      while (read(client, drain, sizeof drain) > 0) {
      }
      close(client);
      return;
    }
    Join(client, target, seen);
  }

  int port_ = 0;
  std::atomic<int> refused_{0};
  Front front_;  // last: its threads use the members above
};

// A stream the gateway refused unprocessed, as a gateway going away does, is
// opened again on a new connection with what the caller had sent: the caller
// sees only its answer.
TEST(GatewayConnection, StreamsRefusedByAGatewayGoingAwayAreSentAgain) {
  GrpcGateway gateway;
  GoingAwayOnce front(gateway.port());
  VantrelOptions options;
  options.addresses = {front.address()};
  Vantrel vantrel(options);
  ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
  const std::string payload = "\x0a\x05hello";
  CallResult r = Unary(vantrel.Channel(), kMethod, payload, [](grpc::ClientContext& c) {
    c.set_deadline(std::chrono::system_clock::now() + 5s);
  });
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_EQ(front.refused(), 1);
  std::vector<GatewayRecord> calls = gateway.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].messages, std::vector<std::string>{payload});
}

// Joins every connection to a gateway and counts the RST_STREAM frames sent
// towards it.
class ResetCounter {
 public:
  explicit ResetCounter(int target)
      : front_(ListenOnLoopback(port_), [this, target](int client) {
          Join(client, target, "", [this](int from, int to) { CountingPump(from, to); });
        }) {}
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  int resets() const { return resets_.load(); }

 private:
  // Pump, reading the frames on the way: the preface, then 9-byte headers
  // and their payloads.
  void CountingPump(int from, int to) {
    std::string pending;
    size_t preface = 24;
    char buf[16384];
    ssize_t n;
    while ((n = read(from, buf, sizeof buf)) > 0) {
      // Counted before they go on: the gateway's record of a reset must
      // not come before the count.
      pending.append(buf, static_cast<size_t>(n));
      size_t skip = std::min(preface, pending.size());
      pending.erase(0, skip);
      preface -= skip;
      while (auto frame = FrameAt(pending)) {
        if (frame->type == kReset) ++resets_;
        pending.erase(0, frame->size);
      }
      if (write(to, buf, static_cast<size_t>(n)) != n) break;
    }
    shutdown(to, SHUT_WR);
  }

  int port_ = 0;
  std::atomic<int> resets_{0};
  Front front_;  // last: its threads use the members above
};

// A call the gateway ended is over: the gateway hears no reset for it. Only a
// call the caller gave up on is reset towards the gateway.
TEST(GatewayConnection, TheGatewayHearsAResetOnlyForCallsTheCallerGaveUp) {
  GrpcGateway gateway([](const std::string& method) {
    GatewayPlan plan;
    if (method == kMethod) {
      plan.replies = {"\x08\x01"};
    } else if (method == "/connection.test.Service/Fail") {
      plan.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "no such thing");
    } else {
      plan.respond = GatewayPlan::When::kNever;
    }
    return plan;
  });
  ResetCounter front(gateway.port());
  VantrelOptions options;
  options.addresses = {front.address()};
  Vantrel vantrel(options);
  ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
  auto channel = vantrel.Channel();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Call(channel).ok());
  EXPECT_EQ(Call(channel, "/connection.test.Service/Fail").error_code(),
            grpc::StatusCode::NOT_FOUND);
  // The frames that would follow an answer go out with it; give them time
  // to cross the front all the same.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(front.resets(), 0);

  GrpcCall waiting(channel, "/connection.test.Service/Wait");
  ASSERT_TRUE(waiting.Write("\x08\x01"));
  ASSERT_TRUE(gateway.WaitForCall(6, [](const GatewayRecord& c) { return !c.messages.empty(); }));
  waiting.Cancel();
  EXPECT_EQ(waiting.Finish().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(gateway.WaitForCall(6, [](const GatewayRecord& c) { return c.done; }));
  EXPECT_TRUE(gateway.Calls()[6].cancelled);
  EXPECT_EQ(front.resets(), 1);
}

// gRPC's own clients may reset a stream they never opened (a call cancelled
// between taking its stream number and sending its headers). That reset is
// dropped: the connection, and every other call on it, goes on.
TEST(Listener, AResetForAStreamNeverOpenedLeavesTheConnectionUp) {
  GrpcGateway gateway;
  VantrelOptions options;
  options.addresses = {gateway.address()};
  Vantrel vantrel(options);
  ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
  int fd = ConnectLoopback(vantrel.grpc_port());
  ASSERT_GE(fd, 0);
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The preface, empty SETTINGS, RST_STREAM (CANCEL) for stream 5 split
  // across two writes, then a PING.
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  const std::string reset("\x00\x00\x04\x03\x00\x00\x00\x00\x05\x00\x00\x00\x08", 13);
  const std::string ping = std::string("\x00\x00\x08\x06\x00\x00\x00\x00\x00", 9) + "12345678";
  ASSERT_EQ(write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
  ASSERT_EQ(write(fd, reset.data(), 4), 4);
  std::this_thread::sleep_for(50ms);
  std::string rest = reset.substr(4) + ping;
  ASSERT_EQ(write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  // Frames back until the PING's answer; no GOAWAY on the way.
  std::string in;
  bool acked = false, goaway = false;
  while (!acked && !goaway) {
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    while (auto frame = FrameAt(in)) {
      if (frame->type == kGoaway) goaway = true;
      if (frame->type == kPing && (frame->flags & kAck) && frame->payload == "12345678") {
        acked = true;
      }
      in.erase(0, frame->size);
    }
  }
  close(fd);
  EXPECT_TRUE(acked);
  EXPECT_FALSE(goaway);
}

TEST(Listener, RefusesMalformedNamesAndCompressedCallsBeforeTheGateway) {
  GrpcGateway gateway;
  VantrelOptions options;
  options.addresses = {gateway.address()};
  Vantrel vantrel(options);
  ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
  auto channel = vantrel.Channel();

  grpc::Status noslash = Call(channel, "/noslash");
  EXPECT_EQ(noslash.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(noslash.error_message(), "malformed method name: \"/noslash\"");

  CallResult gzip = Unary(channel, kMethod, std::string(64, 'a'), [](grpc::ClientContext& c) {
    c.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  });
  EXPECT_EQ(gzip.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);

  EXPECT_EQ(gateway.CallCount(), 0u);
  // Any other name, known or not, is relayed.
  EXPECT_TRUE(Call(channel, "/a/").ok());
  EXPECT_EQ(gateway.CallCount(), 1u);
  // The listener takes IPv6 callers on the same port.
  EXPECT_TRUE(Call(PlainChannel("[::1]:" + std::to_string(vantrel.grpc_port()))).ok());
  EXPECT_EQ(gateway.CallCount(), 2u);
}

TEST(Listener, MutualTlsAcceptsOnlyClientsOfTheBundle) {
  TempDir dir;
  CertFiles certs = WriteCertFiles(dir.path());
  GrpcGateway gateway;
  VantrelOptions options;
  options.addresses = {gateway.address()};
  options.listener_tls = {"enabled: true", "cert: " + certs.server_cert, "key: " + certs.server_key,
                          "ca: " + certs.ca};
  Vantrel vantrel(options);
  ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
  int port = vantrel.grpc_port();

  grpc::Status good =
      Call(TlsChannel(port, certs.ca_pem, certs.client_cert_pem, certs.client_key_pem));
  EXPECT_TRUE(good.ok()) << good.error_message();
  struct Case {
    std::string name, cert, key;
  } refused[] = {
      {"no certificate", "", ""},
      {"foreign CA", certs.foreign_cert_pem, certs.foreign_key_pem},
      {"expired", certs.expired_cert_pem, certs.expired_key_pem},
      {"not for client authentication", certs.server_cert_pem, certs.server_key_pem},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(Call(TlsChannel(port, certs.ca_pem, c.cert, c.key)).error_code(),
              grpc::StatusCode::UNAVAILABLE)
        << c.name;
  }
  // Plaintext callers are refused too.
  EXPECT_EQ(Call(vantrel.Channel()).error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(gateway.CallCount(), 1u);

  // A good client resumes its session; one that negotiates no protocol is
  // refused after the handshake.
  const std::string opening =
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  TlsClient h2(certs.ca_pem, certs.client_cert_pem, certs.client_key_pem, {"h2"});
  TlsClient::Outcome first = h2.Exchange(port, opening, 9);
  ASSERT_TRUE(first.handshake);
  EXPECT_GE(first.received.size(), 9u);
  EXPECT_EQ(first.peer_chain, 1u);  // the certificate file's leaf alone
  TlsClient::Outcome again = h2.Exchange(port, opening, 9);
  ASSERT_TRUE(again.handshake) << vantrel.process().Stderr();
  EXPECT_TRUE(again.resumed);
  EXPECT_GE(again.received.size(), 9u);
  TlsClient none(certs.ca_pem, certs.client_cert_pem, certs.client_key_pem, {});
  EXPECT_EQ(none.Exchange(port, opening, 9).received, "");
}

TEST(Listener, UnusableTlsMaterialLeavesTheProcessRunningWithoutGrpc) {
  TempDir dir;
  CertFiles certs = WriteCertFiles(dir.path());
  VantrelOptions options;
  options.addresses = {"127.0.0.1:1"};
  options.listener_tls = {"enabled: true", "cert: /missing/server.pem", "key: " + certs.server_key,
                          "ca: " + certs.ca};
  Vantrel vantrel(options);
  ASSERT_TRUE(vantrel.process().WaitForStderr(
      MsgField("grpc server create err: open /missing/server.pem: no such file or directory")))
      << vantrel.process().Stderr();
  EXPECT_EQ(vantrel.process().Stderr().find("grpc server started"), std::string::npos);
  EXPECT_TRUE(vantrel.process().Running());
}

TEST(Listener, TakenPortIsReportedAndTheProcessKeepsRunning) {
  // Hold the port on every address, as another server would.
  int holder = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int zero = 0;
  setsockopt(holder, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 addr = {};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin6_port);

  VantrelOptions options;
  options.addresses = {"127.0.0.1:1"};
  options.grpc_port = port;
  Vantrel vantrel(options);
  std::string p = std::to_string(port);
  ASSERT_TRUE(vantrel.process().WaitForStderr(MsgField("grpc server start err: cannot listen " + p +
                                                       ": listen tcp :" + p +
                                                       ": bind: address already in use")))
      << vantrel.process().Stderr();
  EXPECT_EQ(vantrel.process().Stderr().find("grpc server started"), std::string::npos);
  EXPECT_EQ(Records(vantrel.process().Stderr(), "error").size(), 1u);
  EXPECT_TRUE(vantrel.process().Running());
  close(holder);
}

// ------------------------------------------------------------ raw HTTP/2

// One HTTP/2 frame.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload) {
  std::string out(9, '\0');
  out[0] = static_cast<char>(payload.size() >> 16);
  out[1] = static_cast<char>(payload.size() >> 8);
  out[2] = static_cast<char>(payload.size());
  out[3] = static_cast<char>(type);
  out[4] = static_cast<char>(flags);
  for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<char>(stream >> (24 - 8 * i));
  return out + payload;
}

// A request's header block: every field a literal, never indexed.
std::string RequestBlock(const std::string& method) {
  std::string block;
  auto literal = [&](const std::string& name, const std::string& value) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  };
  literal(":method", "POST");
  literal(":scheme", "http");
  literal(":path", method);
  literal(":authority", "vantrel");
  literal("content-type", "application/grpc");
  literal("te", "trailers");
  return block;
}

// A call's opening frames: its header, and with `whole` one empty message
// and the end of the caller's side.
std::string OpenStream(uint32_t stream, const std::string& method, bool whole) {
  std::string out = Frame(kHeaders, kEndHeaders, stream, RequestBlock(method));
  if (whole) out += Frame(kData, kEndStream, stream, std::string(5, '\0'));
  return out;
}

// A caller speaking HTTP/2 by hand, on a plain connection to vantrel.
class RawCaller {
 public:
  explicit RawCaller(int port) : fd_(ConnectLoopback(port)) {
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, ""));
  }
  ~RawCaller() { close(fd_); }

  bool Send(const std::string& bytes) {
    return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Reads frames until one of `type` with END_STREAM comes on `stream`.
  bool ReadUntilEnd(uint32_t stream, uint8_t type) {
    for (;;) {
      while (auto frame = FrameAt(in_)) {
        bool done = frame->type == type && (frame->flags & kEndStream) && frame->stream == stream;
        in_.erase(0, frame->size);
        if (done) return true;
      }
      char buf[16384];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      in_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string in_;
};

// Starts a vantrel that runs one event loop, so that every caller shares one
// connection per gateway address.
std::unique_ptr<Vantrel> OneLoopVantrel(const VantrelOptions& options) {
  cpu_set_t saved, one;
  sched_getaffinity(0, sizeof saved, &saved);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // The child takes the starting thread's CPUs with it.
  sched_setaffinity(0, sizeof one, &one);
  auto vantrel = std::make_unique<Vantrel>(options);
  sched_setaffinity(0, sizeof saved, &saved);
  return vantrel;
}

// A call the caller resets in the same bytes as its header is never sent to
// the gateway: no call reaches it that nobody would ever end.
TEST(GatewayConnection, ACallResetInItsFirstBytesNeverReachesTheGateway) {
  GrpcGateway gateway([](const std::string& method) {
    GatewayPlan plan;
    if (method != kMethod) plan.respond = GatewayPlan::When::kNever;
    return plan;
  });
  VantrelOptions options;
  options.addresses = {gateway.address()};
  Vantrel vantrel(options);
  ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
  RawCaller caller(vantrel.grpc_port());
  // A first call opens the gateway connection of this caller's loop.
  ASSERT_TRUE(caller.Send(OpenStream(1, kMethod, true)));
  ASSERT_TRUE(caller.ReadUntilEnd(1, kHeaders));
  // Header and reset in one write (and so in one read), then one more call.
  const std::string reset = Frame(kReset, 0, 3, std::string("\0\0\0\x08", 4));
  ASSERT_TRUE(caller.Send(OpenStream(3, "/connection.test.Service/Wait", false) + reset));
  ASSERT_TRUE(caller.Send(OpenStream(5, kMethod, true)));
  ASSERT_TRUE(caller.ReadUntilEnd(5, kHeaders));
  // The gateway has answered the last call, so it has seen all three
  // headers that could have gone out.
  std::vector<GatewayRecord> calls = gateway.Calls();
  for (const GatewayRecord& c : calls) EXPECT_EQ(c.method, kMethod);
  EXPECT_EQ(calls.size(), 2u);
}

// Callers that never read their answers hold back only their own streams:
// every other caller's calls on the same gateway connection go on.
TEST(GatewayConnection, CallersThatDoNotReadHoldUpNoOtherCaller) {
  const std::string flood = "/connection.test.Service/Flood";
  // One bytes field of 64 KiB, a valid message of any schema.
  auto message = [](char fill) {
    return std::string("\x0a\x80\x80\x04", 4) + std::string(64 << 10, fill);
  };
  GrpcGateway gateway([&](const std::string& method) {
    GatewayPlan plan;
    // 256 KiB per call, more than the gateway sends before it waits for credit.
    if (method == flood) {
      plan.replies.assign(4, message('f'));
    } else {
      plan.replies = {message('v')};
    }
    return plan;
  });
  VantrelOptions options;
  options.addresses = {gateway.address()};
  auto vantrel = OneLoopVantrel(options);
  ASSERT_TRUE(vantrel->WaitStarted()) << vantrel->process().Stderr();
  // Two hundred such calls hold more than the connection's window; the caller
  // reads nothing and gives no credit back.
  RawCaller stalled(vantrel->grpc_port());
  std::string opening;
  for (uint32_t stream = 1; stream < 400; stream += 2) opening += OpenStream(stream, flood, true);
  ASSERT_TRUE(stalled.Send(opening));
  ASSERT_TRUE(gateway.WaitForCalls(200));
  std::this_thread::sleep_for(500ms);

  CallResult r = Unary(vantrel->Channel(), kMethod, "\x08\x01", [](grpc::ClientContext& c) {
    c.set_deadline(std::chrono::system_clock::now() + 3s);
  });
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_TRUE(r.responses == std::vector<std::string>{message('v')}) << r.responses.size();
}

// A caller that takes nothing holds back its gateway stream at the small
// opening window; once it gives credit, the stream gets the full window and
// the whole answer comes through.
TEST(GatewayConnection, AnAnswerNobodyTakesStopsAtTheOpeningWindow) {
  const std::string flood = "/connection.test.Service/Flood";
  const std::string message = std::string("\x0a\x80\x80\x04", 4) + std::string(64 << 10, 'f');
  GrpcGateway gateway([&](const std::string&) {
    GatewayPlan plan;
    plan.replies.assign(32, message);  // 2 MiB
    return plan;
  });
  // Counts what the gateway sends towards vantrel.
  std::atomic<size_t> from_gateway = 0;
  int port = 0;
  int target = gateway.port();
  Front front(ListenOnLoopback(port), [&](int client) {
    Join(client, target, "", Pump, [&](int from, int to) {
      char buf[16384];
      ssize_t n;
      while ((n = read(from, buf, sizeof buf)) > 0) {
        from_gateway += static_cast<size_t>(n);
        if (write(to, buf, static_cast<size_t>(n)) != n) break;
      }
      shutdown(to, SHUT_WR);
    });
  });
  VantrelOptions options;
  options.addresses = {"127.0.0.1:" + std::to_string(port)};
  auto vantrel = OneLoopVantrel(options);
  ASSERT_TRUE(vantrel->WaitStarted()) << vantrel->process().Stderr();

  RawCaller caller(vantrel->grpc_port());
  ASSERT_TRUE(caller.Send(OpenStream(1, flood, true)));
  ASSERT_TRUE(gateway.WaitForCalls(1));
  std::this_thread::sleep_for(500ms);
  // The caller's own window (64 KiB), what waits here for it (64 KiB) and the
  // gateway stream's opening window (64 KiB), not the full megabyte.
  EXPECT_LT(from_gateway.load(), size_t{256} << 10);

  const std::string credit("\x7f\xff\x00\x00", 4);
  ASSERT_TRUE(caller.Send(Frame(8, 0, 0, credit) + Frame(8, 0, 1, credit)));
  EXPECT_TRUE(caller.ReadUntilEnd(1, kHeaders));
  EXPECT_GT(from_gateway.load(), size_t{2} << 20);
}

// A gateway that answers nothing and adds up the stream credit vantrel
// gives it, once the first call has arrived.
void CreditCountingGateway(int fd, std::atomic<bool>& called, std::atomic<uint32_t>& credit) {
  std::string out = Frame(4, 0, 0, "") + Frame(4, 1, 0, "");
  if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
  std::string in;
  size_t at = 24;  // after the client preface
  char buf[16384];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    in.append(buf, static_cast<size_t>(n));
    while (auto frame = FrameAt(in, at)) {
      if (frame->type == kHeaders) called = true;
      if (frame->type == kWindowUpdate && frame->stream != 0 && frame->payload.size() == 4) {
        uint32_t value = 0;
        for (char c : frame->payload) value = value << 8 | static_cast<uint8_t>(c);
        credit += value & 0x7fffffff;
      }
      at += frame->size;
    }
  }
}

// A caller whose own stream window is as large as the relay's gets the full
// window towards the gateway at once (it may give credit back only late); a
// caller with a small window gets it once it gives credit.
TEST(GatewayConnection, CallersWithLargeWindowsGetTheFullWindowAtOnce) {
  for (bool wide : {false, true}) {
    std::atomic<bool> called = false;
    std::atomic<uint32_t> credit = 0;
    int port = 0;
    Front front(ListenOnLoopback(port), [&](int fd) { CreditCountingGateway(fd, called, credit); });
    VantrelOptions options;
    options.addresses = {"127.0.0.1:" + std::to_string(port)};
    Vantrel vantrel(options);
    ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
    RawCaller caller(vantrel.grpc_port());
    // SETTINGS_INITIAL_WINDOW_SIZE: 16 MiB, or the default 64 KiB.
    if (wide) {
      ASSERT_TRUE(caller.Send(Frame(4, 0, 0, std::string("\0\x04\x01\0\0\0", 6))));
    }
    ASSERT_TRUE(caller.Send(OpenStream(1, kMethod, false)));
    for (int i = 0; i < 100 && !called; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(called);
    std::this_thread::sleep_for(300ms);
    if (!wide) {
      EXPECT_EQ(credit.load(), 0u);
      ASSERT_TRUE(caller.Send(Frame(8, 0, 1, std::string("\0\x01\0\0", 4))));
      for (int i = 0; i < 100 && credit == 0; ++i) std::this_thread::sleep_for(10ms);
    }
    // From the opening window to the full one (from 65,535 bytes, HTTP/2's
    // default, for a stream opened before the gateway took the settings).
    EXPECT_GE(credit.load(), (1u << 20) - (64u << 10)) << wide;
    EXPECT_LE(credit.load(), (1u << 20) - 65535u) << wide;
  }
}

// A header block of literal fields, never indexed.
std::string LiteralBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block += '\0';
    block += static_cast<char>(name.size());
    block += name;
    block += static_cast<char>(value.size());
    block += value;
  }
  return block;
}

// A gateway speaking HTTP/2 by hand: it answers the first call it sees with
// `answer(stream)`, then reads until the connection ends.
void ScriptedGateway(int fd, const std::function<std::string(uint32_t)>& answer) {
  std::string in;
  std::string out = Frame(4, 0, 0, "") + Frame(4, 1, 0, "");
  if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return;
  constexpr size_t kPreface = 24;
  bool answered = false;
  char buf[16384];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    in.append(buf, static_cast<size_t>(n));
    size_t at = in.size() >= kPreface ? kPreface : in.size();
    for (std::optional<WireFrame> frame; !answered && (frame = FrameAt(in, at));) {
      if (frame->type == kHeaders) {
        std::string reply = answer(frame->stream);
        answered = write(fd, reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
      }
      at += frame->size;
    }
  }
  close(fd);
}

// What a caller gets from answers no gRPC server would give: interim heads
// are skipped, heads of another content type fail the call.
TEST(GatewayConnection, AnswerHeadsAreCheckedAsTheGrpcLayerDoes) {
  const std::string message("\0\0\0\0\x02\x08\x07", 7);
  auto head = [](const std::string& type) {
    std::vector<std::pair<std::string, std::string>> fields = {{":status", "200"},
                                                               {"x-head", "from the head"}};
    if (!type.empty()) fields.emplace_back("content-type", type);
    return LiteralBlock(fields);
  };
  const std::string ok = LiteralBlock({{"grpc-status", "0"}});
  struct Case {
    std::string name;
    std::function<std::string(uint32_t)> answer;
    grpc::StatusCode code;
    std::string details;
    size_t messages;
    bool head_metadata = false;
  } cases[] = {
      {"interim heads first",
       [&](uint32_t id) {
         return Frame(kHeaders, kEndHeaders, id, LiteralBlock({{":status", "100"}})) +
                Frame(kHeaders, kEndHeaders, id,
                      LiteralBlock({{":status", "103"}, {"link", "x"}})) +
                Frame(kHeaders, kEndHeaders, id, head("application/grpc+proto")) +
                Frame(kData, 0, id, message) + Frame(kHeaders, kEndHeaders | kEndStream, id, ok);
       },
       grpc::StatusCode::OK, "", 1, true},
      {"an interim head, then a web page",
       [&](uint32_t id) {
         return Frame(kHeaders, kEndHeaders, id, LiteralBlock({{":status", "100"}})) +
                Frame(kHeaders, kEndHeaders, id, head("text/html")) + Frame(kData, 0, id, message) +
                Frame(kHeaders, kEndHeaders | kEndStream, id, ok);
       },
       grpc::StatusCode::UNKNOWN, "transport: received unexpected content-type \"text/html\"", 0},
      {"an interim head, then a 404 alone",
       [&](uint32_t id) {
         return Frame(kHeaders, kEndHeaders, id, LiteralBlock({{":status", "100"}})) +
                Frame(kHeaders, kEndHeaders | kEndStream, id, LiteralBlock({{":status", "404"}}));
       },
       grpc::StatusCode::UNIMPLEMENTED, "Received http2 header with status: 404", 0},
      {"a web page",
       [&](uint32_t id) {
         return Frame(kHeaders, kEndHeaders, id, head("text/html")) + Frame(kData, 0, id, message) +
                Frame(kHeaders, kEndHeaders | kEndStream, id, ok);
       },
       grpc::StatusCode::UNKNOWN, "transport: received unexpected content-type \"text/html\"", 0},
      {"no content type, trailers only",
       [&](uint32_t id) {
         return Frame(kHeaders, kEndHeaders | kEndStream, id,
                      LiteralBlock({{":status", "200"}, {"grpc-status", "0"}}));
       },
       grpc::StatusCode::UNKNOWN, "malformed header: missing HTTP content-type", 0},
      {"a look-alike content type",
       [&](uint32_t id) {
         return Frame(kHeaders, kEndHeaders, id, head("application/grpcfoo")) +
                Frame(kData, 0, id, message) + Frame(kHeaders, kEndHeaders | kEndStream, id, ok);
       },
       grpc::StatusCode::UNKNOWN,
       "transport: received unexpected content-type \"application/grpcfoo\"", 0},
  };
  for (const Case& c : cases) {
    int port = 0;
    Front front(ListenOnLoopback(port), [&](int fd) { ScriptedGateway(fd, c.answer); });
    VantrelOptions options;
    options.addresses = {"127.0.0.1:" + std::to_string(port)};
    Vantrel vantrel(options);
    ASSERT_TRUE(vantrel.WaitStarted()) << vantrel.process().Stderr();
    CallResult r = Unary(vantrel.Channel(), kMethod, "", [](grpc::ClientContext& ctx) {
      ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    });
    EXPECT_EQ(r.status.error_code(), c.code) << c.name << ": " << r.status.error_message();
    EXPECT_EQ(r.status.error_message(), c.details) << c.name;
    EXPECT_EQ(r.responses.size(), c.messages) << c.name;
    if (c.head_metadata) {
      auto field = r.headers.find("x-head");
      EXPECT_TRUE(field != r.headers.end() && field->second == "from the head") << c.name;
    }
  }
}

// Pumps the gateway's bytes back, each HEADERS frame in two halves with a
// pause between them.
void SplittingHeaders(int from, int to) {
  std::string pending;
  char buf[16384];
  ssize_t n;
  while ((n = read(from, buf, sizeof buf)) > 0) {
    pending.append(buf, static_cast<size_t>(n));
    while (auto frame = FrameAt(pending)) {
      size_t first = frame->type == kHeaders ? 9 + frame->payload.size() / 2 : frame->size;
      if (write(to, pending.data(), first) != static_cast<ssize_t>(first)) return;
      if (first < frame->size) {
        std::this_thread::sleep_for(300ms);
        size_t rest = frame->size - first;
        if (write(to, pending.data() + first, rest) != static_cast<ssize_t>(rest)) return;
      }
      pending.erase(0, frame->size);
    }
  }
  shutdown(to, SHUT_WR);
}

// Header blocks from two gateway connections, one arriving in pieces while
// the other's comes whole: each call gets its own gateway's status and
// metadata.
TEST(GatewayConnection, HeaderBlocksOfTwoGatewayConnectionsStayApart) {
  auto planner = [](bool slow) {
    return [slow](const std::string& method) {
      GatewayPlan plan;
      plan.trailers = {{"x-from", slow ? "slow" : "quick"}, {"x-method", method.substr(1)}};
      if (!slow) plan.status = grpc::Status(grpc::StatusCode::NOT_FOUND, "not here");
      return plan;
    };
  };
  GrpcGateway slow_gateway(planner(true)), quick_gateway(planner(false));
  int port = 0;
  int target = slow_gateway.port();
  Front slow_front(ListenOnLoopback(port),
                   [target](int client) { Join(client, target, "", Pump, SplittingHeaders); });
  VantrelOptions options;
  options.addresses = {"127.0.0.1:" + std::to_string(port), quick_gateway.address()};
  auto vantrel = OneLoopVantrel(options);
  ASSERT_TRUE(vantrel->WaitStarted()) << vantrel->process().Stderr();
  auto channel = vantrel->Channel();

  // Calls alternate between the two addresses; several at once, so that the
  // quick gateway's answers come while the slow one's are in pieces.
  std::vector<CallResult> results(6);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = Unary(
          channel, "/connection.test.Service/M" + std::to_string(i), "",
          [](grpc::ClientContext& c) { c.set_deadline(std::chrono::system_clock::now() + 10s); });
    });
    std::this_thread::sleep_for(50ms);
  }
  for (auto& t : threads) t.join();
  int slow = 0, quick = 0;
  for (size_t i = 0; i < results.size(); ++i) {
    const CallResult& r = results[i];
    auto field = [&](const std::string& name) {
      auto it = r.trailers.find(name);
      return it == r.trailers.end() ? std::string() : it->second;
    };
    EXPECT_EQ(field("x-method"), "connection.test.Service/M" + std::to_string(i));
    if (field("x-from") == "slow") {
      ++slow;
      EXPECT_TRUE(r.status.ok()) << i << ": " << r.status.error_message();
    } else {
      ++quick;
      EXPECT_EQ(field("x-from"), "quick") << i;
      EXPECT_EQ(r.status.error_code(), grpc::StatusCode::NOT_FOUND) << i;
    }
  }
  EXPECT_GT(slow, 0);
  EXPECT_GT(quick, 0);
}

}  // namespace
}  // namespace vantrel::testing
