// Historic batches of the sync manager: registering a batch with its
// history job, follow-up queries of a batch, a job's result, confirming a
// finished batch and the delayed check that ends a relay's Syncing round;
// and the session steps of this side (job cancel, page limits, recovery
// clear, announcement and catch-up history).
#include "src/sync/history/historic_batches.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "platform/async/timer.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/sync/manager/bounded_step.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/planning/filters.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
// Upper bound on the ids root_sample prints, so that a log line about a relay with thousands of
// roots stays short.
constexpr std::size_t kSampleSize = 5;

// Builds a JSON array by letting each filter append itself to one shared string, which avoids a
// temporary string per filter. An empty list gives "[]".
std::string filters_text(const std::vector<pn::Filter>& filters) {
  std::string out = "[";
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (i > 0) out.push_back(',');
    filters[i].append_json(out);
  }
  out.push_back(']');
  return out;
}

// Keeps an absent bound apart from a bound of zero in the log: 0 prints as "Some(0)", no value as
// "None".
std::string optional_text(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Converts and sorts all ids before cutting to kSampleSize, so the same set prints the same sample
// whatever order the container iterates in. With 8 roots the 5 smallest hex ids are shown; with 2
// both are.
std::string root_sample(const RootEventIds& roots) {
  std::vector<std::string> hex;
  hex.reserve(roots.size());
  for (const auto& id : roots) hex.push_back(id.hex());
  std::sort(hex.begin(), hex.end());
  std::string out = "[";
  for (std::size_t i = 0; i < hex.size() && i < kSampleSize; ++i) {
    if (i > 0) out += ", ";
    out += "\"" + hex[i] + "\"";
  }
  return out + "]";
}


// A relay without a key and a relay with an empty list both count as having nothing pending. The
// read guard lasts until the coroutine returns, so callers get a snapshot that may be outdated as
// soon as they have it.
asio::awaitable<bool> has_pending(const SharedPendingBatches& pending, const std::string& relay) {
  auto guard = co_await pending->lock.read();
  auto it = pending->value.find(relay);
  co_return it != pending->value.end() && !it->second.empty();
}

// The delayed end of a relay's Syncing round: only a relay that had no
// batch pending before and after the delay moves on.
asio::awaitable<void> run_completion_check(std::string relay, SharedPendingBatches pending, SharedRelayStates states,
                                           std::optional<SyncMetrics> metrics, std::chrono::milliseconds delay) {
  // No lock is held between the two looks, so other coroutines can register batches during the
  // sleep. One still pending at the second look stops this check, and the confirmation of that
  // batch starts a new one.
  const bool before = co_await has_pending(pending, relay);
  if (before) co_return;
  co_await platform::async::sleep_for(delay);
  const bool after = co_await has_pending(pending, relay);
  if (after) co_return;
  // Filled under the write lock and read after its scope, so the metrics call runs without holding
  // up other users of the relay states.
  std::optional<RelaySyncStatus> moved;
  {
    auto guard = co_await states->lock.write();
    auto it = states->value.find(relay);
    // Each confirmed batch starts its own check, so several can run for one relay. The first to
    // get here moves the status on and the others stop at this test, as does a check whose relay
    // left Syncing during the delay.
    if (it == states->value.end() || it->second.status != RelaySyncStatus::Syncing) co_return;
    RelayState& state = it->second;
    // confirm_batch sets had_failures when a batch other than a descendant one fails, and that
    // flag alone picks between the two connected states.
    state.status = state.had_failures ? RelaySyncStatus::ConnectedHistoricSyncFailures : RelaySyncStatus::Connected;
    state.historic_sync_complete = true;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A system clock set before 1970 gives a negative count, which would turn into a huge number
    // in the unsigned field; it is stored as 0 instead.
    state.historic_completed_at = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    moved = state.status;
    VESK_LOG_INFO(kTarget, fmt::format("Historic sync complete - transitioned to {} status", relay_status_name(state.status)),
                  lg::field("relay", relay), lg::field("full_repos_synced", state.full_repos.size()),
                  lg::field("state_only_repos_synced", state.state_only_repos.size()),
                  lg::field("root_events_synced", state.root_events.size()),
                  lg::field("had_failures", state.had_failures), lg::field("status", relay_status_name(state.status)));
  }
  if (moved && metrics) metrics->record_connection_status(relay, static_cast<std::int64_t>(*moved));
}

// Retires one subscription as a bounded step. The connection and the id are captured by value, so
// the work does not refer to this coroutine's parameters. The step's result is dropped, and the
// caller carries on with its next subscription either way.
asio::awaitable<void> retire_bounded(RelayConnection connection, std::string relay, std::string subscription_id) {
  BoundedWork work = [connection, subscription_id]() -> asio::awaitable<void> {
    std::string sub = subscription_id;
    co_await connection.retire_subscription(std::move(sub));
  };
  const bool done = co_await run_bounded_step("retire_subscription", relay, std::move(work));
  (void)done;
}

}  // namespace

