#include "platform/async/notify.hpp"

namespace platform::async {

struct Notify::TicketWaiter final : detail::Waiter {
  bool by_one = false;    // woken by notify_one, so it holds that single notification
  bool consumed = false;  // its wait has returned the notification
};

struct Notify::State final : detail::WaitOwner {
  bool permit = false;      // guarded by mu
  detail::WaitQueue queue;  // guarded by mu

  void drop_locked(detail::Waiter& w) override { queue.erase(w); }

  void notify_one_locked() {
    if (queue.empty()) {
      permit = true;
      return;
    }
    auto w = queue.pop_front();
    static_cast<TicketWaiter&>(*w).by_one = true;
    w->complete(detail::Wake::Granted);
  }
};

Notify::Notify() : s_(std::make_shared<State>()) {}

Notify::Ticket Notify::subscribe() {
  auto w = std::make_shared<TicketWaiter>();
  std::lock_guard lk(s_->mu);
  if (s_->permit) {
    s_->permit = false;
    w->by_one = true;
    w->complete(detail::Wake::Granted);
  } else {
    s_->queue.push(w);
  }
  return Ticket(s_, w);
}

asio::awaitable<void> Notify::notified() {
  auto t = subscribe();
  co_await t.wait();
}

void Notify::notify_one() {
  std::lock_guard lk(s_->mu);
  s_->notify_one_locked();
}

void Notify::notify_all() {
  std::lock_guard lk(s_->mu);
  s_->queue.complete_all(detail::Wake::Granted);
}

void Notify::Ticket::reset() {
  if (!s_) return;
  std::lock_guard lk(s_->mu);
  if (!w_->done()) {
    s_->queue.erase(*w_);
    w_->complete(detail::Wake::Cancelled);
  } else if (w_->by_one && !w_->consumed) {
    // Dropped before its owner saw it: pass the single notification on.
    w_->consumed = true;
    s_->notify_one_locked();
  }
}

Notify::Ticket& Notify::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    reset();
    s_ = std::move(o.s_);
    w_ = std::move(o.w_);
  }
  return *this;
}

Notify::Ticket::~Ticket() { reset(); }

bool Notify::Ticket::notified() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return w_->done() && w_->wake() == detail::Wake::Granted;
}

asio::awaitable<void> Notify::Ticket::wait() {
  auto why = co_await detail::park(s_, w_, std::nullopt, [](detail::Waiter&) { return false; });
  if (why != detail::Wake::Granted) detail::throw_cancelled();
  std::lock_guard lk(s_->mu);
  w_->consumed = true;
}

asio::awaitable<bool> Notify::Ticket::wait_until(Clock::time_point deadline) {
  auto why = co_await detail::park(s_, w_, deadline, [](detail::Waiter&) { return false; });
  if (why == detail::Wake::Cancelled) detail::throw_cancelled();
  if (why != detail::Wake::Granted) co_return false;
  std::lock_guard lk(s_->mu);
  w_->consumed = true;
  co_return true;
}

}  // namespace platform::async
