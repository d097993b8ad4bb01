/*
 * Finds the events that hang below a set of root events by walking the database breadth first.
 * Events tagging a root are the direct members, and each opens a branch with its own budget; every
 * further step queries for events tagging what the step before admitted, sorts them, and charges
 * them to the branches of the events and coordinates they reference. The node maps, the root sets
 * and the branch counters live for one walk and are shared by its steps. Results are written at
 * the end, when it is known which branches ran out of budget.
 */
#include "src/sync/planning/descendant_frontier.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "platform/base/log.hpp"
#include "src/nostr/policy/related_event_policy.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/planning/filters.hpp"

namespace vesk::sync {

namespace pn = platform::nostr;
namespace lg = platform::log;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";

// Kinds whose events are addressed by coordinate as well as by id: kind 10002 or 30000 qualifies,
// kind 1 or 20000 does not.
bool has_coordinate(pn::Kind kind) {
  return kind == 0 || kind == 3 || kind == 41 || (kind >= 10000 && kind <= 19999) || (kind >= 30000 && kind <= 39999);
}

void unite(RootEventIds& into, const RootEventIds& from) { into.insert(from.begin(), from.end()); }

// Unites the roots referenced directly with those already known for referenced events and
// coordinates. With root R1 tagged and a tagged event mapped to {R2}, the result is {R1, R2}; an
// event that reaches nothing gives an empty set.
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

// The walk touches every event of a thread several times, so it keeps
// nothing per event that allocates in the common case: a branch is the
// index of the direct member that opened it (in walk order), an event's
// branches are a short sorted list, and its roots are an index into the
// distinct root sets seen (nearly every event of a thread shares one).
using BranchIndex = std::uint32_t;
using Branches = boost::container::small_vector<BranchIndex, 2>;
using RootSetIndex = std::uint32_t;

// Sorted union; `from` is sorted too.
void unite(Branches& into, const Branches& from) {
  if (from.empty()) return;
  if (into.empty()) {
    into = from;
    return;
  }
  // std::set_union may not write over its inputs, hence the separate list. {0, 2} and {2, 5} give
  // {0, 2, 5}; sorted and free of repeats, as the binary search in the walk requires.
  Branches merged;
  merged.reserve(into.size() + from.size());
  std::set_union(into.begin(), into.end(), from.begin(), from.end(), std::back_inserter(merged));
  into = std::move(merged);
}

// Append-only store of root sets. An index stays valid for the whole walk, but a reference from
// operator[] does not survive an add, which may reallocate the vector.
class RootSets {
 public:
  const RootEventIds& operator[](RootSetIndex i) const { return sets_[i]; }

  RootSetIndex single(const pn::EventId& root) {
    // The 0 is only a placeholder, replaced at once for a new root; later calls for the same root
    // return the same index.
    auto [it, fresh] = singles_.try_emplace(root, 0);
    if (fresh) it->second = add(RootEventIds{root});
    return it->second;
  }

  RootSetIndex add(RootEventIds set) {
    sets_.push_back(std::move(set));
    return static_cast<RootSetIndex>(sets_.size() - 1);
  }

  RootSetIndex united(RootSetIndex a, RootSetIndex b) {
    if (a == b) return a;
    const RootEventIds& x = sets_[a];
    const RootEventIds& y = sets_[b];
    // Already covered: keep the index, so that equal sets stay shared.
    if (std::all_of(y.begin(), y.end(), [&](const pn::EventId& id) { return x.contains(id); })) return a;
    if (std::all_of(x.begin(), x.end(), [&](const pn::EventId& id) { return y.contains(id); })) return b;
    // Built as a copy and finished before add runs, because x and y refer into the vector that add
    // may move.
    RootEventIds u = x;
    unite(u, y);
    return add(std::move(u));
  }

