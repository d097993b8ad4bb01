/*
 * Runs the deletion lifecycle's startup work and then its repeating cleanup. run_startup_tasks
 * reconciles first and looks again at stored events second; spawn_cleanup_task starts a detached
 * loop that runs a maintenance pass at once and then at each interval. The loop and its
 * DeletionCleanupTask handle share one State: the handle sends stop or closed through the channel,
 * and the loop answers through done and failure. Shutting down waits for a pass in progress to
 * finish, while merely dropping the handle leaves the loop running.
 */
#include "src/nostr/lifecycle/deletion/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <string>

#include "platform/async/notify.hpp"
#include "platform/async/timer.hpp"
#include "platform/base/log.hpp"
#include "src/nostr/lifecycle/deletion/retention.hpp"
#include "src/util/clock.hpp"
#include "src/util/progress.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
using platform::log::field;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::runtime";

// The stop channel's states: nothing sent yet, stop requested, or the
// sender gone without a request.
enum Channel : int { kOpen = 0, kStop = 1, kClosed = 2 };

// Clamps before the cast, since a configured value above the signed range would otherwise turn
// into a negative duration.
std::chrono::seconds whole_seconds(std::uint64_t secs) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(secs, kMax)));
}

// The timer's period: an interval beyond the clock's range waits for ever.
Clock::duration timer_period(std::chrono::seconds interval) {
  // Compared in seconds because converting first could overflow. With a clock counting 64-bit
  // nanoseconds the limit is 9223372036 seconds, about 292 years.
  if (interval >= std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max())) return Clock::duration::max();
  return std::chrono::duration_cast<Clock::duration>(interval);
}

// `at` + `period`, staying at the clock's end instead of wrapping.
Clock::time_point advance(Clock::time_point at, Clock::duration period) {
  return vesk::sync::saturating_add(at, period);
}

}  // namespace

// Held by shared pointer from both the loop and the handle, so either may go first. Each
// notification goes with an atomic that is set before it, and a waiter subscribes before reading
// that atomic.
struct DeletionCleanupTask::State {
  std::atomic<int> channel{kOpen};
  platform::async::Notify changed;  // the channel left kOpen
  std::atomic<bool> done{false};
  platform::async::Notify finished;  // done became true
  std::mutex mu;
  std::string failure;  // guarded by mu: why the task ended abnormally
};

namespace {

asio::awaitable<void> maintenance_loop(std::shared_ptr<DeletionCleanupTask::State> s, Clock::duration interval,
                                       MaintenancePass pass) {
  try {
    // Ticks are counted from the start, so a long pass does not shift the
    // schedule: ticks it overran are due at once.
    auto next = Clock::now();
    bool first = true;
    for (;;) {
      // Subscribing before the load closes a gap: a change made after the load still wakes this
      // ticket, where the other order could miss it and sleep until the next tick.
      auto ticket = s->changed.subscribe();
      const int channel = s->channel.load();
      // Tested before the time, so a stop sent during a long pass takes effect before any overdue
      // ticks are run.
      if (channel == kStop) {
        VESK_LOG_INFO(kTarget, "Deletion lifecycle maintenance task received shutdown signal");
        break;
      }
      if (Clock::now() < next) {
        if (channel == kOpen) {
          const bool changed = co_await ticket.wait_until(next);
          // Woken by the channel, not by the timer: go round again to read the new state without
          // running a pass early.
          if (changed) continue;
        } else {
          // Nobody can ask for a stop any more: the timer alone drives.
          co_await platform::async::sleep_until(next);
        }
      }
      co_await pass(first);
      first = false;
      // Counted from the last due time, not from now. With a 60 second interval and a first pass
      // of 150 seconds, the ticks at 60 and 120 run back to back and the next one waits for 180.
      next = advance(next, interval);
    }
  } catch (const std::exception& e) {
    // The loop is detached, so nobody receives its exception; the text is kept here for shutdown
    // to log. No further pass runs after one has thrown.
    std::lock_guard lock(s->mu);
    s->failure = e.what();
  }
  // Set after failure has been written and before the notification, so a shutdown that sees done
  // reads the final text.
  s->done.store(true);
  s->finished.notify_all();
}

}  // namespace

DeletionCleanupTask::~DeletionCleanupTask() {
  if (!state_) return;
  int open = kOpen;
  // Only an open channel becomes closed, so a stop already sent is kept. The notification makes a
  // waiting loop change over to the plain timer.
  if (state_->channel.compare_exchange_strong(open, kClosed)) state_->changed.notify_all();
}

// Takes the handle by value and empties it, so its destructor finds no state and does nothing. An
// already empty handle returns at once.
asio::awaitable<void> DeletionCleanupTask::shutdown(DeletionCleanupTask task) {
  auto s = std::move(task.state_);
  if (!s) co_return;
  s->channel.store(kStop);
  s->changed.notify_all();
  for (;;) {
    auto ticket = s->finished.subscribe();
    if (s->done.load()) break;
    co_await ticket.wait();
  }
  std::string failure;
  {
    std::lock_guard lock(s->mu);
    failure = s->failure;
  }
  if (!failure.empty())
    VESK_LOG_WARN(kTarget, "Deletion lifecycle maintenance task join failed during shutdown", field("error", failure));
}