std::string_view relay_status_name(RelaySyncStatus status) {
  switch (status) {
    case RelaySyncStatus::Disconnected: return "Disconnected";
    case RelaySyncStatus::Connecting: return "Connecting";
    case RelaySyncStatus::Syncing: return "Syncing";
    case RelaySyncStatus::Connected: return "Connected";
    case RelaySyncStatus::ConnectedHistoricSyncFailures: return "ConnectedHistoricSyncFailures";
    case RelaySyncStatus::Disconnecting: return "Disconnecting";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new status is added without a name.
  return "Disconnected";
}

std::string_view batch_purpose_name(BatchPurpose purpose) {
  switch (purpose) {
    case BatchPurpose::Core: return "Core";
    case BatchPurpose::Announcements: return "Announcements";
    case BatchPurpose::Descendants: return "Descendants";
  }
  return "Core";
}

std::string_view sync_method_name(SyncMethod method) {
  return method == SyncMethod::Negentropy ? "Negentropy" : "ReqEose";
}

// ---- free functions

std::optional<PendingBatch> take_batch_containing_subscription(PendingBatches& batches, const std::string& relay,
                                                               const std::string& subscription_id) {
  auto found = batches.find(relay);
  if (found == batches.end()) return std::nullopt;
  auto& list = found->second;
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const PendingBatch& b) { return b.subscriptions.contains(subscription_id); });
  if (it == list.end()) return std::nullopt;
  // The batch is moved out before the erase, which destroys the element and invalidates the
  // iterator. The remaining batches keep their order.
  PendingBatch taken = std::move(*it);
  list.erase(it);
  if (list.empty()) batches.erase(found);
  return taken;
}

namespace {
template <class Subs, class Ids>
void register_hydration(PendingBatch& batch, const Subs& subscriptions, const Ids& requested, bool is_retry) {
  // Ids of earlier rounds stay in the set, so an answer to an older subscription still finds its
  // batch.
  for (const auto& sub : subscriptions) batch.subscriptions.insert(sub.first);
  // emplace replaces the set of the previous round. Both optionals are filled together because
  // record_hydration skips a batch that lacks either one.
  batch.requested_ids.emplace(requested.begin(), requested.end());
  batch.delivered_ids.emplace();
  // The first round leaves the count at 0. handle_history_result relies on this: it hands
  // undelivered ids to recovery only when at least one retry was made.
  if (is_retry) ++batch.retry_count;
}
}  // namespace

void register_negentropy_hydration_attempt(PendingBatch& batch,
                                           const std::vector<std::pair<std::string, pn::Filter>>& subscriptions,
                                           const std::vector<pn::EventId>& requested, bool is_retry) {
  register_hydration(batch, subscriptions, requested, is_retry);
}

void register_negentropy_hydration_attempt(PendingBatch& batch,
                                           const std::vector<std::pair<std::string, std::vector<pn::Filter>>>& subscriptions,
                                           const std::set<pn::EventId>& requested, bool is_retry) {
  register_hydration(batch, subscriptions, requested, is_retry);
}

// Works as a toggle on the pair: a first call for a subscription returns true, a second false, a
// third true again. The lookup and the removal are one erase, whose count tells whether the pair
// was there.
bool reserve_authentication_retry(std::set<std::pair<std::string, std::string>>& auth_retries,
                                  const std::string& relay, const std::string& subscription_id) {
  auto key = std::make_pair(relay, subscription_id);
  if (auth_retries.erase(key) > 0) return false;
  auth_retries.insert(std::move(key));
  return true;
}

