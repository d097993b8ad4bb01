#pragma once
// A channel for exactly one value: a reply to a request, a "done" signal.
//
//   auto [tx, rx] = oneshot<Reply>();
//   tx.send(reply);              // from anywhere
//   auto r = co_await rx.recv(); // Result<Reply>
//
// If the sender is dropped without sending, the receiver gets ErrorKind::Closed.
#include "platform/async/detail/waiter.hpp"
#include "platform/base/error.hpp"

#include <utility>

namespace platform::async {

namespace detail {
template <class T>
struct OneshotState final : WaitOwner {
  std::optional<T> value;  // guarded by mu
  bool sender_alive = true;    // guarded by mu
  bool receiver_alive = true;  // guarded by mu
  bool sent = false;           // guarded by mu
  WaitQueue waiting;           // guarded by mu
  void drop_locked(Waiter& w) override { waiting.erase(w); }
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      leave();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotSender() { leave(); }

  // ErrorKind::Closed when the receiver is gone or a value was already sent.
  Result<void> send(T value) {
    std::lock_guard lk(s_->mu);
    if (!s_->receiver_alive || s_->sent) return fail("The reply channel is closed", ErrorKind::Closed);
    s_->sent = true;
    s_->value.emplace(std::move(value));
    s_->waiting.complete_all(detail::Wake::Granted);
    return {};
  }
  // True once the receiver is gone: the work can stop.
  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void leave() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->sender_alive = false;
    if (!s_->sent) s_->waiting.complete_all(detail::Wake::Closed);
  }
  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    if (this != &o) {
      leave();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~OneshotReceiver() { leave(); }

  asio::awaitable<Result<T>> recv() { return recv_impl(std::nullopt); }
  // Also ErrorKind::Timeout when the deadline passes first; the value may still
  // be received later.
  asio::awaitable<Result<T>> recv_until(Clock::time_point deadline) { return recv_impl(deadline); }
  asio::awaitable<Result<T>> recv_for(Clock::duration t) { return recv_impl(Clock::now() + t); }
  // The value if it has arrived.
  std::optional<T> try_recv() {
    std::lock_guard lk(s_->mu);
    return take_locked();
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : s_(std::move(s)) {}
  void leave() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->receiver_alive = false;
    s_->value.reset();
  }
  std::optional<T> take_locked() {
    std::optional<T> v;
    std::swap(v, s_->value);
    return v;
  }

  asio::awaitable<Result<T>> recv_impl(std::optional<Clock::time_point> deadline) {
    auto s = s_;
    auto w = std::make_shared<detail::Waiter>();
    auto why = co_await detail::park(s, w, deadline, [&](detail::Waiter&) {
      if (s->sent || !s->sender_alive) return true;
      s->waiting.push(w);
      return false;
    });
    if (why == detail::Wake::Cancelled) detail::throw_cancelled();
    if (why == detail::Wake::TimedOut) co_return fail("Timed out waiting for a reply", ErrorKind::Timeout);
    std::lock_guard lk(s->mu);
    if (auto v = take_locked()) co_return std::move(*v);
    co_return fail("The reply channel closed without a reply", ErrorKind::Closed);
  }

  std::shared_ptr<detail::OneshotState<T>> s_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace platform::async
