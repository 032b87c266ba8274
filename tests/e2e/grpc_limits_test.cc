// What one caller can make vantrel hold or do, and answers a compressing
// gateway gives: messages relayed as streams with bounded memory, the stream
// limit, header blocks past the limit, compressed answers.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "e2e/grpc_harness.h"
#include "fixtures/certs.h"
#include "fixtures/h2_peer.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

const std::string kMethod = "/limits.test.Service/Call";

// Resident memory of a process, in bytes.
int64_t Rss(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// The highest resident memory of a process while it lives.
class PeakRss {
 public:
  explicit PeakRss(pid_t pid)
      : pid_(pid), thread_([this] {
          while (!stop_) {
            peak_ = std::max<int64_t>(peak_, Rss(pid_));
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~PeakRss() { Stop(); }
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return std::max<int64_t>(peak_, Rss(pid_));
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{0};
  std::thread thread_;
};

std::string Prefix(uint64_t length, char flag = 0) {
  return {flag, static_cast<char>(length >> 24), static_cast<char>(length >> 16),
          static_cast<char>(length >> 8), static_cast<char>(length)};
}

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A payload of `size` bytes: field 1 holding bytes of a pattern.
std::string BytesField(size_t size) {
  size_t n = size - 1 - Varint(size).size();
  if (1 + Varint(n).size() + n != size) --n;  // the length's own length shrank
  std::string out = "\x0a" + Varint(n);
  out.reserve(size);
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + i % 23));
  return out;
}

Fields CallHead(const std::string& method = kMethod) {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":path", method},
          {":authority", "vantrel"},
          {"content-type", "application/grpc"},
          {"te", "trailers"}};
}

// A gateway that takes every byte of every call and never answers.
std::unique_ptr<H2Listener> SilentGateway() {
  return std::make_unique<H2Listener>([](int fd) {
    return std::make_unique<H2Peer>(fd, true, std::vector<nghttp2_settings_entry>{}, nullptr, 64);
  });
}

size_t GatewayStreams(H2Listener& gateway) {
  size_t n = 0;
  for (H2Peer* peer : gateway.Peers()) {
    peer->WaitFor([&](H2Peer& p) {
      n += p.streams().size();
      return true;
    });
  }
  return n;
}

std::unique_ptr<Vantrel> StartVantrel(const std::string& gateway,
                                      std::vector<std::string> listener = {},
                                      std::vector<std::string> listener_tls = {}) {
  VantrelOptions options;
  options.addresses = {gateway};
  options.listener = std::move(listener);
  options.listener_tls = std::move(listener_tls);
  // AddressSanitizer keeps freed memory aside for a while (256 MiB by
  // default): in its builds that would be counted as held.
  const char* asan = std::getenv("ASAN_OPTIONS");
  options.env["ASAN_OPTIONS"] =
      std::string(asan ? asan : "") + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  auto vantrel = std::make_unique<Vantrel>(options);
  EXPECT_TRUE(vantrel->WaitStarted()) << vantrel->process().Stderr();
  return vantrel;
}

// ------------------------------------------------------------ bounded memory

void FourStreamsOfHugeMessages(bool tls);

// Four streams of one connection each announce a 1 GiB message and send
// 200 MiB of it, honouring flow control, to a gateway that takes it all:
// vantrel passes the bytes on as they come and holds little, during the
// upload and after it, while the caller sits idle; over plaintext and over
// mutual TLS.
TEST(BoundedMemory, FourStreamsOfHugeMessagesHoldLittle) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "mutual TLS" : "plaintext");
    FourStreamsOfHugeMessages(tls);
  }
}

