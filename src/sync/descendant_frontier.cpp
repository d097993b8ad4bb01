/*
 * Derives which events and coordinates in the database hang below a set of root events, walking
 * outward level by level. Events that tag a root directly each open a branch, and later levels
 * inherit the roots and the branches of whatever they reference. Each branch has a budget of
 * descendants; one that reaches it stops growing and no longer keeps its members in the final
 * result. The roots reached per author are gathered along the way. The SyncManager entry point
 * supplies the database and the configured budget, and the depth limit is added one call further
 * down.
 */
#include "src/sync/descendant_frontier.hpp"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "platform/base/log.hpp"
#include "src/nostr/policy/related_event_policy.hpp"
#include "src/sync/filters.hpp"
#include "src/sync/sync_manager.hpp"

namespace vesk::sync {

namespace pn = platform::nostr;
namespace lg = platform::log;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";

// A branch is named by the id of the direct member that opened it; ordered
// sets keep the walk's arithmetic independent of hash order.
using Branches = std::set<pn::EventId>;

struct Found {
  pn::Event event;
  RootEventIds roots;
  // Read once: the walk needs them again after the roots.
  nostr::policy::EventReferences refs;
};

void unite(RootEventIds& into, const RootEventIds& from) { into.insert(from.begin(), from.end()); }
void unite(Branches& into, const Branches& from) { into.insert(from.begin(), from.end()); }

// Oldest first, equal times by id bytes: the order budgets are spent in.
std::vector<const Found*> in_walk_order(const std::unordered_map<pn::EventId, Found>& found) {
  std::vector<const Found*> out;
  out.reserve(found.size());
  for (const auto& [id, f] : found) out.push_back(&f);
  std::sort(out.begin(), out.end(), [](const Found* a, const Found* b) {
    if (a->event.created_at != b->event.created_at) return a->event.created_at < b->event.created_at;
    return a->event.id < b->event.id;
  });
  return out;
}

// Kinds that can be addressed by coordinate and not only by id: the replaceable ones and the
// addressable range from 30000 to 39999.
bool has_coordinate(pn::Kind kind) {
  return kind == 0 || kind == 3 || kind == 41 || (kind >= 10000 && kind <= 19999) || (kind >= 30000 && kind <= 39999);
}

}  // namespace

namespace {

// Collects roots in three ways: a reference that is itself a root, a reference to an event already
// tied to roots, and a reference to a coordinate already tied to roots. The last two make the
// result transitive: if B was tied to root R earlier, an event that references only B also gets R.
RootEventIds reference_roots(const nostr::policy::EventReferences& refs, const RootEventIds& roots,
                             const EventRootsMap& event_roots, const CoordinateRootsMap& coordinate_roots) {
  RootEventIds out;
  for (const auto& id : refs.event_ids) {
    if (roots.contains(id)) out.insert(id);
  }
  if (!refs.event_ids.empty() && !event_roots.empty()) {
    for (const auto& id : refs.event_ids) {
      if (auto it = event_roots.find(id); it != event_roots.end()) unite(out, it->second);
    }
  }
  if (!refs.coordinates.empty() && !coordinate_roots.empty()) {
    for (const auto& c : refs.coordinates) {
      if (auto it = coordinate_roots.find(c); it != coordinate_roots.end()) unite(out, it->second);
    }
  }
  return out;
}

// A found event joins `into` once, with its references; the query's copy is
// taken, not duplicated.
void gather(std::unordered_map<pn::EventId, Found>& into, pn::Event&& e, nostr::policy::EventReferences&& refs,
            const RootEventIds& reached) {
  auto it = into.find(e.id);
  if (it == into.end()) {
    // The id is copied first because the emplace call below moves the event away, and the order in
    // which its arguments are evaluated is not fixed.
    const pn::EventId id = e.id;
    it = into.emplace(id, Found{std::move(e), {}, std::move(refs)}).first;
  }
  unite(it->second.roots, reached);
}

}  // namespace

RootEventIds descendant_reference_roots(const pn::Event& event, const RootEventIds& roots,
                                        const EventRootsMap& event_roots, const CoordinateRootsMap& coordinate_roots) {
  return reference_roots(nostr::policy::RelatedEventPolicy::extract_reference_tags(event), roots, event_roots,
                         coordinate_roots);
}

// Builds kind:pubkey:identifier. A replaceable event such as kind 10002 has no identifier, so its
// text ends in a colon. In the addressable range only the first d tag counts, and if that has no
// value there is no coordinate.
std::optional<std::string> descendant_event_coordinate(const pn::Event& event) {
  if (!has_coordinate(event.kind)) return std::nullopt;
  std::string identifier;
  if (event.kind >= 30000 && event.kind <= 39999) {
    auto d = std::find_if(event.tags.begin(), event.tags.end(),
                          [](const pn::Tag& t) { return !t.empty() && t[0] == "d"; });
    if (d == event.tags.end() || d->size() < 2) return std::nullopt;
    identifier = (*d)[1];
  }
  return std::to_string(event.kind) + ":" + event.pubkey.hex() + ":" + identifier;
}

