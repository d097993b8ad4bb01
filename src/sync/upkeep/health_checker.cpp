// The health and metrics checker: every 2 s, one pass under the manager
// mutex that promotes stable connections, drops relays that carry nothing,
// reconnects disconnected relays once their backoff allows, restores
// coverage after pauses, runs one paced catch-up for byte-limited live
// coverage, drives discovery one step, expires naughty-list entries and
// refreshes the sync metrics. The sleep starts after a pass, so passes
// never overlap.
#include <algorithm>
#include <set>

#include "platform/base/log.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/planning/req_grouping.hpp"
#include "src/sync/upkeep/upkeep.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pa = platform::async;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::string_view kCheckerHolder = "health_checker";
// Caps how many relay names one log line carries; the count logged next to the sample still gives
// the full number.
constexpr std::size_t kRelaySampleSize = 5;
// A due catch-up waits this long while the relay still has batches.
constexpr std::chrono::seconds kCatchUpBusyRetry{10};
// Taken off a catch-up's start on top of its interval: clocks of two hosts
// differ, and an event may carry a time a little before it reached the relay.
constexpr std::uint64_t kCatchUpMarginSecs = 60;

// Wall-clock time, because the result goes into event filters as `since`; the deadlines in this
// code use the steady clock instead. A clock set before 1970 gives 0 rather than a negative number
// that the cast would turn into a huge one.
std::uint64_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

// Joins the first names with commas and adds no sign that more follow: seven relays give five
// names.
std::string relay_sample(const std::vector<std::string>& relays) {
  std::string sample;
  for (std::size_t i = 0; i < relays.size() && i < kRelaySampleSize; ++i) {
    if (i) sample += ",";
    sample += relays[i];
  }
  return sample;
}

// Looks only at what the relay's record holds. Batches still under way are not seen here, so a
// caller that cares about them has to check pending_batches itself.
bool holds_items(const RelayState& state) {
  return !state.full_repos.empty() || !state.state_only_repos.empty() || !state.root_events.empty();
}

// Appends in order and skips what the list already has: {a, b} with {b, c} becomes {a, b, c}. The
// search is linear, which suits short lists of relays.
void append_missing(std::vector<std::string>& list, const std::vector<std::string>& more) {
  for (const auto& relay : more)
    if (std::find(list.begin(), list.end(), relay) == list.end()) list.push_back(relay);
}

// An unfilled slot counts as 0, so its metric is still written on each pass.
std::size_t size_of(const UpkeepSteps::Size& slot, const SyncManager& m) { return slot ? slot(m) : 0; }

}  // namespace

// The set of noted names lets each step be logged once per manager, although a pass may reach the
// same empty slot every 2 s.
void UpkeepSteps::note_missing(std::string_view step) const {
  if (!noted_.emplace(step).second) return;
  VESK_LOG_DEBUG(kTarget, "Sync upkeep step not available; skipped", lg::field("step", step));
}

// For callers without a target set at hand. The periodic pass derives the keys itself and calls
// the overload below, which spares a second derivation.
asio::awaitable<void> SyncManager::check_disconnects() {
  std::set<std::string> targets;
  co_await derive_target_keys(targets);
  co_await check_disconnects(targets);
}

// Works in two stages: it collects the names of relays that nothing needs under read locks, then
// disconnects them one by one with the locks released.
asio::awaitable<void> SyncManager::check_disconnects(const std::set<std::string>& targets) {
  const MonoTime now = std::chrono::steady_clock::now();
  // Runs before the keep set is built, so a retention that ends exactly now no longer protects its
  // relay.
  std::erase_if(dependency_relays_retained_until, [&](const auto& entry) { return entry.second <= now; });

  // A relay is kept for any one of three reasons: it is a current target, its retention is still
  // running, or the connection_targets hook, which is handed this set, names it.
  std::unordered_set<std::string> keep(targets.begin(), targets.end());
  for (const auto& [relay, until] : dependency_relays_retained_until) keep.insert(relay);
  if (upkeep.connection_targets) upkeep.connection_targets(*this, keep);
  else upkeep.note_missing("connection_targets");

  std::vector<std::string> empty;
  {
    // Taken in the manager's lock order, pending_batches before relay_states. The reverse order
    // could deadlock with a task that holds the first and waits for the second.
    auto batches = co_await pending_batches->lock.read();
    auto states = co_await relay_states->lock.read();
    for (const auto& [relay, state] : relay_states->value) {
      if (state.trusted) continue;
      // A relay in the middle of a change of state is left alone; a later pass judges it once it
      // has settled.
      if (state.status == RelaySyncStatus::Connecting || state.status == RelaySyncStatus::Disconnecting) continue;
      // An outstanding batch means answers are still expected, even if the record holds no items
      // yet.
      if (auto it = pending_batches->value.find(relay); it != pending_batches->value.end() && !it->second.empty())
        continue;
      if (keep.contains(relay) || holds_items(state)) continue;
      // A relay still in its first historic round is never taken for empty.
      if (state.status != RelaySyncStatus::Disconnected && !state.historic_sync_complete) continue;
      // Only the name is copied out. Disconnecting inside this loop could change the map being
      // iterated and would run with both read guards held.
      empty.push_back(relay);
    }
  }
  if (empty.empty()) {
    VESK_LOG_TRACE(kTarget, "No empty relays to disconnect");
    co_return;
  }
  VESK_LOG_INFO(kTarget, "Found empty non-bootstrap relays to disconnect", lg::field("count", empty.size()),
                lg::field("relay_sample", relay_sample(empty)));
  for (auto& relay : empty) co_await disconnect_relay(std::move(relay));
}

