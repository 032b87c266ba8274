// A gRPC load pair for scaling measurements, written on nghttp2 directly so
// that neither side is the limit when vantrel runs on several loops:
//
//   grpc_load gateway [--threads T]
//     answers every unary call by echoing its request message with status 0;
//     each thread has its own epoll loop, and the connections are dealt to
//     them in turn (a caller's few connections, one per vantrel loop, must
//     not meet on one thread). Prints "port N" once ready and runs until
//     killed.
//
//   grpc_load call --target HOST:PORT [--threads T] [--connections C]
//                  [--streams S] [--size B] [--seconds D] [--warmup W]
//     keeps S unary calls in flight on each of C connections, spread over T
//     threads (one epoll loop each); every answer is compared byte for byte
//     with its request and must end with grpc-status 0. After a warm-up of W
//     seconds it counts the calls that end within D seconds and prints
//       calls N seconds X rate R p50_us P p99_us Q errors E
//     The exit status is 1 when a call failed.
//
// Plaintext HTTP/2 with prior knowledge, loopback only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPath[] = "/bench.B/Echo";
// Each stream's receive window is 1 MiB, and Settings gives the whole connection 16 times that.
constexpr int32_t kWindow = 1 << 20;

// The gRPC frame of a message of `size` bytes that is one length-delimited
// field with a repeating body, valid for the relay's payload check.
std::string Framed(size_t size) {
  std::string message;
  // The first guess leaves room for the key and two length bytes; the loop then shrinks body until
  // the message fits. Size 200 gives body 197, length bytes C5 01 and exactly 200 bytes. Size 64
  // gives body 61 with one length byte, so the message is 63 bytes, one short of what was asked.
  // Size 20000 needs three length bytes, so body drops once, from 19997 to 19996.
  size_t body = size > 3 ? size - 3 : 0;  // key, two length bytes at most for 16 KiB
  std::string len;
  for (;;) {
    len.clear();
    size_t v = body;
    do {
      len.push_back(static_cast<char>((v & 0x7f) | (v >= 0x80 ? 0x80 : 0)));
      v >>= 7;
    } while (v);
    // The test on body ends the loop for sizes too small to hold a key and a length: size 0 still
    // yields a two-byte message with an empty field.
    if (1 + len.size() + body <= size || body == 0) break;
    --body;
  }
  message = "\x0a" + len;
  for (size_t i = 0; i < body; ++i) message.push_back(static_cast<char>('a' + i % 23));
  // The gRPC prefix is a zero flag byte, meaning uncompressed, followed by the message length as
  // four big-endian bytes. The result is therefore five bytes longer than the message.
  std::string out(5, '\0');
  uint32_t n = htonl(static_cast<uint32_t>(message.size()));
  std::memcpy(&out[1], &n, 4);
  return out + message;
}

// nghttp2 keeps the two pointers instead of copying the text, so name and value must outlive the
// sending of the frame. Callers pass string literals, or a string that lives as long as the run.
nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

// Besides turning off Nagle's delay for small frames, this makes the socket non-blocking.
// Conn::Read and Conn::Flush rely on that: they loop until the kernel reports EAGAIN, and a
// blocking socket would stall every other connection on the thread.
void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// One HTTP/2 connection driven by its thread's epoll loop.
struct Conn {
  int fd = -1;
  nghttp2_session* session = nullptr;
  std::string out;  // bytes nghttp2 produced that the socket did not take yet
  bool want_out = false;
  bool dead = false;

  ~Conn() {
    if (session) nghttp2_session_del(session);
    if (fd >= 0) close(fd);
  }

  // Reads what the socket holds; false when the connection is over.
  bool Read() {
    char buf[64 << 10];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) {
        // The session's callbacks run inside this call, so by the time Read returns, requests have
        // been answered or calls finished, and new frames may be queued. Flush has to follow to
        // send them.
        if (nghttp2_session_mem_recv(session, reinterpret_cast<uint8_t*>(buf),
                                     static_cast<size_t>(n)) < 0) {
          return false;
        }
        continue;
      }
      if (n == 0) return false;
      // An interrupted read counts as success: epoll is level-triggered here, so bytes left in the
      // socket are reported again.
      return errno == EAGAIN || errno == EINTR;
    }
  }

  // Sends what nghttp2 has; false on a socket error.
  bool Flush() {
    for (;;) {
      // About 256 KiB is the most that is gathered before sending, so a slow peer leaves further
      // frames queued in nghttp2 rather than growing this buffer. The last piece appended may take
      // it somewhat past the mark.
      if (out.size() < (256 << 10)) {
        const uint8_t* data;
        ssize_t n;
        // The memory returned is valid just until the next call on the session, hence the copy
        // into out. Gathering many small frames also lets one send carry them together.
        while ((n = nghttp2_session_mem_send(session, &data)) > 0) {
          out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
          if (out.size() >= (256 << 10)) break;
        }
        if (n < 0) return false;
      }
      // Nothing buffered and nothing more from nghttp2 means the work is done. On a true return, a
      // non-empty out means that bytes still wait for the socket, which is what Arm tests.
      if (out.empty()) return true;
      ssize_t w = send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN || errno == EINTR;
      out.erase(0, static_cast<size_t>(w));
      if (!out.empty()) return true;  // the socket is full; EPOLLOUT resumes
    }
  }
};

