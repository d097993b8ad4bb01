// The recovery of events a historic batch left missing: each tick clears
// ids the local store or a retained policy decision already accounts for,
// then starts at most one detached fetch by id per due relay; what the
// attempt recovered goes back to the index, and a relay whose ids are all
// recovered may leave its historic-sync failure behind.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "src/sync/ingest/session_processor.hpp"
#include "src/sync/manager/sync_manager.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::string_view kPhase = "recovery";
constexpr std::size_t kSampleIds = 5;

double seconds_of(std::chrono::nanoseconds d) {
  // Whole seconds and the nanosecond remainder are converted apart: 45,500,000,000 ns gives 45
  // plus 500,000,000 / 1e9, so 45.5.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(secs.count()) + static_cast<double>((d - secs).count()) / 1e9;
}

// With other statuses the tick defers the relay instead of starting a fetch.
bool recoverable_status(RelaySyncStatus status) {
  return status == RelaySyncStatus::Syncing || status == RelaySyncStatus::Connected ||
         status == RelaySyncStatus::ConnectedHistoricSyncFailures;
}

// Everything one attempt owns: it runs without the manager mutex.
struct RecoveryAttempt {
  std::string relay;
  RelayConnection connection;
  std::vector<pn::EventId> ids;
  std::uint32_t attempt = 0;
  // Shared ownership keeps the index alive for a detached attempt that outlasts the tick which
  // started it.
  std::shared_ptr<SyncManager::RecoveryIndex> index;
  SharedRelayStates relay_states;
  std::optional<SyncMetrics> metrics;
  IngestHandles handles;
};

void count(const std::optional<SyncMetrics>& metrics, const std::string& relay, std::string_view outcome,
           std::uint64_t n) {
  if (metrics) metrics->record_hydration_events(relay, kPhase, outcome, n);
}

// Feeds only the "terminal" field of a debug log line. Whether an id stops being pending is
// decided by is_hydration_accounted, not here.
bool terminal_refusal(const ProcessResult& result) {
  return result.is_rejected(RejectionCategory::Blocked) || result.is_rejected(RejectionCategory::Invalid) ||
         result.is_rejected(RejectionCategory::Cached);
}

// Carries one attempt from fetch to outcome. begin_attempt has already marked the relay as
// running, and complete_attempt is what clears that mark, so each path through the fetch and the
// event loop has to reach it.
asio::awaitable<void> run_missing_event_recovery_attempt(RecoveryAttempt a) {
  // Serves as the filter for what the relay sends back and as the base of the requested and
  // not_delivered counts.
  const std::unordered_set<pn::EventId> requested(a.ids.begin(), a.ids.end());
  std::string sample;
  for (std::size_t i = 0; i < a.ids.size() && i < kSampleIds; ++i) {
    if (i) sample += ",";
    sample += a.ids[i].hex();
  }
  VESK_LOG_INFO(kTarget, "Retrying events missing from an incomplete historic sync batch", lg::field("relay", a.relay),
                lg::field("attempt", a.attempt), lg::field("requested", requested.size()),
                lg::field("missing_ids_sample", sample));
  count(a.metrics, a.relay, "requested", requested.size());

  pn::Filter filter;
  filter.ids.emplace(requested.begin(), requested.end());
  std::vector<pn::Event> events;
  auto fetched = co_await a.connection.fetch_events(std::move(filter), kRecoveryFetchTimeout);
  if (fetched) {
    events = std::move(*fetched);
  } else {
    // A failed fetch is not a reason to return: with no events, complete_attempt still runs,
    // charges the try to the ids in flight and sets the backoff. Returning here would leave the
    // relay marked as running, and idle_relays would pass over it.
    VESK_LOG_WARN(kTarget, "Missing-event recovery fetch failed", lg::field("relay", a.relay),
                  lg::field("attempt", a.attempt), lg::field("requested", requested.size()),
                  lg::field("error", fetched.error().display()));
  }

  std::unordered_set<pn::EventId> delivered;
  std::unordered_set<pn::EventId> accounted;
  for (const auto& event : events) {
    // Drops events that were not asked for and repeated copies. The order of the two tests
    // matters: an unrequested id never enters delivered, so delivered stays a subset of requested
    // and the subtraction after the loop cannot wrap below zero.
    if (!requested.contains(event.id) || !delivered.insert(event.id).second) continue;
    count(a.metrics, a.relay, "delivered", 1);
    if (a.handles.index && a.handles.index->contains(event.id)) {
      const bool pending = a.handles.index->is_dependency_pending(event.id);
      VESK_LOG_DEBUG(kTarget, "Recovered missing event already tracked as rejected, skipping re-processing",
                     lg::field("relay", a.relay), lg::field("event_id", event.id.hex()),
                     lg::field("dependency_pending", pending));
      count(a.metrics, a.relay, "rejected_cached", 1);
      // An id the rejection index already tracks has had its decision, so it counts as accounted
      // and is not fetched again for this relay.
      accounted.insert(event.id);
      continue;
    }
    const ProcessResult result =
        co_await SyncManager::process_event_static(a.relay, event, a.handles, PersistenceSource::RelaySync);
    count(a.metrics, a.relay, result.hydration_outcome(), 1);
    if (result == ProcessResult::saved() && a.metrics) a.metrics->events_synced_total->get().inc();
    if (result.kind() == ProcessResult::Kind::Rejected || result.kind() == ProcessResult::Kind::PersistenceError)
      VESK_LOG_DEBUG(kTarget, "Recovered missing event was not persisted", lg::field("relay", a.relay),
                     lg::field("event_id", event.id.hex()), lg::field("outcome", result.hydration_outcome()),
                     lg::field("terminal", terminal_refusal(result)));
    // An event that is not accounted stays pending and is asked for again later. Without a
    // rejection index no id is accounted here; if there is a database, a later tick can still
    // clear the stored ones through its query.
    if (a.handles.index && result.is_hydration_accounted(event.id, *a.handles.index)) accounted.insert(event.id);
  }
  count(a.metrics, a.relay, "not_delivered", requested.size() - delivered.size());

  std::optional<RecoveryOutcome> outcome;
  {
    // The mutex covers only the synchronous index call, with no co_await inside the block. The
    // clock is read here, after fetching and processing, so the backoff counts from the end of the
    // attempt.
    std::lock_guard lock(a.index->mu);
    outcome = a.index->index.complete_attempt(a.relay, accounted, std::chrono::steady_clock::now());
  }
  // No outcome means the relay's entry was removed while the fetch ran, so there is no state left
  // to update.
  if (!outcome) {
    VESK_LOG_DEBUG(kTarget, "Recovery attempt finished after the relay's pending work was reset",
                   lg::field("relay", a.relay));
    co_return;
  }
  co_await SyncManager::apply_recovery_outcome(a.relay, std::move(*outcome), a.relay_states, a.metrics);
}

}  // namespace

