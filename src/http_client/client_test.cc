#include "http_client/client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "fixtures/origin.h"
#include "net/proxy_env.h"

namespace vantrel::http_client {
namespace {

namespace asio = boost::asio;
using http::BodyReader;
using http::FieldValues;
using http::Header;
using http::Request;
using http::Task;
using testing::Fields;
using testing::Origin;
using testing::OriginExchange;
using testing::OriginRequest;

// The io_context the process-wide client binds to, run by two threads.
asio::io_context& Loop() {
  static asio::io_context* context = [] {
    auto* c = new asio::io_context(2);
    static auto guard = asio::make_work_guard(*c);
    for (int i = 0; i < 2; ++i) std::thread([c] { c->run(); }).detach();
    return c;
  }();
  return *context;
}

template <class T>
T Run(std::function<Task<T>()> make) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(asio::make_strand(Loop()), make(), [&promise](std::exception_ptr e, T value) {
    if (e) {
      promise.set_exception(e);
    } else {
      promise.set_value(std::move(value));
    }
  });
  return future.get();
}

char PatternByte(uint64_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xff); }

// A request body of `size` pattern bytes handed out `piece` bytes at a time.
class PatternBody : public BodyReader {
 public:
  PatternBody(uint64_t size, size_t piece) : size_(size), piece_(piece) {}
  Task<Result<size_t>> Read(std::span<char> buffer) override {
    size_t n = static_cast<size_t>(std::min<uint64_t>({buffer.size(), piece_, size_ - offset_}));
    for (size_t i = 0; i < n; ++i) buffer[i] = PatternByte(offset_ + i);
    offset_ += n;
    co_return n;
  }

 private:
  uint64_t size_;
  size_t piece_;
  uint64_t offset_ = 0;
};

class NoBody : public BodyReader {
 public:
  Task<Result<size_t>> Read(std::span<char>) override { co_return 0; }
};

struct Fetched {
  std::optional<Error> error;
  int status = 0;
  Header header;
  std::string body;
  uint64_t body_size = 0;
  bool pattern_ok = true;
};

// The upstream proxy for the request, chosen from the environment as the
// forward proxy chooses it.
std::string UpstreamProxy(const Request& request) {
  static const net::ProxySelector proxies(net::ProxyEnvironment::FromEnvironment());
  std::string scheme = ToLower(request.url.scheme);
  if ((scheme != "http" && scheme != "https") || request.url.host.empty()) return "";
  Result<std::string> proxy = proxies.ProxyFor(scheme, request.url.host);
  return proxy ? *proxy : "";
}

// Sends the request and reads the whole answer (or checks it against the
// pattern without keeping it).
Task<Fetched> Fetch(Request& request, bool pattern = false) {
  Fetched out;
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto& loop = static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
  auto response = co_await Client::Of(loop).Do(request, UpstreamProxy(request));
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.status = (*response)->status();
  out.header = (*response)->header();
  for (;;) {
    auto chunk = co_await (*response)->Next();
    if (!chunk) {
      out.error = chunk.error();
      break;
    }
    if (chunk->empty()) break;
    if (pattern) {
      for (char c : *chunk) out.pattern_ok = out.pattern_ok && c == PatternByte(out.body_size++);
    } else {
      out.body.append(chunk->data(), chunk->size());
      out.body_size += chunk->size();
    }
  }
  co_await (*response)->Finish();
  co_return out;
}

Request Get(const std::string& authority, std::string path, std::string query = "") {
  static NoBody no_body;
  Request request;
  request.method = "GET";
  request.url.scheme = "http";
  request.url.host = authority;
  request.url.path = std::move(path);
  request.url.raw_query = std::move(query);
  request.host = authority;
  request.content_length = 0;
  request.remote_addr = "127.0.0.1:5555";
  request.body = &no_body;
  return request;
}

Fetched Send(Request& request, bool pattern = false) {
  return Run<Fetched>([&request, pattern] { return Fetch(request, pattern); });
}

// An upstream proxy and a direct origin named in the environment before the
// client reads it (once, at its first request).
struct Upstream {
  Origin proxy{[](OriginExchange& e) { e.Respond(200, {}, "via proxy " + e.request.target); }};
  Origin direct{[](OriginExchange& e) { e.Respond(200, {}, "direct"); }};
};

