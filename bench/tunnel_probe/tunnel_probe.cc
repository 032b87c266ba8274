// A bare CONNECT tunnel, run by http_bench as the path "tunnel-probe". Not a
// product: one thread, one edge-triggered epoll set in which each descriptor
// is registered once for both directions, bytes moved with splice through
// pooled pipes, nothing checked but the request line, and only CONNECT to a
// numeric IPv4 address answered. Whatever a proxy does, its kernel does at
// least this much per tunnel and per byte, so the probe's figures are the
// floor under every proxy's in the same run.
//
// Usage: tunnel_probe PORT   (listens on 127.0.0.1:PORT)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kPipeSize = 1 << 20;
constexpr size_t kPooledPipes = 64;
constexpr size_t kHeadLimit = 8192;
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
constexpr std::string_view kBadGateway = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

struct Pipe {
  int read = -1, write = -1;
  size_t capacity = 0;
};

std::vector<Pipe> pool;

bool TakePipe(Pipe& p) {
  if (!pool.empty()) {
    p = pool.back();
    pool.pop_back();
    return true;
  }
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  int size = fcntl(fds[1], F_SETPIPE_SZ, kPipeSize);
  if (size < 0) size = fcntl(fds[1], F_GETPIPE_SZ);
  p = {fds[0], fds[1], static_cast<size_t>(size > 0 ? size : 65536)};
  return true;
}

// Gives back a pipe that holds no bytes; one that does is closed.
void GivePipe(Pipe& p, bool empty) {
  if (p.read < 0) return;
  if (empty && pool.size() < kPooledPipes) {
    pool.push_back(p);
  } else {
    close(p.read);
    close(p.write);
  }
  p = {};
}

struct Tunnel;

// What an epoll event points at: one end of a tunnel.
struct End {
  Tunnel* tunnel;
  int fd = -1;
};

// One direction: from a source end through a pipe to a destination end.
struct Flow {
  Pipe pipe;
  size_t in_pipe = 0;
  bool waiting_destination = false;
};

enum class State { kHead, kConnecting, kOpen, kDead };

struct Tunnel {
  End client{this}, origin{this};
  State state = State::kHead;
  std::string head;
  Flow up, down;  // client to origin, origin to client
};

int epoll_fd = -1;
std::vector<Tunnel*> graveyard;  // freed after the batch of events that killed them

void Kill(Tunnel* t) {
  if (t->state == State::kDead) return;
  t->state = State::kDead;
  if (t->client.fd >= 0) close(t->client.fd);
  if (t->origin.fd >= 0) close(t->origin.fd);
  GivePipe(t->up.pipe, t->up.in_pipe == 0);
  GivePipe(t->down.pipe, t->down.in_pipe == 0);
  graveyard.push_back(t);
}

bool Register(End& end) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &end;
  return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, end.fd, &ev) == 0;
}

// Moves what the source has to the destination until one of them would
// block. False when the tunnel is over: the source ended, or either failed.
bool Pump(Flow& f, int source, int destination) {
  for (;;) {
    while (f.in_pipe > 0) {
      ssize_t m = splice(f.pipe.read, nullptr, destination, nullptr, f.in_pipe,
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          f.waiting_destination = true;
          return true;
        }
        return false;
      }
      f.in_pipe -= static_cast<size_t>(m);
    }
    f.waiting_destination = false;
    if (f.pipe.read < 0 && !TakePipe(f.pipe)) return false;
    ssize_t n = splice(source, nullptr, f.pipe.write, nullptr, f.pipe.capacity,
                       SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return false;
      GivePipe(f.pipe, true);  // idle: no pipe held
      return true;
    }
    f.in_pipe = static_cast<size_t>(n);
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a small answer into a fresh socket does not block
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads the request head; once whole, dials its target.
void ReadHead(Tunnel* t) {
  char buffer[2048];
  for (;;) {
    ssize_t n = recv(t->client.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) return Kill(t);
    t->head.append(buffer, static_cast<size_t>(n));
    if (t->head.find("\r\n\r\n") != std::string::npos) break;
    if (t->head.size() > kHeadLimit) return Kill(t);
  }
  size_t end = t->head.find("\r\n\r\n");
  if (end == std::string::npos) return;
  // "CONNECT 127.0.0.1:port HTTP/1.1"
  std::string_view line(t->head.data(), t->head.find("\r\n"));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  bool parsed = false;
  if (line.starts_with("CONNECT ")) {
    std::string_view target = line.substr(8, line.find(' ', 8) - 8);
    size_t colon = target.rfind(':');
    if (colon != std::string_view::npos) {
      std::string host(target.substr(0, colon));
      int port = std::atoi(std::string(target.substr(colon + 1)).c_str());
      parsed = port > 0 && port < 65536 && inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1;
      address.sin_port = htons(static_cast<uint16_t>(port));
    }
  }
  if (!parsed) {
    SendAll(t->client.fd, kBadGateway);
    return Kill(t);
  }
  t->head.erase(0, end + 4);  // what the client sent after its head goes to the origin
  t->origin.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (t->origin.fd < 0) return Kill(t);
  int r = connect(t->origin.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  if (r != 0 && errno != EINPROGRESS) {
    SendAll(t->client.fd, kBadGateway);
    return Kill(t);
  }
  t->state = State::kConnecting;
  if (!Register(t->origin)) Kill(t);
  // The connection's outcome comes as an event on the origin's end.
}

void Opened(Tunnel* t) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(t->origin.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
    SendAll(t->client.fd, kBadGateway);
    return Kill(t);
  }
  if (!SendAll(t->client.fd, kEstablished)) return Kill(t);
  if (!t->head.empty() && !SendAll(t->origin.fd, t->head)) return Kill(t);
  t->head = std::string();
  t->state = State::kOpen;
  if (!Pump(t->up, t->client.fd, t->origin.fd) || !Pump(t->down, t->origin.fd, t->client.fd)) {
    Kill(t);
  }
}

void OnEvent(End* end, uint32_t events) {
  Tunnel* t = end->tunnel;
  bool client = end == &t->client;
  switch (t->state) {
    case State::kDead:
      return;
    case State::kHead:
      if (client) ReadHead(t);
      return;
    case State::kConnecting:
      if (!client) Opened(t);
      return;
    case State::kOpen:
      break;
  }
  // Readable: this end's outgoing flow can move. Writable: its incoming one
  // may, if it was waiting for room.
  Flow& outgoing = client ? t->up : t->down;
  Flow& incoming = client ? t->down : t->up;
  int other = client ? t->origin.fd : t->client.fd;
  bool ok = true;
  if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) ok = Pump(outgoing, end->fd, other);
  if (ok && (events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) && incoming.waiting_destination) {
    ok = Pump(incoming, other, end->fd);
  }
  if (!ok) Kill(t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tunnel_probe PORT\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 4096) != 0) {
    std::perror("tunnel_probe: listen");
    return 1;
  }
  epoll_fd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = nullptr;  // the listener
  epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listener, &ev);

  epoll_event events[256];
  for (;;) {
    int n = epoll_wait(epoll_fd, events, 256, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("tunnel_probe: epoll_wait");
      return 1;
    }
    for (int i = 0; i < n; ++i) {
      if (events[i].data.ptr == nullptr) {
        for (;;) {
          int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) break;  // EAGAIN, or a failure the next edge retries
          auto* t = new Tunnel;
          t->client.fd = fd;
          if (!Register(t->client)) Kill(t);
        }
        continue;
      }
      OnEvent(static_cast<End*>(events[i].data.ptr), events[i].events);
    }
    for (Tunnel* t : graveyard) delete t;
    graveyard.clear();
  }
}
