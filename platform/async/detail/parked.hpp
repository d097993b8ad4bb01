#pragma once
// Handlers parked in a waiter list of our own are invisible to the
// io_context: when it shuts down it destroys every handler it holds, but not
// these. A coroutine parked on a list its own frame owns (a session's writer
// waiting on the session's queue, a pipe end's reader waiting on the pipe)
// then keeps itself alive for ever, and with it everything it refers to.
// Each parked wait registers here; at shutdown the service releases the
// handlers still parked, which unwinds their coroutines like any pending
// asio operation.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::async::detail {

namespace asio = boost::asio;

// One parked wait. release() drops its handler without running it when it
// is still parked; the owner's own lock guards that, as it does a wake-up.
class ParkedWait {
 public:
  virtual ~ParkedWait() = default;
  virtual void release() = 0;
};

class ParkedWaits final : public asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  static inline asio::execution_context::id id;

  explicit ParkedWaits(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(std::weak_ptr<ParkedWait> wait) {
    std::lock_guard lock(mu_);
    if (entries_.size() >= prune_at_) {
      std::erase_if(entries_, [](const std::weak_ptr<ParkedWait>& w) { return w.expired(); });
      prune_at_ = std::max<std::size_t>(64, 2 * entries_.size());
    }
    entries_.push_back(std::move(wait));
  }

 private:
  void shutdown() override {
    // Releasing one wait can end others (a frame that goes drops its pipe
    // end, which wakes the peer), so repeat until nothing is left.
    for (;;) {
      std::vector<std::weak_ptr<ParkedWait>> entries;
      {
        std::lock_guard lock(mu_);
        entries.swap(entries_);
      }
      if (entries.empty()) return;
      for (auto& e : entries)
        if (auto w = e.lock()) w->release();
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<ParkedWait>> entries_;  // guarded by mu_
  std::size_t prune_at_ = 64;                        // guarded by mu_
};

// Registers a wait parked by a coroutine running on `ex`.
inline void register_parked(const asio::any_io_executor& ex, std::weak_ptr<ParkedWait> wait) {
  auto& ctx = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  asio::use_service<ParkedWaits>(ctx).add(std::move(wait));
}

}  // namespace platform::async::detail
