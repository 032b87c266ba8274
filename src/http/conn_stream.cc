#include "http/conn_stream.h"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <mutex>
#include <optional>
#include <vector>

namespace vantrel::http::internal {

struct ClientWatch::Pending {
  Pending(ClientWatch& owner, std::shared_ptr<Cancellation> cancel)
      : owner(owner), loop(owner.stream_.loop()), cancel(std::move(cancel)) {}
  ClientWatch& owner;
  Loop loop;
  std::shared_ptr<Cancellation> cancel;
  // Set on the loop; the starter reads it to skip what is no longer wanted.
  std::atomic<bool> dropped = false;
};

// Begins the watches asked for on one execution context, one to two ticks of
// kWatchDelay later: a list of the watches asked for since the last tick and a
// list of those asked for before it, which are due. A timer runs only while
// either list holds some.
class WatchStarter : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit WatchStarter(asio::execution_context& context) : service(context) {}

  static WatchStarter& Of(const Loop& loop) {
    return asio::use_service<WatchStarter>(loop.context());
  }

  void Add(std::shared_ptr<ClientWatch::Pending> watch) {
    std::lock_guard lock(mutex_);
    if (!timer_) timer_.emplace(watch->loop);
    fresh_.push_back(std::move(watch));
    if (!armed_) Arm();
  }

 private:
  using List = std::vector<std::shared_ptr<ClientWatch::Pending>>;

  void shutdown() override {
    std::lock_guard lock(mutex_);
    fresh_.clear();
    due_.clear();
    timer_.reset();
  }

  // Called with the mutex held.
  void Arm() {
    armed_ = true;
    timer_->expires_after(kWatchDelay);
    timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) Tick();
    });
  }

  void Tick() {
    List due;
    {
      std::lock_guard lock(mutex_);
      due.swap(due_);
      due_.swap(fresh_);
      armed_ = false;
      if (!due_.empty()) Arm();
    }
    for (auto& watch : due) {
      if (watch->dropped.load(std::memory_order_relaxed)) continue;
      const Loop& loop = watch->loop;
      asio::post(loop, [watch] {
        if (watch->dropped) return;
        ClientWatch& owner = watch->owner;
        owner.pending_.reset();
        owner.stream_.WatchEnd([cancel = std::move(watch->cancel)] { cancel->Fire(); });
      });
    }
  }

  std::mutex mutex_;
  List fresh_;
  List due_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
};

ClientWatch::~ClientWatch() {
  if (pending_) pending_->dropped = true;
}

void ClientWatch::Start(std::shared_ptr<Cancellation> cancel) {
  if (pending_) return;
  pending_ = std::make_shared<Pending>(*this, std::move(cancel));
  if (!starter_) starter_ = &WatchStarter::Of(stream_.loop());
  starter_->Add(pending_);
}

void ClientWatch::Stop() {
  if (pending_) {
    pending_->dropped = true;
    pending_.reset();
    return;
  }
  stream_.EndWatch();
}

}  // namespace vantrel::http::internal
