#pragma once
// The buffer behind every stream the pool hands out (notification streams,
// event streams). The producer (a relay's reader task) never waits on it: a
// slow consumer only lets its own queue grow, up to its limits, and a queue
// that passes them is closed as overflowed, so the consumer sees the end of
// its stream instead of silently missing items.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/pool/detail/signal.hpp"

namespace platform::pool::detail {

struct QueueLimits {
  std::size_t max_items = 100'000;
  std::size_t max_bytes = 256u * 1024 * 1024;
};

template <class T>
class Queue {
 public:
  Queue(asio::any_io_executor ex, QueueLimits limits) : limits_(limits), signal_(std::move(ex)) {}

  enum class Push { Queued, Closed, Overflowed };

  // Never waits. `weight` is the item's approximate size in bytes.
  Push push(T item, std::size_t weight) {
    std::shared_ptr<Signal> waker;
    {
      std::lock_guard lk(mu_);
      if (closed_) return Push::Closed;
      if (items_.size() + 1 > limits_.max_items || bytes_ + weight > limits_.max_bytes) {
        closed_ = true;
        overflowed_ = true;
        signal_.notify();
        if (waker_) waker_->notify();
        return Push::Overflowed;
      }
      items_.push_back(Entry{std::move(item), weight});
      bytes_ += weight;
      waker = waker_;
    }
    signal_.notify();
    if (waker) waker->notify();
    return Push::Queued;
  }

  // Items already queued stay readable; then the stream ends.
  void close() {
    std::shared_ptr<Signal> waker;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      waker = waker_;
    }
    signal_.notify();
    if (waker) waker->notify();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool overflowed() const {
    std::lock_guard lk(mu_);
    return overflowed_;
  }
  bool empty() const {
    std::lock_guard lk(mu_);
    return items_.empty();
  }

  std::optional<T> try_pop() {
    std::lock_guard lk(mu_);
    return pop_locked();
  }

  // Also notifies `waker` on every push and at the close, so that one
  // coroutine can wait on several queues at once: it takes from each with
  // try_pop and waits on the waker when all are empty.
  void set_waker(std::shared_ptr<Signal> waker) {
    {
      std::lock_guard lk(mu_);
      waker_ = waker;
    }
    waker->notify();
  }

  // The next item, or nullopt at the end of the stream.
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (auto v = pop_locked()) co_return v;
        if (closed_) co_return std::nullopt;
      }
      co_await signal_.wait();
    }
  }

  // As pop(); `timed_out` is set when the deadline passed with nothing to read.
  asio::awaitable<std::optional<T>> pop_until(Clock::time_point deadline, bool& timed_out) {
    timed_out = false;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (auto v = pop_locked()) co_return v;
        if (closed_) co_return std::nullopt;
      }
      if (!co_await signal_.wait_until(deadline)) {
        std::lock_guard lk(mu_);
        if (auto v = pop_locked()) co_return v;
        if (!closed_) timed_out = true;
        co_return std::nullopt;
      }
    }
  }

 private:
  struct Entry {
    T item;
    std::size_t weight;
  };
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    Entry e = std::move(items_.front());
    items_.pop_front();
    bytes_ -= e.weight;
    return std::optional<T>(std::move(e.item));
  }

  QueueLimits limits_;
  mutable std::mutex mu_;
  std::deque<Entry> items_;  // guarded by mu_
  std::size_t bytes_ = 0;    // guarded by mu_
  bool closed_ = false;      // guarded by mu_
  bool overflowed_ = false;  // guarded by mu_
  std::shared_ptr<Signal> waker_;  // guarded by mu_
  Signal signal_;
};

}  // namespace platform::pool::detail
