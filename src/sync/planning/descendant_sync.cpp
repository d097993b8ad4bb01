// Thread (descendant) coverage, one eligible relay per tick: the part of
// the relay's thread filters that fits without eating into its historic
// capacity goes live as an auxiliary tier, the rest into the relay's
// rotation of historic requests, one in flight at a time.
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "src/sync/manager/bounded_step.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/planning/req_grouping.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::string_view kTieredChanged = "tiered coverage changed";
// Fifteen minutes: live filters start this far back, so they overlap what was stored shortly
// before the subscription opened.
constexpr pn::Timestamp kLiveCutoffSecs = 900;

using Filters = std::vector<pn::Filter>;

// Without a connection the default limit applies; a reported limit of 0 counts as 1.
std::size_t max_filters_of(const RelayConnection* connection) {
  if (!connection) return kDefaultMaxFiltersPerReq;
  return std::max<std::size_t>(connection->max_filters_per_req(), 1);
}

// The live groups' REQs bounded as one step; groups that went through
// after the deadline are closed again rather than left unrecorded.
struct LateGroups {
  std::mutex mu;
  // Whichever side takes the lock first decides: a stored result is used by the waiter, while
  // abandoned set first makes open_groups clean up after itself.
  bool abandoned = false;                                       // guarded by mu
  std::optional<platform::Result<std::vector<std::string>>> result;  // guarded by mu
};

// The parameters are taken by value, so the coroutine owns all it uses even when the waiter has
// long returned.
asio::awaitable<void> open_groups(RelayConnection connection, std::vector<Filters> groups,
                                  std::shared_ptr<LateGroups> late) {
  auto opened = co_await connection.subscribe_live_filter_groups(std::move(groups));
  bool close_again = false;
  std::vector<std::string> ids;
  {
    std::lock_guard lk(late->mu);
    // Only the decision and a copy of the ids are made under the lock; the close is awaited after
    // it is released, so the mutex is not held across a suspension. A late failure opened nothing
    // to close.
    if (late->abandoned) {
      close_again = opened.has_value();
      if (opened) ids = *opened;
    } else {
      late->result = std::move(opened);
    }
  }
  if (!close_again) co_return;
  VESK_LOG_DEBUG(kTarget, "Closing auxiliary live REQs that went through after their deadline",
                 lg::field("relay", connection.relay_url()), lg::field("subscription_count", ids.size()));
  co_await connection.close_and_release_live_req_permits(std::move(ids));
}

asio::awaitable<void> bounded_open_groups(RelayConnection connection, std::vector<Filters> groups,
                                          platform::Result<std::vector<std::string>>& out) {
  // Shared with open_groups, because the work may still be running when this function returns on a
  // timeout.
  auto late = std::make_shared<LateGroups>();
  const std::string relay = connection.relay_url();
  BoundedWork work = [connection, groups = std::move(groups), late]() {
    return open_groups(connection, groups, late);
  };
  const bool finished = co_await run_bounded_step("descendant live REQ", relay, std::move(work));
  (void)finished;  // the result, or its absence, is what counts
  // A result that arrived just as the deadline passed is still used, since the check is on the
  // stored result. Otherwise abandoned is set under the same lock, so a result cannot slip in
  // between the check and the flag.
  std::lock_guard lk(late->mu);
  if (late->result) {
    out = std::move(*late->result);
  } else {
    late->abandoned = true;
    out = platform::fail(fmt::format("Auxiliary live REQs on {} timed out", relay), platform::ErrorKind::Timeout);
  }
}

// Gets or creates the relay's rotation and rebuilds it when the filters'
// groups changed.
void refresh_rotation(std::unordered_map<std::string, DescendantSyncRotation>& rotations, const std::string& relay,
                      const Filters& filters, std::size_t max_filters) {
  // A relay seen for the first time gets an empty rotation, whose empty fingerprints differ from
  // those of any filters given. Rebuilding resets the cursor, the delay and the request in flight,
  // so it is skipped while the groups are the same.
  DescendantSyncRotation& rotation = rotations[relay];
  if (rotation_fingerprint(filters, max_filters) != rotation.fingerprints) rotation.refresh(filters, max_filters);
}

}  // namespace

