#pragma once
// AsyncRwLock: a fair reader-writer lock for coroutines. Requests are served in
// arrival order: a writer waits for the readers before it, and readers that
// arrive after a waiting writer queue behind it, so neither side starves.
// Consecutive readers at the head of the queue are let in together.
#include <cstdint>

#include "platform/async/detail/waiter.hpp"
#include "platform/base/error.hpp"

namespace platform::async {

class AsyncRwLock {
  struct State;

 public:
  // Held shared (ReadGuard) or exclusive (WriteGuard); movable across threads.
  template <bool Exclusive>
  class BasicGuard {
   public:
    BasicGuard() = default;
    BasicGuard(BasicGuard&& o) noexcept : s_(std::move(o.s_)) {}
    BasicGuard& operator=(BasicGuard&& o) noexcept {
      if (this != &o) {
        unlock();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~BasicGuard() { unlock(); }
    void unlock();
    bool owns_lock() const { return s_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncRwLock;
    explicit BasicGuard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };
  using ReadGuard = BasicGuard<false>;
  using WriteGuard = BasicGuard<true>;

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  // Fail with ErrorKind::Timeout when the deadline passes first.
  asio::awaitable<Result<ReadGuard>> read_until(Clock::time_point deadline);
  asio::awaitable<Result<WriteGuard>> write_until(Clock::time_point deadline);
  asio::awaitable<Result<ReadGuard>> read_for(Clock::duration t) { return read_until(Clock::now() + t); }
  asio::awaitable<Result<WriteGuard>> write_for(Clock::duration t) { return write_until(Clock::now() + t); }
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  // How many exclusive holds have ended. Read under a shared hold, it names
  // the version of what the lock guards: equal numbers, unchanged contents.
  std::uint64_t write_generation() const;

 private:
  asio::awaitable<detail::Wake> acquire(bool exclusive, std::optional<Clock::time_point> deadline);

  std::shared_ptr<State> s_;
};

}  // namespace platform::async
