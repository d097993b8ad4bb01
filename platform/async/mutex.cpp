#include "platform/async/mutex.hpp"

namespace platform::async {

struct AsyncMutex::State final : detail::WaitOwner {
  bool locked = false;     // guarded by mu
  detail::WaitQueue queue;  // guarded by mu

  void drop_locked(detail::Waiter& w) override { queue.erase(w); }

  void release() {
    std::lock_guard lk(mu);
    // The lock stays taken while it passes to the oldest waiter.
    if (queue.empty()) locked = false;
    else queue.pop_front()->complete(detail::Wake::Granted);
  }
};

void AsyncMutex::Guard::unlock() {
  if (auto s = std::move(s_)) s->release();
}

AsyncMutex::AsyncMutex() : s_(std::make_shared<State>()) {}

asio::awaitable<detail::Wake> AsyncMutex::acquire(std::optional<Clock::time_point> deadline) {
  auto w = std::make_shared<detail::Waiter>();
  auto s = s_;
  co_return co_await detail::park(s, w, deadline, [&](detail::Waiter&) {
    if (!s->locked) {
      s->locked = true;
      return true;
    }
    s->queue.push(w);
    return false;
  });
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  auto why = co_await acquire(std::nullopt);
  if (why != detail::Wake::Granted) detail::throw_cancelled();
  co_return Guard(s_);
}

asio::awaitable<Result<AsyncMutex::Guard>> AsyncMutex::lock_until(Clock::time_point deadline) {
  if (auto g = try_lock()) co_return std::move(*g);
  auto why = co_await acquire(deadline);
  if (why == detail::Wake::Cancelled) detail::throw_cancelled();
  if (why != detail::Wake::Granted) co_return fail("Timed out waiting for a lock", ErrorKind::Timeout);
  co_return Guard(s_);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lk(s_->mu);
  if (s_->locked) return std::nullopt;
  s_->locked = true;
  return Guard(s_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lk(s_->mu);
  return s_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.size();
}

}  // namespace platform::async
