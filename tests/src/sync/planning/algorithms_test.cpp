/*
 * Checks how repository needs become per-relay requests: derive_relay_targets turns the
 * per-repository index into needs keyed by relay, and compute_actions takes away what is pending
 * or confirmed and builds filters for the rest. The helpers assemble needs, batches and relay
 * states as literal data, so a case reads as input and expected output. Full and state-only
 * coverage are kept in separate sets throughout, because full coverage satisfies a state-only need
 * but not the other way round.
 */
#include "src/sync/planning/algorithms.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/sync/planning/filters.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::sync::PendingBatch;
using vesk::sync::PendingItems;
using vesk::sync::RelayState;
using vesk::sync::RelaySyncStatus;
using vesk::sync::RepoSyncIndex;

const std::string kX = "30617:" + std::string(64, 'a') + ":x";
const std::string kY = "30617:" + std::string(64, 'b') + ":y";

// Fills the whole id with one byte, so different values of n give different ids.
pn::EventId root(std::uint8_t n) {
  pn::EventId id;
  id.bytes.fill(n);
  return id;
}

PendingItems items(vesk::sync::RepoCoordinates full, vesk::sync::RepoCoordinates state_only,
                   vesk::sync::RootEventIds roots = {}) {
  return PendingItems{std::move(full), std::move(state_only), std::move(roots)};
}

// The confirmed items are spread over the three sets of the state; left out, the relay has
// confirmed nothing.
RelayState state(RelaySyncStatus status, PendingItems confirmed = {}) {
  RelayState s;
  s.status = status;
  s.full_repos = std::move(confirmed.full_repos);
  s.state_only_repos = std::move(confirmed.state_only_repos);
  s.root_events = std::move(confirmed.root_events);
  return s;
}

TEST(RelayTargets, OneEntryPerCanonicalRelay) {
  RepoSyncIndex index;
  // The first two spellings here and the one with port 443 under kY reduce to one key, so four
  // URLs give two targets. The last member marks a held announcement.
  index[kX] = {{"wss://Relay.Example.org/", "relay.example.org", "wss://bad://url"}, {root(1), root(2)}, false};
  index[kY] = {{"wss://relay.example.org:443"}, {root(3)}, true};
  auto targets = vesk::sync::derive_relay_targets(index);
  ASSERT_EQ(targets.size(), 2u);
  // A held announcement's repository is state-only, and its roots are not asked for.
  EXPECT_EQ(targets.at("wss://relay.example.org"), items({kX}, {kY}, {root(1), root(2)}));
  // A URL without a key keeps its text.
  EXPECT_EQ(targets.at("wss://bad://url"), items({kX}, {}, {root(1), root(2)}));
}

TEST(ComputeActions, AsksEachRelayOnlyForWhatIsNew) {
  struct Case {
    std::string name;
    PendingItems needs;
    std::vector<PendingItems> batches;
    std::optional<RelayState> relay;
    std::optional<PendingItems> asked;  // nothing: no AddFilters
  };
  // Subtraction is per item. In "all pending or confirmed", kX and root 1 are confirmed while kY
  // and root 2 sit in a batch, so nothing is left; in "new roots only" just root 2 remains and the
  // repository is not asked for again.
  const std::vector<Case> cases = {
      {"unknown relay", items({kX}, {kY}, {root(1)}), {}, std::nullopt, items({kX}, {kY}, {root(1)})},
      {"known and disconnected", items({kX}, {}, {root(1)}), {}, state(RelaySyncStatus::Disconnected), std::nullopt},
      {"connecting relay", items({kX}, {}), {}, state(RelaySyncStatus::Connecting), items({kX}, {})},
      {"confirmed full, needed state-only", items({}, {kX}), {},
       state(RelaySyncStatus::Connected, items({kX}, {})), std::nullopt},
      {"confirmed state-only, needed full", items({kX}, {}), {},
       state(RelaySyncStatus::Connected, items({}, {kX})), items({kX}, {})},
      {"pending at the same level", items({kX}, {kY}), {items({kX}, {}), items({}, {kY})},
       state(RelaySyncStatus::Syncing), std::nullopt},
      {"pending full, needed state-only", items({}, {kX}), {items({kX}, {})}, std::nullopt, std::nullopt},
      {"pending state-only, needed full", items({kX}, {}), {items({}, {kX})}, std::nullopt, items({kX}, {})},
      {"all pending or confirmed", items({kX}, {kY}, {root(1), root(2)}), {items({}, {kY}, {root(2)})},
       state(RelaySyncStatus::ConnectedHistoricSyncFailures, items({kX}, {}, {root(1)})), std::nullopt},
      {"new roots only", items({kX}, {}, {root(1), root(2)}), {},
       state(RelaySyncStatus::Connected, items({kX}, {}, {root(1)})), items({}, {}, {root(2)})},
      {"nothing needed", items({}, {}), {}, std::nullopt, std::nullopt},
  };
  const std::string relay = "wss://relay.example.org";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vesk::sync::RelayTargets targets{{relay, c.needs}};
    vesk::sync::PendingBatches pending;
    // Each entry becomes a batch of its own, so a need split over two batches must be found by
    // looking through both.
    for (const auto& b : c.batches) pending[relay].push_back(PendingBatch{b});
    vesk::sync::RelayStates states;
    // A relay without a state is left out of the map. That differs from Disconnected: the unknown
    // relay is asked, the disconnected one is not.
    if (c.relay) states[relay] = *c.relay;
    auto actions = vesk::sync::compute_actions(targets, pending, states);
    if (!c.asked) {
      EXPECT_TRUE(actions.empty());
      continue;
    }
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].relay_url, relay);
    EXPECT_EQ(actions[0].items, *c.asked);
    // The expected filters are built from the new items alone and without a since, so a filter for
    // something already covered would fail here.
    EXPECT_EQ(actions[0].filters, vesk::sync::build_sync_level_aware_filters(
                                      c.asked->full_repos, c.asked->state_only_repos, c.asked->root_events,
                                      std::nullopt));
  }
}

TEST(ComputeActions, RootsAloneGiveOnlyLayerThreeAndOneActionPerRelay) {
  vesk::sync::RelayTargets targets{{"wss://a.example", items({}, {}, {root(7)})},
                                    {"wss://b.example", items({kX}, {kY})},
                                    {"wss://c.example", items({kX}, {})}};
  vesk::sync::RelayStates states{{"wss://c.example", state(RelaySyncStatus::Disconnected)}};
  auto actions = vesk::sync::compute_actions(targets, {}, states);
  ASSERT_EQ(actions.size(), 2u);
  // The actions are searched by URL because their order is not part of what is tested.
  for (const auto& a : actions) {
    if (a.relay_url != "wss://a.example") continue;
    // One root fits one chunk, which gives a filter each for the tags e, E and q, without kinds.
    ASSERT_EQ(a.filters.size(), 3u);
    for (const auto& f : a.filters) {
      EXPECT_FALSE(f.kinds.has_value());
      ASSERT_EQ(f.tags.size(), 1u);
      EXPECT_NE(std::string("eEq").find(f.tags.begin()->first), std::string::npos);
    }
  }
  // With two actions in all, different URLs rule out a relay that got its repositories and roots
  // in separate actions.
  EXPECT_NE(actions[0].relay_url, actions[1].relay_url);
}

}  // namespace