// Logs an outcome and carries its effect over to the relay's state. Both the attempt and the
// tick's clearing step end here. Only a full recovery that may restore health, or an expiry of the
// last ids, goes on to change state; the other outcomes have had their retry time set in the index
// already.
asio::awaitable<void> SyncManager::apply_recovery_outcome(std::string relay, RecoveryOutcome outcome,
                                                          SharedRelayStates states,
                                                          std::optional<SyncMetrics> metrics) {
  bool restore = false;
  bool expired = false;
  if (const auto* all = std::get_if<RecoveryOutcome::AllRecovered>(&outcome.value)) {
    VESK_LOG_INFO(kTarget, "All events missing from historic sync fully recovered", lg::field("relay", relay),
                  lg::field("recovered", all->recovered), lg::field("total_recovered", all->total_recovered),
                  lg::field("can_restore_health", all->can_restore_health));
    restore = all->can_restore_health;
  } else if (const auto* partial = std::get_if<RecoveryOutcome::Partial>(&outcome.value)) {
    VESK_LOG_INFO(kTarget, "Partially recovered events missing from historic sync - retry scheduled",
                  lg::field("relay", relay), lg::field("recovered", partial->recovered),
                  lg::field("remaining", partial->remaining),
                  lg::field("next_attempt_in_secs", seconds_of(partial->next_attempt_in)));
  } else if (const auto* none = std::get_if<RecoveryOutcome::NoProgress>(&outcome.value)) {
    VESK_LOG_INFO(kTarget, "No missing events recovered - retry scheduled with backoff", lg::field("relay", relay),
                  lg::field("attempt", none->attempt), lg::field("remaining", none->remaining),
                  lg::field("next_attempt_in_secs", seconds_of(none->next_attempt_in)));
  } else if (const auto* some = std::get_if<RecoveryOutcome::SomeExpired>(&outcome.value)) {
    VESK_LOG_WARN(kTarget, "Missing-event IDs exhausted their fetch budget; continuing recovery of younger IDs",
                  lg::field("relay", relay), lg::field("expired", some->expired),
                  lg::field("remaining", some->remaining), lg::field("attempts", some->attempts),
                  lg::field("next_attempt_in_secs", seconds_of(some->next_attempt_in)));
  } else if (const auto* gone = std::get_if<RecoveryOutcome::Expired>(&outcome.value)) {
    VESK_LOG_WARN(kTarget,
                  "Missing-event recovery expired after per-ID fetch budgets were exhausted - relay remains "
                  "ConnectedHistoricSyncFailures until daily sync",
                  lg::field("relay", relay), lg::field("remaining", gone->remaining),
                  lg::field("attempts", gone->attempts));
    expired = true;
  }
  // At most one of the two flags is set, since they come from different branches above, so the
  // state update below can treat them as opposites.
  if (!restore && !expired) co_return;

  bool promoted = false;
  bool demoted = false;
  {
    auto guard = co_await states->lock.write();
    auto it = states->value.find(relay);
    // A relay dropped from the state map in the meantime gets neither a status change nor a
    // metric.
    if (it == states->value.end()) co_return;
    RelayState& state = it->second;
    if (restore) {
      // The failure mark is cleared whatever the status is, but only a relay in
      // ConnectedHistoricSyncFailures is promoted. One that is still Syncing keeps its status.
      state.had_failures = false;
      if (state.status == RelaySyncStatus::ConnectedHistoricSyncFailures) {
        state.status = RelaySyncStatus::Connected;
        promoted = true;
      }
    } else {
      // Ids given up for good are a failure of the round: the log line above
      // says the relay stays marked until the daily re-sync, so it is.
      state.had_failures = true;
      // Only Connected is changed, so a relay that has since disconnected or begun syncing is not
      // overwritten with a connected status.
      if (state.status == RelaySyncStatus::Connected) {
        state.status = RelaySyncStatus::ConnectedHistoricSyncFailures;
        demoted = true;
      }
    }
  }
  // Logging and metrics wait until the write lock is released, and happen only if the status
  // really changed.
  if (promoted) {
    VESK_LOG_INFO(kTarget, "Historic sync failures resolved - relay promoted to Connected", lg::field("relay", relay));
    if (metrics) metrics->record_connection_status(relay, static_cast<std::int64_t>(RelaySyncStatus::Connected));
  }
  if (demoted && metrics)
    metrics->record_connection_status(relay,
                                      static_cast<std::int64_t>(RelaySyncStatus::ConnectedHistoricSyncFailures));
}