Upstream& Upstreams() {
  static Upstream* upstream = new Upstream();
  return *upstream;
}

class ProxyEnvironmentSetUp : public ::testing::Environment {
 public:
  void SetUp() override {
    Upstream& u = Upstreams();
    setenv("HTTP_PROXY", ("127.0.0.1:" + std::to_string(u.proxy.port())).c_str(), 1);
    setenv("NO_PROXY", ("example.com, 0.0.0.0:" + std::to_string(u.direct.port())).c_str(), 1);
    unsetenv("http_proxy");
    unsetenv("no_proxy");
    unsetenv("REQUEST_METHOD");
  }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProxyEnvironmentSetUp);

TEST(ClientTest, ForwardsRequestAndAnswer) {
  Origin origin([](OriginExchange& e) {
    e.Respond(201, {{"Set-Cookie", "a=1"}, {"X-Origin", "yes"}, {"set-cookie", "b=2"}}, "hello");
  });
  Request request = Get(origin.authority(), "/some/path", "q=1&r=%20");
  request.header.Add("X-Custom", "one");
  request.header.Add("X-Custom", "two");
  request.header.Add("X-Empty", "");
  request.header.Add("Content-Length", "0");
  Fetched got = Send(request);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, "hello");
  ASSERT_NE(got.header.Values("Set-Cookie"), nullptr);
  EXPECT_EQ(*got.header.Values("Set-Cookie"), (FieldValues{"a=1", "b=2"}));
  EXPECT_EQ(got.header.Get("X-Origin"), "yes");
  EXPECT_EQ(got.header.Get("Content-Length"), "5");

  ASSERT_EQ(origin.requests().size(), 1u);
  OriginRequest seen = origin.requests()[0];
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/some/path?q=1&r=%20");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_EQ(seen.Get("Host"), origin.authority());
  EXPECT_EQ(seen.Values("X-Custom"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(seen.Has("X-Empty"));
  EXPECT_EQ(seen.Get("X-Empty"), "");
  EXPECT_EQ(seen.Get("User-Agent"), "vantrel");
  EXPECT_EQ(seen.Get("Accept-Encoding"), "gzip");
  // Nothing of curl's own: no Accept, no Expect, no body framing for a GET.
  EXPECT_FALSE(seen.Has("Accept"));
  EXPECT_FALSE(seen.Has("Expect"));
  EXPECT_FALSE(seen.Has("Content-Length"));
  EXPECT_FALSE(seen.Has("Transfer-Encoding"));
  EXPECT_FALSE(seen.Has("Connection"));
}

// Tens of thousands of fields go out whole and in order (they once took
// quadratic time to hand to curl).
TEST(ClientTest, ManyFieldsInOrder) {
  Origin origin;
  Request request = Get(origin.authority(), "/many");
  constexpr int kFields = 20000;
  for (int i = 0; i < kFields; ++i)
    request.header.Add("X-F" + std::to_string(i), std::to_string(i));
  Fetched got = Send(request);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.status, 200);
  std::vector<OriginRequest> requests = origin.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::string> sent;
  for (const auto& [name, value] : requests[0].fields) {
    if (name.starts_with("X-F")) sent.push_back(name + "=" + value);
  }
  ASSERT_EQ(sent.size(), static_cast<size_t>(kFields));
  for (int i = 0; i < kFields; i += 997) {
    EXPECT_EQ(sent[static_cast<size_t>(i)], "X-F" + std::to_string(i) + "=" + std::to_string(i));
  }
}

TEST(ClientTest, ClientFieldsWinOverDefaults) {
  Origin origin;
  Request request = Get(origin.authority(), "/");
  request.header.Add("User-Agent", "tester/1");
  request.header.Add("Accept", "text/html");
  request.close = true;
  Fetched got = Send(request);
  ASSERT_FALSE(got.error) << got.error->Text();
  OriginRequest seen = origin.requests().at(0);
  EXPECT_EQ(seen.Values("User-Agent"), std::vector<std::string>{"tester/1"});
  EXPECT_EQ(seen.Values("Accept"), std::vector<std::string>{"text/html"});
  EXPECT_EQ(seen.Get("Connection"), "close");
}