// Call it after Flush, since it derives the interest from what Flush left in out. EPOLLOUT is
// requested just while bytes wait; with level triggering, leaving it on would wake the loop
// continuously. The system call is skipped when the interest has not changed.
void Arm(int epoll, Conn& c, bool add) {
  bool want = !c.out.empty();
  if (!add && want == c.want_out) return;
  c.want_out = want;
  epoll_event ev{};
  ev.events = want ? EPOLLIN | EPOLLOUT : EPOLLIN;
  ev.data.ptr = &c;
  epoll_ctl(epoll, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, c.fd, &ev);
}

// Both sides call this right after creating a session, so SETTINGS is queued ahead of requests and
// responses. Nothing reaches the socket until Flush.
void Settings(nghttp2_session* session) {
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 4096},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 2);
  // The initial window setting covers streams alone; the connection's own window, stream 0, has to
  // be raised separately, or many streams together would be held to the small default.
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, 16 * kWindow);
}

// ------------------------------------------------------------------ gateway

struct ServerStream {
  std::string body;
  size_t sent = 0;
};

// nghttp2 calls this while frames are being produced, as often as the body needs. A 20000-byte
// body with a 16384-byte buffer goes out as 16384 and then 3616 bytes, and the second call marks
// the end. An empty body reaches the end on the first call.
ssize_t ServerRead(nghttp2_session* session, int32_t id, uint8_t* buf, size_t length,
                   uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* s = static_cast<ServerStream*>(source->ptr);
  size_t n = std::min(length, s->body.size() - s->sent);
  std::memcpy(buf, s->body.data() + s->sent, n);
  s->sent += n;
  // The data is finished but the stream is not: without NO_END_STREAM the last DATA frame would
  // close the sending side and leave no place for grpc-status. The trailers submitted here end the
  // stream instead.
  if (s->sent == s->body.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    static const nghttp2_nv trailers[] = {Nv("grpc-status", "0")};
    nghttp2_submit_trailer(session, id, trailers, 1);
  }
  return static_cast<ssize_t>(n);
}

nghttp2_session_callbacks* ServerCallbacks() {
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      cb, [](nghttp2_session* session, const nghttp2_frame* frame, void*) {
        // Trailing headers also start with this callback. The category test keeps them from
        // replacing the ServerStream that already holds the body.
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, new ServerStream);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb,
      [](nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
        auto* s = static_cast<ServerStream*>(nghttp2_session_get_stream_user_data(session, id));
        if (s) s->body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session* session,
                                                              const nghttp2_frame* frame, void*) {
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    // The type matters as well as the flag, because the same bit means ACK on SETTINGS and PING
    // frames. A request may end on DATA or on HEADERS, and either one triggers the answer.
    if (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS) return 0;
    auto* s = static_cast<ServerStream*>(
        nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!s) return 0;
    // Static, as Nv does not copy and the response is sent after this callback has returned.
    static const nghttp2_nv head[] = {Nv(":status", "200"), Nv("content-type", "application/grpc")};
    nghttp2_data_provider provider;
    provider.source.ptr = s;
    provider.read_callback = ServerRead;
    nghttp2_submit_response(session, frame->hd.stream_id, head, 2, &provider);
    return 0;
  });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cb, [](nghttp2_session* session, int32_t id, uint32_t, void*) {
        delete static_cast<ServerStream*>(nghttp2_session_get_stream_user_data(session, id));
        return 0;
      });
  return cb;
}

int Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Binds to loopback alone. With port 0 the kernel picks a free port, which RunGateway reads
  // back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