 private:
  std::vector<RootEventIds> sets_;
  std::unordered_map<pn::EventId, RootSetIndex> singles_;
};

// What an admitted event or coordinate carries through the walk.
struct Node {
  Branches branches;
  // The default 0 is also a valid index, so it means nothing until admit_into has set it.
  RootSetIndex roots = 0;
};

// Open-addressing maps: one allocation per growth, not one per event.
using EventNodes = boost::unordered_flat_map<pn::EventId, Node, std::hash<pn::EventId>>;
using CoordinateNodes = boost::unordered_flat_map<std::string, Node, std::hash<std::string>>;
using EventIdSet = boost::unordered_flat_set<pn::EventId, std::hash<pn::EventId>>;

// The roots an event reaches, as reference_roots computes them, or none.
std::optional<RootSetIndex> reached_roots(std::span<const pn::EventId> ids, std::span<const std::string> refs,
                                          const RootEventIds& roots, const EventNodes& events,
                                          const CoordinateNodes& coordinates, RootSets& sets) {
  // Tagged ids that are roots themselves; `through` holds the root sets inherited from referenced
  // events and coordinates already admitted.
  boost::container::small_vector<const pn::EventId*, 2> direct;
  boost::container::small_vector<RootSetIndex, 4> through;
  for (const auto& id : ids) {
    if (roots.contains(id)) direct.push_back(&id);
  }
  if (!events.empty()) {
    for (const auto& id : ids) {
      if (auto it = events.find(id); it != events.end()) through.push_back(it->second.roots);
    }
  }
  if (!coordinates.empty()) {
    for (const auto& c : refs) {
      if (auto it = coordinates.find(c); it != coordinates.end()) through.push_back(it->second.roots);
    }
  }
  // Parents that share a root set collapse to one index here, so an event replying to two members
  // of one thread can reuse their set without building a new one.
  std::sort(through.begin(), through.end());
  through.erase(std::unique(through.begin(), through.end()), through.end());
  // An event may tag the same root more than once; comparing values rather than counting entries
  // still lets it use the shared single-root set.
  const bool one_root =
      !direct.empty() && std::all_of(direct.begin(), direct.end(), [&](const pn::EventId* id) { return *id == *direct[0]; });
  if (direct.empty() && through.empty()) return std::nullopt;
  if (direct.empty() && through.size() == 1) return through[0];
  if (one_root && through.empty()) return sets.single(*direct[0]);
  // Only a real mix needs a new set: root R1 tagged directly plus a parent whose set is {R2}
  // stores {R1, R2} under a new index.
  RootEventIds out;
  for (const auto* id : direct) out.insert(*id);
  for (auto i : through) unite(out, sets[i]);
  return sets.add(std::move(out));
}

constexpr std::uint32_t kNoCoordinate = ~std::uint32_t{0};

// A found event, reduced to what the walk reads. Its references and its own
// coordinate are runs of lists its depth shares, so that a found event
// allocates nothing and moves as plain bytes.
struct Found {
  pn::EventId id;
  pn::PublicKey pubkey;
  pn::Timestamp created_at = 0;
  RootSetIndex roots = 0;
  // Half-open ranges into the lists of the FoundEvents that holds this entry. Offsets are used
  // because those lists may reallocate while more events are appended.
  std::uint32_t ids_begin = 0;
  std::uint32_t ids_end = 0;
  std::uint32_t refs_begin = 0;
  std::uint32_t refs_end = 0;
  std::uint32_t coordinate = kNoCoordinate;
};

// The events one step of the walk found, with the lists they share; kept
// across steps so that their memory is reused.
struct FoundEvents {
  std::vector<Found> found;
  nostr::policy::EventReferences refs;
  std::vector<std::string> coordinates;

