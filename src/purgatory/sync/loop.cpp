/*
 * Works through the queue of identifiers that wait for git objects: a loop ticks at a fixed
 * interval, and each tick spawns a detached task for every due identifier it manages to mark. The
 * entry's `in_progress` flag is the state they share; it is set before the spawn, so a later tick
 * cannot start a second task for the same identifier. finish_sync_pass removes the entry or clears
 * the flag, called by the task itself or by PassGuard when the task ends early. In between,
 * sync_identifier fetches from batches of URLs and reports whether anything is still missing.
 */
#include "src/purgatory/sync/loop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <set>

#include "platform/async/notify.hpp"
#include "platform/async/task_group.hpp"
#include "platform/base/log.hpp"
#include "src/purgatory/sync/context.hpp"
#include "src/purgatory/sync/fetch.hpp"
#include "src/purgatory/sync/throttle.hpp"

namespace vesk::purgatory::sync {

namespace asio = boost::asio;
namespace lg = platform::log;

namespace {

constexpr std::string_view kFunctionsTarget = "vesk_quorl::purgatory::sync::functions";

std::int64_t whole_seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Ends the pass as incomplete when the task leaves before it finished it
// (an exception, or its frame destroyed at shutdown), so the identifier is
// picked again later and expiry does not skip its entries for ever.
class PassGuard {
 public:
  // Keeps a reference to `parts`, which must outlive the guard. In run_identifier_sync_task it is
  // a coroutine parameter and the guard a local, so the guard is destroyed first.
  PassGuard(const SyncLoopParts& parts, std::string identifier)
      : parts_(parts), identifier_(std::move(identifier)) {}
  // A copy would end the same pass a second time.
  PassGuard(const PassGuard&) = delete;
  PassGuard& operator=(const PassGuard&) = delete;
  ~PassGuard() {
    // Passing incomplete and still pending selects the branch that keeps the entry and backs it
    // off. It reads the clock, so `parts_.clock` must be set before a guard is made.
    if (!done_) finish_sync_pass(parts_.purgatory, identifier_, false, true, parts_.clock->now());
  }
  void done() { done_ = true; }

 private:
  const SyncLoopParts& parts_;
  std::string identifier_;
  bool done_ = false;
};

SyncLoopParts with_clock(SyncLoopParts parts) {
  // Order of choice: the clock already given, then the manager's, then the steady one. Sharing the
  // manager's clock keeps backoff and throttling on one time line.
  if (!parts.clock) parts.clock = parts.manager ? parts.manager->clock() : steady_sync_clock();
  return parts;
}

}  // namespace

// Only copies the names. Erasing and marking happen after the traversal, so the queue is not
// changed while for_each walks it.
std::vector<std::string> collect_due_identifiers(const Purgatory& purgatory, SyncClock::time_point now) {
  std::vector<std::string> due;
  purgatory.sync_queue().for_each([&](const std::string& id, const SyncQueueEntry& e) {
    // The bound is inclusive: an entry whose next attempt is exactly `now` is due.
    if (!e.in_progress && e.next_attempt <= now) due.push_back(id);
  });
  return due;
}

// Test and set happen inside one modify call, so there is no gap between reading the flag and
// setting it. For an identifier that has left the queue the function returns false.
bool mark_sync_in_progress(const Purgatory& purgatory, const std::string& identifier) {
  bool marked = false;
  purgatory.sync_queue().modify(identifier, [&](SyncQueueEntry& e) {
    if (e.in_progress) return;
    e.in_progress = true;
    marked = true;
  });
  return marked;
}

void finish_sync_pass(const Purgatory& purgatory, const std::string& identifier, bool complete, bool still_pending,
                      SyncClock::time_point now) {
  // Either condition is enough. A pass that reports complete removes the entry even if events are
  // pending, and an incomplete one removes it when the events have gone in the meantime.
  if (complete || !still_pending) {
    purgatory.sync_queue().erase(identifier);
    VESK_LOG_INFO(kLoopLogTarget, "Sync complete - removed from sync queue", lg::field("identifier", identifier),
                  lg::field("complete", complete));
    return;
  }
  std::uint32_t attempts = 0;
  std::chrono::seconds backoff{0};
  const bool present = purgatory.sync_queue().modify(identifier, [&](SyncQueueEntry& e) {
    e.in_progress = false;
    // A re-queue during the pass for a later time is kept as it is.
    if (e.next_attempt <= now) {
      // Raised before backoff() is called, so the delay is worked out from the new count,
      // including the pass that just ended.
      ++e.attempts;
      e.next_attempt = now + e.backoff();
    }
    attempts = e.attempts;
    backoff = e.backoff();
  });
  // Nothing is logged when the entry was taken out of the queue during the pass; it is not put
  // back either.
  if (present)
    VESK_LOG_DEBUG(kLoopLogTarget, "Sync incomplete - applying backoff", lg::field("identifier", identifier),
                   lg::field("attempt_count", attempts), lg::field("next_backoff_secs", backoff.count()));
}

std::size_t run_sync_tick(const SyncLoopParts& parts, const asio::any_io_executor& executor,
                          SyncClock::time_point now) {
  const auto due = collect_due_identifiers(parts.purgatory, now);
  if (due.empty()) return 0;
  VESK_LOG_DEBUG(kLoopLogTarget, "Found identifiers ready for sync", lg::field("ready_count", due.size()));
  std::size_t started = 0;
  for (const auto& identifier : due) {
    if (!parts.purgatory.has_pending_events(identifier)) {
      VESK_LOG_DEBUG(kLoopLogTarget, "No pending events - removing from sync queue",
                     lg::field("identifier", identifier));
      parts.purgatory.sync_queue().erase(identifier);
      continue;
    }
    // The list is a snapshot, so the entry may have been marked or removed since it was taken;
    // then it is passed over and not counted.
    if (!mark_sync_in_progress(parts.purgatory, identifier)) continue;
    ++started;
    // The task gets its own copies of `parts` and the identifier, because it runs on after this
    // tick has returned. When the handler receives an exception, unwinding has already destroyed
    // the PassGuard and so backed off the entry; only the logging is left to do.
    asio::co_spawn(executor, run_identifier_sync_task(parts, identifier), [identifier](std::exception_ptr failure) {
      if (!failure) return;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        VESK_LOG_WARN(kLoopLogTarget, "Sync task ended abnormally", lg::field("identifier", identifier),
                      lg::field("error", e.what()));
      }
    });
  }
  // Counts tasks, not due entries: of three due identifiers, one without pending events and one
  // marked elsewhere, the result is 1.
  return started;
}