// Serves the connections whose descriptors arrive on `inbox` (a pipe).
void GatewayLoop(int inbox) {
  nghttp2_session_callbacks* cb = ServerCallbacks();
  int epoll = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  // A null pointer marks the inbox among the events; for connections the pointer is their Conn.
  ev.data.ptr = nullptr;
  epoll_ctl(epoll, EPOLL_CTL_ADD, inbox, &ev);
  std::vector<std::unique_ptr<Conn>> conns;
  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(epoll, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      if (!events[i].data.ptr) {
        int fd;
        // Descriptors are written whole, as an int is far below the size up to which pipe writes
        // are atomic. The pipe is non-blocking, so the loop ends once it is drained.
        while (read(inbox, &fd, sizeof fd) == sizeof fd) {
          NoDelay(fd);
          auto c = std::make_unique<Conn>();
          c->fd = fd;
          nghttp2_session_server_new(&c->session, cb, c.get());
          Settings(c->session);
          // Sends the server's SETTINGS at once, without waiting for the client's first bytes, and
          // leaves out in the state Arm needs.
          c->Flush();
          Arm(epoll, *c, true);
          conns.push_back(std::move(c));
        }
        continue;
      }
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      // Reading comes first so that answers queued by the callbacks leave in the same wake-up.
      // Hang-ups and errors also go through Read, where recv reports them; a wake-up for EPOLLOUT
      // alone goes straight to Flush.
      bool ok = (!(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || c->Read()) && c->Flush();
      // A session that wants neither to read nor to write is finished, but its connection stays
      // until the buffered bytes have gone out.
      if (!ok || (!nghttp2_session_want_read(c->session) &&
                  !nghttp2_session_want_write(c->session) && c->out.empty())) {
        c->dead = true;
        epoll_ctl(epoll, EPOLL_CTL_DEL, c->fd, nullptr);
      } else {
        Arm(epoll, *c, false);
      }
    }
    // Freed after the batch rather than inside it, so the pointers in events stay valid while they
    // are walked.
    std::erase_if(conns, [](const std::unique_ptr<Conn>& c) { return c->dead; });
  }
}

// ------------------------------------------------------------------ caller

struct Shared {
  std::string request;  // the framed request, also the expected answer
  std::string authority;
  std::atomic<bool> measuring{false}, stop{false};
};

struct Caller;

// One slot for a call in flight, reused for call after call on the same connection. Its address
// serves as the stream's user data and the body's source, so it must stay put until the stream
// closes.
struct Call {
  Caller* caller;
  Conn* conn;
  Clock::time_point start;
  size_t got = 0, sent = 0;
  bool bad = false, status_ok = false;
};

// Belongs to one thread while the loop runs. The exception is done, which the main thread reads
// during the run and which is therefore atomic; latencies and errors are collected after the join.
struct Caller {
  Shared* shared;
  std::vector<float> latencies;
  uint64_t errors = 0;
  std::atomic<uint64_t> done{0};
  std::vector<Call*> ready;  // calls to start once nghttp2 has returned
  int in_flight = 0;
};

