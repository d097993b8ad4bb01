#pragma once
// The one-second background fetch loop of the purgatory: every tick it
// starts one task per due identifier of the fetch queue that still has held
// events waiting for git objects; the task syncs the identifier over its
// clone URLs and then either leaves the queue or backs off. The queue steps
// are separate functions taking `now`, so their timing can be tested
// without waiting.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/outbound/naughty_list.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/purgatory/sync/clock.hpp"

namespace vesk::purgatory::sync {

class SyncContext;
class ThrottleManager;

inline constexpr std::chrono::seconds kSyncLoopInterval{1};
inline constexpr std::string_view kLoopLogTarget = "vesk_quorl::purgatory::sync::r#loop";

// Everything a tick and its identifier tasks share.
struct SyncLoopParts {
  Purgatory purgatory;
  std::shared_ptr<SyncContext> context;
  std::shared_ptr<ThrottleManager> manager;
  std::shared_ptr<vesk::sync::NaughtyList> naughty;  // may be null: nothing barred
  std::shared_ptr<SyncClock> clock;                  // the manager's clock when null
};

// Queued identifiers that are not in progress and due at `now`, shard by shard.
std::vector<std::string> collect_due_identifiers(const Purgatory& purgatory, SyncClock::time_point now);

// Sets `in_progress` when the entry exists and is idle; true when it did.
bool mark_sync_in_progress(const Purgatory& purgatory, const std::string& identifier);

// The end of a pass: removal when complete or nothing is pending any more,
// else the flag is cleared and, unless a re-queue set a later due time, the
// next attempt is backed off from `now`.
void finish_sync_pass(const Purgatory& purgatory, const std::string& identifier, bool complete, bool still_pending,
                      SyncClock::time_point now);

// One tick at `now`: removes due identifiers without pending events, marks
// the others and spawns their tasks (detached) on `executor`. The number of
// tasks started.
std::size_t run_sync_tick(const SyncLoopParts& parts, const boost::asio::any_io_executor& executor,
                          SyncClock::time_point now);

// One identifier's task: the sync, then removal or backoff. The flag is
// cleared however the task ends.
boost::asio::awaitable<void> run_identifier_sync_task(SyncLoopParts parts, std::string identifier);

// The loop itself: ticks every interval from its first, at once, catching
// up on missed ticks without drift. Runs until cancelled.
boost::asio::awaitable<void> run_sync_loop(SyncLoopParts parts, std::chrono::steady_clock::duration interval);

}  // namespace vesk::purgatory::sync

namespace vesk::purgatory::sync::functions {

// Syncs the identifier over batches of untried URLs until nothing is missing
// or no URL is left; an incomplete identifier is queued on each busy domain
// that still has untried URLs. True when nothing is pending or missing.
boost::asio::awaitable<bool> sync_identifier(std::shared_ptr<SyncContext> context, std::string identifier,
                                             std::shared_ptr<ThrottleManager> manager,
                                             std::shared_ptr<vesk::sync::NaughtyList> naughty);

}  // namespace vesk::purgatory::sync::functions
