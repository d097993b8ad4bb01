#pragma once
// The sync manager's bookkeeping as the planners read it: the repository
// index (what each repository's announcement asks relays to carry), each
// remote relay's record with what it has confirmed, and the historic
// batches sent and not yet confirmed. The manager owns and extends these
// types; planning only reads them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/nostr/types.hpp"
#include "src/sync/history/pagination.hpp"

namespace vesk::sync {

// Repository coordinates: "30617:" + owner key in lowercase hex + ":" + identifier.
using RepoCoordinates = std::unordered_set<std::string>;
using RootEventIds = std::unordered_set<platform::nostr::EventId>;

// A set of sync items: repositories wanted in full (state events and every
// event referencing them), repositories wanted for their state events only,
// and root events whose referencing events are wanted.
struct PendingItems {
  RepoCoordinates full_repos;
  RepoCoordinates state_only_repos;
  RootEventIds root_events;

  bool empty() const { return full_repos.empty() && state_only_repos.empty() && root_events.empty(); }
  friend bool operator==(const PendingItems&, const PendingItems&) = default;
};

// One entry of the repository index, keyed by coordinate.
struct RepoSyncNeeds {
  std::unordered_set<std::string> relays;  // relay URLs as the announcement lists them
  RootEventIds root_event_ids;
  // The entry stands for an announcement held in purgatory: only its state
  // events are synced until it is accepted.
  bool purgatory_only = false;
};

using RepoSyncIndex = std::unordered_map<std::string, RepoSyncNeeds>;

// One known root event (patch, pull request, issue) and the repository its
// first usable "a" tag names.
struct RootEventRecord {
  std::string repo_ref;
  platform::nostr::EventId event_id;
  platform::nostr::PublicKey author;
};

using RootEventIndex = std::unordered_map<platform::nostr::EventId, RootEventRecord>;

// The life-cycle status of one remote relay. The numbers are also the values
// of the per-relay connection-status gauge.
enum class RelaySyncStatus : std::uint8_t {
  Disconnected = 0,
  Connecting = 1,
  Syncing = 2,
  Connected = 3,
  ConnectedHistoricSyncFailures = 4,
  Disconnecting = 5,
};

// The status as logs name it.
std::string_view relay_status_name(RelaySyncStatus status);

// The manager's record of one remote relay, keyed by relay key. It holds
// bookkeeping only, never the connection.
struct RelayState {
  // Nostr timestamps (seconds).
  std::optional<std::uint64_t> connected_at;
  // Its age decides a quick reconnect versus a fresh start.
  std::optional<std::uint64_t> disconnected_at;
  std::optional<std::uint64_t> historic_completed_at;
  // What the relay has served to the end.
  RepoCoordinates full_repos;
  RepoCoordinates state_only_repos;
  RootEventIds root_events;
  // Registered as a trusted target (the bootstrap relay): never dropped as empty.
  bool trusted = false;
  bool announcements_synced = false;
  bool historic_sync_complete = false;
  // Some historic batch of the current round failed.
  bool had_failures = false;
  RelaySyncStatus status = RelaySyncStatus::Disconnected;

  // Forgets what a sync established and keeps what describes the
  // connection (timestamps of connecting, trust, status). The sets keep
  // their capacity: the next round fills them again.
  void clear_sync_state() {
    full_repos.clear();
    state_only_repos.clear();
    root_events.clear();
    announcements_synced = false;
    historic_sync_complete = false;
    had_failures = false;
    historic_completed_at.reset();
  }
};

using RelayStates = std::unordered_map<std::string, RelayState>;

// What a historic batch is for: the layer-1 announcement filter, a thread
// (descendant) query, or everything else.
enum class BatchPurpose : std::uint8_t { Core = 0, Announcements = 1, Descendants = 2 };
std::string_view batch_purpose_name(BatchPurpose purpose);

// How a batch fetches: plain REQs ended by EOSE, or exact ids after a NIP-77
// reconciliation.
enum class SyncMethod : std::uint8_t { ReqEose = 0, Negentropy = 1 };
std::string_view sync_method_name(SyncMethod method);

// One historic request batch sent to a relay and not yet confirmed.
struct PendingBatch {
  PendingItems items;
  // (requested, received) of the first hydration round that found ids
  // missing.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> initial_hydration;
  // Outstanding subscriptions; at creation the history job's own id.
  std::unordered_set<std::string> subscriptions;
  // The paging state of each REQ+EOSE subscription.
  std::map<std::string, PaginationState> pagination;
  std::uint64_t batch_id = 0;
  // The ids a hydration asked for and those delivered for it so far.
  std::optional<std::unordered_set<platform::nostr::EventId>> requested_ids;
  std::optional<std::unordered_set<platform::nostr::EventId>> delivered_ids;
  std::uint64_t retry_count = 0;
  // Follow-up pages fetched for the batch's paged subscriptions.
  std::uint64_t pages_fetched = 0;
  SyncMethod sync_method = SyncMethod::ReqEose;
  bool failed = false;
  BatchPurpose purpose = BatchPurpose::Core;
};

// Relay key to its batches, in the order they were sent.
using PendingBatches = std::unordered_map<std::string, std::vector<PendingBatch>>;

}  // namespace vesk::sync