asio::awaitable<void> run_identifier_sync_task(SyncLoopParts parts, std::string identifier) {
  // Must come before the guard, whose destructor uses the clock.
  parts = with_clock(std::move(parts));
  PassGuard guard(parts, identifier);
  VESK_LOG_DEBUG(kLoopLogTarget, "Starting sync task for identifier", lg::field("identifier", identifier));
  const bool complete = co_await functions::sync_identifier(parts.context, identifier, parts.manager, parts.naughty);
  // Asked again after the sync, since events can arrive or be released while it runs. The guard is
  // still armed here, so an exception from this call also ends in a backoff.
  const bool pending = parts.purgatory.has_pending_events(identifier);
  guard.done();
  finish_sync_pass(parts.purgatory, identifier, complete, pending, parts.clock->now());
}

asio::awaitable<void> run_sync_loop(SyncLoopParts parts, std::chrono::steady_clock::duration interval) {
  parts = with_clock(std::move(parts));
  const auto executor = co_await asio::this_coro::executor;
  // Nobody notifies it: the tick waits only for its deadline.
  platform::async::Notify never;
  auto next = parts.clock->now();
  for (;;) {
    // The tick gets the real time, not the planned one, so after a delay it also picks up what
    // became due meanwhile.
    run_sync_tick(parts, executor, parts.clock->now());
    // Missed ticks follow at once, one after the other; the schedule never drifts.
    next += interval;
    // If a tick that began at 0 s took 3.5 s at a 1 s interval, the ones planned for 1, 2 and 3 s
    // run back to back and the wait is for 4 s. The clock is read again after each wait, so an
    // early wake-up does not start a tick too soon.
    while (parts.clock->now() < next) {
      auto ticket = never.subscribe();
      co_await parts.clock->wait(ticket, next);
    }
  }
}

}  // namespace vesk::purgatory::sync

namespace vesk::purgatory {

void Purgatory::start_sync_loop(platform::async::TaskGroup& tasks, Purgatory purgatory,
                                std::shared_ptr<sync::SyncContext> context,
                                std::shared_ptr<sync::ThrottleManager> manager,
                                std::shared_ptr<vesk::sync::NaughtyList> naughty) {
  VESK_LOG_INFO("vesk_quorl::purgatory::sync::r#loop", "Starting purgatory sync loop (interval: 1s)");
  // The clock is left empty and run_sync_loop fills it in from the manager. Only the loop belongs
  // to `tasks`; the identifier tasks it starts are detached on the executor.
  sync::SyncLoopParts parts{std::move(purgatory), std::move(context), std::move(manager), std::move(naughty), {}};
  tasks.spawn("purgatory sync loop", sync::run_sync_loop(std::move(parts), sync::kSyncLoopInterval));
}

}  // namespace vesk::purgatory

