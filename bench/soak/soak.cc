// Soak run: vantrel on loopback holding thousands of tunnels while hundreds
// of gRPC streams and HTTP requests stay in flight, some of them cancelled at
// random. Every byte that comes back is checked. At the end vantrel's
// descriptors and resident memory must be back near where they started.
//
//   soak [--seconds N] [--tunnels N] [--streams N] [--requests N]
//
// Exits non-zero on any error or when descriptors or memory did not return.
// SOAK_DEBUG=1 lists vantrel's descriptors and connections after settling;
// SOAK_NO_RESET=1 makes cancelled HTTP clients close without a reset;
// SOAK_CANCEL=get or put cancels only downloads or only uploads.
#include <dirent.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "fixtures/grpc_gateway.h"
#include "fixtures/origin.h"
#include "fixtures/process.h"

namespace vantrel::testing {
namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  // Each of `requests` and `streams` becomes one worker thread per unit, while `tunnels` is shared
  // out among four threads, so raising the first two costs threads and raising the last mainly
  // costs descriptors.
  int seconds = 180;
  int tunnels = 2000;
  int streams = 200;
  int requests = 200;
};

// ---- counters ----------------------------------------------------------------

struct Kind {
  const char* name;
  // A request, stream or tunnel that is abandoned on purpose counts in `cancelled` and not in
  // `done`. The counters are atomic because many workers add to them while Main prints them.
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> cancelled{0};
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> errors{0};
};
Kind tunnels_kind{"tunnel echo"};
Kind grpc_kind{"gRPC streams"};
Kind http_kind{"HTTP requests"};

std::mutex error_mutex;
std::vector<std::string> error_texts;

// The count goes up for every failure, but only the first 30 texts are kept, so a run that fails
// continually does not fill memory with messages. The texts need the mutex, since workers of all
// three kinds append to the same vector.
void Failed(Kind& kind, const std::string& text) {
  ++kind.errors;
  std::lock_guard lock(error_mutex);
  if (error_texts.size() < 30) error_texts.push_back(std::string(kind.name) + ": " + text);
}

// Workers look at this only between operations. One that is waiting for an answer finishes or
// times out first, so joining the workers can take as long as their socket timeouts or call
// deadline.
std::atomic<bool> stopping{false};

// The byte at `i` of the stream named `seed`.
inline char PatternByte(uint64_t seed, uint64_t i) {
  // The `i >> 11` term keeps the pattern from simply repeating every 256 bytes, which would hide a
  // block delivered at the wrong offset. With seed 0, bytes 0 and 256 are both 0, but byte 2048 is
  // 1, because 2048 * 131 ends in a zero byte and the shift adds one.
  uint64_t x = (seed * 0x9e3779b97f4a7c15ull) ^ (i * 131 + (i >> 11));
  return static_cast<char>((x ^ (x >> 29)) & 0xff);
}

// Each byte depends only on the seed and its absolute offset, so pieces made with different `from`
// values join into the same data as one call from 0. The origin sends in pieces and HttpWorker
// compares with the whole, and both rely on this.
std::string Pattern(uint64_t seed, uint64_t from, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = PatternByte(seed, from + i);
  return out;
}

// Passing the previous result as `h` continues a hash: Fnv(b, Fnv(a)) equals the hash of a
// followed by b. That lets the origin hash an upload as it arrives while the client hashes it in
// one go. The cast to unsigned char stops bytes from 0x80 up from being sign-extended into the
// high bits.
uint64_t Fnv(std::string_view data, uint64_t h = 1469598103934665603ull) {
  for (char c : data) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// With these set, a blocking recv or send that makes no progress fails after `seconds` instead of
// holding its thread forever.
void SetTimeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void CloseHard(int fd) {
  // Lingering switched on with a time of zero makes close() drop unsent data and send a reset, so
  // the other side sees an aborted connection and not an orderly end.
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// ---- vantrel's descriptors and memory -------------------------------------------

// The open descriptors other than pipes: tunnels keep a few emptied pipes per
// loop thread for the next tunnel, a bounded reserve rather than a leak.
int OpenFds(pid_t pid) {
  // Stays 0 when the directory cannot be opened, as happens once the process is gone. The result
  // is therefore no proof that the process still runs.
  int n = 0;
  std::string path = "/proc/" + std::to_string(pid) + "/fd/";
  if (DIR* dir = opendir(path.c_str())) {
    char target[128];
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      ssize_t len = readlink((path + e->d_name).c_str(), target, sizeof target - 1);
      // readlink writes no terminator, so the view is cut to five bytes, and only after the length
      // shows that they were written. A descriptor that closes between readdir and readlink gives
      // -1 and is counted.
      n += !(len > 5 && std::string_view(target, 5) == "pipe:");
    }
    closedir(dir);
  }
  return n;
}

long RssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // The line reads like "VmRSS:   5120 kB". stol skips the blanks after the label and stops at
    // the unit, giving 5120.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  // Reached when the process is gone or its status has no VmRSS line, as for one that has ended
  // but has not been waited for.
  return -1;
}

