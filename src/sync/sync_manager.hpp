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
#include "src/sync/health.hpp"
#include "src/sync/manager_channels.hpp"
#include "src/sync/metrics.hpp"
#include "src/sync/rejected_index.hpp"
#include "src/sync/relay_connection.hpp"
#include "src/sync/session_batch_hooks.hpp"
#include "src/sync/sync_pipeline.hpp"
#include "src/sync/sync_state.hpp"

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
  };

  static platform::Result<std::unique_ptr<SyncManager>> create(Args args);

  // Completes the manager with its channel senders, starts the
  // self-subscriber, registers the bootstrap relay, shares the manager
  // behind its mutex and serves the channels until shutdown.
  static boost::asio::awaitable<void> run(std::unique_ptr<SyncManager> manager);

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
  // Lock order: pending_batches before relay_states.
  SharedRelayStates relay_states = std::make_shared<RwLocked<RelayStates>>();
  SharedPendingBatches pending_batches = std::make_shared<RwLocked<PendingBatches>>();
  std::shared_ptr<RejectedEventsIndex> rejected_index;

  // ---- under the manager mutex
  std::unordered_map<std::string, RelayConnection> connections;
  std::unordered_set<std::string> nip65_discovery_connections;
  std::unordered_set<std::string> rejected_outbound_targets;
  std::unordered_set<std::string> private_service_relays;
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
  // Copied into every session's event processor.
  SessionBatchHooks session_batch_hooks;
};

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