void FourStreamsOfHugeMessages(bool tls) {
  TempDir dir;
  CertFiles certs = WriteCertFiles(dir.path());
  auto gateway = SilentGateway();
  auto vantrel =
      StartVantrel(gateway->address(), {},
                   tls ? std::vector<std::string>{"enabled: true", "cert: " + certs.server_cert,
                                                  "key: " + certs.server_key, "ca: " + certs.ca}
                       : std::vector<std::string>{});
  const pid_t pid = vantrel->process().pid();
  std::unique_ptr<TlsBridge> bridge;
  int fd = -1;
  if (tls) {
    bridge = std::make_unique<TlsBridge>(vantrel->grpc_port(), certs.ca, certs.client_cert,
                                         certs.client_key);
    fd = bridge->fd();
    ASSERT_GE(fd, 0);
  } else {
    // A first call sets the connections up (the gateway never answers it).
    Unary(vantrel->Channel(), kMethod, "",
          [](grpc::ClientContext& c) { c.set_deadline(std::chrono::system_clock::now() + 300ms); });
    fd = ConnectLoopback(vantrel->grpc_port());
  }
  const int64_t before = Rss(pid);

  constexpr uint64_t kAnnounced = 1ull << 30, kSent = 200ull << 20;
  const std::string head = Prefix(kAnnounced) + "\x0a" + Varint(kAnnounced - 6);
  ASSERT_EQ(head.size(), 11u);
  H2Peer caller(fd, false);
  caller.Start();
  PeakRss peak(pid);
  std::vector<int32_t> ids;
  std::atomic<uint64_t> sent_total{0};
  for (int i = 0; i < 4; ++i) {
    auto sent = std::make_shared<uint64_t>(0);
    ids.push_back(caller.Request(
        CallHead(), [&, sent, head](uint8_t* buf, size_t length, uint32_t*) -> ssize_t {
          if (*sent >= kSent) return NGHTTP2_ERR_DEFERRED;
          size_t n = std::min<uint64_t>(length, kSent - *sent);
          for (size_t k = 0; k < n; ++k) {
            buf[k] = *sent + k < head.size() ? head[*sent + k] : 'x';
          }
          *sent += n;
          sent_total += n;
          return static_cast<ssize_t>(n);
        }));
  }
  // Everything went out, and reached the gateway but for what is in flight.
  ASSERT_TRUE(caller.WaitFor([&](H2Peer&) { return sent_total == 4 * kSent; }, 60s));
  auto received = [&] {
    uint64_t n = 0;
    for (H2Peer* peer : gateway->Peers()) {
      peer->WaitFor([&](H2Peer& p) {
        for (const auto& [id, s] : p.streams()) n += s.data_bytes;
        return true;
      });
    }
    return n;
  };
  for (int i = 0; i < 500 && received() < 4 * (kSent - (8 << 20)); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(received(), 4 * (kSent - (8 << 20)));
  std::this_thread::sleep_for(300ms);  // idle
  const int64_t idle = Rss(pid);
  const int64_t highest = peak.Stop();
  EXPECT_LT(highest - before, 64 << 20) << "before " << before << " peak " << highest;
  EXPECT_LT(idle - before, 64 << 20) << "before " << before << " idle " << idle;
}

// A legitimate 256 MiB message from a gRPC caller reaches a gRPC gateway
// intact, vantrel holding a small part of it at any time; so does a 256 MiB
// answer on its way back.
TEST(BoundedMemory, AQuarterGigabyteMessageArrivesIntactBothWays) {
  const std::string message = BytesField(256 << 20);
  GatewayPlan plan;
  plan.replies = {message};
  GrpcGateway gateway([&](const std::string&) { return plan; });
  auto vantrel = StartVantrel(gateway.address());
  const pid_t pid = vantrel->process().pid();
  ASSERT_TRUE(Unary(vantrel->Channel(), kMethod, "\x08\x01").status.ok());
  const int64_t before = Rss(pid);
  PeakRss peak(pid);
  CallResult r = Unary(vantrel->Channel(), kMethod, message);
  const int64_t highest = peak.Stop();
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(r.responses.size(), 1u);
  EXPECT_TRUE(r.responses[0] == message) << "answer of " << r.responses[0].size() << " bytes";
  ASSERT_TRUE(gateway.WaitForCalls(2, true));
  const std::vector<std::string> got = gateway.Calls()[1].messages;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == message) << "request of " << got[0].size() << " bytes";
  EXPECT_LT(highest - before, 64 << 20) << "before " << before << " peak " << highest;
}

