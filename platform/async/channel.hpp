#pragma once
// Multi-producer, single-consumer channels for coroutines.
//
//   auto [tx, rx] = bounded_channel<Job>(64);   // send waits while 64 are queued
//   auto [tx, rx] = unbounded_channel<Job>();   // send never waits
//
// Senders are copyable; when the last one is gone the receiver drains what is
// queued and then sees the end (recv() returns nullopt). When the receiver is
// gone or closed, sends fail with ErrorKind::Closed. Waiting senders are served
// in arrival order; a value handed over is never lost to a racing deadline.
#include "platform/async/detail/waiter.hpp"
#include "platform/base/error.hpp"

#include <deque>
#include <limits>
#include <utility>

namespace platform::async {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
struct ChannelWaiter final : Waiter {
  explicit ChannelWaiter(bool s) : sending(s) {}
  bool sending;
  std::optional<T> value;  // a waiting sender's value, or the value handed to a receiver
};

template <class T>
struct ChannelState final : WaitOwner {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::deque<T> buffer;     // guarded by mu
  WaitQueue senders;        // guarded by mu
  WaitQueue receivers;      // guarded by mu
  std::size_t sender_count = 1;  // guarded by mu
  bool open = true;         // guarded by mu; false once the receiver closed or left

  void drop_locked(Waiter& w) override {
    if (static_cast<ChannelWaiter<T>&>(w).sending) senders.erase(w);
    else receivers.erase(w);
  }

  // Under mu. Takes the oldest value and refills from the oldest waiting sender.
  std::optional<T> take_locked() {
    if (buffer.empty()) return std::nullopt;
    std::optional<T> v(std::move(buffer.front()));
    buffer.pop_front();
    if (!senders.empty()) {
      auto w = senders.pop_front();
      auto& cw = static_cast<ChannelWaiter<T>&>(*w);
      buffer.push_back(std::move(*cw.value));
      cw.value.reset();
      w->complete(Wake::Granted);
    }
    return v;
  }

  void close_locked() {
    open = false;
    senders.complete_all(Wake::Closed);
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& o) : s_(o.s_) {
    std::lock_guard lk(s_->mu);
    ++s_->sender_count;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    if (--s_->sender_count == 0) s_->receivers.complete_all(detail::Wake::Closed);
  }

  // Waits while the channel is full. Fails with ErrorKind::Closed when the
  // receiver is gone.
  asio::awaitable<Result<void>> send(T value) const { return send_impl(std::move(value), std::nullopt); }
  // Also fails with ErrorKind::Timeout when the deadline passes first.
  asio::awaitable<Result<void>> send_until(T value, Clock::time_point deadline) const {
    return send_impl(std::move(value), deadline);
  }
  asio::awaitable<Result<void>> send_for(T value, Clock::duration t) const {
    return send_impl(std::move(value), Clock::now() + t);
  }
  // Never waits: ErrorKind::Busy when full, ErrorKind::Closed when the receiver
  // is gone. The value is moved from only on success.
  Result<void> try_send(T&& value) const {
    std::lock_guard lk(s_->mu);
    if (!s_->open) return fail("The channel is closed", ErrorKind::Closed);
    if (hand_to_receiver_locked(value)) return {};
    if (!s_->senders.empty() || s_->buffer.size() >= s_->capacity)
      return fail("The channel is full", ErrorKind::Busy);
    s_->buffer.push_back(std::move(value));
    return {};
  }
  Result<void> try_send(const T& value) const {
    T copy(value);
    return try_send(std::move(copy));
  }

  bool is_closed() const {
    std::lock_guard lk(s_->mu);
    return !s_->open;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  // Under mu.
  bool hand_to_receiver_locked(T& value) const {
    if (s_->receivers.empty()) return false;
    auto w = s_->receivers.pop_front();
    static_cast<detail::ChannelWaiter<T>&>(*w).value.emplace(std::move(value));
    w->complete(detail::Wake::Granted);
    return true;
  }

  asio::awaitable<Result<void>> send_impl(T value, std::optional<Clock::time_point> deadline) const {
    auto s = s_;
    auto w = std::make_shared<detail::ChannelWaiter<T>>(true);
    bool closed = false;
    auto why = co_await detail::park(s, w, deadline, [&](detail::Waiter&) {
      if (!s->open) {
        closed = true;
        return true;
      }
      if (hand_to_receiver_locked(value)) return true;
      if (s->senders.empty() && s->buffer.size() < s->capacity) {
        s->buffer.push_back(std::move(value));
        return true;
      }
      w->value.emplace(std::move(value));
      s->senders.push(w);
      return false;
    });
    if (why == detail::Wake::Cancelled) detail::throw_cancelled();
    if (closed || why == detail::Wake::Closed) co_return fail("The channel is closed", ErrorKind::Closed);
    if (why == detail::Wake::TimedOut) co_return fail("Timed out waiting to send", ErrorKind::Timeout);
    co_return Result<void>{};
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      leave();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Receiver() { leave(); }

  // The next value, or nullopt once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    auto r = co_await recv_impl(std::nullopt);
    if (!r) co_return std::nullopt;
    co_return std::move(*r);
  }
  // ErrorKind::Closed at the end, ErrorKind::Timeout when the deadline passes.
  asio::awaitable<Result<T>> recv_until(Clock::time_point deadline) { return recv_impl(deadline); }
  asio::awaitable<Result<T>> recv_for(Clock::duration t) { return recv_impl(Clock::now() + t); }
  std::optional<T> try_recv() {
    std::lock_guard lk(s_->mu);
    return s_->take_locked();
  }
  // Refuses further sends; what is queued can still be received.
  void close() {
    std::lock_guard lk(s_->mu);
    s_->close_locked();
  }
  std::size_t size() const {
    std::lock_guard lk(s_->mu);
    return s_->buffer.size();
  }
  // True once every sender is gone and nothing is left: recv() would end.
  bool ended() const {
    std::lock_guard lk(s_->mu);
    return s_->sender_count == 0 && s_->buffer.empty();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  void leave() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    s_->close_locked();
    s_->buffer.clear();
  }

  asio::awaitable<Result<T>> recv_impl(std::optional<Clock::time_point> deadline) {
    auto s = s_;
    auto w = std::make_shared<detail::ChannelWaiter<T>>(false);
    std::optional<T> got;
    bool ended = false;
    auto why = co_await detail::park(s, w, deadline, [&](detail::Waiter&) {
      if ((got = s->take_locked())) return true;
      if (s->sender_count == 0) {
        ended = true;
        return true;
      }
      s->receivers.push(w);
      return false;
    });
    if (why == detail::Wake::Cancelled) detail::throw_cancelled();
    if (!got && why == detail::Wake::Granted && !ended) got = std::move(w->value);
    if (got) co_return std::move(*got);
    if (why == detail::Wake::TimedOut) co_return fail("Timed out waiting to receive", ErrorKind::Timeout);
    co_return fail("The channel is closed", ErrorKind::Closed);
  }

  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

// At least one slot: a capacity of 0 is taken as 1.
template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  return make_channel<T>(capacity ? capacity : 1);
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace platform::async