std::vector<pn::Filter> packed_historic_filters(const PendingItems& items, const DescendantFrontier& frontier) {
  // Two repository sets are needed because state-only repositories get state filters but no tagged
  // ones. With full {A}, state-only {B} and frontier coordinate {C}, the state filters cover A and
  // B while the repository-tagged filters cover A and C.
  RepoCoordinates every_repo = items.full_repos;
  every_repo.insert(items.state_only_repos.begin(), items.state_only_repos.end());
  RepoCoordinates tagged = items.full_repos;
  tagged.insert(frontier.coordinates.begin(), frontier.coordinates.end());
  RootEventIds roots = items.root_events;
  // Merging the frontier's ids into the root set before building means an id present in both is
  // asked for once.
  roots.insert(frontier.event_ids.begin(), frontier.event_ids.end());
  auto out = state_event_filters_for_our_repos(every_repo, std::nullopt);
  auto repo = tagged_one_of_our_repo_event_filters(tagged, std::nullopt);
  auto root = tagged_one_of_our_root_event_filters(roots, std::nullopt);
  out.insert(out.end(), std::make_move_iterator(repo.begin()), std::make_move_iterator(repo.end()));
  out.insert(out.end(), std::make_move_iterator(root.begin()), std::make_move_iterator(root.end()));
  return out;
}

// The hooks capture nothing and work on the batch list they are handed. They take no lock
// themselves, so the list must already be protected by the caller when they run.
SessionBatchHooks historic_session_batch_hooks() {
  SessionBatchHooks hooks;
  hooks.record_pagination = [](std::vector<PendingBatch>& batches, const std::string& subscription_id,
                               const pn::Event& event) {
    // Each batch with a paging entry under this subscription records the event. A subscription
    // without an entry is ignored, and no entry is created for it.
    for (auto& batch : batches)
      if (auto it = batch.pagination.find(subscription_id); it != batch.pagination.end()) it->second.record_event(event);
  };
  hooks.record_hydration = [](std::vector<PendingBatch>& batches, const std::string& subscription_id,
                              const pn::EventId& event_id) {
    for (auto& batch : batches) {
      // Batches that never started a hydration round have neither set and are passed over.
      if (!batch.requested_ids || !batch.delivered_ids || !batch.subscriptions.contains(subscription_id)) continue;
      // Keeps delivered_ids a subset of requested_ids, so the difference between them is exactly
      // what is still missing. With {a, b, c} requested, receiving a, a again and an unrelated x
      // leaves {a} delivered.
      if (batch.requested_ids->contains(event_id)) batch.delivered_ids->insert(event_id);
    }
  };
  return hooks;
}

// ---- the manager

asio::awaitable<std::optional<std::uint64_t>> SyncManager::historic_sync(std::string relay,
                                                                         std::vector<pn::Filter> filters,
                                                                         PendingItems items,
                                                                         std::optional<std::uint64_t> since) {
  // Items take precedence: when there are any, the filters passed in are replaced by ones built
  // from the items and the thread members found for their roots. The caller's filters count only
  // when the items are empty.
  if (!items.empty()) {
    DescendantFrontier frontier;
    co_await descendant_thread_members(items.root_events, frontier);
    filters = packed_historic_filters(items, frontier);
  }
  // The items are moved here, after the filters were built from them. They travel with the batch,
  // so that confirm_batch can record them as synced.
  auto batch = co_await historic_sync_with_options(std::move(relay), std::move(filters), std::move(items), since,
                                                   false, BatchPurpose::Core);
  co_return batch;
}