TEST(ClientTest, GzipIsDecodedOnlyWhenTheClientDidNotAsk) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string compressed = testing::Gzip(text);
  Origin origin([&](OriginExchange& e) {
    e.Respond(200, {{"Content-Encoding", "gzip"}, {"Content-Type", "text/plain"}}, compressed);
  });

  Request plain = Get(origin.authority(), "/");
  Fetched decoded = Send(plain);
  ASSERT_FALSE(decoded.error) << decoded.error->Text();
  EXPECT_EQ(decoded.body, text);
  EXPECT_FALSE(decoded.header.Has("Content-Encoding"));
  EXPECT_FALSE(decoded.header.Has("Content-Length"));
  EXPECT_EQ(decoded.header.Get("Content-Type"), "text/plain");

  Request asking = Get(origin.authority(), "/");
  asking.header.Add("Accept-Encoding", "gzip");
  Fetched raw = Send(asking);
  ASSERT_FALSE(raw.error) << raw.error->Text();
  EXPECT_EQ(raw.body, compressed);
  EXPECT_EQ(raw.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(raw.header.Get("Content-Length"), std::to_string(compressed.size()));

  Request head = Get(origin.authority(), "/");
  head.method = "HEAD";
  Request range = Get(origin.authority(), "/");
  range.header.Add("Range", "bytes=0-1");
  Send(head);
  Send(range);
  auto seen = origin.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Get("Accept-Encoding"), "gzip");
  EXPECT_EQ(seen[1].Values("Accept-Encoding"), std::vector<std::string>{"gzip"});
  EXPECT_EQ(seen[2].method, "HEAD");
  EXPECT_FALSE(seen[2].Has("Accept-Encoding"));
  EXPECT_FALSE(seen[3].Has("Accept-Encoding"));
}

TEST(ClientTest, TruncatedGzipFailsTheBody) {
  std::string compressed = testing::Gzip(std::string(100000, 'x'));
  compressed.resize(compressed.size() / 2);
  Origin origin([&](OriginExchange& e) {
    e.Respond(200, {{"Content-Encoding", "gzip"}}, compressed);
  });
  Request request = Get(origin.authority(), "/");
  Fetched got = Send(request);
  ASSERT_TRUE(got.error);
  EXPECT_LT(got.body.size(), 100000u);
}

TEST(ClientTest, HeadAnswerKeepsItsLength) {
  Origin origin([](OriginExchange& e) {
    e.Write("HTTP/1.1 200 OK\r\nContent-Length: 1234\r\nContent-Type: text/html\r\n\r\n");
  });
  Request request = Get(origin.authority(), "/");
  request.method = "HEAD";
  Fetched got = Send(request);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.header.Get("Content-Length"), "1234");
  EXPECT_TRUE(got.body.empty());
}

TEST(ClientTest, InterimAnswersAreSkipped) {
  Origin origin([](OriginExchange& e) {
    e.Write(
        "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: 1\r\n\r\nok");
  });
  Request request = Get(origin.authority(), "/");
  Fetched got = Send(request);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "ok");
  EXPECT_FALSE(got.header.Has("X-Interim"));
  EXPECT_TRUE(got.header.Has("X-Final"));
}

struct UploadCase {
  bool chunked;
  uint64_t size;
};

TEST(ClientTest, StreamsRequestBodiesWithTheirFraming) {
  for (UploadCase c :
       {UploadCase{false, 24u << 20}, UploadCase{true, 9u << 20}, UploadCase{false, 1}}) {
    std::atomic<uint64_t> received{0};
    std::atomic<bool> intact{true};
    Origin origin(Origin::Options{.read_body = false}, [&](OriginExchange& e) {
      uint64_t at = 0;
      for (std::string piece; !(piece = e.ReadBodyPiece()).empty();) {
        for (char ch : piece) {
          if (ch != PatternByte(at++)) intact = false;
        }
      }
      received = at;
      e.Respond(200, {}, std::to_string(at));
    });
    PatternBody body(c.size, 7000);
    Request request = Get(origin.authority(), "/upload");
    request.method = "PUT";
    request.body = &body;
    request.chunked = c.chunked;
    request.content_length = c.chunked ? -1 : static_cast<int64_t>(c.size);
    request.has_body = true;
    Fetched got = Send(request);
    ASSERT_FALSE(got.error) << got.error->Text();
    EXPECT_EQ(got.body, std::to_string(c.size));
    EXPECT_EQ(received.load(), c.size);
    EXPECT_TRUE(intact.load());
    OriginRequest seen = origin.requests().at(0);
    EXPECT_EQ(seen.method, "PUT");
    if (c.chunked) {
      EXPECT_EQ(seen.Get("Transfer-Encoding"), "chunked");
      EXPECT_FALSE(seen.Has("Content-Length"));
    } else {
      EXPECT_EQ(seen.Get("Content-Length"), std::to_string(c.size));
    }
    EXPECT_FALSE(seen.Has("Expect"));
    EXPECT_FALSE(seen.Has("Content-Type"));
  }
}