// A message found malformed past its first 10 MiB ends the call with the
// payload check's status, and the gateway sees its call reset, never the
// message.
TEST(BoundedMemory, AMessageMalformedPastTenMebibytesEndsTheCall) {
  std::string bad = BytesField(10 << 20);
  const size_t fault_at = bad.size();
  bad += "\x0f";  // wire type 7
  bad.append(10 << 20, 'x');
  GrpcGateway gateway(
      [](const std::string&) { return GatewayPlan{.respond = GatewayPlan::When::kNever}; });
  auto vantrel = StartVantrel(gateway.address());
  CallResult r = Unary(vantrel->Channel(), kMethod, bad);
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(r.status.error_message(),
            "grpc: failed to unmarshal the received message: proto: invalid wire format: invalid "
            "wire type 7 at offset " +
                std::to_string(fault_at));
  ASSERT_TRUE(gateway.WaitForCall(0, [](const GatewayRecord& c) { return c.done; }));
  GatewayRecord call = gateway.Calls()[0];
  EXPECT_TRUE(call.cancelled);
  EXPECT_TRUE(call.messages.empty());
}

// An answer found malformed part-way ends the call: the caller has part of
// the message, and its gRPC library reports the failure as Internal.
TEST(BoundedMemory, AnAnswerMalformedPartWayEndsTheCall) {
  std::string bad = BytesField(1 << 20);
  bad += "\x08";  // a varint cut by the end of the message
  GatewayPlan plan;
  plan.replies = {BytesField(100 << 10), bad};
  GrpcGateway gateway([&](const std::string&) { return plan; });
  auto vantrel = StartVantrel(gateway.address());
  CallResult r = Unary(vantrel->Channel(), kMethod, "");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::INTERNAL) << r.status.error_message();
}

// ------------------------------------------------------------ stream limit

// The stream limit is advertised in SETTINGS; streams beyond it are refused
// with REFUSED_STREAM and never reach the gateway.
TEST(StreamLimit, AdvertisedEnforcedAndConfigurable) {
  struct Case {
    std::vector<std::string> listener;
    uint32_t limit;
  } cases[] = {{{}, 1000}, {{"max_concurrent_streams: 3"}, 3}};
  for (const Case& c : cases) {
    auto gateway = SilentGateway();
    auto vantrel = StartVantrel(gateway->address(), c.listener);
    H2Peer caller(ConnectLoopback(vantrel->grpc_port()), false);
    // All of them go out before vantrel's settings have been read.
    std::vector<int32_t> ids;
    for (uint32_t i = 0; i < c.limit + 5; ++i) ids.push_back(caller.Request(CallHead()));
    caller.Start();
    size_t refused = 0;
    ASSERT_TRUE(caller.WaitFor([&](H2Peer& p) {
      refused = 0;
      for (int32_t id : ids) {
        if (p.stream(id).closed && p.stream(id).close_code == NGHTTP2_REFUSED_STREAM) ++refused;
      }
      return p.settings_received() && refused == 5;
    })) << c.limit
        << ": " << refused << " refused";
    caller.WaitFor([&](H2Peer& p) {
      EXPECT_EQ(p.RemoteSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), c.limit);
      for (uint32_t i = 0; i < c.limit; ++i) EXPECT_FALSE(p.stream(ids[i]).closed) << i;
      return true;
    });
    for (int i = 0; i < 200 && GatewayStreams(*gateway) < c.limit; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(GatewayStreams(*gateway), c.limit);
  }
  // 0 switches the setting off: the old limit of 65536 is advertised.
  auto gateway = SilentGateway();
  auto vantrel = StartVantrel(gateway->address(), {"max_concurrent_streams: 0"});
  H2Peer caller(ConnectLoopback(vantrel->grpc_port()), false);
  caller.Start();
  ASSERT_TRUE(caller.WaitFor([](H2Peer& p) { return p.settings_received(); }));
  caller.WaitFor([](H2Peer& p) {
    EXPECT_EQ(p.RemoteSetting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS), 65536u);
    return true;
  });
}

// ------------------------------------------------------------ header blocks

