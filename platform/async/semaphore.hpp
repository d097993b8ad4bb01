#pragma once
// Semaphore: counted permits for coroutines, handed out in arrival order (a
// large request at the head is not overtaken by smaller ones behind it).
// Permits are RAII values that return their count when destroyed, always to
// the semaphore they came from. A closed semaphore fails its waiters and
// every later acquisition; permits already out still return to it.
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
    // Moves n of this permit's count into a permit of its own (same
    // semaphore). Fails, changing nothing, when n is 0 or above count().
    std::optional<Permit> split(std::size_t n);

   private:
    friend class Semaphore;
    Permit(std::shared_ptr<State> s, std::size_t n) : s_(std::move(s)), n_(n) {}
    std::shared_ptr<State> s_;
    std::size_t n_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // An empty Permit (false) when the semaphore is or gets closed.
  asio::awaitable<Permit> acquire(std::size_t n = 1);
  // Fails with ErrorKind::Timeout when the deadline passes first, with
  // ErrorKind::Closed when the semaphore is or gets closed.
  asio::awaitable<Result<Permit>> acquire_until(Clock::time_point deadline, std::size_t n = 1);
  asio::awaitable<Result<Permit>> acquire_for(Clock::duration timeout, std::size_t n = 1) {
    return acquire_until(Clock::now() + timeout, n);
  }
  // Succeeds only when the permits are free, nobody is queued before us and
  // the semaphore is open.
  std::optional<Permit> try_acquire(std::size_t n = 1);

  // Wakes every waiter with a failure and refuses all later acquisitions.
  // Permits already handed out stay valid and return here when released.
  void close();
  bool is_closed() const;

  // Adds permits for good (a limit raised at run time).
  void add_permits(std::size_t n);
  std::size_t available() const;
  std::size_t waiting() const;

 private:
  asio::awaitable<detail::Wake> wait(std::size_t n, std::optional<Clock::time_point> deadline);

  std::shared_ptr<State> s_;
};

}  // namespace platform::async
