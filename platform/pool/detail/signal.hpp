#pragma once
// Small waiting helpers of the pool: an auto-reset wake-up signal and a
// one-value slot, both safe to use from any thread, each awaited by one
// coroutine at a time with an optional deadline.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <mutex>
#include <optional>

namespace platform::pool::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// notify() before wait() is kept (once), so a waiter that checks its
// condition first and then waits never misses a wake-up.
class Signal {
 public:
  explicit Signal(asio::any_io_executor ex) : ch_(ex, 1) {}

  void notify() { ch_.try_send(boost::system::error_code{}); }

  asio::awaitable<void> wait() {
    co_await ch_.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  // False when the deadline passed first.
  asio::awaitable<bool> wait_until(Clock::time_point deadline) {
    // The race runs on a strand of its own: the receive and the timer may
    // complete on two threads at once, and a parallel group is not safe
    // across threads.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    auto race = race_until(deadline);
    co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
  }

 private:
  asio::awaitable<bool> race_until(Clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto receive = ch_.async_receive(asio::as_tuple(asio::use_awaitable));
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto either = std::move(receive) || std::move(expire);
    auto r = co_await std::move(either);
    co_return r.index() == 0;
  }

  asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

// One value, set once by anyone, awaited by one coroutine.
template <class T>
class Slot {
 public:
  explicit Slot(asio::any_io_executor ex) : signal_(std::move(ex)) {}

  // False when a value was already set.
  bool set(T value) {
    {
      std::lock_guard lk(mu_);
      if (value_) return false;
      value_.emplace(std::move(value));
    }
    signal_.notify();
    return true;
  }

  bool is_set() const {
    std::lock_guard lk(mu_);
    return value_.has_value();
  }

  // The value, or nullopt when the deadline passed first.
  asio::awaitable<std::optional<T>> wait_until(Clock::time_point deadline) {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (value_) co_return std::move(*value_);
      }
      if (!co_await signal_.wait_until(deadline)) {
        std::lock_guard lk(mu_);
        if (value_) co_return std::move(*value_);
        co_return std::nullopt;
      }
    }
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;  // guarded by mu_
  Signal signal_;
};

}  // namespace platform::pool::detail