asio::awaitable<std::optional<std::uint64_t>> SyncManager::historic_sync_with_options(
    std::string relay, std::vector<pn::Filter> filters, PendingItems items, std::optional<std::uint64_t> since,
    bool force_req_eose, BatchPurpose purpose) {
  // A paused relay gets no batch at all. Like the other early exits, this comes before anything is
  // registered, so an empty return means that nothing is left pending.
  if (health_tracker && health_tracker->is_subscription_paused(relay)) co_return std::nullopt;
  VESK_LOG_DEBUG(kTarget, "historic_sync called", lg::field("relay", relay), lg::field("filter_count", filters.size()),
                 lg::field("filters", filters_text(filters)), lg::field("repos_count", items.full_repos.size()),
                 lg::field("root_events_count", items.root_events.size()), lg::field("since", optional_text(since)));
  // State-only repositories are not looked at here; a call that carries only those passes because
  // historic_sync has already turned them into filters.
  if (filters.empty() && items.full_repos.empty() && items.root_events.empty()) {
    VESK_LOG_DEBUG(kTarget, "historic_sync called with empty filters and items, skipping", lg::field("relay", relay));
    co_return std::nullopt;
  }
  auto found = connections.find(relay);
  if (found == connections.end()) {
    VESK_LOG_WARN(kTarget, "No connection found for historic_sync", lg::field("relay", relay));
    co_return std::nullopt;
  }
  // Works on a copy because the coroutine may suspend at the lock below, and the connections map
  // can change before it resumes.
  RelayConnection connection = found->second;
  // A given bound overwrites whatever since a filter already had; without one the filters stay as
  // they came.
  if (since)
    for (auto& filter : filters) filter.since = *since;
  // Without the channel a job could not report back and its batch would never be confirmed, so the
  // call ends before registering one.
  if (!history_result_tx) co_return std::nullopt;
  LoopSender<HistoryResult> sender = *history_result_tx;
  const std::uint64_t batch_id = ++next_batch_id;
  std::string subscription_id = pn::random_hex32();
  {
    // The batch must be in the map before the job is spawned. A failure that arrived first would
    // find no batch in handle_history_result and be dropped, leaving the batch pending for good.
    // The scope releases the lock before the spawn.
    auto guard = co_await pending_batches->lock.write();
    PendingBatch batch;
    batch.items = std::move(items);
    batch.subscriptions.insert(subscription_id);
    batch.batch_id = batch_id;
    batch.purpose = purpose;
    pending_batches->value[relay].push_back(std::move(batch));
  }
  // The job carries the subscription id just stored in the batch, and its result is matched to the
  // batch by that id. Negentropy needs both conditions: the caller did not force REQ and the
  // configuration does not disable it.
  HistoryJob job{.relay = relay,
                 .subscription_id = std::move(subscription_id),
                 .connection = std::move(connection),
                 .filters = std::move(filters),
                 .groups = std::nullopt,
                 .health = health_tracker,
                 .pending_batches = pending_batches,
                 .purgatory = purgatory,
                 .rejected_index = rejected_index,
                 .batch_id = batch_id,
                 .allow_negentropy = !force_req_eose && !config.sync_disable_negentropy,
                 .wait_out_pauses = false};
  auto executor = co_await asio::this_coro::executor;
  // The job runs on its own and the batch id is returned at once. The id therefore says that a
  // batch was started, not that any history has arrived.
  history_tasks.spawn(executor, std::move(job), std::move(sender));
  co_return batch_id;
}

asio::awaitable<void> SyncManager::sync_generic_history(std::string relay, std::optional<std::uint64_t> since) {
  // The announcement filter is passed with empty items, so the batch adds no repositories or roots
  // when confirmed. Its purpose is what makes confirm_batch set announcements_synced.
  std::vector<pn::Filter> filters{build_announcement_filter(std::nullopt)};
  std::string target = relay;
  PendingItems none;
  auto batch = co_await historic_sync_with_options(std::move(target), std::move(filters), std::move(none), since,
                                                   false, BatchPurpose::Announcements);
  // No batch will end this round, so nothing else would move the relay out
  // of Syncing.
  if (!batch) co_await start_completion_check(std::move(relay));
}

