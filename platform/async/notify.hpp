#pragma once
// Notify: wakes coroutines that wait for "something changed". A waiter takes a
// Ticket first, checks its condition, and only then waits on the ticket; a
// notification sent in between is kept by the ticket, so no wake-up is lost.
//
//   auto t = notify.subscribe();
//   if (!ready()) co_await t.wait();
#include "platform/async/detail/waiter.hpp"

namespace platform::async {

class Notify {
  struct State;
  struct TicketWaiter;

 public:
  // One registration, good for one notification. A ticket whose wait timed
  // out or was cancelled is spent: take a new one to wait again.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept;
    ~Ticket();
    // Returns once notified (at once if that already happened).
    asio::awaitable<void> wait();
    // False when the deadline passed first.
    asio::awaitable<bool> wait_until(Clock::time_point deadline);
    asio::awaitable<bool> wait_for(Clock::duration t) { return wait_until(Clock::now() + t); }
    bool notified() const;

   private:
    friend class Notify;
    Ticket(std::shared_ptr<State> s, std::shared_ptr<TicketWaiter> w) : s_(std::move(s)), w_(std::move(w)) {}
    void reset();
    std::shared_ptr<State> s_;
    std::shared_ptr<TicketWaiter> w_;
  };

  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  Ticket subscribe();
  // subscribe() and wait() in one step, for callers with nothing to check.
  asio::awaitable<void> notified();
  // Wakes the oldest registered ticket; with none registered, the next ticket
  // taken is notified at once (one such notification is kept, not more).
  void notify_one();
  // Wakes every ticket registered now; nothing is kept for later ones.
  void notify_all();

 private:
  std::shared_ptr<State> s_;
};

}  // namespace platform::async