// Visits the idle relays one by one: first clears what is already accounted for, then checks that
// the relay is fit, then starts a fetch if one is due. The index mutex is taken anew for each step
// because the steps between them suspend.
asio::awaitable<void> SyncManager::tick_missing_event_recovery() {
  std::vector<std::string> relays;
  {
    std::lock_guard lock(missing_events->mu);
    // Only a snapshot of names: a relay may be cleared while the loop waits on another, so the
    // calls below look it up again.
    relays = missing_events->index.idle_relays();
  }
  for (const auto& relay : relays) {
    std::optional<std::vector<pn::EventId>> pending;
    {
      std::lock_guard lock(missing_events->mu);
      pending = missing_events->index.pending_ids(relay);
    }
    if (!pending) continue;

    std::vector<pn::EventId> satisfied;
    // An event may have been stored by another route since it was reported missing, so the store
    // is asked before the relay is.
    if (!pending->empty() && database) {
      pn::Filter stored_filter;
      stored_filter.ids.emplace(pending->begin(), pending->end());
      // A store error counts as nothing stored.
      auto stored = co_await database->query(std::move(stored_filter));
      if (stored)
        for (const auto& event : *stored) satisfied.push_back(event.id);
    }
    if (rejected_index)
      for (const auto& id : *pending)
        if (rejected_index->is_dependency_pending(id)) satisfied.push_back(id);
    if (!satisfied.empty()) {
      std::optional<RecoveryOutcome> outcome;
      {
        std::lock_guard lock(missing_events->mu);
        outcome = missing_events->index.clear_satisfied(relay, satisfied);
      }
      VESK_LOG_INFO(kTarget, "Pending missing events accounted for by local storage or retained policy decisions",
                    lg::field("relay", relay), lg::field("satisfied", satisfied.size()));
      // An outcome comes back only when nothing is left pending. The relay's entry is gone by
      // then, so there is nothing to fetch.
      if (outcome) {
        std::string target = relay;
        co_await apply_recovery_outcome(std::move(target), std::move(*outcome), relay_states, metrics);
        continue;
      }
    }

    bool eligible = false;
    {
      auto guard = co_await relay_states->lock.read();
      auto it = relay_states->value.find(relay);
      eligible = it != relay_states->value.end() && recoverable_status(it->second.status);
    }
    // No co_await stands between this lookup and the copy of the connection into the attempt.
    // Adding one would let the map change and leave the iterator dangling.
    auto connection = connections.find(relay);
    const auto now = std::chrono::steady_clock::now();
    if (!eligible || connection == connections.end()) {
      std::lock_guard lock(missing_events->mu);
      // Deferring spends none of the ids' fetch budget. Each tick that finds the relay unfit
      // restarts the wait, so the fetch comes at least one base backoff after the last such tick.
      missing_events->index.defer_attempt(relay, now);
      continue;
    }
    std::optional<std::pair<std::vector<pn::EventId>, std::uint32_t>> begun;
    {
      std::lock_guard lock(missing_events->mu);
      begun = missing_events->index.begin_attempt(relay, now);
    }
    // Empty when the relay is not due yet or has nothing pending, which is the usual case between
    // retries.
    if (!begun) continue;
    // The relay now counts as running, so the attempt must be started. It takes copies and shared
    // pointers because it outlives this loop step.
    RecoveryAttempt attempt{relay,        connection->second, std::move(begun->first), begun->second,
                            missing_events, relay_states,     metrics,                 ingest_handles(*this, false)};
    auto executor = co_await asio::this_coro::executor;
    // Detached, so a slow relay does not hold up the tick. The running mark keeps later ticks from
    // starting a second attempt for the same relay.
    asio::co_spawn(executor, run_missing_event_recovery_attempt(std::move(attempt)), asio::detached);
  }
}

}  // namespace vesk::sync
