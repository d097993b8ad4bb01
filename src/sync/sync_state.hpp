#pragma once
// The sync manager's bookkeeping as the planners read it: the repository
// index (what each repository's announcement asks relays to carry), each
// remote relay's record with what it has confirmed, and the historic
// batches sent and not yet confirmed. The manager owns and extends these
// types; planning only reads them.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/nostr/types.hpp"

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

// Metric codes 0 to 4 for the first five.
enum class RelaySyncStatus : std::uint8_t {
  Disconnected,
  Connecting,
  Syncing,
  Connected,
  ConnectedHistoricSyncFailures,
  Disconnecting,
};

// The manager's record of one remote relay, keyed by relay key.
struct RelayState {
  RelaySyncStatus status = RelaySyncStatus::Disconnected;
  // What the relay has served to the end.
  RepoCoordinates confirmed_full_repos;
  RepoCoordinates confirmed_state_only_repos;
  RootEventIds confirmed_root_events;
};

using RelayStates = std::unordered_map<std::string, RelayState>;

// One historic request batch sent to a relay and not yet confirmed.
struct PendingBatch {
  PendingItems items;
};

// Relay key to its batches, in the order they were sent.
using PendingBatches = std::unordered_map<std::string, std::vector<PendingBatch>>;

}  // namespace vesk::sync
