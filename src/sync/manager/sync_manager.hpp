#pragma once
// The sync manager: everything the sync engine knows (the handles it was
// given at start-up, each remote relay's state, the open connections, the
// outstanding historic batches) and the one loop that serialises all sync
// decisions. run() completes the manager with its channel senders, puts it
// behind one FIFO mutex and then handles one channel item per lock hold, in
// a fixed priority order.
//
// What each item does is filled in by the parts of the engine that own it,
// through SyncHandlers; the start-up steps that belong to other parts go
// through SyncStartupHooks. An item without a handler is released.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "corvex/corvex.hpp"
#include "platform/async/broadcast.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/rwlock.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/task_group.hpp"
#include "src/config/config.hpp"
#include "src/private/access.hpp"
#include "src/private/peers.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "src/sync/discovery/discovery.hpp"
#include "src/sync/discovery/nip65_discovery.hpp"
#include "src/sync/history/history_jobs.hpp"
#include "src/sync/history/missing_events.hpp"
#include "src/sync/history/pagination.hpp"
#include "src/sync/history/session_batch_hooks.hpp"
#include "src/sync/ingest/sync_pipeline.hpp"
#include "src/sync/manager/manager_channels.hpp"
#include "src/sync/manager/sync_state.hpp"
#include "src/sync/planning/algorithms.hpp"
#include "src/sync/planning/deferred_consolidation.hpp"
#include "src/sync/planning/descendant_frontier.hpp"
#include "src/sync/planning/descendant_rotation.hpp"
#include "src/sync/planning/filters.hpp"
#include "src/sync/planning/live_coverage.hpp"
#include "src/sync/support/health.hpp"
#include "src/sync/support/metrics.hpp"
#include "src/sync/support/rejected_index.hpp"
#include "src/sync/upkeep/purgatory_sync.hpp"
#include "src/sync/upkeep/upkeep_steps.hpp"

namespace platform::relay {
class Relay;
}
namespace vesk::purgatory {
class Purgatory;
}
namespace vesk::nostr::policy {
class Nip34WritePolicy;
class ProactiveParticipantAuthorIndex;
}  // namespace vesk::nostr::policy

namespace vesk::sync {

// A value shared with other tasks behind its own async read/write lock.
template <class T>
struct RwLocked {
  platform::async::AsyncRwLock lock;
  T value;  // guarded by lock
};

using SharedRepositoryIndex = std::shared_ptr<RwLocked<RepoSyncIndex>>;
using SharedRootEventIndex = std::shared_ptr<RwLocked<RootEventIndex>>;
using SharedRelayStates = std::shared_ptr<RwLocked<RelayStates>>;
using SharedPendingBatches = std::shared_ptr<RwLocked<PendingBatches>>;

// Does the relay URL point at this server itself (its relay path exactly)?
bool is_own_sync_target(std::string_view url, std::string_view service_domain);

// The text with any user information of a URL shown as "***", for logs.
std::string redact_url_userinfo(std::string_view url);

struct SyncManager;
class SharedSyncManager;

// One handler per loop item; each runs under the manager mutex. Empty
// slots are filled by the parts of the engine that own the item.
struct SyncHandlers {
  template <class... A>
  using Handler = std::function<boost::asio::awaitable<void>(SyncManager&, A...)>;