namespace vesk::purgatory::sync::functions {

asio::awaitable<bool> sync_identifier(std::shared_ptr<SyncContext> context, std::string identifier,
                                      std::shared_ptr<ThrottleManager> manager,
                                      std::shared_ptr<vesk::sync::NaughtyList> naughty) {
  VESK_LOG_DEBUG(kFunctionsTarget, "Starting sync for identifier", lg::field("identifier", identifier));
  // Grows from round to round and is what keeps a URL from being offered again within this pass.
  std::set<std::string> tried;
  for (;;) {
    auto url = co_await sync_identifier_next_url(*context, identifier, tried, *manager, naughty.get(), std::nullopt);
    if (!url) {
      VESK_LOG_DEBUG(kFunctionsTarget, "No more non-throttled URLs available", lg::field("identifier", identifier),
                     lg::field("tried_count", tried.size()));
      break;
    }
    VESK_LOG_DEBUG(kFunctionsTarget, "Found non-throttled URL to try", lg::field("identifier", identifier),
                   lg::field("url", *url));
    std::vector<std::string> batch{*url};
    // A separate set, so that being picked for the batch does not count as being tried. If the
    // batch holds b and c and the outcome names only b, c can be offered again in the next round.
    std::set<std::string> batch_set = tried;
    batch_set.insert(*url);
    while (auto more =
               co_await sync_identifier_next_url(*context, identifier, batch_set, *manager, naughty.get(), std::nullopt)) {
      batch_set.insert(*more);
      batch.push_back(std::move(*more));
    }
    auto outcome = co_await sync_identifier_from_urls(batch, context, identifier, manager);
    tried.insert(outcome.tried_urls.begin(), outcome.tried_urls.end());
    // A pass that tried nothing (no local repository yet, say) would be
    // offered the same URLs again: count them as tried so this ends.
    if (outcome.tried_urls.empty()) tried.insert(batch.begin(), batch.end());
    if (!context->has_pending_events(identifier)) {
      VESK_LOG_DEBUG(kFunctionsTarget, "Sync complete - no pending events", lg::field("identifier", identifier));
      co_return true;
    }
    // Events may still be pending while every object they need has arrived; no fetch could add
    // anything, so the pass is complete.
    if (context->collect_needed_oids(identifier).empty()) {
      VESK_LOG_DEBUG(kFunctionsTarget, "Sync complete - all OIDs available", lg::field("identifier", identifier));
      co_return true;
    }
  }
  // No fetch brought them, but they may be here already: git wrote them
  // and the server died before their release, or this server is the only
  // one whose URL the announcement names.
  (void)co_await promote_locally_available(*context, identifier, *manager);
  // Both tests are repeated because the promotion above may have released events or found the
  // objects without any fetch.
  if (!context->has_pending_events(identifier)) {
    VESK_LOG_DEBUG(kFunctionsTarget, "Sync complete after exhausting URLs - no pending events",
                   lg::field("identifier", identifier));
    co_return true;
  }
  if (context->collect_needed_oids(identifier).empty()) {
    VESK_LOG_DEBUG(kFunctionsTarget, "Sync complete after exhausting URLs - all OIDs available",
                   lg::field("identifier", identifier));
    co_return true;
  }
  // What remains are URLs on domains that were too busy for this pass. Each such domain gets the
  // identifier together with the URLs already tried.
  for (const auto& info :
       co_await get_throttled_domains_with_untried_urls(*context, identifier, tried, *manager, naughty.get())) {
    VESK_LOG_DEBUG(kFunctionsTarget, "Enqueueing identifier with throttled domain",
                   lg::field("identifier", identifier), lg::field("domain", info.domain));
    manager->enqueue_identifier(info.domain, identifier, info.tried_urls);
  }
  VESK_LOG_DEBUG(kFunctionsTarget, "Sync incomplete - returning false for backoff",
                 lg::field("identifier", identifier));
  // Leads to finish_sync_pass, which keeps the entry and delays it as long as events are pending.
  co_return false;
}

}  // namespace vesk::purgatory::sync::functions