  // The lists are emptied together, since a Found left behind would point at ranges that no longer
  // exist. Pointers made by in_walk_order dangle from here until it runs again.
  void clear() {
    found.clear();
    refs.event_ids.clear();
    refs.coordinates.clear();
    coordinates.clear();
  }
  // The span is valid only until the shared list grows or is cleared, so read it after all of a
  // step's events have been taken.
  std::span<const pn::EventId> ids_of(const Found& f) const {
    return std::span(refs.event_ids).subspan(f.ids_begin, f.ids_end - f.ids_begin);
  }
  std::span<const std::string> refs_of(const Found& f) const {
    return std::span(refs.coordinates).subspan(f.refs_begin, f.refs_end - f.refs_begin);
  }
  const std::string* coordinate_of(const Found& f) const {
    return f.coordinate == kNoCoordinate ? nullptr : &coordinates[f.coordinate];
  }
};

// Oldest first, equal times by id bytes: the order budgets are spent in.
// An event found by several filters is kept once. Sorted as small keys
// (time, an id's first eight bytes as a number), the events themselves
// read only on a tie.
void in_walk_order(const std::vector<Found>& found, std::vector<const Found*>& out) {
  struct Key {
    pn::Timestamp at;
    std::uint64_t prefix;
    const Found* found;
  };
  std::vector<Key> keys;
  keys.reserve(found.size());
  for (const auto& f : found) {
    std::uint64_t x;
    std::memcpy(&x, f.id.bytes.data(), 8);
    // Makes numeric order equal byte order. An id starting 01 00 00 00 00 00 00 00 must sort after
    // one starting 00 00 00 00 00 00 00 02; read unswapped on a little-endian machine, the second
    // would be the larger number.
    if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
    keys.push_back(Key{f.created_at, x, &f});
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.at != b.at) return a.at < b.at;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.found->id < b.found->id;
  });
  // The result points into `found`, which must therefore not grow or be cleared while the result
  // is in use.
  out.clear();
  out.reserve(keys.size());
  for (const auto& k : keys) {
    // Copies of one event have the same time and id, so sorting puts them side by side and
    // comparing with the last one kept is enough.
    if (!out.empty() && out.back()->id == k.found->id) continue;
    out.push_back(k.found);
  }
}

// Each author's distinct root sets; united into the frontier's map once, at
// the end or when a query fails.
class AuthorRoots {
 public:
  void add(const pn::PublicKey& author, RootSetIndex roots) {
    auto& seen = by_author_[author];
    // A linear search suffices for a short list. It compares indices, not contents; equal sets
    // under two indices are merged later by the union in write.
    if (std::find(seen.begin(), seen.end(), roots) == seen.end()) seen.push_back(roots);
  }
  // Needs the same RootSets that issued the indices. It adds to what the map already holds for an
  // author.
  void write(const RootSets& sets, DescendantFrontier& out) const {
    for (const auto& [author, seen] : by_author_) {
      auto& into = out.author_roots[author];
      for (auto i : seen) unite(into, sets[i]);
    }
  }

 private:
  std::unordered_map<pn::PublicKey, boost::container::small_vector<RootSetIndex, 2>> by_author_;
};

void admit_into(Node& node, bool fresh, const Branches& admitted, RootSetIndex roots, RootSets& sets) {
  // A fresh node takes the roots as given; uniting with its default index 0 would wrongly pull in
  // whichever set happens to be stored first.
  node.roots = fresh ? roots : sets.united(node.roots, roots);
  unite(node.branches, admitted);
}

}  // namespace

RootEventIds descendant_reference_roots(const pn::Event& event, const RootEventIds& roots,
                                        const EventRootsMap& event_roots, const CoordinateRootsMap& coordinate_roots) {
  return reference_roots(nostr::policy::RelatedEventPolicy::extract_reference_tags(event), roots, event_roots,
                         coordinate_roots);
}

// Builds "kind:pubkey:identifier". Kinds outside 30000 to 39999 have an empty identifier, so a
// kind 3 event gives "3:<hex>:" with the trailing colon kept.
std::optional<std::string> descendant_event_coordinate(const pn::Event& event) {
  if (!has_coordinate(event.kind)) return std::nullopt;
  std::string identifier;
  if (event.kind >= 30000 && event.kind <= 39999) {
    auto d = std::find_if(event.tags.begin(), event.tags.end(),
                          [](const pn::Tag& t) { return !t.empty() && t[0] == "d"; });
    // In the 30000 range a missing d tag, or one without a value element, means no coordinate,
    // while a d tag whose value is an empty string still gives one. Only the first d tag is looked
    // at.
    if (d == event.tags.end() || d->size() < 2) return std::nullopt;
    identifier = (*d)[1];
  }
  return std::to_string(event.kind) + ":" + event.pubkey.hex() + ":" + identifier;
}

