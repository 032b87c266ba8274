/*
 * Drives the process-wide counters through the recording calls and reads them back as a scraper
 * would, by parsing the text Scrape() returns. The counts are shared by the whole process, so the
 * threaded test compares a scrape taken before its work with one taken after. The gateway and
 * draining tests expect absolute values, so they depend on nothing else in the process having
 * touched those addresses or that flag. The last test turns to the parser itself, because the
 * other tests' findings rest on it.
 */
#include "metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fixtures/prom_text.h"

namespace vantrel::metrics {
namespace {

using testing::ParsePromText;
using testing::PromText;

// ASSERT macros need a function returning void, so a parse failure is only recorded here and the
// caller goes on with whatever was parsed.
PromText Parsed() {
  PromText parsed;
  std::string error;
  std::string text = Scrape();
  EXPECT_TRUE(ParsePromText(text, parsed, error)) << error << "\n" << text;
  return parsed;
}

// Records nothing itself, so each family has to be written even if nothing has been counted in it
// yet.
TEST(Metrics, EveryFamilyIsWrittenAndParses) {
  PromText p = Parsed();
  const std::pair<const char*, const char*> families[] = {
      {"vantrel_connections_accepted_total", "counter"},
      {"vantrel_connections_open", "gauge"},
      {"vantrel_http_requests_total", "counter"},
      {"vantrel_http_request_duration_seconds", "histogram"},
      {"vantrel_tunnels_opened_total", "counter"},
      {"vantrel_tunnels_open", "gauge"},
      {"vantrel_tunnel_bytes_total", "counter"},
      {"vantrel_tunnel_setup_duration_seconds", "histogram"},
      {"vantrel_grpc_calls_total", "counter"},
      {"vantrel_grpc_bytes_total", "counter"},
      {"vantrel_grpc_call_duration_seconds", "histogram"},
      {"vantrel_gateway_connections", "gauge"},
      {"vantrel_draining", "gauge"},
  };
  for (const auto& [name, type] : families) {
    auto it = p.families.find(name);
    // ASSERT rather than EXPECT: the lines below dereference the iterator, which must not be
    // end().
    ASSERT_NE(it, p.families.end()) << name;
    EXPECT_EQ(it->second.type, type) << name;
    EXPECT_FALSE(it->second.help.empty()) << name;
  }
}

// Counts from many threads, some of which end before the scrape: nothing
// counted is lost, and a thread's slot serves the next thread.
TEST(Metrics, CountsFromManyThreadsAreSummed) {
  PromText before = Parsed();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) {
        HttpRequest("GET", 200, std::chrono::milliseconds(2));
        // Destroyed at the end of each pass, so 8 threads leave 8000 accepted connections and none
        // open.
        OpenConnection open(Listener::kHttp);
      }
      // An unlisted method is reported as "other" while its status stays 418. The 100 s lie above
      // the 60 s bucket.
      HttpRequest("BREW", 418, std::chrono::seconds(100));
      // Status 0 is reported as code "other", and the zero duration still counts as an
      // observation.
      HttpRequest("GET", 0, {});
      // No TunnelClosed follows, so each thread leaves one tunnel open, eight in all.
      TunnelOpened(std::chrono::microseconds(100));
      TunnelBytes(TunnelDirection::kClientToOrigin, 10);
      TunnelBytes(TunnelDirection::kOriginToClient, 32);
      GrpcCall(14, 5, 7, std::chrono::milliseconds(30));
      // A code past 16 still adds to the call durations, which gives 2 calls in each of 8 threads,
      // or 16.
      GrpcCall(99, 0, 0, {});
    });
  }
  // Joining makes the threads' stores visible to the scrape below; without it the exact sums could
  // not be expected.
  for (auto& t : threads) t.join();
  // Must outlive the second scrape, which expects it as the one open gRPC connection.
  OpenConnection still_open(Listener::kGrpc);
  PromText after = Parsed();
  auto delta = [&](const std::string& name, const std::map<std::string, std::string>& labels) {
    return after.Sum(name, labels) - before.Sum(name, labels);
  };
  EXPECT_EQ(delta("vantrel_http_requests_total", {{"code", "200"}, {"method", "GET"}}), 8000);
  EXPECT_EQ(delta("vantrel_http_requests_total", {{"code", "418"}, {"method", "other"}}), 8);
  EXPECT_EQ(delta("vantrel_http_requests_total", {{"code", "other"}, {"method", "GET"}}), 8);
  // 8 threads with 1000 + 1 + 1 requests each.
  EXPECT_EQ(delta("vantrel_http_request_duration_seconds_count", {}), 8016);
  // Buckets are cumulative: 8000 requests of 2 ms plus the 8 of zero duration. The 100 s ones are
  // missing here and from the 60 s bucket too.
  EXPECT_EQ(delta("vantrel_http_request_duration_seconds_bucket", {{"le", "0.0025"}}), 8008);
  EXPECT_EQ(delta("vantrel_http_request_duration_seconds_bucket", {{"le", "60"}}), 8008);
  // 16 s from the short requests and 800 s from the long ones; the tolerance covers floating-point
  // rounding.
  EXPECT_NEAR(delta("vantrel_http_request_duration_seconds_sum", {}), 8000 * 0.002 + 800, 1e-6);
  EXPECT_EQ(delta("vantrel_connections_accepted_total", {{"listener", "http"}}), 8000);
  EXPECT_EQ(delta("vantrel_connections_open", {{"listener", "http"}}), 0);
  EXPECT_EQ(delta("vantrel_connections_open", {{"listener", "grpc"}}), 1);
  EXPECT_EQ(delta("vantrel_tunnels_opened_total", {}), 8);
  EXPECT_EQ(delta("vantrel_tunnels_open", {}), 8);
  EXPECT_EQ(delta("vantrel_tunnel_bytes_total", {{"direction", "client_to_origin"}}), 80);
  EXPECT_EQ(delta("vantrel_tunnel_bytes_total", {{"direction", "origin_to_client"}}), 256);
  EXPECT_EQ(delta("vantrel_grpc_calls_total", {{"code", "Unavailable"}}), 8);
  // 7 bytes to the caller from each of 8 threads; the calls with code 99 add none.
  EXPECT_EQ(delta("vantrel_grpc_bytes_total", {{"direction", "gateway_to_caller"}}), 56);
  EXPECT_EQ(delta("vantrel_grpc_call_duration_seconds_count", {}), 16);
}