// Adds another query to a batch that is already pending instead of opening a new one. The groups
// say what to fetch, so the job's plain filters stay empty, and negentropy is off for these
// follow-ups.
asio::awaitable<void> SyncManager::spawn_history_queries(std::string relay, std::vector<HistoryGroup> groups,
                                                         std::uint64_t batch_id, bool wait_out_pauses) {
  auto found = connections.find(relay);
  if (found == connections.end() || !history_result_tx) co_return;
  RelayConnection connection = found->second;
  LoopSender<HistoryResult> sender = *history_result_tx;
  std::string subscription_id = pn::random_hex32();
  bool registered = false;
  {
    auto guard = co_await pending_batches->lock.write();
    if (auto list = pending_batches->value.find(relay); list != pending_batches->value.end()) {
      for (auto& batch : list->second)
        if (batch.batch_id == batch_id) {
          // Joining the batch ties the outcomes together: if this job fails, the whole batch is
          // taken out and its other subscriptions are retired.
          batch.subscriptions.insert(subscription_id);
          registered = true;
          break;
        }
    }
  }
  // The batch may have ended while this coroutine waited for the lock. Spawning anyway would start
  // a job whose result belongs to no batch.
  if (!registered) co_return;
  HistoryJob job{.relay = relay,
                 .subscription_id = std::move(subscription_id),
                 .connection = std::move(connection),
                 .filters = {},
                 .groups = std::move(groups),
                 .health = health_tracker,
                 .pending_batches = pending_batches,
                 .purgatory = purgatory,
                 .rejected_index = rejected_index,
                 .batch_id = batch_id,
                 .allow_negentropy = false,
                 .wait_out_pauses = wait_out_pauses};
  auto executor = co_await asio::this_coro::executor;
  history_tasks.spawn(executor, std::move(job), std::move(sender));
}

asio::awaitable<void> SyncManager::handle_history_result(HistoryResult result) {
  // Done first for success and failure alike, so the finished job is marked complete before any
  // step below can cancel the rest of its batch.
  history_tasks.complete(result.subscription_id);
  const std::string relay = result.relay_key;
  if (!result.error) {
    // A job's success stands for the end of stored events of its own id.
    if (handlers.eose) {
      std::string target = relay;
      std::string sub = result.subscription_id;
      co_await handlers.eose(*this, std::move(target), std::move(sub));
    } else {
      VESK_LOG_DEBUG(kTarget, "No end-of-stored-events handler; history result left pending",
                     lg::field("relay", relay), lg::field("batch_id", result.batch_id),
                     lg::field("sub_id", result.subscription_id));
    }
    co_return;
  }
  std::optional<PendingBatch> taken;
  {
    auto guard = co_await pending_batches->lock.write();
    // Taking the batch out gives this call sole ownership, so the slow steps below run without the
    // map's lock.
    taken = take_batch_containing_subscription(pending_batches->value, relay, result.subscription_id);
  }
  // Handles a batch's failure once. If two of its jobs fail, the first result takes the batch and
  // the second finds nothing and ends here.
  if (!taken) co_return;
  PendingBatch batch = std::move(*taken);
  release_removed_descendant_batch(relay, batch);
  if (auto found = connections.find(relay); found != connections.end()) {
    RelayConnection connection = found->second;
    std::vector<std::string> others(batch.subscriptions.begin(), batch.subscriptions.end());
    // Sorted so that subscriptions are retired in the same order whatever the container's own
    // order is. The failed job's own subscription is skipped in the loop.
    std::sort(others.begin(), others.end());
    for (const auto& sub : others) {
      if (sub == result.subscription_id) continue;
      std::string target = relay;
      std::string id = sub;
      co_await retire_bounded(connection, std::move(target), std::move(id));
    }
  }
  // What the last round asked for and did not get is handed to recovery. With {a, b, c} requested
  // and {b} delivered, a and c are registered; without a delivered set, all three are.
  if (batch.retry_count != 0 && batch.requested_ids) {
    std::vector<pn::EventId> missing;
    for (const auto& id : *batch.requested_ids)
      if (!batch.delivered_ids || !batch.delivered_ids->contains(id)) missing.push_back(id);
    std::sort(missing.begin(), missing.end());
    // Read before confirm_batch runs, so this is the relay's flag as it stood before the present
    // failure was recorded. A relay without state counts as having had none.
    bool had_failures = false;
    {
      auto guard = co_await relay_states->lock.read();
      if (auto it = relay_states->value.find(relay); it != relay_states->value.end())
        had_failures = it->second.had_failures;
    }
    RecoveryRegistration registered;
    {
      // This is a plain mutex that blocks the thread, so its scope holds no co_await. The
      // relay-state guard has already been released.
      std::lock_guard lk(missing_events->mu);
      registered = missing_events->index.register_ids(relay, batch.batch_id, missing, had_failures,
                                                       std::chrono::steady_clock::now());
    }
    if (registered.dropped > 0)
      VESK_LOG_WARN(kTarget, "Missing-event recovery is full for relay; ids not kept", lg::field("relay", relay),
                    lg::field("batch_id", batch.batch_id), lg::field("dropped", registered.dropped),
                    lg::field("pending_recovery", registered.pending));
  }
  // Must be set before the hand-over, because confirm_batch reads it both for the descendant
  // rotation and for the relay's had_failures.
  batch.failed = true;
  // Copied because the batch is moved away before the final log line needs its id.
  const std::uint64_t batch_id = batch.batch_id;
  std::string target = relay;
  co_await confirm_batch(std::move(target), std::move(batch));
  VESK_LOG_DEBUG(kTarget, "Historic admission interrupted", lg::field("relay", relay), lg::field("batch_id", batch_id),
                 lg::field("error", *result.error));
}