std::vector<TieredFilter> tiered_auxiliary_filters(const RepoCoordinates& coordinates, const RootEventIds& roots,
                                                   const DescendantFrontier& frontier, Since since) {
  // Core filters come first and the sort is stable, so within one tier they stay ahead of those
  // for the frontier. split_live_tier_prefix and the rotation both inherit this order.
  auto out = tiered_auxiliary_core_filters(coordinates, roots, since);
  for (auto& t : tiered_root_event_filters(frontier.event_ids, true, since)) out.push_back(std::move(t));
  for (auto& t : tiered_repo_event_filters(frontier.coordinates, true, since)) out.push_back(std::move(t));
  std::stable_sort(out.begin(), out.end(), [](const TieredFilter& a, const TieredFilter& b) { return a.tier < b.tier; });
  return out;
}

std::vector<pn::Filter> complete_auxiliary_fallback(const std::vector<TieredFilter>& tiered) {
  std::vector<pn::Filter> out;
  out.reserve(tiered.size());
  for (const auto& t : tiered) out.push_back(t.filter);
  return out;
}

// Adds whole tiers in priority order and stops at the first one refused, so a later, smaller tier
// cannot overtake it. If RootComments with 3 filters and Secondary with 2 are admitted and
// DescendantDirect is refused, live holds 5 and DescendantQuotes is not tried.
LiveTierSplit split_live_tier_prefix(const std::vector<TieredFilter>& tiered, std::size_t max_filters,
                                     const AdmitsLiveGroups& admits) {
  LiveTierSplit split;
  for (const CoverageTier tier : {CoverageTier::RootComments, CoverageTier::Secondary, CoverageTier::DescendantDirect,
                                  CoverageTier::DescendantQuotes}) {
    Filters candidate = split.live;
    for (const auto& t : tiered)
      if (t.tier == tier) candidate.push_back(t.filter);
    // Each try weighs everything chosen so far plus the new tier, because adding filters can
    // change how they are grouped.
    if (!admits(live_filter_groups(candidate, max_filters))) break;
    split.live = std::move(candidate);
  }
  // Filters are matched by their JSON, so one in a refused tier that equals a live one is not
  // rotated as well.
  std::set<std::string> live_keys;
  for (const auto& f : split.live) live_keys.insert(f.to_json());
  for (const auto& t : tiered)
    if (!live_keys.contains(t.filter.to_json())) split.rotated.push_back(t.filter);
  return split;
}

std::vector<std::string> eligible_descendant_relays(const std::set<std::string>& thread_targets,
                                                    const RelayStates& states,
                                                    const std::function<bool(const std::string&)>& paused) {
  std::vector<std::string> out;
  for (const auto& relay : thread_targets) {
    auto it = states.find(relay);
    if (it == states.end()) continue;
    const auto status = it->second.status;
    // Historic failures do not exclude a relay: its connection is up and can still serve requests.
    if (status != RelaySyncStatus::Connected && status != RelaySyncStatus::ConnectedHistoricSyncFailures) continue;
    if (paused && paused(relay)) continue;
    out.push_back(relay);
  }
  return out;  // in the set's byte order
}

