#pragma once

#include <boost/asio/awaitable.hpp>

namespace vantrel::runtime {

// Work that runs as a coroutine on an event loop, co_awaited by its caller or
// spawned on the loop.
template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace vantrel::runtime