  Handler<DisconnectNotification> disconnect;
  // The relay and the subscription id.
  Handler<std::string, std::string> eose;
  // A relay's CLOSED (the request-timeout flag clear).
  Handler<SubscriptionClosedNotification> subscription_closed;
  // A closure by the local request watchdog that belongs to the relay's
  // current session: the relay key and the subscription id.
  Handler<std::string, std::string> retire_incomplete_request_batch;
  Handler<MailboxProbeResult> mailbox_probe_result;
  Handler<ConnectAttemptResult> connect_attempt_result;
  Handler<HistoryResult> history_result;
  Handler<Nip65DiscoveryResult> nip65_discovery_result;
  // The relay text of an AddFilters: recompute what that relay lacks.
  Handler<std::string> add_filters;
  // After each AddFilters: NIP-65 discovery takes a full inventory on the
  // pass it then runs.
  Handler<> discovery_after_add_filters;
};

// Start-up steps of run() that other parts of the engine provide.
struct SyncStartupHooks {
  // Registers a relay (relay key, trusted, discovery only); true when it is
  // registered.
  std::function<boost::asio::awaitable<bool>(SyncManager&, std::string, bool, bool)> register_relay;
  std::function<boost::asio::awaitable<void>(SyncManager&, std::string)> schedule_connect_relay;
  // Starts the periodic tasks once the manager is shared; each listens to
  // its own subscription of the shutdown broadcast.
  std::function<void(const std::shared_ptr<SharedSyncManager>&, platform::async::TaskGroup&,
                     platform::async::BroadcastSender<ShutdownSignal>&)>
      start_periodic_tasks;
};

// What a relay's session event processor is given when the session starts.
// The event loop feeds `events` (capacity RELAY_EVENT_CHANNEL_CAPACITY) and
// closes it when the session ends; the processor then reports the end once
// on `disconnect_tx`.
struct SessionProcessorInputs {
  std::string relay_key;
  platform::async::Receiver<RelayEvent> events;
  std::shared_ptr<nostr::policy::Nip34WritePolicy> write_policy;
  std::shared_ptr<platform::relay::Relay> local_relay;
  corvex::SharedCorvex database;
  SharedPendingBatches pending_batches;
  std::shared_ptr<RejectedEventsIndex> rejected_index;
  std::shared_ptr<RelayHealthTracker> health_tracker;
  std::optional<SyncMetrics> metrics;
  LoopSender<EoseNotification> eose_tx;
  LoopSender<SubscriptionClosedNotification> closed_tx;
  LoopSender<DisconnectNotification> disconnect_tx;
  // The purgatory the write policy holds, for the git fetch of held events.
  std::shared_ptr<purgatory::Purgatory> purgatory;
  SessionBatchHooks batch_hooks;
  // The session's pool connection checks every event's id and signature.
  bool road_verified = false;
};

// Runs one session's processor to its end, without the manager mutex.
using SessionProcessor = std::function<boost::asio::awaitable<void>(SessionProcessorInputs)>;

// Steps of a relay's session life that other parts of the engine provide
// (historic jobs, live coverage, batches, discovery). Each runs under the
// manager mutex; an empty slot skips its step with a debug line.
struct SessionSteps {
  template <class... A>
  using Step = std::function<boost::asio::awaitable<void>(SyncManager&, A...)>;
  template <class... A>
  using Call = std::function<void(SyncManager&, A...)>;

  // Empty: the session's items are drained and only its end is reported.
  SessionProcessor session_processor;
  // Stops the relay's historic sync jobs.
  Call<const std::string&> cancel_history;
  // Drops the relay's deferred consolidation; the reason is logged.
  Call<const std::string&, std::string_view> cancel_deferred_consolidation;
  // A connection succeeded: seed the relay's page limit from its hints.
  Call<const std::string&, const RelayLimitHints&> seed_page_limit;
  // A session ended: the relay's page limit, descendant rotation and
  // descendant live coverage go.
  Call<const std::string&> forget_session_coverage;
  // The relay's missing-event recovery record goes.
  Call<const std::string&> clear_missing_events;
  // NIP-65 discovery: the relay connected now.
  Call<const std::string&> mailbox_connected;
  // NIP-65 discovery still wants a connection to the relay.
  std::function<bool(SyncManager&, const std::string&)> is_discovery_target;
  // Fresh start: the announcement filter live and, when that worked, its
  // history as the generic announcement batch.
  Step<std::string> start_announcement_sync;
  // Quick reconnect: the complete live filter set after an absence of
  // `disconnect_secs`; false when it did not fit the relay's budget.
  std::function<boost::asio::awaitable<bool>(SyncManager&, std::string, std::uint64_t)> resume_live_coverage;
  // The generic announcement history, from `since` (a Unix time) or all.
  Step<std::string, std::optional<std::uint64_t>> sync_generic_history;
  // History of the items the relay had confirmed, from `since` (Unix time):
  // live subscriptions carry limit 0, so what came during an absence is
  // fetched here.
  Step<std::string, PendingItems, std::uint64_t> catch_up_history;
  // What the relay lacks, as AddFilters work.
  Step<std::string> recompute;
  // Replaces the relay's whole live coverage with its complete set and
  // starts the history that goes with it.
  Step<std::string> consolidate;
};

struct SyncManager {
  struct Args {
    std::optional<std::string> bootstrap_relay;
    std::string service_domain;
    corvex::SharedCorvex database;
    // Absent only where the loop runs without admission (its own tests).
    std::shared_ptr<nostr::policy::Nip34WritePolicy> write_policy;
    // The same purgatory the write policy holds.
    std::shared_ptr<purgatory::Purgatory> purgatory;
    std::shared_ptr<platform::relay::Relay> local_relay;
    config::Config config;
    // Built and restored from disk by the start-up, which also installs it
    // into the write policy: admission and sync share one index.
    std::shared_ptr<RejectedEventsIndex> rejected_index;
    std::optional<SyncMetrics> metrics;
    std::optional<private_::PrivateAccess> private_access;
    std::optional<private_::Quorl08Peers> quorl08_peers;
    // Where the relay connections' traffic goes; tests redirect it.
    RelayConnectionEnv connection_env;
  };