// Brings one relay to its wanted state: works out the thread filters, splits them into live and
// rotated, then keeps the current live tier or closes and replaces it. On the paths where live
// coverage cannot be installed, the full filter list goes into the rotation, so coverage is kept
// by historic requests alone.
asio::awaitable<void> SyncManager::reconcile_descendant_mode(std::string relay, PendingItems needs) {
  DescendantFrontier frontier;
  co_await descendant_thread_members(needs.root_events, frontier);
  // Built without a since, so the JSON keys compared below depend on the filters' content and not
  // on the time of the tick.
  const auto tiered = tiered_auxiliary_filters(needs.full_repos, needs.root_events, frontier, std::nullopt);
  const Filters all = complete_auxiliary_fallback(tiered);
  const pn::Timestamp now_unix = pn::now();
  const pn::Timestamp cutoff = now_unix > kLiveCutoffSecs ? now_unix - kLiveCutoffSecs : 0;

  auto found = connections.find(relay);
  if (found == connections.end()) {
    refresh_rotation(descendant_rotations, relay, all, max_filters_of(nullptr));
    co_return;
  }
  // A copy, since the awaits below may let the connections map change and leave the iterator
  // dangling.
  const RelayConnection connection = found->second;
  const std::size_t max_filters = max_filters_of(&connection);
  // The relay's live set already holds its current auxiliary tier: filters
  // of that tier take no new room, and only the others are weighed, so an
  // unchanged tier is not found too big for the slots it occupies itself.
  const std::set<std::string>* current = nullptr;
  if (auto it = descendant_live_coverage.find(relay); it != descendant_live_coverage.end()) current = &it->second.keys;
  AdmitsLiveGroups admits = [&connection, current, max_filters](const std::vector<Filters>& groups) {
    if (!current) return connection.can_admit_auxiliary_live_groups(groups);
    Filters extra;
    for (const auto& group : groups)
      for (const auto& f : group) {
        pn::Filter keyed = f;
        // The limit is cleared so that it plays no part in matching against the stored keys.
        keyed.limit.reset();
        if (!current->contains(keyed.to_json())) extra.push_back(std::move(keyed));
      }
    // Nothing beyond the current tier is wanted, so no room is needed and the connection is not
    // asked.
    if (extra.empty()) return true;
    return connection.can_admit_auxiliary_live_groups(live_filter_groups(extra, max_filters));
  };
  LiveTierSplit split = split_live_tier_prefix(tiered, max_filters, admits);
  std::set<std::string> keys;
  for (const auto& f : split.live) keys.insert(f.to_json());

  if (auto it = descendant_live_coverage.find(relay); it != descendant_live_coverage.end()) {
    // Same live set: the subscriptions stay open and only the rotation and the recorded fallback
    // are brought up to date.
    if (it->second.keys == keys) {
      refresh_rotation(descendant_rotations, relay, split.rotated, max_filters);
      it->second.fallback_filters = all;
      co_return;
    }
    if (!upkeep.close_descendant_live_coverage) {
      // Without the close the old tier stays; nothing is changed this tick.
      upkeep.note_missing("close_descendant_live_coverage");
      co_return;
    }
    std::string target = relay;
    const bool closed = co_await upkeep.close_descendant_live_coverage(*this, std::move(target), kTieredChanged);
    // As long as the old tier is not closed, neither its record nor the rotation is touched; a
    // later tick tries again.
    if (!closed) co_return;
  }

  // Install.
  Filters live = split.live;
  // Only this copy gets a since; the keys were taken before it, otherwise they would differ at
  // each tick and the tier would be reopened every time.
  for (auto& f : live) f.since = cutoff;
  auto groups = live_filter_groups(live, max_filters);
  // Reached when even the first tier with filters was refused, and also when there are no filters
  // at all.
  if (groups.empty()) {
    VESK_LOG_INFO(kTarget, "No auxiliary live tier fits while preserving historic capacity", lg::field("relay", relay),
                  lg::field("filter_count", live.size()));
    refresh_rotation(descendant_rotations, relay, all, max_filters);
    co_return;
  }
  std::string error;
  std::vector<std::string> subscriptions;
  // Checked again for the complete set: with a current tier, the split weighed only the additions,
  // and the close may have suspended while other work took room.
  if (!connection.can_admit_auxiliary_live_groups(groups)) {
    error = fmt::format("Auxiliary live coverage would consume historic capacity for {}", relay);
  } else {
    platform::Result<std::vector<std::string>> opened = std::vector<std::string>{};
    co_await bounded_open_groups(connection, std::move(groups), opened);
    if (opened) subscriptions = std::move(*opened);
    else error = opened.error().display();
  }
  if (!error.empty()) {
    VESK_LOG_WARN(kTarget, "Descendant live admission failed; using historic rotation", lg::field("relay", relay),
                  lg::field("error", error));
    refresh_rotation(descendant_rotations, relay, all, max_filters);
    co_return;
  }
  // Read before the vector is moved into the coverage record.
  const std::size_t subscription_count = subscriptions.size();
  descendant_live_coverage[relay] = DescendantLiveCoverage{all, std::move(subscriptions), std::move(keys)};
  VESK_LOG_INFO(kTarget, "Installed priority-bounded auxiliary live coverage", lg::field("relay", relay),
                lg::field("event_id_count", frontier.event_ids.size()),
                lg::field("coordinate_count", frontier.coordinates.size()), lg::field("filter_count", live.size()),
                lg::field("subscription_count", subscription_count),
                lg::field("rotated_filter_count", split.rotated.size()));
  // A new live tier sees only recent events, so the complete filter list is also requested once
  // without a since. The rotation afterwards needs to cover only what did not go live.
  Filters history = all;
  PendingItems none;
  auto batch = co_await historic_sync_with_options(relay, std::move(history), std::move(none), std::nullopt, true,
                                                   BatchPurpose::Descendants);
  (void)batch;  // the catch-up of the new tier is not the rotation's
  refresh_rotation(descendant_rotations, relay, split.rotated, max_filters);
}

