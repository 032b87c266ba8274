#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <vector>

// The process's drain: once it begins, the proxy listeners stop accepting,
// every connection is asked to wind down (HTTP/2 says GOAWAY, an idle
// HTTP/1.x connection closes, a busy one closes after its reply) and what is
// in flight goes on until it ends. Before that nothing here costs more than
// a counter per connection.
namespace vantrel::runtime {

// Whether the drain has begun; cheap enough for every reply.
bool Draining();

// Something in flight until it is done: a connection, or a tunnel. Lives on
// the loop thread that made it; `wind_down` (may be null) runs there once the
// drain begins, with `arg`. Owners made after that look at Draining()
// themselves. Not movable.
class DrainWatch {
 public:
  using WindDown = void (*)(void* arg);
  explicit DrainWatch(WindDown wind_down = nullptr, void* arg = nullptr);
  ~DrainWatch() { Done(); }
  DrainWatch(const DrainWatch&) = delete;
  DrainWatch& operator=(const DrainWatch&) = delete;

  // No longer in flight; once only, on the thread that made it, or on any
  // thread once that thread has ended.
  void Done();

  // Winds down every watch of the calling thread (the drain posts it to
  // each loop).
  static void WindDownThisThread();

  struct List;

 private:
  WindDown wind_down_;
  void* arg_;
  List* list_;  // its thread's list; null once out of it (done, or the thread ended)
  DrainWatch* prev_ = nullptr;
  DrainWatch* next_ = nullptr;
  bool done_ = false;
};

// A listening socket the drain shuts (new connections are then refused) and
// the registration's end, which the listener reaches before it closes the
// socket.
class ListenerWatch {
 public:
  explicit ListenerWatch(int fd);
  ~ListenerWatch();
  ListenerWatch(const ListenerWatch&) = delete;
  ListenerWatch& operator=(const ListenerWatch&) = delete;

 private:
  int fd_;
};

// Begins the drain: shuts every registered listener at once and asks the
// watches of each loop to wind down, on that loop. Once only.
void BeginDrain(const std::vector<boost::asio::io_context*>& loops);

// How many watches are in flight.
int64_t InFlight();

// Readable (an eventfd) whenever the count has come down to zero during the
// drain; read it to clear.
int DrainIdleFd();

}  // namespace vantrel::runtime