// ---- peers -------------------------------------------------------------------------

// An echoing TCP peer for the tunnels, on one epoll thread.
class EchoPeer {
 public:
  EchoPeer() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 4096);
    socklen_t len = sizeof addr;
    // The bind used port 0, so the kernel chose the port, and this call is what reveals it.
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    // The listener is registered before the thread starts. From then on the descriptors and
    // `pending_` belong to the loop thread, which is why they have no lock.
    Watch(listen_, EPOLLIN);
    thread_ = std::thread([this] { Run(); });
  }
  ~EchoPeer() {
    // The loop wakes at least every 100 ms to look at this flag. The join must come before the
    // closes, or the loop could still be using descriptors and the map while they are torn down.
    done_ = true;
    thread_.join();
    for (auto& [fd, pending] : pending_) close(fd);
    close(listen_);
    close(epoll_);
  }
  int port() const { return port_; }

 private:
  void Watch(int fd, uint32_t events, int op = EPOLL_CTL_ADD) {
    epoll_event e{};
    e.events = events;
    e.data.fd = fd;
    epoll_ctl(epoll_, op, fd, &e);
  }
  void Drop(int fd) {
    // The entry has to go together with the descriptor: the next accept may return the same
    // number, and an old entry would hand its leftover bytes to the new connection. Closing also
    // takes the descriptor out of epoll.
    pending_.erase(fd);
    close(fd);
  }
  // Each connection is either reading, with an empty entry in `pending_`, or writing, with the
  // unsent rest of a reply there. At most one buffer of 64 KiB is held per connection, so a client
  // that does not read its echo is slowed down and does not make the peer grow.
  void Run() {
    epoll_event events[256];
    char buffer[65536];
    while (!done_) {
      int n = epoll_wait(epoll_, events, 256, 100);
      for (int i = 0; i < n; ++i) {
        int fd = events[i].data.fd;
        if (fd == listen_) {
          for (int c;
               (c = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            // Creates the empty entry. Besides meaning "ready to read", having a key in the map is
            // what lets the destructor find and close the connection.
            pending_[c];
            Watch(c, EPOLLIN | EPOLLRDHUP);
          }
          continue;
        }
        std::string& out = pending_[fd];
        bool gone = false;
        // A non-empty entry means the event came from waiting for EPOLLOUT, so the old reply has
        // to go out before anything new is read.
        if (out.empty()) {
          ssize_t r = read(fd, buffer, sizeof buffer);
          if (r > 0) {
            out.assign(buffer, static_cast<size_t>(r));
          } else if (r == 0 || errno != EAGAIN) {
            // A read happens only when nothing is waiting to be sent, so at end of stream all
            // earlier data has been echoed and the connection can be dropped at once.
            gone = true;
          }
        }
        while (!gone && !out.empty()) {
          // MSG_NOSIGNAL turns a write to a closed connection into an error return. Without it
          // SIGPIPE would end the whole soak process.
          ssize_t w = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
          if (w > 0) {
            out.erase(0, static_cast<size_t>(w));
          } else if (w < 0 && errno == EAGAIN) {
            break;
          } else {
            gone = true;
          }
        }
        if (gone) {
          Drop(fd);
        } else {
          // Stop reading while a reply waits to be written.
          Watch(fd, out.empty() ? EPOLLIN | EPOLLRDHUP : EPOLLOUT, EPOLL_CTL_MOD);
        }
      }
    }
  }

  int listen_ = -1;
  int epoll_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false};
  std::unordered_map<int, std::string> pending_;
  std::thread thread_;
};

