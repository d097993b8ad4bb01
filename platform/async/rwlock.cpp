#include "platform/async/rwlock.hpp"

namespace platform::async {

namespace {
struct RwWaiter final : detail::Waiter {
  explicit RwWaiter(bool e) : exclusive(e) {}
  bool exclusive;
};
}  // namespace

struct AsyncRwLock::State final : detail::WaitOwner {
  std::size_t readers = 0;  // guarded by mu
  bool writer = false;      // guarded by mu
  std::uint64_t writes_ended = 0;  // guarded by mu
  detail::WaitQueue queue;  // guarded by mu

  bool can_enter(bool exclusive) const {
    return exclusive ? (!writer && readers == 0) : !writer;
  }

  // Lets in the head of the queue for as long as it fits.
  void pump() {
    while (!queue.empty()) {
      auto& head = static_cast<RwWaiter&>(*queue.front());
      if (!can_enter(head.exclusive)) return;
      if (head.exclusive) writer = true;
      else ++readers;
      queue.pop_front()->complete(detail::Wake::Granted);
    }
  }

  void drop_locked(detail::Waiter& w) override {
    queue.erase(w);
    // A writer leaving the head may unblock the readers queued behind it.
    pump();
  }

  void release(bool exclusive) {
    std::lock_guard lk(mu);
    if (exclusive) {
      writer = false;
      ++writes_ended;
    } else {
      --readers;
    }
    pump();
  }
};

template <bool Exclusive>
void AsyncRwLock::BasicGuard<Exclusive>::unlock() {
  if (auto s = std::move(s_)) s->release(Exclusive);
}
template class AsyncRwLock::BasicGuard<false>;
template class AsyncRwLock::BasicGuard<true>;

AsyncRwLock::AsyncRwLock() : s_(std::make_shared<State>()) {}

std::uint64_t AsyncRwLock::write_generation() const {
  std::lock_guard lk(s_->mu);
  return s_->writes_ended;
}

asio::awaitable<detail::Wake> AsyncRwLock::acquire(bool exclusive,
                                                    std::optional<Clock::time_point> deadline) {
  auto w = std::make_shared<RwWaiter>(exclusive);
  auto s = s_;
  co_return co_await detail::park(s, w, deadline, [&](detail::Waiter&) {
    if (s->queue.empty() && s->can_enter(exclusive)) {
      if (exclusive) s->writer = true;
      else ++s->readers;
      return true;
    }
    s->queue.push(w);
    return false;
  });
}

asio::awaitable<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  if (auto g = try_read()) co_return std::move(*g);
  if (co_await acquire(false, std::nullopt) != detail::Wake::Granted) detail::throw_cancelled();
  co_return ReadGuard(s_);
}

asio::awaitable<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  if (co_await acquire(true, std::nullopt) != detail::Wake::Granted) detail::throw_cancelled();
  co_return WriteGuard(s_);
}

asio::awaitable<Result<AsyncRwLock::ReadGuard>> AsyncRwLock::read_until(Clock::time_point deadline) {
  if (auto g = try_read()) co_return std::move(*g);
  auto why = co_await acquire(false, deadline);
  if (why == detail::Wake::Cancelled) detail::throw_cancelled();
  if (why != detail::Wake::Granted) co_return fail("Timed out waiting for a read lock", ErrorKind::Timeout);
  co_return ReadGuard(s_);
}

asio::awaitable<Result<AsyncRwLock::WriteGuard>> AsyncRwLock::write_until(Clock::time_point deadline) {
  if (auto g = try_write()) co_return std::move(*g);
  auto why = co_await acquire(true, deadline);
  if (why == detail::Wake::Cancelled) detail::throw_cancelled();
  if (why != detail::Wake::Granted) co_return fail("Timed out waiting for a write lock", ErrorKind::Timeout);
  co_return WriteGuard(s_);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lk(s_->mu);
  if (!s_->queue.empty() || !s_->can_enter(false)) return std::nullopt;
  ++s_->readers;
  return ReadGuard(s_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lk(s_->mu);
  if (!s_->queue.empty() || !s_->can_enter(true)) return std::nullopt;
  s_->writer = true;
  return WriteGuard(s_);
}

}  // namespace platform::async
