#pragma once
// A broadcast channel: every receiver sees every value sent after it
// subscribed. Sending never waits; each receiver may fall at most `capacity`
// values behind, after which the oldest are dropped for it and its next recv
// reports how many it missed (ErrorKind::Busy) before going on. Used for
// shutdown and change signals, where a value is small and copied per receiver.
#include "platform/async/detail/waiter.hpp"
#include "platform/base/error.hpp"

#include <cstdint>
#include <deque>
#include <string>

namespace platform::async {

namespace detail {
template <class T>
struct BroadcastState final : WaitOwner {
  explicit BroadcastState(std::size_t cap) : capacity(cap ? cap : 1) {}
  const std::size_t capacity;
  std::deque<T> ring;            // guarded by mu; holds values first_seq ...
  std::uint64_t first_seq = 0;   // guarded by mu
  std::size_t sender_count = 1;  // guarded by mu
  std::size_t receiver_count = 0;  // guarded by mu
  WaitQueue waiting;             // guarded by mu
  void drop_locked(Waiter& w) override { waiting.erase(w); }
  std::uint64_t end_seq() const { return first_seq + ring.size(); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& o) : s_(o.s_) {
    std::lock_guard lk(s_->mu);
    ++s_->sender_count;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~BroadcastSender() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    if (--s_->sender_count == 0) s_->waiting.complete_all(detail::Wake::Closed);
  }

  // Returns how many receivers the value reached.
  std::size_t send(T value) {
    std::lock_guard lk(s_->mu);
    if (s_->receiver_count == 0) return 0;
    s_->ring.push_back(std::move(value));
    if (s_->ring.size() > s_->capacity) {
      s_->ring.pop_front();
      ++s_->first_seq;
    }
    s_->waiting.complete_all(detail::Wake::Granted);
    return s_->receiver_count;
  }

  BroadcastReceiver<T> subscribe() { return BroadcastReceiver<T>(s_); }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::BroadcastState<T>> s_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      leave();
      s_ = std::move(o.s_);
      next_ = o.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { leave(); }

  // The next value; ErrorKind::Closed once every sender is gone and nothing
  // is left, ErrorKind::Busy after falling behind (the next call goes on).
  asio::awaitable<Result<T>> recv() { return recv_impl(std::nullopt); }
  asio::awaitable<Result<T>> recv_until(Clock::time_point deadline) { return recv_impl(deadline); }
  asio::awaitable<Result<T>> recv_for(Clock::duration t) { return recv_impl(Clock::now() + t); }
  // A second receiver that starts from now.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(s_); }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast_channel(std::size_t);
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {
    std::lock_guard lk(s_->mu);
    ++s_->receiver_count;
    next_ = s_->end_seq();
  }
  void leave() {
    auto s = std::move(s_);  // the state may die with this reference: unlock first
    if (!s) return;
    std::lock_guard lk(s->mu);
    --s->receiver_count;
  }

  enum class Step { Value, Lagged, Closed, Wait };
  // Under mu.
  Step step_locked(std::optional<T>& out, std::uint64_t& missed) {
    if (next_ < s_->first_seq) {
      missed = s_->first_seq - next_;
      next_ = s_->first_seq;
      return Step::Lagged;
    }
    if (next_ < s_->end_seq()) {
      out.emplace(s_->ring[next_ - s_->first_seq]);
      ++next_;
      return Step::Value;
    }
    return s_->sender_count == 0 ? Step::Closed : Step::Wait;
  }

  asio::awaitable<Result<T>> recv_impl(std::optional<Clock::time_point> deadline) {
    auto s = s_;
    for (;;) {
      auto w = std::make_shared<detail::Waiter>();
      std::optional<T> out;
      std::uint64_t missed = 0;
      Step step = Step::Wait;
      auto why = co_await detail::park(s, w, deadline, [&](detail::Waiter&) {
        step = step_locked(out, missed);
        if (step != Step::Wait) return true;
        s->waiting.push(w);
        return false;
      });
      if (why == detail::Wake::Cancelled) detail::throw_cancelled();
      if (why == detail::Wake::TimedOut) co_return fail("Timed out waiting for a broadcast", ErrorKind::Timeout);
      switch (step) {
        case Step::Value: co_return std::move(*out);
        case Step::Lagged:
          co_return fail("The receiver fell behind and missed " + std::to_string(missed) + " values",
                         ErrorKind::Busy);
        case Step::Closed: co_return fail("The broadcast channel is closed", ErrorKind::Closed);
        case Step::Wait: break;  // woken: look again
      }
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_ = 0;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> rx(s);
  return {BroadcastSender<T>(s), std::move(rx)};
}

}  // namespace platform::async