// Reconciles a single relay per tick, in turn, and then gives the rotation of each eligible relay
// a chance to send its next group.
asio::awaitable<void> SyncManager::tick_descendant_sync() {
  // Every 5 s: only the chosen relay's needs are built, not every target's.
  std::set<std::string> targets;
  co_await derive_thread_target_keys(targets);
  std::vector<std::string> eligible;
  {
    auto tracker = health_tracker;
    // Without a tracker no relay counts as paused.
    std::function<bool(const std::string&)> paused = [tracker](const std::string& relay) {
      return tracker && tracker->is_subscription_paused(relay);
    };
    // The inner scope ends the read lock before the long awaits that follow.
    auto guard = co_await relay_states->lock.read();
    eligible = eligible_descendant_relays(targets, relay_states->value, paused);
  }
  if (eligible.empty()) co_return;
  // The cursor keeps counting and is reduced by the current list size: with 3 eligible relays,
  // cursor 7 picks index 1. A list that grows or shrinks between ticks therefore cannot put the
  // index out of range.
  std::string chosen = eligible[descendant_sync_cursor % eligible.size()];
  ++descendant_sync_cursor;
  VESK_LOG_DEBUG(kTarget, "Descendant sync tick", lg::field("relay", chosen),
                 lg::field("eligible_relays", eligible.size()));
  PendingItems needs;
  co_await desired_items_for_relay(chosen, needs);
  co_await reconcile_descendant_mode(std::move(chosen), std::move(needs));

  for (const auto& relay : eligible) {
    auto it = descendant_rotations.find(relay);
    if (it == descendant_rotations.end()) continue;
    auto request = it->second.next_request(pn::now(), std::chrono::steady_clock::now());
    if (!request) continue;
    const std::size_t filter_count = request->filters.size();
    std::string target = relay;
    PendingItems none;
    auto batch = co_await historic_sync_with_options(std::move(target), std::move(request->filters), std::move(none),
                                                     std::nullopt, true, BatchPurpose::Descendants);
    // No batch was started, so in_flight stays unset and the same group is offered again at the
    // next tick.
    if (!batch) continue;
    // Looked up again because the map may have changed during the await, which would make the old
    // iterator invalid.
    it = descendant_rotations.find(relay);
    if (it == descendant_rotations.end()) continue;
    // From here next_request yields nothing for this relay until mark_completed gets this batch
    // id; on success the recorded until becomes the group's last_until.
    it->second.in_flight = DescendantSyncRotation::InFlight{*batch, request->cursor_index, request->until};
    VESK_LOG_INFO(kTarget, "Started queued descendant fallback query", lg::field("relay", relay),
                  lg::field("batch_id", *batch), lg::field("filter_index", request->cursor_index),
                  lg::field("filter_count", filter_count), lg::field("until", request->until));
  }
}

}  // namespace vesk::sync