TEST(ClientTest, EmptyPostCarriesZeroLength) {
  Origin origin;
  Request request = Get(origin.authority(), "/");
  request.method = "POST";
  Fetched got = Send(request);
  ASSERT_FALSE(got.error) << got.error->Text();
  OriginRequest seen = origin.requests().at(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.Get("Content-Length"), "0");
  EXPECT_FALSE(seen.Has("Content-Type"));
}

TEST(ClientTest, StreamsLargeAnswers) {
  constexpr uint64_t kSize = 48u << 20;
  Origin origin([](OriginExchange& e) {
    e.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kSize) + "\r\n\r\n");
    std::string block(1 << 16, '\0');
    for (uint64_t at = 0; at < kSize;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), kSize - at));
      for (size_t i = 0; i < n; ++i) block[i] = PatternByte(at + i);
      if (!e.Write(std::string_view(block.data(), n))) return;
      at += n;
    }
  });
  Request request = Get(origin.authority(), "/big");
  Fetched got = Send(request, /*pattern=*/true);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.body_size, kSize);
  EXPECT_TRUE(got.pattern_ok);
}

// Answers `count` requests at once: each waits until all have arrived.
class Barrier {
 public:
  explicit Barrier(int count) : left_(count) {}
  void Arrive() {
    std::unique_lock lock(mutex_);
    if (--left_ <= 0) changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return left_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int left_;
};

// Runs `count` requests for `path` at the same time.
std::vector<Fetched> SendTogether(const std::string& authority, const std::string& path,
                                  int count) {
  std::vector<Request> requests;
  for (int i = 0; i < count; ++i) requests.push_back(Get(authority, path));
  std::vector<std::future<Fetched>> results;
  for (Request& request : requests) {
    results.push_back(std::async(std::launch::async, [&request] { return Send(request); }));
  }
  std::vector<Fetched> out;
  for (auto& result : results) out.push_back(result.get());
  return out;
}

TEST(ClientTest, KeepsTwoIdleConnectionsPerOriginOnceABurstHasPassed) {
  Barrier first(4), second(4), third(3);
  Origin origin([&](OriginExchange& e) {
    (e.request.target == "/first"    ? first
     : e.request.target == "/second" ? second
                                     : third)
        .Arrive();
    e.Respond(200, {}, "ok");
  });
  auto all_ok = [](const std::vector<Fetched>& results) {
    for (const Fetched& got : results) {
      if (got.error || got.body != "ok") return false;
    }
    return true;
  };
  ASSERT_TRUE(all_ok(SendTogether(origin.authority(), "/first", 4)));
  EXPECT_EQ(origin.connections(), 4);
  // Right after a burst its connections serve the next one.
  ASSERT_TRUE(all_ok(SendTogether(origin.authority(), "/second", 4)));
  EXPECT_EQ(origin.connections(), 4);
  // Once it has passed, two are kept: the third request needs a new one.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(all_ok(SendTogether(origin.authority(), "/third", 3)));
  EXPECT_EQ(origin.connections(), 5);
}

TEST(ClientTest, ABurstBeyondTheIdleCapFindsItsConnectionsForTheNextBurst) {
  // More requests at once than the 100 idle connections kept in all: right
  // after the burst every one of its connections still serves the next.
  constexpr int kBurst = 120;
  Barrier first(kBurst), second(kBurst);
  Origin origin([&](OriginExchange& e) {
    (e.request.target == "/first" ? first : second).Arrive();
    e.Respond(200, {}, "ok");
  });
  auto all_ok = [](const std::vector<Fetched>& results) {
    for (const Fetched& got : results) {
      if (got.error || got.body != "ok") return false;
    }
    return true;
  };
  ASSERT_TRUE(all_ok(SendTogether(origin.authority(), "/first", kBurst)));
  EXPECT_EQ(origin.connections(), kBurst);
  ASSERT_TRUE(all_ok(SendTogether(origin.authority(), "/second", kBurst)));
  EXPECT_EQ(origin.connections(), kBurst);
}

// Two event loops of one thread each, as the server runs them. They live as
// long as the process.
asio::io_context* TwoLoops() {
  static asio::io_context* loops = [] {
    auto* made = new asio::io_context[2]{asio::io_context(1), asio::io_context(1)};
    for (int i = 0; i < 2; ++i) {
      std::thread([loop = &made[i]] {
        auto busy = asio::make_work_guard(*loop);
        loop->run();
      }).detach();
    }
    return made;
  }();
  return loops;
}

// Sends the request from a coroutine on `loop` and waits for the whole answer.
Fetched SendOn(asio::io_context& loop, Request& request) {
  std::promise<Fetched> done;
  asio::co_spawn(loop.get_executor(), Fetch(request),
                 [&done](std::exception_ptr, Fetched got) { done.set_value(std::move(got)); });
  return done.get_future().get();
}

TEST(ClientTest, ARequestTakesAConnectionMadeOnItsOwnLoopFirst) {
  asio::io_context* loops = TwoLoops();
  Barrier together(2);
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> peers;  // path -> connections it came on
  Origin origin([&](OriginExchange& e) {
    if (e.request.target == "/together") together.Arrive();
    {
      std::lock_guard lock(mutex);
      peers[e.request.target].insert(e.request.peer);
    }
    e.Respond(200, {}, "ok");
  });
  auto send_on = [&](asio::io_context& loop, const std::string& path) {
    Request request = Get(origin.authority(), path);
    std::promise<Fetched> done;
    asio::co_spawn(loop.get_executor(), Fetch(request),
                   [&done](std::exception_ptr, Fetched got) { done.set_value(std::move(got)); });
    return done.get_future().get();
  };
  // Two requests at once: each loop dials a connection of its own.
  auto first = std::async(std::launch::async, [&] { return send_on(loops[0], "/together"); });
  auto second = std::async(std::launch::async, [&] { return send_on(loops[1], "/together"); });
  ASSERT_EQ(first.get().body, "ok");
  ASSERT_EQ(second.get().body, "ok");
  ASSERT_EQ(peers["/together"].size(), 2u);
  // Taking turns, each loop's requests keep to one connection, and not the
  // other's, whichever was freed last.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(send_on(loops[0], "/zero").body, "ok");
    ASSERT_EQ(send_on(loops[1], "/one").body, "ok");
  }
  EXPECT_EQ(origin.connections(), 2);
  EXPECT_EQ(peers["/zero"].size(), 1u);
  EXPECT_EQ(peers["/one"].size(), 1u);
  EXPECT_NE(peers["/zero"], peers["/one"]);
}

