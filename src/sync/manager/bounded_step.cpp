/*
 * Spawns the work as a detached task and waits for it against a single deadline. Task and waiter
 * share a StepDone through a shared pointer, so a task that outlasts the wait still has a valid
 * object to report to. The flag in it decides the outcome; the notify only tells the waiter to
 * look at the flag again.
 */
#include "src/sync/manager/bounded_step.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/async/notify.hpp"
#include "platform/base/log.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";

struct StepDone {
  std::atomic<bool> done{false};
  platform::async::Notify notify;
};

// The work lives in this frame (a parameter), so a capturing coroutine
// lambda keeps its captures for as long as it runs.
asio::awaitable<void> run_step(BoundedWork work, std::shared_ptr<StepDone> done) {
  // An exception from the work skips the two lines below, so the waiter sees such a step as one
  // that ran out of time.
  co_await work();
  done->done.store(true);
  done->notify.notify_one();
}

}  // namespace

std::chrono::milliseconds manager_step_limit() {
  const char* test = std::getenv("VESK_TEST");
  if (test && std::strcmp(test, "1") == 0) return std::chrono::seconds(2);
  return std::chrono::seconds(10);
}

asio::awaitable<bool> run_bounded_step(std::string_view step, std::string_view relay, BoundedWork work,
                                       std::optional<std::chrono::milliseconds> limit) {
  const auto within = limit ? *limit : manager_step_limit();
  const auto deadline = std::chrono::steady_clock::now() + within;
  auto done = std::make_shared<StepDone>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_step(std::move(work), done), asio::detached);
  for (;;) {
    // Subscribed before the flag is read, so a completion just after the read finds a waiter.
    auto ticket = done->notify.subscribe();
    if (done->done.load()) co_return true;
    const bool woke = co_await ticket.wait_until(deadline);
    // Read again even after a timeout: work that finished right at the deadline still counts.
    if (done->done.load()) co_return true;
    if (!woke) break;
  }
  VESK_LOG_WARN(kTarget, "Relay operation timed out under the sync manager lock", lg::field("step", step),
                lg::field("relay", relay), lg::field("timeout_ms", static_cast<std::uint64_t>(within.count())));
  co_return false;
}

}  // namespace vesk::sync