// A header block that decodes to far more than the limit (an HPACK bomb: one
// large field indexed, then referred to thousands of times) gets its stream
// reset without being decoded further; a connection that keeps sending such
// blocks is closed, and other callers are served meanwhile.
TEST(HeaderLimit, BombsAreResetCheaplyAndTheirConnectionClosed) {
  GrpcGateway gateway;
  auto vantrel = StartVantrel(gateway.address());
  ASSERT_TRUE(Unary(vantrel->Channel(), kMethod, "\x08\x01").status.ok());
  constexpr int kBlocks = 12, kConnections = 4;
  // Decodes to some 1.2 MB, from a block of about 3 KB: the field is indexed
  // once and then referred to.
  Fields bomb = CallHead();
  for (int i = 0; i < 600; ++i) bomb.emplace_back("x-bomb", std::string(2000, 'b'));
  std::vector<std::unique_ptr<H2Peer>> callers;
  std::vector<std::vector<int32_t>> ids(kConnections);
  for (int k = 0; k < kConnections; ++k) {
    callers.push_back(std::make_unique<H2Peer>(ConnectLoopback(vantrel->grpc_port()), false));
    for (int i = 0; i < kBlocks; ++i) ids[k].push_back(callers.back()->Request(bomb));
    callers.back()->Start();
  }
  // Another caller is served meanwhile.
  CallResult other = Unary(vantrel->Channel(), kMethod, "\x08\x02");
  EXPECT_TRUE(other.status.ok()) << other.status.error_message();
  // Each is closed with GOAWAY (whatever resets were still queued go with it).
  for (int k = 0; k < kConnections; ++k) {
    EXPECT_TRUE(callers[k]->WaitFor([](H2Peer& p) { return p.goaway_received(); })) << k;
    callers[k]->WaitFor([&](H2Peer& p) {
      EXPECT_EQ(p.goaway_code(), NGHTTP2_ENHANCE_YOUR_CALM);
      return true;
    });
  }
  // One such block resets its own stream; the connection's next call is
  // served.
  H2Peer caller(ConnectLoopback(vantrel->grpc_port()), false);
  caller.Start();
  const int32_t bombed = caller.Request(bomb);
  ASSERT_TRUE(caller.WaitFor([&](H2Peer& p) { return p.stream(bombed).closed; }));
  const std::string message = Prefix(2) + "\x08\x03";
  auto sent = std::make_shared<bool>(false);
  const int32_t good =
      caller.Request(CallHead(), [message, sent](uint8_t* buf, size_t, uint32_t* flags) {
        std::memcpy(buf, message.data(), message.size());
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(message.size());
      });
  ASSERT_TRUE(caller.WaitFor([&](H2Peer& p) { return p.stream(good).closed; }));
  caller.WaitFor([&](H2Peer& p) {
    EXPECT_TRUE(p.stream(bombed).reset_received);
    EXPECT_EQ(p.stream(bombed).close_code, NGHTTP2_INTERNAL_ERROR);
    EXPECT_EQ(p.stream(good).close_code, NGHTTP2_NO_ERROR);
    EXPECT_EQ(p.stream(good).data, message);
    EXPECT_EQ(p.stream(good).trailers, (Fields{{"grpc-status", "0"}}));
    return true;
  });
  // No bomb reached the gateway.
  EXPECT_EQ(gateway.CallCount(), 3u);
  // The listener advertises its limit.
  H2Peer probe(ConnectLoopback(vantrel->grpc_port()), false);
  probe.Start();
  ASSERT_TRUE(probe.WaitFor([](H2Peer& p) { return p.settings_received(); }));
  probe.WaitFor([](H2Peer& p) {
    EXPECT_EQ(p.RemoteSetting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 64u << 10);
    return true;
  });
}

// ------------------------------------------------------------ compressed answers

// A gRPC gateway compressing its answers with gzip: the caller receives
// them intact, uncompressed, with status OK, and without the gateway's
// grpc-encoding; short and long answers alike.
TEST(CompressedAnswers, GzipFromAGrpcGatewayReachesTheCallerIntact) {
  GatewayPlan plan;
  plan.replies = {"\x0a\x05hello", BytesField(100 << 10), BytesField(3 << 20), ""};
  plan.compression = GRPC_COMPRESS_GZIP;
  GrpcGateway gateway([&](const std::string&) { return plan; });
  auto vantrel = StartVantrel(gateway.address());
  CallResult r = Unary(vantrel->Channel(), kMethod, "\x08\x01");
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  EXPECT_TRUE(r.responses == plan.replies);
  EXPECT_EQ(r.headers.count("grpc-encoding"), 0u);
}

