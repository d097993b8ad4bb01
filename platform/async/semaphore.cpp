#include "platform/async/semaphore.hpp"

namespace platform::async {

namespace {
struct PermitWaiter final : detail::Waiter {
  explicit PermitWaiter(std::size_t k) : n(k) {}
  std::size_t n;
};
}  // namespace

struct Semaphore::State final : detail::WaitOwner {
  std::size_t available = 0;  // guarded by mu
  detail::WaitQueue queue;    // guarded by mu
  bool closed = false;        // guarded by mu

  void pump() {
    while (!queue.empty()) {
      auto& head = static_cast<PermitWaiter&>(*queue.front());
      if (head.n > available) return;
      available -= head.n;
      queue.pop_front()->complete(detail::Wake::Granted);
    }
  }
  void drop_locked(detail::Waiter& w) override {
    queue.erase(w);
    pump();
  }
  void give_back(std::size_t n) {
    std::lock_guard lk(mu);
    available += n;
    pump();
  }
};

void Semaphore::Permit::release() {
  if (auto s = std::move(s_)) s->give_back(std::exchange(n_, 0));
}

std::optional<Semaphore::Permit> Semaphore::Permit::split(std::size_t n) {
  if (!s_ || n == 0 || n > n_) return std::nullopt;
  n_ -= n;
  return Permit(s_, n);
}

Semaphore::Semaphore(std::size_t permits) : s_(std::make_shared<State>()) { s_->available = permits; }

asio::awaitable<detail::Wake> Semaphore::wait(std::size_t n, std::optional<Clock::time_point> deadline) {
  auto w = std::make_shared<PermitWaiter>(n);
  auto s = s_;
  co_return co_await detail::park(s, w, deadline, [&](detail::Waiter& me) {
    if (s->closed) {
      me.complete(detail::Wake::Closed);
      return true;
    }
    if (s->queue.empty() && s->available >= n) {
      s->available -= n;
      return true;
    }
    s->queue.push(w);
    return false;
  });
}

asio::awaitable<Semaphore::Permit> Semaphore::acquire(std::size_t n) {
  if (auto p = try_acquire(n)) co_return std::move(*p);
  const auto why = co_await wait(n, std::nullopt);
  if (why == detail::Wake::Closed) co_return Permit{};
  if (why != detail::Wake::Granted) detail::throw_cancelled();
  co_return Permit(s_, n);
}

asio::awaitable<Result<Semaphore::Permit>> Semaphore::acquire_until(Clock::time_point deadline, std::size_t n) {
  if (auto p = try_acquire(n)) co_return std::move(*p);
  auto why = co_await wait(n, deadline);
  if (why == detail::Wake::Cancelled) detail::throw_cancelled();
  if (why == detail::Wake::Closed) co_return fail("The semaphore was closed", ErrorKind::Closed);
  if (why != detail::Wake::Granted) co_return fail("Timed out waiting for a permit", ErrorKind::Timeout);
  co_return Permit(s_, n);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lk(s_->mu);
  if (s_->closed || !s_->queue.empty() || s_->available < n) return std::nullopt;
  s_->available -= n;
  return Permit(s_, n);
}

void Semaphore::add_permits(std::size_t n) { s_->give_back(n); }

void Semaphore::close() {
  std::lock_guard lk(s_->mu);
  s_->closed = true;
  s_->queue.complete_all(detail::Wake::Closed);
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(s_->mu);
  return s_->closed;
}

std::size_t Semaphore::available() const {
  std::lock_guard lk(s_->mu);
  return s_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lk(s_->mu);
  return s_->queue.size();
}

}  // namespace platform::async
