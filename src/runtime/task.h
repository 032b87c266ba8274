#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vantrel::runtime {

// Work that runs as a coroutine on an event loop, co_awaited by its caller or
// spawned on the loop.
template <class T>
using Task = boost::asio::awaitable<T>;

// A coroutine that begins a thread of coroutines of its own, as co_spawn's
// entry does: it may co_await Tasks, returns nothing, and must let no
// exception out.
using Entry = boost::asio::awaitable<boost::asio::detail::awaitable_thread_entry_point>;

// Runs `entry` at once, in the calling thread, which runs `executor` (the
// loop its waits complete on), until its first wait. The same as co_spawn
// on the thread's own loop without co_spawn's dispatch to the executor,
// work guards and completion hop: about 500 instructions instead of 2,600,
// for a coroutine thread started on every request. The thread type is
// Asio's own (its detail namespace), the one co_spawn's entry runs on.
inline void StartOnThisThread(Entry entry, const boost::asio::any_io_executor& executor) {
  boost::asio::detail::awaitable_thread<boost::asio::any_io_executor> thread(std::move(entry),
                                                                             executor, {}, {});
  thread.launch();
}

}  // namespace vantrel::runtime
