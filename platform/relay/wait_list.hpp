#pragma once
// A list of coroutines waiting for a condition guarded by a caller's mutex.
// The condition is tested and the waiter registered under that mutex, and
// wakers take the list under it too, so no wake-up is lost between the test
// and the wait. Waiters resume on their own executors.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>
#include <vector>

namespace platform::relay {

namespace asio = boost::asio;

class WaitList {
 public:
  // Suspends until ready() holds; ready() is evaluated with mu held.
  template <class Ready>
  asio::awaitable<void> wait(std::mutex& mu, Ready ready) {
    {
      // Already true: no suspension and no trip through the executor.
      std::unique_lock lock(mu);
      if (ready()) co_return;
    }
    for (;;) {
      bool done = false;
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
          [&](auto handler) {
            std::unique_lock lock(mu);
            if (ready()) {
              done = true;
              lock.unlock();
              auto ex = asio::get_associated_executor(handler);
              asio::post(ex, std::move(handler));
              return;
            }
            asio::any_io_executor ex = asio::get_associated_executor(handler);
            waiters_.push_back(Waiter{std::move(ex), std::move(handler)});
          },
          asio::use_awaitable);
      if (done) co_return;
      std::unique_lock lock(mu);
      if (ready()) co_return;
    }
  }

  // Wakes every waiter; the caller holds mu (through lock), which is released.
  void notify_all(std::unique_lock<std::mutex>& lock) {
    auto waiters = std::exchange(waiters_, {});
    lock.unlock();
    for (auto& w : waiters) asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }

 private:
  struct Waiter {
    asio::any_io_executor ex;
    asio::any_completion_handler<void()> handler;
  };
  std::vector<Waiter> waiters_;  // guarded by the caller's mutex
};

}  // namespace platform::relay