asio::awaitable<void> SyncManager::retry_disconnected_relays() {
  std::set<std::string> targets;
  co_await derive_target_keys(targets);
  co_await retry_disconnected_relays(targets);
}

// Picks relays that are disconnected, have a reason to be connected and are allowed an attempt by
// the health tracker, then schedules them after the read lock is gone.
asio::awaitable<void> SyncManager::retry_disconnected_relays(const std::set<std::string>& targets) {
  std::unordered_set<std::string> wanted(targets.begin(), targets.end());
  if (upkeep.due_connection_targets) upkeep.due_connection_targets(*this, std::chrono::steady_clock::now(), wanted);
  else upkeep.note_missing("due_connection_targets");

  std::vector<std::string> ready;
  {
    auto states = co_await relay_states->lock.read();
    for (const auto& [relay, state] : relay_states->value) {
      if (state.status != RelaySyncStatus::Disconnected) continue;
      // The operator's own (trusted) relay is wanted whatever it carries: a
      // session that ended under it is started again like any other.
      if (!state.trusted && !holds_items(state) && !wanted.contains(relay)) continue;
      // Asked last, so the backoff is consulted only for relays that would otherwise be
      // reconnected.
      if (!health_tracker->should_attempt_connection(relay)) continue;
      ready.push_back(relay);
    }
  }
  if (ready.empty()) {
    VESK_LOG_TRACE(kTarget, "No disconnected relays ready for reconnection");
    co_return;
  }
  VESK_LOG_INFO(kTarget, "Attempting reconnection for disconnected relays", lg::field("count", ready.size()),
                lg::field("relay_sample", relay_sample(ready)));
  for (auto& relay : ready) {
    // Logged before the call below, which moves the name away.
    VESK_LOG_INFO(kTarget, "Attempting reconnection", lg::field("relay", relay),
                  lg::field("health_state", health_state_name(health_tracker->get_state(relay))));
    co_await schedule_connect_relay(std::move(relay));
  }
}

// Resumes relays whose pause has run out: it first repairs live coverage where that is owed, then
// computes and submits what the relay still lacks.
asio::awaitable<void> SyncManager::check_rate_limit_recovery() {
  std::vector<std::string> resumed = health_tracker->exit_expired_rate_limits();
  append_missing(resumed, health_tracker->exit_expired_policy_refusals());
  // Sits between the calls on purpose: relays back from a rate limit or a policy refusal are
  // marked for repair, while those added next, from a request pause, get no mark here.
  for (const auto& relay : resumed) paused_coverage_probes.insert(relay);
  append_missing(resumed, health_tracker->exit_expired_request_pauses());
  if (resumed.empty()) co_return;

  RelayTargets targets;
  co_await derive_targets(targets);
  for (const auto& relay : resumed) {
    // One pause may end while another still holds. The relay is then skipped with its repair mark
    // intact, ready for the pass in which the last pause ends.
    if (health_tracker->is_subscription_paused(relay)) continue;
    VESK_LOG_INFO(kTarget, "Subscription pause expired; probing coverage", lg::field("relay", relay));
    // Erasing both tests and consumes the mark, so one mark leads to at most one repair. It is
    // used up even when the relay has no connection now.
    const bool repair = paused_coverage_probes.erase(relay) > 0;
    if (repair) {
      if (auto found = connections.find(relay); found != connections.end()) {
        // Read before the await, so the hook is told which session the repair was meant for. The
        // iterator is not used after the await, when the map may have changed.
        const std::uint64_t generation = found->second.current_subscription_generation();
        if (upkeep.restore_live_coverage) {
          std::string target = relay;
          co_await upkeep.restore_live_coverage(*this, std::move(target), generation);
        } else {
          upkeep.note_missing("restore_live_coverage");
        }
      }
    }
    auto needs = targets.find(relay);
    if (needs == targets.end()) continue;
    // A map with this one relay confines compute_actions to it; the full targets would also yield
    // work for relays that were not paused.
    RelayTargets one{{relay, needs->second}};
    std::vector<AddFilters> actions;
    {
      // Computed after the repair, so that batches or confirmations which changed meanwhile are
      // taken into account. The locks end with this block, before any action is applied.
      auto batches = co_await pending_batches->lock.read();
      auto states = co_await relay_states->lock.read();
      actions = compute_actions(one, pending_batches->value, relay_states->value);
    }
    for (auto& action : actions) {
      VESK_LOG_INFO(kTarget, "Submitting recovered actions after subscription pause", lg::field("relay", relay),
                    lg::field("full_repo_count", action.items.full_repos.size()),
                    lg::field("state_only_repo_count", action.items.state_only_repos.size()),
                    lg::field("event_count", action.items.root_events.size()));
      if (!upkeep.apply_sync_filters) {
        upkeep.note_missing("apply_sync_filters");
        continue;
      }
      co_await upkeep.apply_sync_filters(*this, std::move(action));
    }
  }
}