// A gateway speaking HTTP/2 by hand: answers every call with `encoding` and
// one message flagged as compressed, holding `payload`.
std::unique_ptr<H2Listener> CompressingGateway(const std::string& encoding,
                                               const std::string& payload) {
  return std::make_unique<H2Listener>([=](int fd) {
    return std::make_unique<H2Peer>(
        fd, true, std::vector<nghttp2_settings_entry>{}, [=](H2Peer& peer, int32_t id) {
          auto body = std::make_shared<std::string>(Prefix(payload.size(), 1) + payload);
          Fields head = {{":status", "200"}, {"content-type", "application/grpc"}};
          if (!encoding.empty()) head.emplace_back("grpc-encoding", encoding);
          auto at = std::make_shared<size_t>(0);
          peer.Respond(id, head,
                       [&peer, id, body, at](uint8_t* buf, size_t length, uint32_t* flags) {
                         size_t n = std::min(length, body->size() - *at);
                         std::memcpy(buf, body->data() + *at, n);
                         *at += n;
                         if (*at == body->size()) {
                           *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
                           peer.Trailers(id, {{"grpc-status", "0"}});
                         }
                         return static_cast<ssize_t>(n);
                       });
        });
  });
}

std::string Compress(const std::string& data, int window_bits) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What a caller gets for compressed answers of each kind.
TEST(CompressedAnswers, EachEncodingAndFaultAsTheCallerSeesIt) {
  const std::string message =
      "\x0a\x03"
      "abc";
  const std::string bad = "\x0f\x01";
  struct Case {
    std::string name, encoding, payload;
    grpc::StatusCode code;
    std::string details;
  } cases[] = {
      {"deflate", "deflate", Compress(message, 15), grpc::StatusCode::OK, ""},
      {"gzip", "gzip", Compress(message, 31), grpc::StatusCode::OK, ""},
      {"unknown", "br", "abc", grpc::StatusCode::UNIMPLEMENTED,
       "grpc: Decompressor is not installed for grpc-encoding \"br\""},
      {"identity", "identity", message, grpc::StatusCode::INTERNAL,
       "grpc: compressed flag set with identity or empty encoding"},
      {"none", "", message, grpc::StatusCode::INTERNAL,
       "grpc: compressed flag set with identity or empty encoding"},
      {"not gzip", "gzip", "not gzip at all", grpc::StatusCode::INTERNAL, ""},
      {"malformed inside", "gzip", Compress(bad, 31), grpc::StatusCode::INTERNAL,
       "grpc: failed to unmarshal the received message: proto: invalid wire format: invalid wire "
       "type 7 at offset 0"},
  };
  for (const Case& c : cases) {
    auto gateway = CompressingGateway(c.encoding, c.payload);
    auto vantrel = StartVantrel(gateway->address());
    CallResult r = Unary(vantrel->Channel(), kMethod, "");
    EXPECT_EQ(r.status.error_code(), c.code) << c.name << ": " << r.status.error_message();
    if (c.code == grpc::StatusCode::OK) {
      EXPECT_EQ(r.responses, std::vector<std::string>{message}) << c.name;
    } else if (!c.details.empty()) {
      EXPECT_EQ(r.status.error_message(), c.details) << c.name;
    } else {
      EXPECT_TRUE(
          r.status.error_message().starts_with("grpc: failed to decompress the received message: "))
          << c.name << ": " << r.status.error_message();
    }
  }
}

// An answer that decompresses past the message limit ends the call with
// ResourceExhausted, however small it was compressed.
TEST(CompressedAnswers, ABombPastTheMessageLimitIsResourceExhausted) {
  // Field 1 holding 2 GiB of one letter, compressed run by run: after the
  // first, every run of 16 MiB compresses to the same bytes, so they are
  // made once and repeated (the stream is never read to its end).
  constexpr uint64_t kLength = 1ull << 31;
  const std::string head = "\x0a" + Varint(kLength);
  const std::string run(16 << 20, 'a');
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 31, 9, Z_RLE);
  auto compress = [&](const std::string& in) {
    std::string out(1 << 20, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_SYNC_FLUSH);
    out.resize(out.size() - z.avail_out);
    return out;
  };
  std::string out = compress(head + run);
  const std::string steady = compress(run);
  ASSERT_EQ(compress(run), steady);
  deflateEnd(&z);
  for (uint64_t i = 0; i < kLength / run.size(); ++i) out += steady;
  auto gateway = CompressingGateway("gzip", out);
  auto vantrel = StartVantrel(gateway->address());
  CallResult r = Unary(vantrel->Channel(), kMethod, "");
  EXPECT_EQ(r.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << r.status.error_message();
  EXPECT_EQ(r.status.error_message(),
            "grpc: received message after decompression larger than max 2147483647");
}

}  // namespace
}  // namespace vantrel::testing