// An HTTP/1.1 origin: GET /data/<size>/<seed> answers the pattern; PUT
// /sum/<seed> answers the FNV-1a hash of the body. One detached thread per
// connection; keep-alive.
class SoakOrigin {
 public:
  SoakOrigin() {
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_, 4096);
    socklen_t len = sizeof addr;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The lambda copies the descriptor and does not capture `this`, because the detached thread is
    // never joined and may run for longer than the object exists.
    std::thread([fd = listen_] {
      for (;;) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR || errno == ECONNABORTED) continue;
          return;
        }
        std::thread([c] {
          Serve(c);
          close(c);
        }).detach();
      }
    }).detach();
  }
  int port() const { return port_; }

 private:
  int listen_ = -1;
  int port_ = 0;

  static void Serve(int fd) {
    SetTimeouts(fd, 60);
    // Bytes received beyond the current head or body stay here for the next step. The start of an
    // upload often arrives in the same recv as its head, and would be lost if the buffer were
    // cleared per request.
    std::string pending;
    char buffer[65536];
    for (;;) {
      size_t end;
      while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<size_t>(n));
      }
      std::string head = pending.substr(0, end);
      pending.erase(0, end + 4);
      unsigned long long size = 0, seed = 0;
      if (head.starts_with("GET ") &&
          sscanf(head.c_str(), "GET /data/%llu/%llu", &size, &seed) == 2) {
        if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"))
          return;
        // The body is generated and sent in blocks of 64 KiB, so a large answer never sits in
        // memory whole. For a size of 150000 the blocks are 65536, 65536 and 18928 bytes; for size
        // 0 only the head is sent.
        for (uint64_t at = 0; at < size; at += 65536) {
          if (!SendAll(fd, Pattern(seed, at, std::min<uint64_t>(65536, size - at)))) return;
        }
        continue;
      }
      size_t cl = head.find("Content-Length: ");
      // A body is accepted only with a declared length. Anything else ends the connection, which
      // the proxy's client then sees as a failed request.
      if (!head.starts_with("PUT ") || cl == std::string::npos) return;
      uint64_t left = std::stoull(head.substr(cl + 16));
      uint64_t hash = Fnv("");
      while (left > 0) {
        if (pending.empty()) {
          ssize_t n = recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) return;
          pending.append(buffer, static_cast<size_t>(n));
        }
        // Taking no more than `left` leaves any bytes of a following request in `pending`, where
        // the next round looks for its head.
        size_t take = std::min<uint64_t>(left, pending.size());
        hash = Fnv(std::string_view(pending).substr(0, take), hash);
        pending.erase(0, take);
        left -= take;
      }
      std::string body = std::to_string(hash);
      if (!SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body))
        return;
    }
  }
};

// An echoing gRPC gateway that keeps no record of its calls.
class EchoReactor final : public grpc::ServerGenericBidiReactor {
 public:
  // One buffer is enough because reads and writes strictly alternate: a read starts only when the
  // write has finished, and the other way round. gRPC uses the buffer until the matching callback,
  // so starting both at once would corrupt the message.
  EchoReactor() { StartRead(&buffer_); }
  void OnReadDone(bool ok) override {
    // A failed read usually means the client has half-closed after its last message. Ending with
    // OK here is what lets GrpcWorker see a good status after WritesDone.
    if (!ok) return Finish(grpc::Status::OK);
    StartWrite(&buffer_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) return Finish(grpc::Status(grpc::StatusCode::CANCELLED, "gone"));
    StartRead(&buffer_);
  }
  // gRPC makes no further use of the reactor after this callback, so it is the one place where the
  // object made in CreateReactor can be freed.
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer buffer_;
};

class EchoService final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new EchoReactor;
  }
};

// ---- load ---------------------------------------------------------------------------

int OpenTunnel(int proxy_port, int echo_port) {
  int fd = ConnectTcp("127.0.0.1", proxy_port);
  if (fd < 0) return -1;
  SetTimeouts(fd, 30);
  std::string target = "127.0.0.1:" + std::to_string(echo_port);
  SendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  std::string answer = RecvUntil(fd, "\r\n\r\n", std::chrono::seconds(30));
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n")) {
    Failed(tunnels_kind, "CONNECT answered: " + answer.substr(0, 60));
    close(fd);
    return -1;
  }
  return fd;
}