  static platform::Result<std::unique_ptr<SyncManager>> create(Args args);

  // Completes the manager with its channel senders, starts the
  // self-subscriber, registers the bootstrap relay, shares the manager
  // behind its mutex and serves the channels until shutdown.
  static boost::asio::awaitable<void> run(std::unique_ptr<SyncManager> manager);

  // ---- relays: registration and connection attempts (under the manager mutex)
  // True when the relay is registered (new or known), false when refused.
  boost::asio::awaitable<bool> register_relay(std::string address, bool trusted, bool discovery_only);
  // Starts one connection attempt when the relay's gates allow it.
  boost::asio::awaitable<void> schedule_connect_relay(std::string address);
  boost::asio::awaitable<void> handle_connect_attempt_result(ConnectAttemptResult result);
  boost::asio::awaitable<void> handle_connect_or_reconnect(std::string relay);
  boost::asio::awaitable<void> fresh_start(std::string relay);
  boost::asio::awaitable<void> quick_reconnect(std::string relay, std::uint64_t disconnect_secs);
  boost::asio::awaitable<void> disconnect_relay(std::string relay);
  boost::asio::awaitable<void> complete_ended_session(std::string relay, bool was_connected);
  boost::asio::awaitable<void> handle_disconnect(std::string relay);
  // Recomputes the private-mode member set (only with private_access).
  boost::asio::awaitable<void> reconcile_private_membership();
  // Relay key to what it should cover, from the repository index and the
  // inbox overlay, capped (an out-parameter: maps do not come back through
  // co_await safely here).
  boost::asio::awaitable<void> derive_targets(RelayTargets& out);
  // The relay keys of derive_targets alone, under the same caps: cheaper
  // where only which relays are wanted matters.
  boost::asio::awaitable<void> derive_target_keys(std::set<std::string>& out);
  // The keys of capped_thread_target_keys, under the same caps.
  boost::asio::awaitable<void> derive_thread_target_keys(std::set<std::string>& out);
  // Warns once per change of what the target caps left out.
  void note_target_cap(const std::vector<std::string>& left_out);
  // The relay's entry of derive_targets; empty sets when it is no target.
  boost::asio::awaitable<void> desired_items_for_relay(const std::string& relay, PendingItems& out);
  // The same, none when the relay is no target.
  boost::asio::awaitable<void> relay_target_items(const std::string& relay, std::optional<PendingItems>& out);
  // The bounded thread frontier of the roots in the local store, with the
  // configured per-branch limit.
  boost::asio::awaitable<void> descendant_thread_members(const RootEventIds& roots, DescendantFrontier& out);

  // ---- planning what each relay lacks (under the manager mutex)
  // The relay (its text as signalled) is recomputed: what it needs that is
  // neither confirmed nor pending becomes AddFilters work, applied in turn.
  boost::asio::awaitable<void> recompute_new_sync_filters_for_relay(std::string relay);
  // Applies one AddFilters: vets and, when unknown, registers and connects
  // the relay; for a connected, unpaused relay extends its live coverage and
  // starts the history of the items.
  boost::asio::awaitable<void> handle_new_sync_filters(AddFilters add);
  // Rebuilds the relay's whole core live coverage from what it confirmed
  // and starts the history that goes with it.
  boost::asio::awaitable<void> consolidate(std::string relay);
  // Closes the relay's auxiliary descendant live coverage (`reason` is
  // logged); false when it could not be closed and was kept.
  boost::asio::awaitable<bool> close_descendant_live_coverage(std::string relay, std::string_view reason);

