/*
 * Runs the purgatory upkeep functions, once or in endless loops that sleep between passes. Each
 * loop holds its own copy of the PurgatoryUpkeep and lends it to the matching single pass. A
 * function left empty is skipped and counts as nothing removed, so a partly filled PurgatoryUpkeep
 * works.
 */
#include "src/app/maintenance_tasks.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"

namespace vesk::server {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "vesk_quorl::server";

// A cancelled wait throws through use_awaitable, and that exception carries the caller out of its
// endless loop.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

asio::awaitable<void> run_purgatory_cleanup_once(const PurgatoryUpkeep& upkeep) {
  std::size_t refs = 0;
  if (upkeep.cleanup_standard_pr_refs) refs = co_await upkeep.cleanup_standard_pr_refs();
  if (upkeep.expire_git_naughty_domains) upkeep.expire_git_naughty_domains();
  PurgatoryCleanupCounts counts;
  if (upkeep.cleanup) {
    // The job borrows upkeep instead of copying it, so upkeep must stay alive until the job has
    // finished.
    auto job = [&upkeep] { return upkeep.cleanup(); };
    counts = co_await platform::async::run_blocking(std::move(job));
  }
  // Both sources are reported as one number: 2 expired entries and 3 removed refs are logged as 5
  // PR events.
  const std::size_t prs = counts.prs + refs;
  if (counts.announcements != 0 || counts.states != 0 || prs != 0)
    VESK_LOG_INFO(kTarget, "Purgatory cleanup: removed " + std::to_string(counts.announcements) + " announcements, " +
                               std::to_string(counts.states) + " state events, " + std::to_string(prs) +
                               " PR events");
}

asio::awaitable<void> run_purgatory_cleanup_loop(PurgatoryUpkeep upkeep, std::chrono::steady_clock::duration interval) {
  for (;;) {
    co_await run_purgatory_cleanup_once(upkeep);
    // The pause starts when the pass ends, so passes of one loop do not overlap: a 5 s pass with a
    // 60 s interval puts 65 s between starts.
    co_await sleep_for(interval);
  }
}

// Runs synchronously on the calling thread, unlike the blocking job of the purgatory clean-up.
void run_expired_events_once(const PurgatoryUpkeep& upkeep, std::chrono::seconds keep) {
  if (!upkeep.cleanup_expired_events) return;
  const std::size_t removed = upkeep.cleanup_expired_events(keep);
  if (removed != 0)
    VESK_LOG_INFO(kTarget, "Expired event cleanup: removed " + std::to_string(removed) +
                               " old expired event records (>7 days)");
}

asio::awaitable<void> run_expired_events_loop(PurgatoryUpkeep upkeep, std::chrono::steady_clock::duration interval,
                                              std::chrono::seconds keep) {
  for (;;) {
    run_expired_events_once(upkeep, keep);
    co_await sleep_for(interval);
  }
}

}  // namespace vesk::server