// A connection kept by one loop serves a request of the other, handed over by
// the loop that kept it; it then stays with its new loop, whose requests take
// it without the old loop's help, and goes back the same way.
TEST(ClientTest, AConnectionKeptByAnotherLoopIsHandedOverAndStaysWithItsNewLoop) {
  asio::io_context* loops = TwoLoops();
  std::mutex mutex;
  std::set<std::string> peers;
  Origin origin([&](OriginExchange& e) {
    {
      std::lock_guard lock(mutex);
      peers.insert(e.request.peer);
    }
    e.Respond(200, {}, e.request.target);
  });
  auto send_on = [&](asio::io_context& loop, const std::string& path) {
    Request request = Get(origin.authority(), path);
    return SendOn(loop, request).body;
  };
  ASSERT_EQ(send_on(loops[0], "/zero"), "/zero");
  ASSERT_EQ(send_on(loops[1], "/one"), "/one");
  EXPECT_EQ(origin.connections(), 1);
  // Loop 0 held up: loop 1 is served by the connection it keeps now.
  std::promise<void> release;
  std::promise<void> held;
  asio::post(loops[0], [&held, wait = release.get_future().share()] {
    held.set_value();
    wait.wait();
  });
  held.get_future().wait();
  auto alone = std::async(std::launch::async, [&] { return send_on(loops[1], "/alone"); });
  bool served = alone.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(served);
  EXPECT_EQ(alone.get(), "/alone");
  ASSERT_EQ(send_on(loops[0], "/back"), "/back");
  EXPECT_EQ(origin.connections(), 1);
  std::lock_guard lock(mutex);
  EXPECT_EQ(peers.size(), 1u);
}