// `roots` and `out` are references used across suspensions, so the caller must keep both alive
// until the walk completes. A depth_limit of 1 yields direct members only, 2 adds the events that
// reference those, and so on.
boost::asio::awaitable<void> recursive_descendant_frontier_with_limits(corvex::SharedCorvex database,
                                                                       const RootEventIds& roots,
                                                                       std::uint64_t depth_limit,
                                                                       std::uint64_t branch_limit,
                                                                       DescendantFrontier& out) {
  // Reset first, so the early return for no depth or no roots also leaves no results from an
  // earlier call.
  out = DescendantFrontier{};
  if (depth_limit == 0 || roots.empty()) co_return;

  RootSets sets;
  EventNodes event_nodes;
  CoordinateNodes coordinate_nodes;
  AuthorRoots authors;

  // The store's events that reach a root, kept in `into`; those in `skip`
  // (besides the roots) are passed over.
  auto take = [&](std::vector<pn::Event>& events, const EventIdSet* skip, FoundEvents& into) {
    // Reserving exactly what each query needs could reallocate on every call; at least doubling
    // the capacity keeps growth cheap over many small results.
    if (const std::size_t need = into.found.size() + events.size(); need > into.found.capacity())
      into.found.reserve(std::max(need, 2 * into.found.capacity()));
    auto& ids = into.refs.event_ids;
    auto& refs = into.refs.coordinates;
    for (auto& e : events) {
      // A root is never a member of its own thread. In later steps `skip` holds the direct
      // members, which therefore neither join another branch nor use up its budget.
      if (roots.contains(e.id) || (skip != nullptr && skip->contains(e.id))) continue;
      const auto ids_begin = static_cast<std::uint32_t>(ids.size());
      const auto refs_begin = static_cast<std::uint32_t>(refs.size());
      nostr::policy::RelatedEventPolicy::append_reference_tags(e, into.refs);
      // The node maps hold only what earlier steps admitted. While direct members are being
      // collected both are empty, so nothing but a tag of a root counts.
      auto reached = reached_roots(std::span(ids).subspan(ids_begin), std::span(refs).subspan(refs_begin), roots,
                                   event_nodes, coordinate_nodes, sets);
      if (!reached) {
        // Takes back the references just appended, so that the shared lists hold only those of
        // kept events and the next event's ranges start where the last kept one ended.
        ids.erase(ids.begin() + ids_begin, ids.end());
        refs.erase(refs.begin() + refs_begin, refs.end());
        continue;
      }
      Found f{e.id, e.pubkey, e.created_at, *reached, ids_begin, static_cast<std::uint32_t>(ids.size()),
              refs_begin, static_cast<std::uint32_t>(refs.size())};
      if (auto c = descendant_event_coordinate(e)) {
        f.coordinate = static_cast<std::uint32_t>(into.coordinates.size());
        into.coordinates.push_back(std::move(*c));
      }
      into.found.push_back(f);
    }
  };

  // Direct members: events tagging a root.
  FoundEvents direct_found;
  auto direct_filters = tagged_one_of_our_root_event_filters(roots, std::nullopt);
  for (auto& filter : direct_filters) {
    auto found = co_await database->query(std::move(filter));
    if (!found) {
      VESK_LOG_WARN(kTarget, "Failed to derive direct repository thread members",
                    lg::field("error", found.error().display()), lg::field("root_event_count", roots.size()));
      // A failure at this stage returns nothing at all, unlike one in a deeper step, which still
      // reports author roots.
      out = DescendantFrontier{};
      co_return;
    }
    take(*found, nullptr, direct_found);
  }
  std::vector<const Found*> direct;
  in_walk_order(direct_found.found, direct);
  EventIdSet direct_ids;
  direct_ids.reserve(direct.size());

  // Deeper events charged to each branch so far; the direct member that opened the branch is not
  // counted.
  std::vector<std::uint64_t> branch_counts(direct.size(), 0);
  // Each walk admits an event once, so the seeds never repeat.
  std::vector<pn::EventId> seed_events;
  seed_events.reserve(direct.size());
  RepoCoordinates seed_coordinates;
  for (BranchIndex b = 0; b < direct.size(); ++b) {
    const Found& d = *direct[b];
    direct_ids.insert(d.id);
    const Branches own{b};
    auto [node, fresh] = event_nodes.try_emplace(d.id);
    admit_into(node->second, fresh, own, d.roots, sets);
    seed_events.push_back(d.id);
    authors.add(d.pubkey, d.roots);
    if (const std::string* coordinate = direct_found.coordinate_of(d)) {
      // Two direct members can share a coordinate, as two versions of one addressable event do. If
      // they opened branches 0 and 3, the node carries {0, 3}, and an event referencing the
      // coordinate is charged to both.
      auto [c, c_fresh] = coordinate_nodes.try_emplace(*coordinate);
      admit_into(c->second, c_fresh, own, d.roots, sets);
      seed_coordinates.insert(*coordinate);
    }
  }

  // No deeper step will run, so every direct member is returned whatever branch_limit is; the
  // exhaustion check at the end is not applied.
  if (depth_limit == 1 || (seed_events.empty() && seed_coordinates.empty())) {
    out.event_ids.insert(seed_events.begin(), seed_events.end());
    out.coordinates = std::move(seed_coordinates);
    authors.write(sets, out);
    co_return;
  }

  FoundEvents found_here;
  std::vector<const Found*> ordered;
  for (std::uint64_t depth = 2; depth <= depth_limit; ++depth) {
    // Read before the seeds are moved into the chunks, because the failure log needs it
    // afterwards.
    const std::size_t event_seed_count = seed_events.size();
    // Each chunk's filters are made just before they are sent, the
    // coordinates' last, so that they reuse the memory the chunk before freed.
    RootEventFilterChunks event_chunks(std::move(seed_events), std::nullopt);
    auto coordinate_filters = tagged_one_of_our_repo_event_filters(seed_coordinates, std::nullopt);
    found_here.clear();
    // The bound is inclusive on purpose: the one pass beyond the last event chunk sends the
    // coordinate filters.
    for (std::size_t chunk = 0; chunk <= event_chunks.size(); ++chunk) {
      auto filters = chunk < event_chunks.size() ? event_chunks.take(chunk) : std::move(coordinate_filters);
      for (auto& filter : filters) {
        auto found = co_await database->query(std::move(filter));
        if (!found) {
          VESK_LOG_WARN(kTarget, "Failed to derive recursive repository thread members",
                        lg::field("error", found.error().display()), lg::field("depth", depth),
                        lg::field("event_seed_count", event_seed_count),
                        lg::field("coordinate_seed_count", seed_coordinates.size()),
                        lg::field("direct_event_count", direct.size()));
          // The caller gets no events or coordinates from an interrupted walk, only the roots of
          // the authors admitted before the failure.
          out.event_ids.clear();
          out.coordinates.clear();
          authors.write(sets, out);
          co_return;
        }
        take(*found, &direct_ids, found_here);
      }
    }

    std::vector<pn::EventId> next_seed_events;
    RepoCoordinates next_seed_coordinates;
    Branches joined;
    Branches admitted;
    in_walk_order(found_here.found, ordered);
    for (const Found* f : ordered) {
      joined.clear();
      // Nodes admitted earlier in this same loop are visible too, so an event that references an
      // older one from the same step joins its branches at once. This is why the walk order
      // matters.
      for (const auto& id : found_here.ids_of(*f)) {
        if (auto it = event_nodes.find(id); it != event_nodes.end()) unite(joined, it->second.branches);
      }
      for (const auto& c : found_here.refs_of(*f)) {
        if (auto it = coordinate_nodes.find(c); it != coordinate_nodes.end()) unite(joined, it->second.branches);
      }
      auto self = event_nodes.find(f->id);
      if (self != event_nodes.end()) {
        const auto& own = self->second.branches;
        // An event found again pays only for branches it is not yet in: with own {0} and joined
        // {0, 2}, only 2 remains. If nothing remains it is skipped below, which also stops
        // reference cycles from being walked again.
        joined.erase(std::remove_if(joined.begin(), joined.end(),
                                    [&](BranchIndex b) { return std::binary_search(own.begin(), own.end(), b); }),
                     joined.end());
      }
      admitted.clear();
      for (BranchIndex b : joined) {
        // With a limit of 3, a branch at 2 accepts this event and moves to 3, and the next event
        // is refused there. Going through `joined` in order keeps `admitted` sorted for unite.
        if (branch_counts[b] < branch_limit) {
          ++branch_counts[b];
          admitted.push_back(b);
        }
      }
      // With no branch accepting it, the event leaves no node and no author roots, and it does not
      // become a seed.
      if (admitted.empty()) continue;

      // Recorded on admission and not withdrawn, so an author stays in the result even if the
      // branch later runs out and the event itself is left out.
      authors.add(f->pubkey, f->roots);
      const bool fresh = self == event_nodes.end();
      // Insertion may relocate a flat map's nodes, so the iterator is taken from the insertion
      // itself and no older Node reference is used after it.
      if (fresh) self = event_nodes.try_emplace(f->id).first;
      admit_into(self->second, fresh, admitted, f->roots, sets);
      const std::string* coordinate = found_here.coordinate_of(*f);
      if (coordinate != nullptr) {
        auto [c, c_fresh] = coordinate_nodes.try_emplace(*coordinate);
        admit_into(c->second, c_fresh, admitted, f->roots, sets);
      }
      // Checked after charging: an event that took the last place in its only newly admitted
      // branch is kept but not followed, since nothing below it could be admitted there.
      const bool still_open =
          std::any_of(admitted.begin(), admitted.end(), [&](BranchIndex b) { return branch_counts[b] < branch_limit; });
      if (still_open) {
        next_seed_events.push_back(f->id);
        if (coordinate != nullptr) next_seed_coordinates.insert(*coordinate);
      }
    }
    if (next_seed_events.empty() && next_seed_coordinates.empty()) break;
    seed_events = std::move(next_seed_events);
    seed_coordinates = std::move(next_seed_coordinates);
  }

  std::vector<bool> exhausted(branch_counts.size());
  std::size_t exhausted_count = 0;
  for (std::size_t b = 0; b < branch_counts.size(); ++b) {
    // Reaching the limit counts as exhausted even if no further event existed: with a limit of 3,
    // a branch with exactly 3 deeper events is out and one with 2 is in. A limit of 0 exhausts
    // every branch.
    exhausted[b] = branch_counts[b] >= branch_limit;
    if (exhausted[b]) ++exhausted_count;
  }
  // An event or coordinate is returned if at least one of its branches stayed under the limit; one
  // in {0, 1} survives when only 0 ran out. A direct member whose own branch ran out is dropped as
  // well.
  auto live = [&](const Branches& branches) {
    return std::any_of(branches.begin(), branches.end(), [&](BranchIndex b) { return !exhausted[b]; });
  };
  out.event_ids.reserve(event_nodes.size());
  for (const auto& [id, node] : event_nodes) {
    if (live(node.branches)) out.event_ids.insert(id);
  }
  for (const auto& [c, node] : coordinate_nodes) {
    if (live(node.branches)) out.coordinates.insert(c);
  }
  authors.write(sets, out);
  VESK_LOG_DEBUG(kTarget, "Derived bounded recursive repository thread frontier", lg::field("depth_limit", depth_limit),
                 lg::field("event_count", out.event_ids.size()), lg::field("coordinate_count", out.coordinates.size()),
                 lg::field("branch_count", branch_counts.size()), lg::field("exhausted_branch_count", exhausted_count));
}

boost::asio::awaitable<void> recursive_descendant_frontier(corvex::SharedCorvex database, const RootEventIds& roots,
                                                           std::uint64_t branch_limit, DescendantFrontier& out) {
  co_await recursive_descendant_frontier_with_limits(std::move(database), roots, kDescendantDepthLimit, branch_limit,
                                                     out);
}

boost::asio::awaitable<void> SyncManager::descendant_thread_members(const RootEventIds& roots,
                                                                  DescendantFrontier& out) {
  // The configured limit is the budget per branch; the depth is fixed by the callee.
  co_await recursive_descendant_frontier(database, roots, config.sync_recursive_descendant_limit, out);
}

}  // namespace vesk::sync