// Both roots and out are held by reference across suspensions, so the caller must keep them alive
// until the coroutine finishes. A depth limit of 0 or an empty root set yields an empty result.
boost::asio::awaitable<void> recursive_descendant_frontier_with_limits(corvex::SharedCorvex database,
                                                                       const RootEventIds& roots,
                                                                       std::uint64_t depth_limit,
                                                                       std::uint64_t branch_limit,
                                                                       DescendantFrontier& out) {
  out = DescendantFrontier{};
  if (depth_limit == 0 || roots.empty()) co_return;

  // Both maps stay empty while the direct members are queried, so reference_roots can match only
  // the roots themselves at that stage.
  EventRootsMap event_roots;
  CoordinateRootsMap coordinate_roots;

  // Direct members: events tagging a root.
  std::unordered_map<pn::EventId, Found> direct;
  const auto direct_filters = tagged_one_of_our_root_event_filters(roots, std::nullopt);
  for (const auto& filter : direct_filters) {
    pn::Filter query = filter;
    auto found = co_await database->query(std::move(query));
    if (!found) {
      VESK_LOG_WARN(kTarget, "Failed to derive direct repository thread members",
                    lg::field("error", found.error().display()), lg::field("root_event_count", roots.size()));
      out = DescendantFrontier{};
      co_return;
    }
    for (auto& e : *found) {
      if (roots.contains(e.id)) continue;
      auto refs = nostr::policy::RelatedEventPolicy::extract_reference_tags(e);
      auto reached = reference_roots(refs, roots, event_roots, coordinate_roots);
      if (reached.empty()) continue;
      gather(direct, std::move(e), std::move(refs), reached);
    }
  }

  std::unordered_map<pn::EventId, std::uint64_t> branch_counts;
  std::unordered_map<pn::EventId, Branches> event_branches;
  std::unordered_map<std::string, Branches> coordinate_branches;
  std::unordered_map<pn::EventId, Branches> seed_events;
  std::unordered_map<std::string, Branches> seed_coordinates;

  for (const Found* d : in_walk_order(direct)) {
    const auto& id = d->event.id;
    // The direct member does not count against its own branch; the budget covers its descendants.
    branch_counts[id] = 0;
    event_branches[id].insert(id);
    seed_events[id].insert(id);
    unite(out.author_roots[d->event.pubkey], d->roots);
    event_roots[id] = d->roots;
    if (auto c = descendant_event_coordinate(d->event)) {
      coordinate_branches[*c].insert(id);
      seed_coordinates[*c].insert(id);
      unite(coordinate_roots[*c], d->roots);
    }
  }

  // With a depth of 1 the direct members are the answer, and the branch budget is not applied to
  // them.
  if (depth_limit == 1 || (seed_events.empty() && seed_coordinates.empty())) {
    for (const auto& [id, b] : seed_events) out.event_ids.insert(id);
    for (const auto& [c, b] : seed_coordinates) out.coordinates.insert(c);
    co_return;
  }

  for (std::uint64_t depth = 2; depth <= depth_limit; ++depth) {
    RootEventIds seed_ids;
    for (const auto& [id, b] : seed_events) seed_ids.insert(id);
    RepoCoordinates seed_coords;
    for (const auto& [c, b] : seed_coordinates) seed_coords.insert(c);
    auto filters = tagged_one_of_our_root_event_filters(seed_ids, std::nullopt);
    for (auto& f : tagged_one_of_our_repo_event_filters(seed_coords, std::nullopt)) filters.push_back(std::move(f));

    std::unordered_map<pn::EventId, Found> found_here;
    for (const auto& filter : filters) {
      pn::Filter query = filter;
      auto found = co_await database->query(std::move(query));
      if (!found) {
        VESK_LOG_WARN(kTarget, "Failed to derive recursive repository thread members",
                      lg::field("error", found.error().display()), lg::field("depth", depth),
                      lg::field("event_seed_count", seed_events.size()),
                      lg::field("coordinate_seed_count", seed_coordinates.size()),
                      lg::field("direct_event_count", direct.size()));
        // A failed query gives up the ids and coordinates of the whole walk rather than returning
        // part of them, while author_roots keeps what was gathered up to here.
        out.event_ids.clear();
        out.coordinates.clear();
        co_return;
      }
      for (auto& e : *found) {
        // A direct member already owns a branch and is not admitted as a descendant of another.
        if (roots.contains(e.id) || direct.contains(e.id)) continue;
        auto refs = nostr::policy::RelatedEventPolicy::extract_reference_tags(e);
        auto reached = reference_roots(refs, roots, event_roots, coordinate_roots);
        if (reached.empty()) continue;
        gather(found_here, std::move(e), std::move(refs), reached);
      }
    }

    std::unordered_map<pn::EventId, Branches> next_seed_events;
    std::unordered_map<std::string, Branches> next_seed_coordinates;
    // The branch maps are updated while this loop runs, so an event can also join through an older
    // one from the same level. The fixed order decides which events get the last places in a
    // budget.
    for (const Found* f : in_walk_order(found_here)) {
      const auto& e = f->event;
      const auto& refs = f->refs;
      Branches joined;
      for (const auto& id : refs.event_ids) {
        if (auto it = event_branches.find(id); it != event_branches.end()) unite(joined, it->second);
      }
      for (const auto& c : refs.coordinates) {
        if (auto it = coordinate_branches.find(c); it != coordinate_branches.end()) unite(joined, it->second);
      }
      // An event found again at a deeper level is charged only to branches it has not joined yet.
      // If it is in branch A and is now reached through A and B, it counts towards B alone; with
      // nothing new it is skipped, which also keeps reference cycles from being counted twice.
      if (auto it = event_branches.find(e.id); it != event_branches.end()) {
        for (const auto& b : it->second) joined.erase(b);
      }
      Branches admitted;
      for (const auto& b : joined) {
        auto& count = branch_counts[b];
        // With a limit of 2, the second descendant raises the count to 2 and is still admitted; a
        // third is turned away from that branch.
        if (count < branch_limit) {
          ++count;
          admitted.insert(b);
        }
      }
      if (admitted.empty()) continue;

      const auto coordinate = descendant_event_coordinate(e);
      unite(out.author_roots[e.pubkey], f->roots);
      unite(event_roots[e.id], f->roots);
      unite(event_branches[e.id], admitted);
      if (coordinate) {
        unite(coordinate_branches[*coordinate], admitted);
        unite(coordinate_roots[*coordinate], f->roots);
      }
      // An event seeds the next level only if one of its branches still has room. With a limit of
      // 2, the first descendant of a branch (count 1) becomes a seed and the second (count 2) does
      // not.
      Branches still_open;
      for (const auto& b : admitted) {
        if (branch_counts[b] < branch_limit) still_open.insert(b);
      }
      if (!still_open.empty()) {
        next_seed_events[e.id] = still_open;
        if (coordinate) next_seed_coordinates[*coordinate] = still_open;
      }
    }
    if (next_seed_events.empty() && next_seed_coordinates.empty()) break;
    seed_events = std::move(next_seed_events);
    seed_coordinates = std::move(next_seed_coordinates);
  }

  // Reaching the limit exactly already counts as exhausted. A member stays in the result if at
  // least one of its branches is live: an event in exhausted A and live B is kept, while one in A
  // alone is left out, and so is the direct member that opened A.
  std::unordered_set<pn::EventId> exhausted;
  for (const auto& [b, count] : branch_counts) {
    if (count >= branch_limit) exhausted.insert(b);
  }
  auto live = [&](const Branches& branches) {
    return std::any_of(branches.begin(), branches.end(), [&](const pn::EventId& b) { return !exhausted.contains(b); });
  };
  for (const auto& [id, branches] : event_branches) {
    if (live(branches)) out.event_ids.insert(id);
  }
  for (const auto& [c, branches] : coordinate_branches) {
    if (live(branches)) out.coordinates.insert(c);
  }
  VESK_LOG_DEBUG(kTarget, "Derived bounded recursive repository thread frontier", lg::field("depth_limit", depth_limit),
                 lg::field("event_count", out.event_ids.size()), lg::field("coordinate_count", out.coordinates.size()),
                 lg::field("branch_count", branch_counts.size()), lg::field("exhausted_branch_count", exhausted.size()));
}

boost::asio::awaitable<void> recursive_descendant_frontier(corvex::SharedCorvex database, const RootEventIds& roots,
                                                           std::uint64_t branch_limit, DescendantFrontier& out) {
  co_await recursive_descendant_frontier_with_limits(std::move(database), roots, kDescendantDepthLimit, branch_limit,
                                                     out);
}

boost::asio::awaitable<void> SyncManager::descendant_thread_members(const RootEventIds& roots,
                                                                  DescendantFrontier& out) {
  co_await recursive_descendant_frontier(database, roots, config.sync_recursive_descendant_limit, out);
}

}  // namespace vesk::sync
