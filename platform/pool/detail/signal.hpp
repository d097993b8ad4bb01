#pragma once
// Small waiting helpers of the pool: an auto-reset wake-up signal and a
// one-value slot, both safe to use from any thread, each awaited by one
// coroutine at a time with an optional deadline.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace platform::pool::detail {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// notify() before wait() is kept (once), so a waiter that checks its
// condition first and then waits never misses a wake-up.
class Signal {
  struct State {
    explicit State(asio::any_io_executor ex) : ch(ex, 1) {}
    asio::experimental::concurrent_channel<void(boost::system::error_code)> ch;
    std::mutex mu;
    std::uint64_t wait_number = 0;  // guarded by mu
    bool waiting = false;           // guarded by mu
  };

 public:
  explicit Signal(asio::any_io_executor ex) : s_(std::make_shared<State>(std::move(ex))) {}

  void notify() { s_->ch.try_send(boost::system::error_code{}); }

  asio::awaitable<void> wait() {
    co_await s_->ch.async_receive(asio::as_tuple(asio::use_awaitable));
  }

  // False when the deadline passed first. The deadline cancels the receive
  // from the timer's handler rather than racing the two in a parallel
  // group, which is not safe when they complete on two threads at once.
  asio::awaitable<bool> wait_until(Clock::time_point deadline) {
    auto s = s_;
    std::uint64_t number = 0;
    {
      std::lock_guard lk(s->mu);
      number = ++s->wait_number;
      s->waiting = true;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    timer.async_wait([s, number](boost::system::error_code ec) {
      if (ec) return;
      std::lock_guard lk(s->mu);
      // Only this wait's receive: a later wait has another number.
      if (s->waiting && s->wait_number == number) s->ch.cancel();
    });
    auto [ec] = co_await s->ch.async_receive(asio::as_tuple(asio::use_awaitable));
    {
      std::lock_guard lk(s->mu);
      s->waiting = false;
    }
    timer.cancel();
    co_return !ec;
  }

 private:
  std::shared_ptr<State> s_;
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