  // ---- live coverage (under the manager mutex)
  // Adds the filters to the relay's live coverage at the least churn, within
  // its slots and learned byte limit; the new subscription ids, or the
  // extension's error text.
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> sync_live(
      std::string relay, std::vector<platform::nostr::Filter> filters);
  // The announcement filter and the essential filters of everything the
  // relay confirmed, from `since` (an out-parameter, as above).
  boost::asio::awaitable<void> complete_live_filters(std::string relay, Since since,
                                                     std::vector<platform::nostr::Filter>& out);
  // After a confirmed batch: a deferred consolidation runs once the relay's
  // batches have drained, followed by a recompute of what it lacks.
  boost::asio::awaitable<void> process_deferred_consolidation(std::string relay);
  // The relay's session starts over: nothing is owed to it any more.
  void cancel_deferred_consolidation(const std::string& relay, std::string_view reason);

  // ---- synced-event ingestion: no manager state, no manager lock
  // Puts one event another relay delivered through the pipeline, with the
  // related-event closure; `source_relay` names the relay in logs and in
  // the refused-events index.
  static boost::asio::awaitable<ProcessResult> process_event_static(const std::string& source_relay,
                                                                    const platform::nostr::Event& event,
                                                                    const IngestHandles& handles,
                                                                    PersistenceSource context);
  // The same; `reprocess_related` false leaves out the closure (a closure's
  // own candidates run so).
  static boost::asio::awaitable<ProcessResult> process_event_static_inner(const std::string& source_relay,
                                                                          const platform::nostr::Event& event,
                                                                          const IngestHandles& handles,
                                                                          PersistenceSource context,
                                                                          bool reprocess_related);
  // Runs refused events the hot cache still held through the pipeline
  // again, one after the other; `label` ("maintainer announcement", "state
  // event"), `key` and `identifier` only name them in logs.
  static boost::asio::awaitable<void> reprocess_events_from_hot_cache(std::vector<platform::nostr::Event> events,
                                                                      std::string label,
                                                                      platform::nostr::PublicKey key,
                                                                      std::string identifier,
                                                                      const std::string& source_relay,
                                                                      const IngestHandles& handles);
  static ProcessResult classify_policy_result(std::string_view prefix, std::string_view message, bool ok) {
    return sync::classify_policy_result(prefix, message, ok);
  }

  // ---- historic batches (under the manager mutex)
  // The batch id, or nothing when no batch was registered. With items, the
  // filters are rebuilt from them and their thread frontier.
  boost::asio::awaitable<std::optional<std::uint64_t>> historic_sync(std::string relay,
                                                                     std::vector<platform::nostr::Filter> filters,
                                                                     PendingItems items,
                                                                     std::optional<std::uint64_t> since);
  boost::asio::awaitable<std::optional<std::uint64_t>> historic_sync_with_options(
      std::string relay, std::vector<platform::nostr::Filter> filters, PendingItems items,
      std::optional<std::uint64_t> since, bool force_req_eose, BatchPurpose purpose);
  // The layer-1 announcement history of the relay as its Announcements batch.
  boost::asio::awaitable<void> sync_generic_history(std::string relay, std::optional<std::uint64_t> since);
  // Follow-up REQ groups of a pending batch, as one more job of it.
  boost::asio::awaitable<void> spawn_history_queries(std::string relay, std::vector<HistoryGroup> groups,
                                                     std::uint64_t batch_id, bool wait_out_pauses);
  boost::asio::awaitable<void> handle_history_result(HistoryResult result);
  // One subscription of the relay reached its end of stored events: the
  // next page, a hydration check with its retries or fallback, or the end
  // of its batch. A subscription of no batch changes nothing.
  boost::asio::awaitable<void> handle_eose(std::string relay, std::string subscription_id);
  boost::asio::awaitable<bool> has_pending_batches(std::string relay);
  // Ends a batch already taken out of pending_batches.
  boost::asio::awaitable<void> confirm_batch(std::string relay, PendingBatch batch);
  // Spawns the delayed check that moves a Syncing relay with nothing
  // pending to its connected status.
  boost::asio::awaitable<void> start_completion_check(std::string relay);
  // A batch removed without confirmation: its jobs stop, and a descendant
  // batch frees its rotation for a later retry.
  void release_removed_descendant_batch(const std::string& relay, const PendingBatch& batch);
  // The stored announcements that list this service.
  boost::asio::awaitable<std::size_t> count_service_announcements();