ssize_t CallerRead(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                   nghttp2_data_source* source, void*) {
  auto* call = static_cast<Call*>(source->ptr);
  const std::string& r = call->caller->shared->request;
  size_t n = std::min(length, r.size() - call->sent);
  std::memcpy(buf, r.data() + call->sent, n);
  call->sent += n;
  // Here EOF alone is right: a request has no trailers, so the last DATA frame also ends the
  // stream.
  if (call->sent == r.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

void Start(Call* call) {
  Shared* sh = call->caller->shared;
  call->got = call->sent = 0;
  call->bad = call->status_ok = false;
  // The clock starts before the request is queued, so the latency includes any wait inside nghttp2
  // and in the send buffer.
  call->start = Clock::now();
  const nghttp2_nv head[] = {Nv(":method", "POST"),
                             Nv(":scheme", "http"),
                             Nv(":path", kPath),
                             Nv(":authority", sh->authority),
                             Nv("content-type", "application/grpc"),
                             Nv("te", "trailers")};
  nghttp2_data_provider provider;
  provider.source.ptr = call;
  provider.read_callback = CallerRead;
  // A refused submission counts as an error and does not raise in_flight. As no stream exists to
  // close, the slot is not started again.
  if (nghttp2_submit_request(call->conn->session, nullptr, head, 6, &provider, call) < 0) {
    ++call->caller->errors;
    return;
  }
  ++call->caller->in_flight;
}

nghttp2_session_callbacks* CallerCallbacks() {
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(
      cb, [](nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
             size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
        auto* call =
            static_cast<Call*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
        // Runs for both leading and trailing headers, so a status sent without a body is seen too.
        // If none arrives, status_ok stays false and the call fails.
        if (call &&
            std::string_view(reinterpret_cast<const char*>(name), namelen) == "grpc-status") {
          call->status_ok = std::string_view(reinterpret_cast<const char*>(value), valuelen) == "0";
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb,
      [](nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
        auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session, id));
        if (!call) return 0;
        const std::string& want = call->caller->shared->request;
        // The length test must come first: it keeps memcmp within the request. With a 68-byte
        // request and 60 bytes already matched, a 16-byte chunk would reach 76 and is marked bad
        // without being compared.
        if (call->got + len > want.size() || std::memcmp(want.data() + call->got, data, len) != 0)
          call->bad = true;
        call->got += len;
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cb, [](nghttp2_session* session, int32_t id, uint32_t code, void*) {
        auto* call = static_cast<Call*>(nghttp2_session_get_stream_user_data(session, id));
        if (!call) return 0;
        Caller* caller = call->caller;
        --caller->in_flight;
        // The byte count is needed besides bad: an answer that stops early matches as far as it
        // goes, and the length alone shows that it is short.
        bool ok = code == NGHTTP2_NO_ERROR && call->status_ok && !call->bad &&
                  call->got == caller->shared->request.size();
        if (!ok) {
          ++caller->errors;
        } else if (caller->shared->measuring.load(std::memory_order_relaxed)) {
          caller->latencies.push_back(
              std::chrono::duration<float, std::micro>(Clock::now() - call->start).count());
          caller->done.fetch_add(1, std::memory_order_relaxed);
        }
        caller->ready.push_back(call);
        return 0;
      });
  return cb;
}

int Dial(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // The socket turns non-blocking after connect has succeeded, so the connect itself can simply
  // wait.
  NoDelay(fd);
  return fd;
}

// Runs a closed loop: each finished call goes through ready and is started again, which keeps the
// number in flight steady until stop is set. After that nothing is restarted, in_flight falls to
// zero as the remaining answers arrive, and the function returns.
void CallerLoop(Caller* caller, sockaddr_in to, int connections, int streams) {
  nghttp2_session_callbacks* cb = CallerCallbacks();
  int epoll = epoll_create1(0);
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < connections; ++i) {
    auto c = std::make_unique<Conn>();
    c->fd = Dial(to);
    nghttp2_session_client_new(&c->session, cb, caller);
    Settings(c->session);
    for (int k = 0; k < streams; ++k) {
      // Held by pointer so that the addresses given to nghttp2 stay valid as the vector grows. The
      // Conn address likewise survives the move into conns below.
      calls.push_back(std::make_unique<Call>(Call{caller, c.get()}));
      Start(calls.back().get());
    }
    c->Flush();
    Arm(epoll, *c, true);
    conns.push_back(std::move(c));
  }
  epoll_event events[256];
  while (caller->in_flight > 0) {
    int n = epoll_wait(epoll, events, 256, 1000);
    for (int i = 0; i < n; ++i) {
      auto* c = static_cast<Conn*>(events[i].data.ptr);
      if (c->dead) continue;
      bool ok = !(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) || c->Read();
      bool stopping = caller->shared->stop.load(std::memory_order_relaxed);
      // Done between Read and Flush, so a replacement request leaves in the same wake-up that
      // ended the previous call.
      for (Call* call : caller->ready) {
        if (!stopping) Start(call);
      }
      caller->ready.clear();
      if (!ok || !c->Flush()) {
        std::fprintf(stderr, "a connection failed\n");
        c->dead = true;
        // One lost connection ends the loop for the thread's other connections as well, and the
        // error makes the exit status 1.
        ++caller->errors;
        caller->in_flight = 0;  // the calls on it will not end; give up
        break;
      }
      Arm(epoll, *c, false);
    }
  }
  nghttp2_session_callbacks_del(cb);
}

int Flag(int argc, char** argv, const char* name, int fallback) {
  // The search begins after the program name and the mode. A flag in last place has no value and
  // is ignored, so the fallback applies; if a flag is repeated, the first one wins.
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

double FlagD(int argc, char** argv, const char* name, double fallback) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return std::atof(argv[i + 1]);
  }
  return fallback;
}

std::string FlagS(int argc, char** argv, const char* name) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return "";
}

