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

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/async/detail/parked.hpp"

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
            auto parked = std::make_shared<Parked>();
            parked->ex = asio::get_associated_executor(handler);
            // Not operator=: in this Boost it copies from an lvalue and recurses.
            asio::any_completion_handler<void()> erased(std::move(handler));
            parked->handler.swap(erased);
            platform::async::detail::register_parked(parked->ex, parked);
            waiters_.push_back(std::move(parked));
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
    for (auto& w : waiters) {
      auto h = w->take();
      if (h) asio::post(w->ex, [h = std::move(h)]() mutable { std::move(h)(); });
    }
  }

 private:
  // Shared with the io_context's shutdown, which releases a wait nobody
  // woke; whichever of the two comes first takes the handler.
  struct Parked final : platform::async::detail::ParkedWait {
    asio::any_io_executor ex;
    std::mutex mu;
    asio::any_completion_handler<void()> handler;  // guarded by mu

    asio::any_completion_handler<void()> take() {
      asio::any_completion_handler<void()> h;
      std::lock_guard lock(mu);
      h.swap(handler);
      return h;
    }
    // Dropped outside the lock: the coroutine it ends may own this list.
    void release() override { (void)take(); }
  };
  std::vector<std::shared_ptr<Parked>> waiters_;  // guarded by the caller's mutex
};

}  // namespace platform::relay
