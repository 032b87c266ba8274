#include "app/heap.h"

#include <malloc.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>

namespace vantrel::app {

namespace {

constexpr auto kTrimPeriod = std::chrono::seconds(10);
// Free memory the process may hold without handing it back: enough for the
// buffers of a busy relay, so steady load does not fault pages in again.
constexpr size_t kKeptFree = 16 << 20;

void Schedule(std::shared_ptr<boost::asio::steady_timer> timer) {
  timer->expires_after(kTrimPeriod);
  timer->async_wait([timer](boost::system::error_code ec) {
    if (ec) return;
    struct mallinfo2 info = mallinfo2();
    if (info.fordblks > kKeptFree) malloc_trim(0);
    Schedule(timer);
  });
}

}  // namespace

void StartHeapTrimmer(boost::asio::io_context& context) {
  Schedule(std::make_shared<boost::asio::steady_timer>(context));
}

}  // namespace vantrel::app