asio::awaitable<bool> SyncManager::has_pending_batches(std::string relay) {
  const bool pending = co_await has_pending(pending_batches, relay);
  co_return pending;
}

// The result feeds only the bootstrap log line in confirm_batch. No database and a failed query
// both give 0 and do not hold up the confirmation.
asio::awaitable<std::size_t> SyncManager::count_service_announcements() {
  if (!database) co_return 0;
  pn::Filter filter;
  filter.add_kind(nostr::events::kRepositoryAnnouncementKind);
  auto stored = co_await database->query(std::move(filter));
  if (!stored) {
    VESK_LOG_DEBUG(kTarget, "Could not count stored announcements for the bootstrap line",
                   lg::field("error", stored.error().display()));
    co_return 0;
  }
  std::size_t count = 0;
  for (auto& event : *stored) {
    // The event is consumed by the parser. Events that do not parse as an announcement, or that do
    // not list this service's domain, are left out of the count.
    auto parsed = nostr::events::RepositoryAnnouncement::from_event(std::move(event));
    if (parsed && parsed->lists_service(service_domain)) ++count;
  }
  co_return count;
}

// Records a finished batch, successful or failed. handle_history_result has already taken it out
// of the pending map, so the completion check started at the end no longer sees it.
asio::awaitable<void> SyncManager::confirm_batch(std::string relay, PendingBatch batch) {
  const bool succeeded = !batch.failed;
  if (batch.purpose == BatchPurpose::Descendants) {
    if (auto it = descendant_rotations.find(relay); it != descendant_rotations.end())
      it->second.mark_completed(batch.batch_id, succeeded, std::chrono::steady_clock::now());
    VESK_LOG_DEBUG(kTarget, "Descendant historic query reached terminal batch state", lg::field("relay", relay),
                   lg::field("batch_id", batch.batch_id), lg::field("succeeded", succeeded));
  }
  // Counted before the relay-state lock: the count reads the store.
  std::size_t announcement_count = 0;
  if (batch.purpose == BatchPurpose::Announcements) {
    bool bootstrap = false;
    {
      // The read guard ends with this block. Holding it further would keep the lock across the
      // store query and then block the write lock requested below.
      auto guard = co_await relay_states->lock.read();
      if (auto it = relay_states->value.find(relay); it != relay_states->value.end()) bootstrap = it->second.trusted;
    }
    if (bootstrap) announcement_count = co_await count_service_announcements();
  }
  {
    auto guard = co_await relay_states->lock.write();
    auto it = relay_states->value.find(relay);
    if (it == relay_states->value.end()) {
      VESK_LOG_WARN(kTarget, "Batch completed but no RelayState found for relay", lg::field("relay", relay),
                    lg::field("batch_id", batch.batch_id));
    } else {
      RelayState& state = it->second;
      const PendingItems& items = batch.items;
      // Keeps the two repository sets disjoint, with full taking precedence. If A was state-only
      // and the batch brings it as full, A moves over; a later batch listing A as state-only
      // changes nothing, because the test below finds it among the full ones.
      for (const auto& repo : items.full_repos) state.state_only_repos.erase(repo);
      state.full_repos.insert(items.full_repos.begin(), items.full_repos.end());
      for (const auto& repo : items.state_only_repos)
        if (!state.full_repos.contains(repo)) state.state_only_repos.insert(repo);
      state.root_events.insert(items.root_events.begin(), items.root_events.end());
      if (batch.purpose == BatchPurpose::Announcements) {
        state.announcements_synced = true;
        VESK_LOG_INFO(kTarget, "Generic filter (announcements) historic sync complete - announcements_synced set to true",
                      lg::field("relay", relay), lg::field("batch_id", batch.batch_id),
                      lg::field("sync_method", sync_method_name(batch.sync_method)));
        if (state.trusted) {
          if (announcement_count > 0)
            VESK_LOG_INFO(kTarget, "Bootstrap sync discovered announcements for domain", lg::field("relay", relay),
                          lg::field("domain", service_domain), lg::field("announcement_count", announcement_count));
          else
            VESK_LOG_INFO(kTarget,
                          "Bootstrap sync found no announcements for domain - verify domain is correct or try "
                          "different bootstrap relay",
                          lg::field("relay", relay), lg::field("domain", service_domain));
        }
      }
      // A failed descendant query was already reported to its rotation above and does not mark the
      // relay as failed.
      if (batch.failed && batch.purpose != BatchPurpose::Descendants) {
        state.had_failures = true;
        {
          // Taken while the relay-state write lock is held. Code that needs both must keep this
          // order, relay states first, or two threads could wait for each other.
          std::lock_guard lk(missing_events->mu);
          missing_events->index.note_failed_batch(relay, batch.batch_id);
        }
        VESK_LOG_WARN(kTarget, "Batch failed - will transition to ConnectedHistoricSyncFailures instead of Connected",
                      lg::field("relay", relay), lg::field("batch_id", batch.batch_id));
      }
      VESK_LOG_DEBUG(kTarget, "Batch confirmed - items moved from pending to confirmed", lg::field("relay", relay),
                     lg::field("batch_id", batch.batch_id), lg::field("purpose", batch_purpose_name(batch.purpose)),
                     lg::field("sync_method", sync_method_name(batch.sync_method)),
                     lg::field("full_repos_confirmed", items.full_repos.size()),
                     lg::field("state_only_repos_confirmed", items.state_only_repos.size()),
                     lg::field("root_events_confirmed", items.root_events.size()),
                     lg::field("root_events_sample", root_sample(items.root_events)),
                     lg::field("total_full_repos", state.full_repos.size()),
                     lg::field("total_state_only_repos", state.state_only_repos.size()),
                     lg::field("total_root_events", state.root_events.size()),
                     lg::field("all_root_events_sample", root_sample(state.root_events)),
                     lg::field("is_generic_filter", batch.purpose == BatchPurpose::Announcements),
                     lg::field("announcements_synced", state.announcements_synced),
                     lg::field("had_failures", state.had_failures));
    }
  }
  // Runs after the write lock is released, so the step can take it itself. It also comes before
  // the completion check, so a batch it registers before returning keeps the relay in Syncing.
  if (history_steps.run_deferred_consolidation) {
    std::string target = relay;
    co_await history_steps.run_deferred_consolidation(*this, std::move(target));
  }
  co_await start_completion_check(std::move(relay));
}

