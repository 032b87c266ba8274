#pragma once

// What the outgoing client's tests share: loops to send on, requests and
// their whole answers, and a few helpers for origins of their own.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "http/handler.h"
#include "http_client/client.h"
#include "net/proxy_env.h"

namespace vantrel::http_client::client_testing {

namespace asio = boost::asio;
using http::BodyReader;
using http::Header;
using http::Request;
using http::Task;

// The threads that run the tests' loops. They are stopped and joined once
// the tests are done: left running into the process's exit, they would go on
// serving while the exit handlers (OpenSSL's, curl's, static objects) tear
// down what they use.
struct FixtureThreads {
  std::mutex mutex;
  std::vector<asio::io_context*> loops;
  std::vector<std::thread> threads;
};
inline FixtureThreads& TheFixtureThreads() {
  static auto* threads = new FixtureThreads;
  return *threads;
}
inline void RunFixtureLoop(asio::io_context& loop, int threads) {
  FixtureThreads& all = TheFixtureThreads();
  std::lock_guard lock(all.mutex);
  all.loops.push_back(&loop);
  for (int i = 0; i < threads; ++i) {
    all.threads.emplace_back([&loop] {
      auto busy = asio::make_work_guard(loop);
      loop.run();
    });
  }
}
class StopFixtureLoops : public ::testing::Environment {
 public:
  void TearDown() override {
    FixtureThreads& all = TheFixtureThreads();
    std::lock_guard lock(all.mutex);
    for (asio::io_context* loop : all.loops) loop->stop();
    for (std::thread& thread : all.threads) thread.join();
    all.threads.clear();
  }
};
inline ::testing::Environment* const kStopFixtureLoops =
    ::testing::AddGlobalTestEnvironment(new StopFixtureLoops);

// An io_context run by two threads, each request on a strand of its own.
inline asio::io_context& Loop() {
  static asio::io_context* context = [] {
    auto* c = new asio::io_context(2);
    RunFixtureLoop(*c, 2);
    return c;
  }();
  return *context;
}

template <class T>
inline T Run(std::function<Task<T>()> make) {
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

inline char PatternByte(uint64_t i) { return static_cast<char>((i * 131 + (i >> 12)) & 0xff); }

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
inline std::string UpstreamProxy(const Request& request) {
  static const net::ProxySelector proxies(net::ProxyEnvironment::FromEnvironment());
  std::string scheme = ToLower(request.url.scheme);
  if ((scheme != "http" && scheme != "https") || request.url.host.empty()) return "";
  Result<std::string> proxy = proxies.ProxyFor(scheme, request.url.host);
  return proxy ? *proxy : "";
}

// Sends the request and reads the whole answer (or checks it against the
// pattern without keeping it).
inline Task<Fetched> Fetch(Request& request, bool pattern = false) {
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

inline Request Get(const std::string& authority, std::string path, std::string query = "") {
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

inline Fetched Send(Request& request, bool pattern = false) {
  return Run<Fetched>([&request, pattern] { return Fetch(request, pattern); });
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
inline std::vector<Fetched> SendTogether(const std::string& authority, const std::string& path,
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

// Two event loops of one thread each, as the server runs them. They live as
// long as the tests.
inline asio::io_context* TwoLoops() {
  static asio::io_context* loops = [] {
    auto* made = new asio::io_context[2]{asio::io_context(1), asio::io_context(1)};
    for (int i = 0; i < 2; ++i) RunFixtureLoop(made[i], 1);
    return made;
  }();
  return loops;
}

// Sends the request from a coroutine on `loop` and waits for the whole answer.
inline Fetched SendOn(asio::io_context& loop, Request& request) {
  std::promise<Fetched> done;
  asio::co_spawn(loop.get_executor(), Fetch(request),
                 [&done](std::exception_ptr, Fetched got) { done.set_value(std::move(got)); });
  return done.get_future().get();
}

// The head of the next request on a blocking socket; empty at its end.
inline std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

}  // namespace vantrel::http_client::client_testing