// Holds `count` tunnels; round trips on random ones, and replaces some,
// now and then abandoning one in the middle of a transfer.
void TunnelWorker(int proxy_port, int echo_port, int count, uint64_t seed, std::atomic<int>& held) {
  std::mt19937_64 random(seed);
  std::vector<int> fds;
  for (int i = 0; i < count && !stopping; ++i) {
    int fd = OpenTunnel(proxy_port, echo_port);
    if (fd >= 0) {
      fds.push_back(fd);
      ++held;
    }
  }
  // The upper half holds the worker's seed and the lower half counts payloads, so no two tunnel
  // workers send the same pattern. Data that crossed from one tunnel into another therefore shows
  // up as a difference.
  uint64_t serial = seed << 32;
  while (!stopping && !fds.empty()) {
    size_t k = random() % fds.size();
    uint64_t roll = random() % 100;
    size_t size = 1 + random() % 32768;
    std::string data = Pattern(++serial, 0, size);
    // About three rounds in a hundred give up a tunnel: 0 resets it just after sending data, 1
    // resets it while idle, and 2 closes it in an orderly way with nothing outstanding.
    if (roll < 3) {
      // Abandon this one, sometimes with a transfer under way, and open another.
      if (roll == 0) SendAll(fds[k], data);
      if (roll < 2) {
        CloseHard(fds[k]);
      } else {
        close(fds[k]);
      }
      ++tunnels_kind.cancelled;
      int fd = OpenTunnel(proxy_port, echo_port);
      if (fd < 0) {
        // When no replacement opens, the slot is removed so that later rounds do not pick a closed
        // descriptor. The worker ends by itself if its last slot goes.
        fds.erase(fds.begin() + static_cast<long>(k));
        --held;
      } else {
        fds[k] = fd;
      }
      continue;
    }
    if (!SendAll(fds[k], data)) {
      Failed(tunnels_kind, "send failed");
      continue;
    }
    std::string back = RecvExactly(fds[k], size, std::chrono::seconds(30));
    if (back != data) {
      Failed(tunnels_kind, "echo differs: " + std::to_string(back.size()) + " of " +
                               std::to_string(size) + " bytes back");
      continue;
    }
    ++tunnels_kind.done;
    // Counted twice because the payload crosses the proxy in both directions.
    tunnels_kind.bytes += 2 * size;
  }
  for (int fd : fds) close(fd);
}