int RunGateway(int argc, char** argv) {
  int threads = std::max(1, Flag(argc, argv, "--threads", 4));
  int listener = Listen(Flag(argc, argv, "--port", 0));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // Reads back the port actually bound, which differs from the requested one when that was 0.
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<std::thread> loops;
  std::vector<int> inboxes;
  for (int i = 0; i < threads; ++i) {
    int ends[2];
    if (pipe2(ends, O_NONBLOCK) != 0) {
      std::perror("pipe");
      return 1;
    }
    inboxes.push_back(ends[1]);
    loops.emplace_back(GatewayLoop, ends[0]);
  }
  std::printf("port %d\n", ntohs(a.sin_port));
  // Output to a pipe is buffered, so without the flush a script waiting for the port line would
  // not see it.
  std::fflush(stdout);
  for (size_t next = 0;; ++next) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    // A successful write hands the descriptor to that loop, which closes it through Conn. If the
    // pipe takes nothing, ownership stays here and the connection is closed. With 4 threads, six
    // connections go to loops 0, 1, 2, 3, 0, 1.
    if (write(inboxes[next % inboxes.size()], &fd, sizeof fd) != sizeof fd) close(fd);
  }
}

int RunCaller(int argc, char** argv) {
  std::string target = FlagS(argc, argv, "--target");
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "--target HOST:PORT is needed\n");
    return 2;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::atoi(target.c_str() + colon + 1)));
  // Accepts a numeric IPv4 address; host names are not looked up.
  if (inet_pton(AF_INET, target.substr(0, colon).c_str(), &to.sin_addr) != 1) {
    std::fprintf(stderr, "bad target %s\n", target.c_str());
    return 2;
  }
  int threads = Flag(argc, argv, "--threads", 4);
  int connections = Flag(argc, argv, "--connections", 64);
  int streams = Flag(argc, argv, "--streams", 8);
  double seconds = FlagD(argc, argv, "--seconds", 3);
  double warmup = FlagD(argc, argv, "--warmup", 0.5);
  Shared shared;
  shared.request = Framed(static_cast<size_t>(Flag(argc, argv, "--size", 64)));
  shared.authority = target;
  std::vector<std::unique_ptr<Caller>> callers;
  std::vector<std::thread> loops;
  for (int t = 0; t < threads; ++t) {
    callers.push_back(std::make_unique<Caller>());
    callers.back()->shared = &shared;
    // Reserved up front so that the vector does not reallocate in the middle of the measurement
    // until a million samples are exceeded.
    callers.back()->latencies.reserve(1 << 20);
    // The remainder goes to the first threads: 10 connections on 4 threads are split 3, 3, 2, 2.
    int mine = connections / threads + (t < connections % threads ? 1 : 0);
    loops.emplace_back(CallerLoop, callers.back().get(), to, mine, streams);
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  auto count = [&] {
    uint64_t n = 0;
    for (auto& c : callers) n += c->done.load();
    return n;
  };
  shared.measuring = true;
  // The rate comes from the difference of two counts, while the percentiles use the stored
  // latencies. The two may differ by a few calls that end just as measuring is switched.
  uint64_t before = count();
  auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  shared.measuring = false;
  uint64_t after = count();
  // Uses the time really elapsed, since the sleep may run longer than asked.
  double window = std::chrono::duration<double>(Clock::now() - t0).count();
  // Must be set before the joins: the loops keep restarting calls until they see it.
  shared.stop = true;
  for (auto& t : loops) t.join();
  std::vector<float> all;
  uint64_t errors = 0;
  for (auto& c : callers) {
    all.insert(all.end(), c->latencies.begin(), c->latencies.end());
    errors += c->errors;
  }
  // Takes the sample at the rounded-down rank: for 200 samples and p 0.99, 0.99 * 199 is 197.01,
  // so index 197. nth_element reorders the vector without fully sorting it, which does not disturb
  // the next call. With no samples the result is 0.
  auto pct = [&](double p) -> double {
    if (all.empty()) return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(all.size() - 1));
    std::nth_element(all.begin(), all.begin() + static_cast<long>(k), all.end());
    return all[k];
  };
  double p50 = pct(0.5), p99 = pct(0.99);
  std::printf("calls %llu seconds %.3f rate %.0f p50_us %.0f p99_us %.0f errors %llu\n",
              static_cast<unsigned long long>(after - before), window,
              static_cast<double>(after - before) / window, p50, p99,
              static_cast<unsigned long long>(errors));
  return errors == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 2 && std::strcmp(argv[1], "gateway") == 0) return RunGateway(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "call") == 0) return RunCaller(argc, argv);
  std::fprintf(stderr,
               "usage: grpc_load gateway [--threads T] [--port P]\n"
               "       grpc_load call --target HOST:PORT [--threads T] [--connections C]\n"
               "                      [--streams S] [--size B] [--seconds D] [--warmup W]\n");
  // Wrong usage gives 2, as a bad target does, which keeps it apart from the 1 that reports failed
  // calls.
  return 2;
}