// Starts at most one catch-up per pass. A relay that is due either waits a short while because it
// is busy, or has its next turn set a full interval ahead and is then synced if its session is up.
asio::awaitable<void> SyncManager::sync_due_byte_limited_relay() {
  if (!upkeep.byte_limited_catchup) {
    upkeep.note_missing("byte_limited_catchup");
    co_return;
  }
  auto* schedule = upkeep.byte_limited_catchup(*this);
  if (!schedule) co_return;
  const MonoTime now = std::chrono::steady_clock::now();
  std::string relay;
  // Takes the first due entry in the schedule's own order, not the one longest overdue. Further
  // due relays wait for later passes.
  for (const auto& [key, due] : *schedule) {
    if (due <= now) {
      relay = key;
      break;
    }
  }
  if (relay.empty()) co_return;

  bool busy = false;
  {
    auto batches = co_await pending_batches->lock.read();
    auto it = pending_batches->value.find(relay);
    busy = it != pending_batches->value.end() && !it->second.empty();
  }
  // The schedule is looked up again after each await: planning may have
  // dropped the entry meanwhile.
  auto set_due = [&](MonoTime at) {
    // Changes an existing entry only, so a relay that was dropped from the schedule is not put
    // back.
    if (auto* s = upkeep.byte_limited_catchup(*this))
      if (auto it = s->find(relay); it != s->end()) it->second = at;
  };
  if (busy) {
    set_due(now + kCatchUpBusyRetry);
    co_return;
  }
  bool eligible = false;
  {
    // A relay without a record, or one that is disconnected, connecting or disconnecting, stays
    // ineligible.
    auto states = co_await relay_states->lock.read();
    if (auto it = relay_states->value.find(relay); it != relay_states->value.end())
      eligible = it->second.status == RelaySyncStatus::Syncing || it->second.status == RelaySyncStatus::Connected ||
                 it->second.status == RelaySyncStatus::ConnectedHistoricSyncFailures;
  }
  const auto interval = byte_limited_catchup_interval();
  // Must come before the exits below. An ineligible relay left due could be picked again every 2 s
  // and keep the other due relays from their turn.
  set_due(now + interval);
  if (!eligible) co_return;

  // With an interval of 600 s, for example, `back` is 660, and a wall clock of 1000000 gives a
  // start of 999340.
  const std::uint64_t back = static_cast<std::uint64_t>(interval.count()) + kCatchUpMarginSecs;
  const std::uint64_t wall = unix_now();
  // The subtraction is unsigned, so a clock smaller than `back` has to be caught here or the start
  // would wrap to a time far in the future.
  const std::uint64_t since = wall > back ? wall - back : 0;
  // Both hooks are checked before either is called, so no filters are built that could not be
  // sent.
  if (!upkeep.complete_live_filters || !upkeep.historic_sync) {
    upkeep.note_missing(!upkeep.complete_live_filters ? "complete_live_filters" : "historic_sync");
    co_return;
  }
  std::vector<platform::nostr::Filter> filters;
  {
    std::string target = relay;
    co_await upkeep.complete_live_filters(*this, std::move(target), since, filters);
  }
  PendingItems items;
  co_await desired_items_for_relay(relay, items);
  VESK_LOG_INFO(kTarget, "Starting paced catch-up for byte-limited persistent coverage", lg::field("relay", relay),
                lg::field("since", since));
  std::string target = relay;
  co_await upkeep.historic_sync(*this, std::move(target), std::move(filters), std::move(items), since);
}

void SyncManager::expire_naughty_relays() {
  // The tracker may have no naughty list, in which case nothing expires.
  const auto& naughty = health_tracker->naughty_list();
  if (!naughty) return;
  for (const auto& relay : naughty->expire_old_entries())
    VESK_LOG_INFO(kTarget, "Relay removed from naughty list after expiration, will retry", lg::field("relay", relay));
}