// An origin that answers the first request of each connection, then closes
// the connection when the next one arrives, without a word.
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

TEST(ClientTest, RequestsLostWithAKeptConnectionAreSentAgainOnlyWhenReplayable) {
  testing::TcpServer origin([](int fd) {
    if (ReadHead(fd).empty()) return;
    testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    ReadHead(fd);
  });
  std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  auto send = [&](const std::string& method, const char* key) {
    Request request = Get(authority, "/");
    request.method = method;
    if (key) request.header.Add(std::string_view(key), "k1");
    return Send(request);
  };
  ASSERT_FALSE(send("GET", nullptr).error);
  // Kept connection dropped: a GET goes again on a new connection.
  Fetched again = send("GET", nullptr);
  ASSERT_FALSE(again.error) << again.error->Text();
  EXPECT_EQ(again.body, "ok");
  EXPECT_EQ(origin.accepted(), 2);
  // A POST is not sent twice, unless it carries an idempotency key.
  Fetched post = send("POST", nullptr);
  ASSERT_TRUE(post.error);
  EXPECT_EQ(post.error->Text(), "origin closed the connection before answering");
  ASSERT_FALSE(send("GET", nullptr).error);
  Fetched keyed = send("POST", "Idempotency-Key");
  ASSERT_FALSE(keyed.error) << keyed.error->Text();
  EXPECT_EQ(keyed.body, "ok");
}

