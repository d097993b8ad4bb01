/*
 * Turns the repository index into per-relay needs and then into requests, using set subtraction
 * only. Needs from entries that share a relay are merged first; planning then subtracts, relay by
 * relay, what is pending or confirmed, and a relay with nothing left gets no request. Nothing is
 * recorded here, so planning twice over the same inputs repeats the requests until the caller
 * updates the pending batches or states.
 */
#include "src/sync/planning/algorithms.hpp"

#include "src/outbound/relay_key.hpp"
#include "src/sync/planning/filters.hpp"

namespace vesk::sync {

namespace {

template <class Set>
Set minus(const Set& from, std::initializer_list<const Set*> taken) {
  Set out;
  for (const auto& v : from) {
    bool seen = false;
    for (const Set* t : taken) seen = seen || t->contains(v);
    if (!seen) out.insert(v);
  }
  return out;
}

}  // namespace

RelayTargets derive_relay_targets(const RepoSyncIndex& index) {
  RelayTargets targets;
  RelayKeyMemo keys;
  for (const auto& [coordinate, entry] : index)
    for (const auto& url : entry.relays) add_entry_needs(targets[keys.key_or_text(url)], coordinate, entry);
  return targets;
}

void add_entry_needs(RelaySyncNeeds& needs, const std::string& coordinate, const RepoSyncNeeds& entry) {
  if (entry.purgatory_only) {
    needs.state_only_repos.insert(coordinate);
  } else {
    needs.full_repos.insert(coordinate);
    needs.root_events.insert(entry.root_event_ids.begin(), entry.root_event_ids.end());
  }
}

std::vector<AddFilters> compute_actions(const RelayTargets& targets, const PendingBatches& pending,
                                        const RelayStates& states) {
  // Stands in for a relay with no recorded state: nothing is confirmed, so all its needs count as
  // new.
  static const RelayState kNoState;
  std::vector<AddFilters> actions;
  for (const auto& [relay, needs] : targets) {
    auto state_it = states.find(relay);
    if (state_it != states.end() && state_it->second.status == RelaySyncStatus::Disconnected) continue;
    const RelayState& state = state_it != states.end() ? state_it->second : kNoState;

    PendingItems asked;
    if (auto it = pending.find(relay); it != pending.end()) {
      for (const auto& batch : it->second) {
        asked.full_repos.insert(batch.items.full_repos.begin(), batch.items.full_repos.end());
        asked.state_only_repos.insert(batch.items.state_only_repos.begin(), batch.items.state_only_repos.end());
        asked.root_events.insert(batch.items.root_events.begin(), batch.items.root_events.end());
      }
    }

    PendingItems fresh;
    // State-only coverage is deliberately not subtracted: a repository confirmed state-only but
    // now needed in full stays in fresh.full_repos and is requested again.
    fresh.full_repos = minus(needs.full_repos, {&asked.full_repos, &state.full_repos});
    fresh.state_only_repos =
        minus(needs.state_only_repos, {&asked.state_only_repos, &asked.full_repos, &state.full_repos,
                                       &state.state_only_repos});
    fresh.root_events = minus(needs.root_events, {&asked.root_events, &state.root_events});
    if (fresh.empty()) continue;

    AddFilters action;
    action.relay_url = relay;
    action.filters = build_sync_level_aware_filters(fresh.full_repos, fresh.state_only_repos, fresh.root_events,
                                                    std::nullopt);
    // Must follow the filter building, which still reads the three sets of fresh.
    action.items = std::move(fresh);
    actions.push_back(std::move(action));
  }
  return actions;
}

}  // namespace vesk::sync