// Each pass is logged only if it scanned or handled something, which keeps a start with nothing to
// do quiet.
void log_startup_reconciliation(const StartupReport& report) {
  const auto& bp = report.blacklist_parity;
  if (bp.scanned != 0 || bp.matched != 0)
    VESK_LOG_INFO(kTarget, "Startup blacklist parity pass completed", field("scanned", bp.scanned),
                  field("matched", bp.matched), field("attempted", bp.attempted), field("succeeded", bp.succeeded),
                  field("failed", bp.failed));
  const auto& br = report.blacklist_restore;
  if (br.scanned_scopes != 0 || br.attempted != 0)
    VESK_LOG_INFO(kTarget, "Startup blacklist restore pass completed", field("scanned_scopes", br.scanned_scopes),
                  field("attempted", br.attempted), field("succeeded", br.succeeded), field("failed", br.failed),
                  field("skipped", br.skipped));
  const auto& wp = report.whitelist_parity;
  if (wp.scanned != 0 || wp.mismatched != 0)
    VESK_LOG_INFO(kTarget, "Startup whitelist parity pass completed", field("scanned", wp.scanned),
                  field("mismatched", wp.mismatched), field("attempted", wp.attempted),
                  field("succeeded", wp.succeeded), field("failed", wp.failed));
  const auto& wr = report.whitelist_restore;
  if (wr.scanned_scopes != 0 || wr.attempted != 0)
    VESK_LOG_INFO(kTarget, "Startup whitelist restore pass completed", field("scanned_scopes", wr.scanned_scopes),
                  field("attempted", wr.attempted), field("succeeded", wr.succeeded), field("failed", wr.failed),
                  field("skipped", wr.skipped));
}

// lifecycle_ is read through the member service_, because the parameter has been moved from; this
// relies on service_ being declared before lifecycle_. A null service leaves lifecycle_ null.
DeletionRuntime::DeletionRuntime(std::shared_ptr<DeletionService> service, std::shared_ptr<HoldingStore> holding,
                                 std::uint64_t holding_retention_secs, std::uint64_t cleanup_interval_secs)
    : service_(std::move(service)),
      holding_(std::move(holding)),
      lifecycle_(service_ ? service_->context().repository_lifecycle : nullptr),
      holding_retention_(whole_seconds(holding_retention_secs)),
      cleanup_interval_(whole_seconds(cleanup_interval_secs)) {}

// A failed reconciliation is returned to the caller and the second looks are then not run.
// Failures of the second looks are only logged, so they do not make startup fail.
asio::awaitable<platform::Result<void>> DeletionRuntime::run_startup_tasks() {
  const auto started = std::chrono::steady_clock::now();
  auto report = co_await service_->run_startup_reconciliation();
  if (!report)
    co_return platform::fail(std::move(report).error().context("failed deletion lifecycle startup reconciliation"));
  log_startup_reconciliation(*report);
  VESK_LOG_INFO(kTarget, "Deletion lifecycle startup reconciliation completed",
                progress::duration_field(std::chrono::steady_clock::now() - started));
  // With the lifecycles settled: what a killed run saved after a request
  // looked, and never looked at again.
  co_await service_->run_startup_second_looks();
  co_return platform::Result<void>{};
}

// The two cleanups are independent: a failed request cleanup is logged and the holding cleanup
// still runs. Returned errors do not end the loop, so the next tick tries again.
asio::awaitable<void> DeletionRuntime::run_maintenance_pass(bool first_pass) const {
  auto requests = co_await service_->cleanup_expired_requests(unix_now());
  if (!requests)
    VESK_LOG_WARN(kTarget, "Deletion-request cleanup periodic pass failed", field("error", requests.error().display()));
  else
    log_request_cleanup(first_pass ? "startup catch-up" : "periodic pass", *requests);

  if (!holding_) co_return;
  auto held = co_await holding_->cleanup_expired_inner(holding_retention_, unix_now(), lifecycle_.get());
  if (!held)
    VESK_LOG_WARN(kTarget, "Holding cleanup periodic pass failed", field("error", held.error().display()));
  else if (held->expired != 0)
    VESK_LOG_INFO(kTarget, "Holding cleanup periodic pass completed", field("examined", held->examined),
                  field("expired", held->expired), field("metadata_deleted", held->metadata_deleted),
                  field("archived_events_deleted", held->archived_events_deleted));
}

// The state is created before the loop is spawned, so a stop sent before the first step is still
// seen, and then no pass runs.
DeletionCleanupTask DeletionRuntime::spawn_loop(asio::any_io_executor executor, Clock::duration interval,
                                                MaintenancePass pass) {
  auto state = std::make_shared<DeletionCleanupTask::State>();
  asio::co_spawn(executor, maintenance_loop(state, interval, std::move(pass)), asio::detached);
  return DeletionCleanupTask(state);
}

DeletionCleanupTask DeletionRuntime::spawn_cleanup_task(asio::any_io_executor executor) {
  // The task owns its own references: it never borrows from the runtime.
  auto runtime = std::make_shared<DeletionRuntime>(*this);
  // The captured pointer lives in the closure, not in the coroutine it starts. maintenance_loop
  // keeps the pass in its own frame, so the runtime outlasts each awaited call.
  MaintenancePass pass = [runtime](bool first) -> asio::awaitable<void> {
    co_await runtime->run_maintenance_pass(first);
  };
  auto task = spawn_loop(std::move(executor), timer_period(cleanup_interval_), std::move(pass));
  VESK_LOG_INFO(kTarget, "Deletion lifecycle maintenance task started", field("retention_secs", holding_retention_.count()),
                field("interval_secs", cleanup_interval_.count()));
  return task;
}

}  // namespace vesk::nostr::lifecycle::deletion
