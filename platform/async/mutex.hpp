#pragma once
// AsyncMutex: a FIFO lock for coroutines. A waiting coroutine suspends instead
// of blocking its thread; unlock hands the lock straight to the oldest waiter.
// Waits can carry a deadline and are cancellable (an asio cancellation makes
// them throw operation_aborted like any asio operation). The Guard may move to
// another thread or coroutine; the lock is released when it is destroyed.
#include "platform/async/detail/waiter.hpp"
#include "platform/base/error.hpp"

namespace platform::async {

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : s_(std::move(o.s_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Releases early; a second call does nothing.
    void unlock();
    bool owns_lock() const { return s_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  // Fails with ErrorKind::Timeout when the deadline passes first.
  asio::awaitable<Result<Guard>> lock_until(Clock::time_point deadline);
  asio::awaitable<Result<Guard>> lock_for(Clock::duration timeout) {
    return lock_until(Clock::now() + timeout);
  }
  // Takes the lock only if it is free and nobody is queued for it.
  std::optional<Guard> try_lock();

  bool is_locked() const;
  std::size_t waiting() const;

 private:
  asio::awaitable<detail::Wake> acquire(std::optional<Clock::time_point> deadline);

  std::shared_ptr<State> s_;
};

}  // namespace platform::async