// What an origin may do to a kept connection while it idles: neither leaves
// it fit for the next request, which must go on a new connection (even a
// POST, which is never sent twice) and get its own answer.
TEST(ClientTest, AKeptConnectionTheOriginClosedOrSpokeOnIsNotUsedAgain) {
  struct Case {
    const char* name;
    const char* after_answer;  // null: the origin closes the connection
  };
  const Case cases[] = {
      {"closed", nullptr},
      {"unasked answer", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> spoke{0};
    testing::TcpServer origin([&](int fd) {
      if (ReadHead(fd).empty()) return;
      testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      if (c.after_answer) {
        // Later, apart from the answer, while the connection idles.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        testing::SendAll(fd, c.after_answer);
        ++spoke;
        ReadHead(fd);
      } else {
        ++spoke;
      }
    });
    std::string authority = "127.0.0.1:" + std::to_string(origin.port());
    Request first = Get(authority, "/");
    ASSERT_EQ(Send(first).body, "ok");
    for (int i = 0; i < 100 && spoke.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(spoke.load(), 1);
    // Time for the origin's close (once its handler returns) or its bytes to
    // reach the client's end of the connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Request post = Get(authority, "/");
    post.method = "POST";
    Fetched got = Send(post);
    ASSERT_FALSE(got.error) << got.error->Text();
    EXPECT_EQ(got.body, "ok");
    EXPECT_EQ(origin.accepted(), 2);
  }
}

// A loop's kept connections close when the loop goes; the loops that remain
// dial afresh rather than ask it for one.
TEST(ClientTest, ALoopsKeptConnectionsCloseWithTheLoop) {
  std::atomic<int> closed{0};
  testing::TcpServer origin([&](int fd) {
    while (!ReadHead(fd).empty()) {
      testing::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    ++closed;
  });
  std::string authority = "127.0.0.1:" + std::to_string(origin.port());
  {
    asio::io_context loop(1);
    auto busy = asio::make_work_guard(loop);
    std::thread runner([&loop] { loop.run(); });
    Request request = Get(authority, "/");
    EXPECT_EQ(SendOn(loop, request).body, "ok");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(closed.load(), 0);  // kept
    busy.reset();
    loop.stop();
    runner.join();
  }
  for (int i = 0; i < 250 && closed.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(closed.load(), 1);
  Request again = Get(authority, "/");
  EXPECT_EQ(SendOn(TwoLoops()[1], again).body, "ok");
  EXPECT_EQ(origin.accepted(), 2);
}

TEST(ClientTest, RefusedConnectionIsAnError) {
  int port;
  {
    Origin gone;
    port = gone.port();
  }
  Request request = Get("127.0.0.1:" + std::to_string(port), "/");
  Fetched got = Send(request);
  ASSERT_TRUE(got.error);
  EXPECT_NE(got.error->Text().find("127.0.0.1"), std::string::npos) << got.error->Text();
}

// An https origin whose TLS handshake never ends: its own limit ends the
// request, well before the connection's.
TEST(ClientTest, AStalledTlsHandshakeEndsTheRequest) {
  // Connections complete in the listen queue; nobody ever answers them.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Request request = Get("127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "/");
  request.url.scheme = "https";
  Fetched got = Send(request);
  close(listener);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "net/http: TLS handshake timeout");
}

TEST(ClientTest, SchemeAndHostAreRequired) {
  Request origin_form = Get("", "/page");
  origin_form.url.scheme = "";
  Fetched got = Send(origin_form);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "unsupported protocol scheme \"\"");

  Request no_host = Get("", "/page");
  got = Send(no_host);
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "http: no Host in request URL");
}

TEST(ClientTest, CancellationEndsTheOutgoingRequest) {
  std::promise<bool> gone;
  Origin origin(
      [&](OriginExchange& e) { gone.set_value(e.WaitClientGone(std::chrono::seconds(10))); });
  Request request = Get(origin.authority(), "/slow");
  std::future<Fetched> result =
      std::async(std::launch::async, [&request] { return Send(request); });
  ASSERT_TRUE(origin.WaitForRequests(1));
  request.cancel->Fire();
  Fetched got = result.get();
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->Text(), "context canceled");
  EXPECT_TRUE(gone.get_future().get());
}

TEST(ClientTest, EachLoopSendsThroughAMultiHandleOfItsOwn) {
  asio::io_context* loops = TwoLoops();
  EXPECT_EQ(&Client::Of(loops[0]), &Client::Of(loops[0]));
  EXPECT_NE(&Client::Of(loops[0]), &Client::Of(loops[1]));
  // Through the upstream proxy, libcurl's way: loop 0 sends first, then is
  // held up; loop 1's request still goes and comes back without it.
  Request first = Get("0.0.0.0:1", "/zero");
  ASSERT_EQ(SendOn(loops[0], first).body, "via proxy http://0.0.0.0:1/zero");
  std::promise<void> release;
  std::promise<void> held;
  asio::post(loops[0], [&held, wait = release.get_future().share()] {
    held.set_value();
    wait.wait();
  });
  held.get_future().wait();
  Request second = Get("0.0.0.0:1", "/one");
  Fetched got = SendOn(loops[1], second);
  release.set_value();
  EXPECT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.body, "via proxy http://0.0.0.0:1/one");
}

TEST(ClientTest, UpstreamProxyFromTheEnvironment) {
  Upstream& u = Upstreams();
  // 0.0.0.0 is not a loopback address, so it goes through the proxy; were it
  // not, the connection would still stay on this machine.
  Request proxied = Get("0.0.0.0:1", "/via", "x=1");
  Fetched got = Send(proxied);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.body, "via proxy http://0.0.0.0:1/via?x=1");
  OriginRequest seen = u.proxy.requests().back();
  EXPECT_FALSE(seen.Has("Proxy-Connection"));
  EXPECT_EQ(seen.Get("Host"), "0.0.0.0:1");

  // Named in NO_PROXY: direct.
  Request direct = Get("0.0.0.0:" + std::to_string(u.direct.port()), "/");
  got = Send(direct);
  ASSERT_FALSE(got.error) << got.error->Text();
  EXPECT_EQ(got.body, "direct");
}

}  // namespace
}  // namespace vantrel::http_client