void HttpWorker(int proxy_port, int origin_port, uint64_t seed) {
  std::mt19937_64 random(seed);
  uint64_t serial = seed << 32;
  // -1 means that the next round has to connect. A connection is kept across requests until a
  // cancel or a wrong answer, so keep-alive is exercised as well.
  int fd = -1;
  std::string pending;
  const std::string base = "http://127.0.0.1:" + std::to_string(origin_port);
  while (!stopping) {
    if (fd < 0) {
      fd = ConnectTcp("127.0.0.1", proxy_port);
      // Leftover bytes belong to the old connection and would be read as the start of the first
      // answer on the new one.
      pending.clear();
      if (fd < 0) {
        Failed(http_kind, "connect failed");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      SetTimeouts(fd, 30);
    }
    // One number decides everything: even means GET and odd means PUT, below 10 means cancel, and
    // below 5 means cancel with a reset. So 4 is a download left with a reset, 7 is an upload
    // closed in an orderly way, and 42 is a complete download.
    uint64_t roll = random() % 100;
    uint64_t size = random() % (256 << 10);
    uint64_t id = ++serial;
    bool cancel = roll < 10;
    if (const char* only = getenv("SOAK_CANCEL")) {
      // Cancel only downloads ("get") or only uploads ("put").
      cancel = cancel && (roll % 2 == 0) == (std::string_view(only) == "get");
    }
    if (roll % 2 == 0) {
      if (cancel) size += 8192;  // more than the part read before leaving
      SendAll(fd, "GET " + base + "/data/" + std::to_string(size) + "/" + std::to_string(id) +
                      " HTTP/1.1\r\nHost: x\r\n\r\n");
      if (cancel) {
        // Leave part-way through the download.
        RecvExactly(fd, 1 + random() % 4096, std::chrono::seconds(30));
        if (roll < 5 && !getenv("SOAK_NO_RESET"))
          CloseHard(fd);
        else
          close(fd);
        fd = -1;
        ++http_kind.cancelled;
        continue;
      }
      HttpResponse r = ReadResponse(fd, pending, false, std::chrono::seconds(30));
      if (r.status != 200 || !r.complete || r.body != Pattern(id, 0, size)) {
        Failed(http_kind, "GET " + std::to_string(size) + ": status " + std::to_string(r.status) +
                              ", " + std::to_string(r.body.size()) + " bytes");
        // After a wrong or partial answer it is unknown where the next one would begin, so the
        // connection is given up and not reused.
        close(fd);
        fd = -1;
        continue;
      }
      http_kind.bytes += size;
    } else {
      std::string body = Pattern(id, 0, size);
      std::string head = "PUT " + base + "/sum/" + std::to_string(id) +
                         " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) +
                         "\r\n\r\n";
      if (cancel) {
        // Leave part-way through the upload.
        SendAll(fd, head + body.substr(0, size / 2));
        if (roll < 5 && !getenv("SOAK_NO_RESET"))
          CloseHard(fd);
        else
          close(fd);
        fd = -1;
        ++http_kind.cancelled;
        continue;
      }
      SendAll(fd, head + body);
      HttpResponse r = ReadResponse(fd, pending, false, std::chrono::seconds(30));
      if (r.status != 200 || r.body != std::to_string(Fnv(body))) {
        Failed(http_kind, "PUT " + std::to_string(size) + ": status " + std::to_string(r.status) +
                              ", " + r.body.substr(0, 80));
        close(fd);
        fd = -1;
        continue;
      }
      http_kind.bytes += size;
    }
    ++http_kind.done;
  }
  if (fd >= 0) close(fd);
}

// A payload the relay accepts: field 1, bytes.
std::string Message(uint64_t id, size_t size) {
  // 0x0a is the protobuf tag for field 1 with a length-delimited value: (1 << 3) | 2. The length
  // follows as a varint, seven bits per byte from the low end, with the top bit set while more
  // follow. A size of 300 gives 0xac 0x02, and size 0 gives a single zero byte.
  std::string out = "\x0a";
  for (uint64_t v = size;; v >>= 7) {
    if (v < 0x80) {
      out.push_back(static_cast<char>(v));
      break;
    }
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  }
  return out + Pattern(id, 0, size);
}

void GrpcWorker(const std::shared_ptr<grpc::Channel>& channel, uint64_t seed) {
  std::mt19937_64 random(seed);
  uint64_t serial = seed << 32;
  while (!stopping) {
    GrpcCall call(channel, "/soak.Echo/Stream", [](grpc::ClientContext& c) {
      // The deadline also bounds a stream that went wrong: WritesDone is then skipped, the gateway
      // keeps waiting for a message, and the Read after the loop would otherwise have nothing to
      // end it.
      c.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    });
    int messages = 1 + static_cast<int>(random() % 20);
    // About one stream in ten is cancelled, before message number `cancel_at` is sent. With 0
    // nothing is sent at all; -1 never matches.
    int cancel_at = random() % 100 < 10 ? static_cast<int>(random() % messages) : -1;
    bool ok = true;
    for (int i = 0; i < messages && ok && !stopping; ++i) {
      if (i == cancel_at) break;
      std::string message = Message(++serial, random() % (32 << 10));
      if (!call.Write(message)) {
        ok = false;
        break;
      }
      std::optional<std::string> back = call.Read();
      if (!back || *back != message) {
        Failed(grpc_kind, "echo differs or missing");
        ok = false;
        break;
      }
      grpc_kind.bytes += 2 * message.size();
    }
    if (cancel_at >= 0 || stopping) {
      call.Cancel();
      grpc::Status status = call.Finish();
      // The client has not half-closed on this path, so the gateway is still expecting messages
      // and has had no reason to finish with OK. Any status but CANCELLED means that the cancel
      // was not reported properly.
      if (status.error_code() != grpc::StatusCode::CANCELLED) {
        Failed(grpc_kind, "cancelled call ended with " + std::to_string(status.error_code()) + " " +
                              status.error_message());
      }
      ++grpc_kind.cancelled;
      continue;
    }
    if (ok) call.WritesDone();
    // After WritesDone the stream must end without another message. A surplus one is an error even
    // when the status is OK. A stream whose echo already differed is reported again below, so it
    // can count as two errors.
    std::optional<std::string> extra = call.Read();
    grpc::Status status = call.Finish();
    if (!ok || extra || !status.ok()) {
      Failed(grpc_kind, "stream ended with " + std::to_string(status.error_code()) + " " +
                            status.error_message());
      continue;
    }
    ++grpc_kind.done;
  }
}

int ParseInt(const char* text) { return std::atoi(text); }

int Main(int argc, char** argv) {
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    int value = ParseInt(argv[i + 1]);
    if (flag == "--seconds")
      args.seconds = value;
    else if (flag == "--tunnels")
      args.tunnels = value;
    else if (flag == "--streams")
      args.streams = value;
    else if (flag == "--requests")
      args.requests = value;
    else {
      std::fprintf(stderr,
                   "usage: soak [--seconds N] [--tunnels N] [--streams N] [--requests N]\n");
      return 2;
    }
  }
  // Both this process and vantrel (which inherits it) need a descriptor
  // for every tunnel end.
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Per tunnel this process holds the client end and the echo peer's end. The defaults need 2 *
  // 2000 + 4 * 200 + 1000 = 5800. Streams are left out because they share four channels.
  const rlim_t needed = static_cast<rlim_t>(2 * args.tunnels + 4 * args.requests + 1000);
  if (limit.rlim_cur < needed) {
    std::fprintf(stderr, "descriptor limit %llu is below the %llu this run needs\n",
                 static_cast<unsigned long long>(limit.rlim_cur),
                 static_cast<unsigned long long>(needed));
    return 2;
  }

  EchoPeer echo;
  SoakOrigin origin;
  // The builder keeps only a pointer to the service, so it has to be declared before the server in
  // order to be destroyed after it.
  EchoService service;
  grpc::ServerBuilder builder;
  // Filled in by BuildAndStart, so the configuration with the gateway's address can only be
  // written after that call.
  int gateway_port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &gateway_port);
  builder.RegisterCallbackGenericService(&service);
  builder.SetMaxReceiveMessageSize(INT_MAX);
  builder.SetMaxSendMessageSize(INT_MAX);
  std::unique_ptr<grpc::Server> gateway = builder.BuildAndStart();

  TempDir dir;
  int http_port = FreePort();
  int grpc_port = FreePort();
  std::string config = dir.Write(
      "vantrel.yml",
      "server:\n  http:\n    port: " + std::to_string(http_port) + "\n    pprof_port: " +
          std::to_string(FreePort()) + "\n  grpc:\n    port: " + std::to_string(grpc_port) +
          "\n    start_timeout: 0s\nclient:\n  grpc:\n    grpc_gateway:\n      addresses: "
          "[\"127.0.0.1:" +
          std::to_string(gateway_port) +
          "\"]\nlogger:\n  level: warn\n  encoding: json\n  disableStacktrace: true\n");
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                           "no_proxy", "grpc_proxy"}) {
    env[name] = std::nullopt;
  }
  Process vantrel(VantrelArgs({"-config", config}), env);
  bool up = false;
  // Tries for about ten seconds, since a refused connection on loopback returns at once and each
  // try then waits 50 ms.
  for (int i = 0; i < 200 && !up; ++i) {
    int fd = ConnectTcp("127.0.0.1", http_port);
    if (fd >= 0) {
      close(fd);
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!up) {
    std::fprintf(stderr, "vantrel did not start:\n%s\n", vantrel.Stderr().c_str());
    return 1;
  }
  const pid_t pid = vantrel.pid();
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int i = 0; i < 4; ++i) {
    grpc::ChannelArguments channel_args;
    channel_args.SetInt("soak.channel", i);  // a connection of its own
    // The environment prepared above is for vantrel only. This process keeps its own, so its
    // channels must be told separately not to go through a proxy.
    channel_args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
    channel_args.SetMaxReceiveMessageSize(INT_MAX);
    channel_args.SetMaxSendMessageSize(INT_MAX);
    channels.push_back(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(grpc_port),
                                                 grpc::InsecureChannelCredentials(), channel_args));
  }
  // Warm-up: one of each, so that lasting state is made before the baseline.
  for (const auto& channel : channels) {
    GrpcCall call(channel, "/soak.Echo/Stream");
    call.Write(Message(1, 10));
    call.Read();
    call.WritesDone();
    call.Read();
    if (!call.Finish().ok()) Failed(grpc_kind, "warm-up call failed");
  }
  {
    std::string pending;
    int fd = ConnectTcp("127.0.0.1", http_port);
    SendAll(fd, "GET http://127.0.0.1:" + std::to_string(origin.port()) +
                    "/data/10/1 HTTP/1.1\r\nHost: x\r\n\r\n");
    ReadResponse(fd, pending);
    close(fd);
    fd = OpenTunnel(http_port, echo.port());
    if (fd >= 0) close(fd);
  }
  // Gives the warm-up connections time to close. If they were still counted in the baseline, the
  // same number of leaked descriptors would go unnoticed at the end.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int fds_start = OpenFds(pid);
  const long rss_start = RssKiB(pid);

  auto start = Clock::now();
  std::atomic<int> held{0};
  std::vector<std::thread> workers;
  const int tunnel_threads = 4;
  for (int t = 0; t < tunnel_threads; ++t) {
    // Integer division: 2000 tunnels give 500 per thread, while 10 give 2 per thread and so 8 in
    // all. `held` must go through std::ref, as std::thread copies its arguments and an atomic
    // cannot be copied.
    workers.emplace_back(TunnelWorker, http_port, echo.port(), args.tunnels / tunnel_threads,
                         1000 + t, std::ref(held));
  }
  for (int i = 0; i < args.requests; ++i) {
    workers.emplace_back(HttpWorker, http_port, origin.port(), 5000 + i);
  }
  for (int i = 0; i < args.streams; ++i) {
    workers.emplace_back(GrpcWorker, channels[i % channels.size()], 9000 + i);
  }

  int fds_peak = 0;
  long rss_peak = 0, rss_mid = 0;
  int held_peak = 0;
  const auto duration = std::chrono::seconds(args.seconds);
  auto next_report = start + std::chrono::seconds(30);
  while (Clock::now() - start < duration) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fds_peak = std::max(fds_peak, OpenFds(pid));
    long rss = RssKiB(pid);
    rss_peak = std::max(rss_peak, rss);
    held_peak = std::max(held_peak, held.load());
    // Takes the first sample at or after half-time, at about 90 s in a run of 180 s; zero marks it
    // as not yet taken. It is compared later with the memory at the end of the load.
    if (rss_mid == 0 && Clock::now() - start >= duration / 2) rss_mid = rss;
    if (!vantrel.Running()) {
      std::fprintf(stderr, "vantrel ended during the run:\n%s\n", vantrel.Stderr().c_str());
      stopping = true;
      // The threads must be joined even on this early way out: destroying a joinable std::thread
      // terminates the program, and the workers use `held` and the peers on this stack.
      for (auto& w : workers) w.join();
      return 1;
    }
    if (Clock::now() >= next_report) {
      next_report += std::chrono::seconds(30);
      std::fprintf(
          stderr,
          "%3llds: tunnels %d, echoes %llu, streams %llu, requests %llu, errors %llu, "
          "fds %d, rss %ld KiB\n",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
          held.load(), static_cast<unsigned long long>(tunnels_kind.done.load()),
          static_cast<unsigned long long>(grpc_kind.done.load()),
          static_cast<unsigned long long>(http_kind.done.load()),
          static_cast<unsigned long long>(tunnels_kind.errors + grpc_kind.errors +
                                          http_kind.errors),
          OpenFds(pid), rss);
    }
  }
  // Read before the workers are told to stop, so that it is measured under the same load as the
  // half-time value.
  const long rss_end_load = RssKiB(pid);
  stopping = true;
  for (auto& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Settle: every connection of the run is closed; what vantrel holds must
  // come back to where it was.
  const int fds_allowance = 4;
  auto settle_deadline = Clock::now() + std::chrono::seconds(30);
  int fds_end = OpenFds(pid);
  // Idle origin connections are subtracted because keeping them is the pool's job. With 20 at the
  // start and 30 now, of which 7 are pooled, 23 is within the limit of 24 and the wait ends.
  while (fds_end - ConnectionsTo(pid, origin.port()) > fds_start + fds_allowance &&
         Clock::now() < settle_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fds_end = OpenFds(pid);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Counted again right before `pooled`, so that the two numbers describe nearly the same moment
  // when one is subtracted from the other.
  fds_end = OpenFds(pid);
  const int pooled = ConnectionsTo(pid, origin.port());
  if (getenv("SOAK_DEBUG")) {
    std::system(("ls -l /proc/" + std::to_string(pid) +
                 "/fd | awk '{print $NF}' | sed 's/[0-9]//g' | sort | uniq -c")
                    .c_str());
    std::system(("ss -tanp | grep 'pid=" + std::to_string(pid) +
                 ",' | awk '{print $1, $5}' | sort | uniq -c | sort -rn | head -20")
                    .c_str());
  }
  // vantrel looks every ten seconds whether it holds much freed heap and
  // hands it back to the system: give it that long.
  const long rss_allowance = 96 * 1024;
  std::this_thread::sleep_for(std::chrono::seconds(11));
  const long rss_end = RssKiB(pid);

  std::printf(
      "\nsoak: %.0f s, %d tunnels held (peak), %d gRPC streams and %d HTTP requests in "
      "flight\n\n",
      seconds, held_peak, args.streams, args.requests);
  std::printf("| load | completed | cancelled | bytes checked | errors |\n");
  std::printf("| --- | ---: | ---: | ---: | ---: |\n");
  uint64_t errors = 0;
  for (Kind* k : {&tunnels_kind, &grpc_kind, &http_kind}) {
    std::printf("| %s | %llu | %llu | %.1f MiB | %llu |\n", k->name,
                static_cast<unsigned long long>(k->done.load()),
                static_cast<unsigned long long>(k->cancelled.load()),
                static_cast<double>(k->bytes.load()) / (1 << 20),
                static_cast<unsigned long long>(k->errors.load()));
    errors += k->errors;
  }
  std::printf("\n| vantrel | start | peak | end of load | after settling |\n");
  std::printf("| --- | ---: | ---: | ---: | ---: |\n");
  std::printf(
      "| descriptors | %d | %d | - | %d (%d of them idle origin connections in the "
      "outgoing client's pool) |\n",
      fds_start, fds_peak, fds_end, pooled);
  std::printf("| RSS (MiB) | %.1f | %.1f | %.1f (half-time %.1f) | %.1f |\n", rss_start / 1024.0,
              rss_peak / 1024.0, rss_end_load / 1024.0, rss_mid / 1024.0, rss_end / 1024.0);

  bool fail = false;
  if (errors > 0) {
    fail = true;
    // The texts can be read without the mutex here, since all workers have been joined.
    std::printf("\nerrors (first %zu):\n", error_texts.size());
    for (const std::string& e : error_texts) std::printf("  %s\n", e.c_str());
  }
  if (fds_end - pooled > fds_start + fds_allowance) {
    fail = true;
    std::printf("\ndescriptors did not return: %d at the start, %d after settling, %d pooled\n",
                fds_start, fds_end, pooled);
  }
  // The second half of the load must not have added much to the first, and
  // idle memory must come back near the start (the outgoing client's pooled
  // connections and what the allocator keeps stay).
  if (rss_end_load > rss_mid + rss_mid / 5 + 16 * 1024) {
    fail = true;
    std::printf("\nmemory grew in the second half of the load: %ld -> %ld KiB\n", rss_mid,
                rss_end_load);
  }
  if (rss_end > rss_start + rss_allowance) {
    fail = true;
    std::printf("\nmemory did not return: %ld KiB at the start, %ld KiB after settling\n",
                rss_start, rss_end);
  }
  // Needed besides the checks above: for a process that died after the load, OpenFds gives 0 and
  // RssKiB gives -1, and both would pass as having returned to the start.
  if (!vantrel.Running()) {
    fail = true;
    std::printf("\nvantrel is no longer running\n");
  }
  std::printf("\n%s\n", fail ? "FAIL" : "PASS");
  // The deadline makes gRPC cancel calls that are still open after a second, so that shutting down
  // does not wait for them indefinitely.
  gateway->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return fail ? 1 : 0;
}

}  // namespace
}  // namespace vantrel::testing

int main(int argc, char** argv) { return vantrel::testing::Main(argc, argv); }