TEST(Metrics, GatewayConnectionsFollowTheirStates) {
  int a = GatewayAddressId("gw-a:9000");
  int b = GatewayAddressId("gw-b:9000");
  EXPECT_EQ(GatewayAddressId("gw-a:9000"), a);
  EXPECT_NE(a, b);
  // Plays a second event loop that ends without GatewayGone, so its connection must still be
  // counted as ready after the thread is gone.
  std::thread([&] {
    GatewayMoved(a, GatewayState::kIdle, GatewayState::kIdle);
    GatewayMoved(a, GatewayState::kIdle, GatewayState::kConnecting);
    GatewayMoved(a, GatewayState::kConnecting, GatewayState::kReady);
  }).join();
  // A separate connection to the same address, entered with equal states as a new one must be. The
  // scrape adds it to the other thread's.
  GatewayMoved(a, GatewayState::kIdle, GatewayState::kIdle);
  GatewayMoved(a, GatewayState::kIdle, GatewayState::kConnecting);
  GatewayMoved(a, GatewayState::kConnecting, GatewayState::kFailing);
  GatewayMoved(b, GatewayState::kIdle, GatewayState::kIdle);
  PromText p = Parsed();
  auto state = [&](const char* address, const char* s) {
    return p.Value("vantrel_gateway_connections", {{"address", address}, {"state", s}});
  };
  EXPECT_EQ(state("gw-a:9000", "ready"), 1);
  EXPECT_EQ(state("gw-a:9000", "failing"), 1);
  // Both connections passed through this state and left it, so the entries and exits must cancel
  // out.
  EXPECT_EQ(state("gw-a:9000", "connecting"), 0);
  EXPECT_EQ(state("gw-a:9000", "idle"), 0);
  EXPECT_EQ(state("gw-b:9000", "idle"), 1);
}

TEST(Metrics, DrainingIsAGauge) {
  EXPECT_EQ(Parsed().Value("vantrel_draining"), 0);
  SetDraining(true);
  EXPECT_EQ(Parsed().Value("vantrel_draining"), 1);
  // Put back so that later tests in the process do not find it draining.
  SetDraining(false);
  EXPECT_EQ(Parsed().Value("vantrel_draining"), 0);
}

// The reader itself refuses what a scraper would refuse.
TEST(PromTextReader, RefusesMalformedText) {
  // The histogram without a remark has 2 in its first bucket but 1 in +Inf, though cumulative
  // buckets may not fall.
  const char* bad[] = {
      "a_total 1",                              // no final line feed
      "# TYPE a_total counter\na_total -1\n",   // negative counter
      "# TYPE a counter\na 1\n",                // counter without _total
      "a{b=\"x} 1\n",                           // unterminated value
      "a{b=\"\\t\"} 1\n",                       // bad escape
      "a{1b=\"x\"} 1\n",                        // bad label name
      "a 1\nb 1\na 2\n",                        // family not together
      "a 1\na 1\n",                             // sample twice
      "a one\n",                                // bad value
      "a 1\n# TYPE a gauge\n",                  // TYPE after samples
      "# TYPE a gauge\n# TYPE a gauge\na 1\n",  // TYPE twice
      "# TYPE h histogram\nh_bucket{le=\"1\"} 2\nh_bucket{le=\"+Inf\"} 1\nh_sum 0\nh_count 1\n",
      "# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_sum 0\nh_count 1\n",  // no +Inf
  };
  for (const char* text : bad) {
    PromText p;
    std::string error;
    EXPECT_FALSE(ParsePromText(text, p, error)) << text;
  }
  PromText p;
  std::string error;
  // Well-formed text must still pass, including a plain comment, the three label escapes and a
  // timestamp after the value.
  EXPECT_TRUE(ParsePromText(
      "# HELP h A histogram.\n# TYPE h histogram\nh_bucket{le=\"0.5\"} 1\n"
      "h_bucket{le=\"+Inf\"} 2\nh_sum 1.5\nh_count 2\n# a comment\nx{l=\"a\\\"b\\\\\\n\"} 3 17\n",
      p, error))
      << error;
  // The label value is compared unescaped, and 3 is the value while 17 is the timestamp.
  EXPECT_EQ(p.Value("x", {{"l", "a\"b\\\n"}}), 3);
}

}  // namespace
}  // namespace vantrel::metrics
