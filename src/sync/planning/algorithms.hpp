#pragma once
// What each remote relay must still be asked for. derive_relay_targets turns
// the repository index (repository -> the relays its announcement lists)
// into per-relay needs; compute_actions takes from those what each relay has
// confirmed or a pending batch already requests, and makes the rest into
// AddFilters requests with ready-built filters. Both are pure.
#include <map>
#include <string>
#include <vector>

#include "platform/nostr/filter.hpp"
#include "src/sync/manager/sync_state.hpp"

namespace vesk::sync {

// What one relay must serve.
using RelaySyncNeeds = PendingItems;

// Relay key to its needs; ordered, so planning visits relays the same way
// every time.
using RelayTargets = std::map<std::string, RelaySyncNeeds>;

// One planned request for one relay: the filters and the new items they
// cover, which the receiver records as pending and later as confirmed.
struct AddFilters {
  std::string relay_url;  // the relay key
  std::vector<platform::nostr::Filter> filters;
  PendingItems items;
};

// Every listed relay under its canonical key (a URL that has none keeps its
// text): full repositories with their root events, or, for an entry that
// stands for a held announcement, the repository as state-only.
RelayTargets derive_relay_targets(const RepoSyncIndex& index);

// What one repository entry adds to a relay's needs: the repository in full
// with its root events, or state-only for a held announcement.
void add_entry_needs(RelaySyncNeeds& needs, const std::string& coordinate, const RepoSyncNeeds& entry);

// At most one AddFilters per relay, none for a relay known to be
// Disconnected. A repository confirmed or pending in full needs no
// state-only request; one covered only state-only still gets a full one.
std::vector<AddFilters> compute_actions(const RelayTargets& targets, const PendingBatches& pending,
                                        const RelayStates& states);

}  // namespace vesk::sync
