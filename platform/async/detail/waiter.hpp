#pragma once
// The parking machinery shared by every primitive in this folder. A coroutine
// that must wait is parked as a Waiter in its owner's queue; whoever grants it
// marks it done under the owner's lock and posts the stored handler to the
// coroutine's own executor. A deadline timer or a cancellation can only take a
// waiter out while it is still pending, under the same lock, so a grant and an
// expiry that race never both happen: whichever takes the lock first wins, and a
// granted lock or value always reaches the coroutine.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/detail/parked.hpp"

namespace platform::async {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace detail {

enum class Wake : std::uint8_t { Granted, TimedOut, Cancelled, Closed };

class WaitOwner;

class Waiter : public ParkedWait {
 public:

  // Caller holds the owner's lock. Returns false when the waiter was already
  // done. A waiter that has not parked yet (a Notify ticket) only records it.
  bool complete(Wake why) {
    if (done_) return false;
    done_ = true;
    wake_ = why;
    if (handler_) {
      // Boxed: a lambda holding the handler by value would look copyable, and
      // copying an any_completion_handler recurses in this Boost.
      auto box = std::make_unique<asio::any_completion_handler<void(Wake)>>(std::move(handler_));
      asio::post(ex_, [box = std::move(box), why]() mutable { std::move (*box)(why); });
    }
    return true;
  }
  bool done() const { return done_; }
  Wake wake() const { return wake_; }

  // At shutdown: a waiter still parked is dropped without waking.
  void release() override;

  // Position in the owner's queue while linked.
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  bool linked = false;

 private:
  template <class Admit>
  friend asio::awaitable<Wake> park(std::shared_ptr<WaitOwner>, std::shared_ptr<Waiter>,
                                    std::optional<Clock::time_point>, Admit);

  asio::any_completion_handler<void(Wake)> handler_;
  asio::any_io_executor ex_;
  std::weak_ptr<WaitOwner> owner_;  // set when parked
  std::optional<asio::steady_timer> timer_;  // touched only by the parked coroutine
  bool done_ = false;
  Wake wake_ = Wake::Granted;
};

// A FIFO of waiters; the owner's lock guards it.
class WaitQueue {
 public:
  void push(const std::shared_ptr<Waiter>& w) {
    w->pos = items_.insert(items_.end(), w);
    w->linked = true;
  }
  void erase(Waiter& w) {
    if (!w.linked) return;
    w.linked = false;
    items_.erase(w.pos);
  }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  const std::shared_ptr<Waiter>& front() const { return items_.front(); }
  std::shared_ptr<Waiter> pop_front() {
    auto w = std::move(items_.front());
    items_.pop_front();
    w->linked = false;
    return w;
  }
  // Completes every waiter with `why` and empties the queue.
  void complete_all(Wake why) {
    while (!empty()) pop_front()->complete(why);
  }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }

 private:
  std::list<std::shared_ptr<Waiter>> items_;
};

// Implemented by each primitive's shared state.
class WaitOwner {
 public:
  virtual ~WaitOwner() = default;
  // Called under mu for a waiter that gives up (deadline or cancellation)
  // while still pending: unlink it and wake whoever can now proceed.
  virtual void drop_locked(Waiter& w) = 0;

  std::mutex mu;
};

inline void Waiter::release() {
  auto owner = owner_.lock();
  if (!owner) return;
  asio::any_completion_handler<void(Wake)> handler;
  {
    std::lock_guard lk(owner->mu);
    if (done_) return;
    owner->drop_locked(*this);
    done_ = true;
    wake_ = Wake::Closed;
    handler.swap(handler_);
  }
  // Dropped outside the lock: the coroutine it ends may own the primitive.
}

inline void abandon(const std::weak_ptr<WaitOwner>& wo, const std::weak_ptr<Waiter>& ww, Wake why) {
  auto owner = wo.lock();
  auto w = ww.lock();
  if (!owner || !w) return;
  std::lock_guard lk(owner->mu);
  if (w->done()) return;
  owner->drop_locked(*w);
  w->complete(why);
}

struct Canceller {
  std::weak_ptr<WaitOwner> owner;
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none)
      abandon(owner, waiter, Wake::Cancelled);
  }
};

// Parks the calling coroutine until w is completed. `admit(Waiter&)` runs
// under owner->mu: it returns true when the wait is satisfied at once, and
// otherwise leaves w linked in the owner's queue.
template <class Admit>
asio::awaitable<Wake> park(std::shared_ptr<WaitOwner> owner, std::shared_ptr<Waiter> w,
                           std::optional<Clock::time_point> deadline, Admit admit) {
  bool immediate = false;
  auto why = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Wake)>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        std::unique_lock lk(owner->mu);
        if (w->done() || admit(*w)) {
          immediate = true;
          Wake now = w->done() ? w->wake() : Wake::Granted;
          lk.unlock();
          asio::post(ex, [h = std::move(handler), now]() mutable { std::move(h)(now); });
          return;
        }
        w->ex_ = ex;
        w->owner_ = owner;
        // Not operator=: in this Boost it copies from an lvalue and recurses.
        asio::any_completion_handler<void(Wake)> erased(std::move(handler));
        w->handler_.swap(erased);
        register_parked(ex, w);
        // The erased handler took over the coroutine's cancellation slot, so
        // the canceller goes into the slot it exposes.
        auto slot = w->handler_.get_cancellation_slot();
        if (slot.is_connected()) slot.template emplace<Canceller>(Canceller{owner, w});
        if (deadline) {
          w->timer_.emplace(ex, *deadline);
          w->timer_->async_wait([wo = std::weak_ptr<WaitOwner>(owner), ww = std::weak_ptr<Waiter>(w)](
                                    const boost::system::error_code& ec) {
            if (!ec) abandon(wo, ww, Wake::TimedOut);
          });
        }
      },
      asio::use_awaitable);
  if (!immediate && w->timer_) w->timer_->cancel();
  co_return why;
}

// What a plain (deadline-less) wait does when its coroutine is cancelled:
// unwind like every other asio operation.
[[noreturn]] inline void throw_cancelled() {
  throw boost::system::system_error(asio::error::operation_aborted, "cancelled while waiting");
}

}  // namespace detail
}  // namespace platform::async