  // ---- subscription closures (under the manager mutex)
  // A relay's CLOSED of one of the relay's subscriptions: retry after
  // authentication, pause, re-plan, rebuild live coverage or drop a batch,
  // as the text and the subscription call for. Never disconnects.
  boost::asio::awaitable<void> handle_subscription_closed(std::string relay, std::string subscription_id,
                                                          std::string message, std::optional<std::uint64_t> generation,
                                                          std::optional<std::size_t> filter_count);
  // Rebuilds the relay's complete core live coverage; nothing when the
  // connection's session is no longer `generation`.
  boost::asio::awaitable<void> restore_live_coverage_after_closed(std::string relay, std::uint64_t generation);
  // A historic request that will never see its end of stored events: its
  // batch is dropped unconfirmed and its subscriptions retired.
  boost::asio::awaitable<void> retire_incomplete_request_batch(std::string relay, std::string subscription_id);

  // ---- NIP-65 discovery and mailbox probing (under the manager mutex)
  // The inventory when due, then at most one identity query.
  boost::asio::awaitable<void> schedule_nip65_discovery();
  boost::asio::awaitable<void> handle_nip65_discovery_result(Nip65DiscoveryResult result);
  std::unordered_set<std::string> configured_nip65_fallback_relays() const;
  // Relays whose inbox roots changed are recomputed, one after the other.
  boost::asio::awaitable<void> install_nip65_inbox_overlay(discovery::RootOverlay overlay);
  void install_nip65_mailbox_overlay(discovery::RootOverlay roots, discovery::RepositoryOverlay repositories);
  // Builds the overlays from the discovery state and installs them.
  boost::asio::awaitable<void> rebuild_nip65_overlays();
  boost::asio::awaitable<void> schedule_mailbox_probe();
  // True only when a probe task was spawned.
  boost::asio::awaitable<bool> start_mailbox_probe(std::string relay, MonoTime now);
  boost::asio::awaitable<void> handle_mailbox_probe_result(MailboxProbeResult result);
  void defer_mailbox_relay(const std::string& relay);
  // Disconnects a discovery-only relay that has nothing left to do.
  boost::asio::awaitable<void> retire_idle_nip65_discovery_source(std::string relay);

  // ---- handles given at start-up
  std::optional<std::string> bootstrap_relay;
  std::string service_domain;
  corvex::SharedCorvex database;
  std::shared_ptr<nostr::policy::Nip34WritePolicy> write_policy;
  std::shared_ptr<purgatory::Purgatory> purgatory;  // the write policy's
  std::shared_ptr<platform::relay::Relay> local_relay;
  config::Config config;

  // ---- shared with tasks outside the manager mutex
  SharedRepositoryIndex repository_index = std::make_shared<RwLocked<RepoSyncIndex>>();
  SharedRootEventIndex root_event_index = std::make_shared<RwLocked<RootEventIndex>>();
  std::shared_ptr<nostr::policy::ProactiveParticipantAuthorIndex> participant_author_index;
  std::optional<private_::PrivateAccess> private_access;
  std::optional<private_::Quorl08Peers> quorl08_peers;
  std::unordered_set<platform::nostr::PublicKey> configured_private_members;
  std::unordered_map<std::string, platform::nostr::PublicKey> peer_owner_keys;
  // Relay keys the operator listed as private-mode peers: only their
  // information documents may name a peer owner.
  std::unordered_set<std::string> private_peer_relays;
  // Lock order: pending_batches before relay_states.
  SharedRelayStates relay_states = std::make_shared<RwLocked<RelayStates>>();
  SharedPendingBatches pending_batches = std::make_shared<RwLocked<PendingBatches>>();
  std::shared_ptr<RejectedEventsIndex> rejected_index;