asio::awaitable<void> SyncManager::start_completion_check(std::string relay) {
  auto executor = co_await asio::this_coro::executor;
  // The task receives the shared maps, metrics and delay as its own copies and no reference to the
  // manager. Being detached, it does not make the caller wait out the delay.
  auto task = run_completion_check(std::move(relay), pending_batches, relay_states, metrics, completion_check_delay);
  asio::co_spawn(executor, std::move(task), asio::detached);
}

void SyncManager::release_removed_descendant_batch(const std::string& relay, const PendingBatch& batch) {
  // Cancels the batch's remaining jobs whatever its purpose; the rotation part below concerns
  // descendant batches alone.
  history_tasks.cancel_batch(relay, batch.batch_id);
  if (batch.purpose != BatchPurpose::Descendants) return;
  auto it = descendant_rotations.find(relay);
  if (it == descendant_rotations.end()) return;
  auto& rotation = it->second;
  // Comparing ids protects a newer query: with batch 7 in flight, releasing batch 5 leaves the
  // rotation untouched. On a match the slot is freed and the next query falls due one rotation
  // delay from now.
  if (rotation.in_flight && rotation.in_flight->batch_id == batch.batch_id) {
    rotation.in_flight.reset();
    rotation.next_due = std::chrono::steady_clock::now() + descendant_rotation_delay();
  }
}