asio::awaitable<void> SyncManager::publish_sync_metrics() {
  if (!metrics) co_return;
  std::vector<std::string> relays;
  {
    // Names are copied so that the metrics calls below run without the lock.
    auto states = co_await relay_states->lock.read();
    relays.reserve(relay_states->value.size());
    for (const auto& [relay, state] : relay_states->value) relays.push_back(relay);
  }
  for (const auto& relay : relays) metrics->record_health_state(relay, health_tracker->get_state(relay));
  if (const auto& naughty = health_tracker->naughty_list()) metrics->update_naughty_list(naughty->get_all());

  // Stays apart from the batch count: without the batch_subscriptions hook the subscriptions are
  // reported as 0 while the batches are still counted.
  std::size_t batches = 0;
  std::size_t subscriptions = 0;
  {
    auto guard = co_await pending_batches->lock.read();
    for (const auto& [relay, list] : pending_batches->value) {
      batches += list.size();
      if (upkeep.batch_subscriptions)
        for (const auto& batch : list) subscriptions += upkeep.batch_subscriptions(batch);
    }
  }
  const auto set = [&](std::string_view name, std::size_t value) {
    metrics->set_retained_state(name, static_cast<std::int64_t>(value));
  };
  set("pending_batches", batches);
  set("pending_subscriptions", subscriptions);
  set("auth_retries", auth_retries.size());
  set("queued_connection_attempts", queued_connection_attempts.size());
  set("purgatory_dependencies", purgatory_dependency_selections.size());
  set("dependency_relays", dependency_relays_retained_until.size());
  set("related_dependency_events", rejected_index ? rejected_index->related_len() : 0);
  set("deferred_consolidations", size_of(upkeep.deferred_consolidations, *this));
  set("pending_live_repairs", paused_coverage_probes.size());
  set("descendant_rotations", size_of(upkeep.descendant_rotations, *this));
  set("nip65_eligible_authors", size_of(upkeep.nip65_eligible_authors, *this));
  set("mailbox_probe_relays", size_of(upkeep.mailbox_probe_relays, *this));
  set("mailbox_probe_cursors", size_of(upkeep.mailbox_probe_cursors, *this));
  set("mailbox_probe_active", size_of(upkeep.mailbox_probe_active, *this));
}

// Expects the manager mutex to be held and keeps it for the whole pass. The metrics come last, so
// they show the counts as the earlier steps left them.
asio::awaitable<void> SyncManager::health_and_metrics_pass() {
  const auto promoted = health_tracker->promote_stable_connections();
  (void)promoted;
  // One derivation serves both: disconnecting changes no target.
  std::set<std::string> targets;
  co_await derive_target_keys(targets);
  co_await check_disconnects(targets);
  co_await retry_disconnected_relays(targets);
  // Derives its own targets, since it needs the items wanted from each relay and not just the
  // relay keys.
  co_await check_rate_limit_recovery();
  co_await sync_due_byte_limited_relay();
  if (upkeep.schedule_nip65_discovery) co_await upkeep.schedule_nip65_discovery(*this);
  else upkeep.note_missing("schedule_nip65_discovery");
  if (upkeep.schedule_mailbox_probe) co_await upkeep.schedule_mailbox_probe(*this);
  else upkeep.note_missing("schedule_mailbox_probe");
  expire_naughty_relays();
  co_await publish_sync_metrics();
}

// Runs its first pass one interval after start. Shutdown is noticed only between passes, so a pass
// under way is finished first.
asio::awaitable<void> run_health_and_metrics_checker(std::shared_ptr<SharedSyncManager> manager,
                                                     pa::BroadcastReceiver<ShutdownSignal> shutdown) {
  VESK_LOG_INFO(kTarget, "Health and metrics checker started with 2s interval");
  for (;;) {
    // A signal, a closed broadcast or a receiver that fell behind all end
    // the task; only the deadline passing means another pass.
    auto signal = co_await shutdown.recv_until(std::chrono::steady_clock::now() + kHealthCheckInterval);
    // The order of the test matters: the error may be read only when no signal arrived.
    if (signal || signal.error().kind() != platform::ErrorKind::Timeout) {
      VESK_LOG_INFO(kTarget, "Health and metrics checker received shutdown signal");
      co_return;
    }
    // The guard lives until the end of this iteration, so the mutex is free during the sleep. With
    // a pass of 3 s and no wait for the lock, passes start 5 s apart.
    auto m = co_await manager->lock(kCheckerHolder);
    co_await m->health_and_metrics_pass();
  }
}

}  // namespace vesk::sync