  // ---- under the manager mutex
  std::unordered_map<std::string, RelayConnection> connections;
  std::unordered_set<std::string> nip65_discovery_connections;
  std::unordered_set<std::string> rejected_outbound_targets;
  std::unordered_set<std::string> private_service_relays;
  Nip65DiscoveryState nip65_discovery;
  // (relay key, subscription id) pairs that had their one NIP-42 retry.
  std::set<std::pair<std::string, std::string>> auth_retries;
  std::shared_ptr<RelayHealthTracker> health_tracker;
  std::unordered_map<std::string, std::uint64_t> queued_connection_attempts;  // relay key -> attempt token
  std::shared_ptr<platform::async::Semaphore> connect_permits = std::make_shared<platform::async::Semaphore>(8);
  struct LastConnectionStart {
    platform::async::AsyncMutex lock;
    std::optional<std::chrono::steady_clock::time_point> at;  // guarded by lock
  };
  std::shared_ptr<LastConnectionStart> last_connection_start = std::make_shared<LastConnectionStart>();
  std::unordered_set<std::string> paused_coverage_probes;
  // Relay key to the root events participants' inbox relays should carry.
  discovery::RootOverlay inbox_root_overlay;
  // What the target caps left out last time, so a change is warned once.
  std::string last_target_cap;
  // The relay keys and thread keys of the last derivation, kept while the
  // repository index (its lock's write generation) and the inbox overlay
  // stay as they were: the periodic tasks ask every few seconds, and a walk
  // of ten thousand repositories each time is most of an idle engine's work.
  struct TargetKeyCache {
    std::mutex mu;
    bool valid = false;                 // guarded by mu, as the rest
    std::uint64_t index_generation = 0;
    discovery::RootOverlay overlay;
    std::set<std::string> keys;
    std::set<std::string> thread_keys;
    std::vector<std::string> left_out;
  };
  std::shared_ptr<TargetKeyCache> target_key_cache = std::make_shared<TargetKeyCache>();
  // Under a read hold of the repository index: the cached sets, derived
  // again first when the index or the overlay changed.
  void cached_target_keys(std::set<std::string>* keys, std::set<std::string>* thread_keys,
                          std::vector<std::string>& left_out);
  RelayConnectionEnv connection_env;
  // Per relay: its auxiliary descendant live tier, which core extensions
  // leave alone; when live coverage its byte limit cut short is to be
  // caught up; and whether a full consolidation waits for its batches.
  std::unordered_map<std::string, DescendantLiveCoverage> descendant_live_coverage;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> byte_limited_catchup;
  DeferredConsolidations deferred_consolidations;

  // ---- the loop's senders, empty until run fills them
  std::optional<LoopSender<HistoryResult>> history_result_tx;
  std::optional<LoopSender<DisconnectNotification>> disconnect_tx;
  std::optional<LoopSender<EoseNotification>> eose_tx;
  std::optional<LoopSender<SubscriptionClosedNotification>> closed_tx;
  std::optional<LoopSender<ConnectAttemptResult>> connect_result_tx;
  std::optional<LoopSender<Nip65DiscoveryResult>> nip65_result_tx;
  std::optional<LoopSender<MailboxProbeResult>> mailbox_probe_tx;
  std::optional<platform::async::BroadcastSender<ShutdownSignal>> shutdown_tx;

  std::optional<SyncMetrics> metrics;
  std::uint64_t next_batch_id = 0;
  std::uint64_t next_connect_token = 0;
  std::uint64_t descendant_sync_cursor = 0;

  SyncHandlers handlers;
  SyncStartupHooks startup;
  SessionSteps steps;
  // Copied into every session's event processor.
  SessionBatchHooks session_batch_hooks;

  // ---- upkeep: the health and metrics checker and the daily re-sync
  // Relay key to the instant until which the relay stays wanted because
  // purgatory dependencies are fetched from it.
  std::unordered_map<std::string, MonoTime> dependency_relays_retained_until;
  // Held announcement id to when it was last picked for a dependency pass.
  std::unordered_map<platform::nostr::EventId, MonoTime> purgatory_dependency_selections;
  UpkeepSteps upkeep;

