#pragma once
// Semaphore: counted permits for coroutines, handed out in arrival order (a
// large request at the head is not overtaken by smaller ones behind it).
// Permits are RAII values that return their count when destroyed.
#include "platform/async/detail/waiter.hpp"
#include "platform/base/error.hpp"

namespace platform::async {

class Semaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& o) noexcept : s_(std::move(o.s_)), n_(std::exchange(o.n_, 0)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        s_ = std::move(o.s_);
        n_ = std::exchange(o.n_, 0);
      }
      return *this;
    }
    ~Permit() { release(); }
    // Gives the permits back early; a second call does nothing.
    void release();
    std::size_t count() const { return s_ ? n_ : 0; }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> s, std::size_t n) : s_(std::move(s)), n_(n) {}
    std::shared_ptr<State> s_;
    std::size_t n_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  asio::awaitable<Permit> acquire(std::size_t n = 1);
  // Fails with ErrorKind::Timeout when the deadline passes first.
  asio::awaitable<Result<Permit>> acquire_until(Clock::time_point deadline, std::size_t n = 1);
  asio::awaitable<Result<Permit>> acquire_for(Clock::duration timeout, std::size_t n = 1) {
    return acquire_until(Clock::now() + timeout, n);
  }
  // Succeeds only when the permits are free and nobody is queued before us.
  std::optional<Permit> try_acquire(std::size_t n = 1);

  // Adds permits for good (a limit raised at run time).
  void add_permits(std::size_t n);
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  asio::awaitable<detail::Wake> wait(std::size_t n, std::optional<Clock::time_point> deadline);

  std::shared_ptr<State> s_;
};

}  // namespace platform::async
