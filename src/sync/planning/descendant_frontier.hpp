#pragma once

// The bounded set of thread events below a set of root events, derived from
// the local store only: what sync asks remote relays for beyond the events
// that tag a root directly.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "src/sync/manager/sync_state.hpp"

namespace vesk::sync {

// Thread levels followed below the roots; the direct members are the first.
inline constexpr std::uint64_t kDescendantDepthLimit = 8;

struct DescendantFrontier {
  // Direct members and recursive members of branches not all exhausted.
  RootEventIds event_ids;
  // Coordinates of the replaceable and addressable events among them.
  RepoCoordinates coordinates;
  // Every admitted event's author to the roots its thread reaches,
  // exhausted branches included.
  std::unordered_map<platform::nostr::PublicKey, RootEventIds> author_roots;

  bool operator==(const DescendantFrontier&) const = default;
};

using EventRootsMap = std::unordered_map<platform::nostr::EventId, RootEventIds>;
using CoordinateRootsMap = std::unordered_map<std::string, RootEventIds>;

// The roots an event reaches through its id and coordinate references:
// referenced roots themselves plus what referenced thread events reach.
RootEventIds descendant_reference_roots(const platform::nostr::Event& event, const RootEventIds& roots,
                                        const EventRootsMap& event_roots, const CoordinateRootsMap& coordinate_roots);

// "kind:author-hex:identifier" of a replaceable or addressable event; an
// addressable one without a value in its first "d" tag has none.
std::optional<std::string> descendant_event_coordinate(const platform::nostr::Event& event);

// The walk: direct members open one branch each, deeper members count
// against every branch they newly join, at most `branch_limit` per branch;
// an exhausted branch contributes only to author_roots. Queries the store
// one filter at a time; a failed query is logged and leaves an empty (or,
// below the first level, an author_roots only) frontier. The result does
// not depend on the store's order. An out-parameter: maps do not come back
// through co_await safely here.
boost::asio::awaitable<void> recursive_descendant_frontier_with_limits(corvex::SharedCorvex database,
                                                                       const RootEventIds& roots,
                                                                       std::uint64_t depth_limit,
                                                                       std::uint64_t branch_limit,
                                                                       DescendantFrontier& out);

// The same at kDescendantDepthLimit.
boost::asio::awaitable<void> recursive_descendant_frontier(corvex::SharedCorvex database, const RootEventIds& roots,
                                                           std::uint64_t branch_limit, DescendantFrontier& out);

}  // namespace vesk::sync