  // One pass of the health and metrics checker, under the manager mutex.
  boost::asio::awaitable<void> health_and_metrics_pass();
  // The chores of a pass, in pass order.
  boost::asio::awaitable<void> check_disconnects();
  boost::asio::awaitable<void> retry_disconnected_relays();
  // The same with the target keys already derived.
  boost::asio::awaitable<void> check_disconnects(const std::set<std::string>& targets);
  boost::asio::awaitable<void> retry_disconnected_relays(const std::set<std::string>& targets);
  boost::asio::awaitable<void> check_rate_limit_recovery();
  boost::asio::awaitable<void> sync_due_byte_limited_relay();
  void expire_naughty_relays();
  boost::asio::awaitable<void> publish_sync_metrics();
  // Resets one relay and syncs it from scratch, under the manager mutex.
  boost::asio::awaitable<void> daily_sync(std::string relay_url);

  // ---- historic batches
  std::unordered_map<std::string, RelayPageLimit> page_limits;
  HistoryTasks history_tasks;
  struct RecoveryIndex {
    std::mutex mu;
    MissingEventRecoveryIndex index;  // guarded by mu
  };
  // Taken inside the relay_states lock when both are needed, never around
  // an await.
  std::shared_ptr<RecoveryIndex> missing_events = std::make_shared<RecoveryIndex>();
  std::unordered_map<std::string, DescendantSyncRotation> descendant_rotations;
  // How long a relay must stay without pending batches before its Syncing
  // round ends.
  std::chrono::milliseconds completion_check_delay{6000};
  struct HistorySteps {
    // A relay whose consolidation waited for its batches to drain: run it.
    std::function<boost::asio::awaitable<void>(SyncManager&, std::string)> run_deferred_consolidation;
  };
  HistorySteps history_steps;