// Plugs this side's functions into the manager's slots. Apart from the coverage step, which is
// chained, each assignment replaces what its slot held, so the order of installers matters.
void install_historic_batches(SyncManager& manager) {
  manager.handlers.history_result = [](SyncManager& m, HistoryResult result) {
    return m.handle_history_result(std::move(result));
  };
  manager.steps.cancel_history = [](SyncManager& m, const std::string& relay) { m.history_tasks.cancel_relay(relay); };
  manager.steps.seed_page_limit = [](SyncManager& m, const std::string& relay, const RelayLimitHints& hints) {
    // Each call overwrites the relay's entry, so a limit from an earlier session does not linger
    // when the new hints name none.
    m.page_limits.insert_or_assign(relay, hints.max_limit ? RelayPageLimit::advertised(*hints.max_limit)
                                                          : RelayPageLimit::unknown());
  };
  // The live coverage of the same slot belongs to the live side: what was
  // installed before is kept and run after this part.
  auto earlier_forget = manager.steps.forget_session_coverage;
  // The earlier step is captured by value because the local variable is gone by the time the hook
  // runs. An installer that assigns this slot later has to chain it the same way, or these two
  // erasures are lost.
  manager.steps.forget_session_coverage = [earlier_forget](SyncManager& m, const std::string& relay) {
    m.page_limits.erase(relay);
    m.descendant_rotations.erase(relay);
    if (earlier_forget) earlier_forget(m, relay);
  };
  manager.steps.clear_missing_events = [](SyncManager& m, const std::string& relay) {
    std::lock_guard lk(m.missing_events->mu);
    const std::size_t dropped = m.missing_events->index.clear_relay(relay);
    (void)dropped;
  };
  manager.steps.sync_generic_history = [](SyncManager& m, std::string relay,
                                          std::optional<std::uint64_t> since) -> asio::awaitable<void> {
    co_await m.sync_generic_history(std::move(relay), since);
  };
  // Passes no filters, since historic_sync builds them from the items. With empty items there is
  // nothing to ask for and no batch is started.
  manager.steps.catch_up_history = [](SyncManager& m, std::string relay, PendingItems items,
                                      std::uint64_t since) -> asio::awaitable<void> {
    std::vector<pn::Filter> none;
    std::optional<std::uint64_t> from = since;
    auto batch = co_await m.historic_sync(std::move(relay), std::move(none), std::move(items), from);
    (void)batch;
  };
  // A consolidation that waited for the relay's batches runs once they
  // have drained.
  manager.history_steps.run_deferred_consolidation = [](SyncManager& m, std::string relay) -> asio::awaitable<void> {
    co_await m.process_deferred_consolidation(std::move(relay));
  };
  // Unlike the catch-up step, this forwards the caller's filters, which historic_sync uses when
  // the items are empty.
  manager.upkeep.historic_sync = [](SyncManager& m, std::string relay, std::vector<pn::Filter> filters,
                                    PendingItems items, std::uint64_t since) -> asio::awaitable<void> {
    std::optional<std::uint64_t> from = since;
    auto batch = co_await m.historic_sync(std::move(relay), std::move(filters), std::move(items), from);
    (void)batch;
  };
  // Drops the rotation alone; the relay's page limit stays, unlike in forget_session_coverage.
  manager.upkeep.forget_descendant_rotation = [](SyncManager& m, const std::string& relay) {
    m.descendant_rotations.erase(relay);
  };
  // Clears the same index as clear_missing_events but returns the result of the clearing to the
  // caller.
  manager.upkeep.drop_missing_events = [](SyncManager& m, const std::string& relay) {
    std::lock_guard lk(m.missing_events->mu);
    return m.missing_events->index.clear_relay(relay);
  };
  manager.upkeep.batch_subscriptions = [](const PendingBatch& batch) { return batch.subscriptions.size(); };
  manager.upkeep.descendant_rotations = [](const SyncManager& m) { return m.descendant_rotations.size(); };
  manager.session_batch_hooks = historic_session_batch_hooks();
}

}  // namespace vesk::sync