  // ---- the purgatory announcement task (under the manager mutex)
  // One tick: purgatory announcements, private membership, missing-event
  // recovery, descendant thread sync, in that order.
  boost::asio::awaitable<void> purgatory_announcement_tick();
  boost::asio::awaitable<void> sync_purgatory_announcements_to_index();
  // One held announcement's maintainer closure: refused dependencies the
  // hot cache holds are judged again, the missing ones go into `batches`
  // for the relays that may hold them and are connected.
  boost::asio::awaitable<void> reprocess_purgatory_announcement_dependencies(const platform::nostr::Event& announcement,
                                                                             DependencyBatches& batches);
  std::unordered_set<platform::nostr::EventId> reserve_dependency_refetch_attempts(
      const std::vector<std::pair<std::string, platform::nostr::Event>>& pending);
  // Announcements first, each id once; settled ones leave the refused index
  // and the attempt records. No manager state: refetch tasks run it too.
  static boost::asio::awaitable<void> process_purgatory_dependency_events(
      std::vector<std::pair<std::string, platform::nostr::Event>> pending, IngestHandles handles,
      std::shared_ptr<DependencyRefetchAttempts> attempts);
  // Reserves the due ids and spawns one detached task that fetches them by
  // id; returns at once.
  boost::asio::awaitable<void> spawn_batched_purgatory_dependency_refetch(DependencyBatches batches);
  boost::asio::awaitable<void> tick_missing_event_recovery();
  // No manager state: recovery attempts apply their outcomes too.
  static boost::asio::awaitable<void> apply_recovery_outcome(std::string relay, RecoveryOutcome outcome,
                                                             SharedRelayStates states,
                                                             std::optional<SyncMetrics> metrics);
  boost::asio::awaitable<void> tick_descendant_sync();
  // The relay's auxiliary live tier and rotation brought in line with its
  // thread frontier.
  boost::asio::awaitable<void> reconcile_descendant_mode(std::string relay, PendingItems needs);
  std::shared_ptr<DependencyRefetchAttempts> dependency_refetch_attempts =
      std::make_shared<DependencyRefetchAttempts>();
};

// Fills the history-result handler, this side's session steps and the
// session processor's batch hooks.
void install_historic_batches(SyncManager& manager);

// Fills the loop's end-of-stored-events handler, which the history-result
// handling also uses for a job that succeeded.
void install_end_of_stored_events(SyncManager& manager);

// The QUORL-08 member set: the configured members and the owner key of
// every confirmed peer relay among `relay_keys`.
private_::MemberSet effective_private_members(const std::unordered_set<platform::nostr::PublicKey>& configured,
                                              const std::unordered_set<std::string>& relay_keys,
                                              const std::unordered_map<std::string, platform::nostr::PublicKey>& peers);

// Derived targets under the caps for untrusted announcements: at most
// MAX_RELAYS_PER_ENTRY relays per repository entry (smallest keys first)
// and MAX_TARGET_RELAYS relays in all (most-named first, then by key).
// `left_out` gets, sorted, every relay key dropped from an entry or from
// the targets.
inline constexpr std::size_t MAX_RELAYS_PER_ENTRY = 16;
inline constexpr std::size_t MAX_TARGET_RELAYS = 256;
RelayTargets capped_relay_targets(const RepoSyncIndex& index, const discovery::RootOverlay& overlay,
                                  std::vector<std::string>& left_out);
// The keys of capped_relay_targets, without their needs.
std::set<std::string> capped_relay_target_keys(const RepoSyncIndex& index, const discovery::RootOverlay& overlay,
                                               std::vector<std::string>& left_out);
// The keys of capped_relay_targets whose needs hold roots or repositories in
// full (what descendant sync walks), without their needs.
std::set<std::string> capped_thread_target_keys(const RepoSyncIndex& index, const discovery::RootOverlay& overlay,
                                                std::vector<std::string>& left_out);
// One relay's entry of capped_relay_targets (none when it is no target),
// without building the others'.
std::optional<PendingItems> capped_relay_target_items(const RepoSyncIndex& index,
                                                     const discovery::RootOverlay& overlay, const std::string& relay,
                                                     std::vector<std::string>& left_out);

// reserve_connect_attempt / take_connect_attempt: one attempt token per
// relay key; tokens start at 1 and only grow.
std::optional<std::uint64_t> reserve_connect_attempt(std::unordered_map<std::string, std::uint64_t>& attempts,
                                                     std::uint64_t& counter, const std::string& key);
bool take_connect_attempt(std::unordered_map<std::string, std::uint64_t>& attempts, const std::string& key,
                          std::uint64_t token);

// Fills the loop's connect-result and disconnect handlers and the start-up
// registration hooks with the relay life cycle above.
void install_relay_lifecycle(SyncManager& manager);

// Fills the loop's AddFilters handler and the recompute, consolidation,
// AddFilters and descendant-coverage slots with the planning above.
void install_sync_planning(SyncManager& manager);

// Fills the session steps of live coverage: the fresh start's live
// announcement filter (then its history), the quick reconnect's complete
// live set, and the cancel of a deferred consolidation.
void install_live_coverage(SyncManager& manager);

// Fills the loop's CLOSED and request-timeout handlers and the upkeep's
// live restoration with the subscription-closure handling.
void install_subscription_closures(SyncManager& manager);

// The manager behind its one FIFO mutex. Every lock hold is timed: the
// guard logs trace "Sync manager lock released" with the holder's name and
// how long it held the lock.
class SharedSyncManager {
 public:
  explicit SharedSyncManager(std::unique_ptr<SyncManager> manager) : manager_(std::move(manager)) {}

  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : lock_(std::move(o.lock_)), manager_(std::exchange(o.manager_, nullptr)), holder_(o.holder_),
          since_(o.since_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    SyncManager& operator*() const { return *manager_; }
    SyncManager* operator->() const { return manager_; }

   private:
    friend class SharedSyncManager;
    Guard(platform::async::AsyncMutex::Guard lock, SyncManager* manager, std::string_view holder);
    platform::async::AsyncMutex::Guard lock_;
    SyncManager* manager_;
    std::string_view holder_;
    std::chrono::steady_clock::time_point since_;
  };

  // `holder` names the task in the release line (a literal: it is kept).
  boost::asio::awaitable<Guard> lock(std::string_view holder);
  // Lock requests queued behind the current holder.
  std::size_t waiting() const { return mu_.waiting(); }

 private:
  platform::async::AsyncMutex mu_;
  std::unique_ptr<SyncManager> manager_;  // guarded by mu_
};

// The loop alone: serves the channels one item at a time until the
// AddFilters channel ends. run() calls it; tests drive it with their own
// channels.
boost::asio::awaitable<void> serve_sync_channels(std::shared_ptr<SharedSyncManager> shared, SyncReceivers rx);

}  // namespace vesk::sync
