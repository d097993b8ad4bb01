// The related part of the refused-events index: which waiting events an
// accepted one may unblock, and the coordinate an event is addressed by.
#include <algorithm>
#include <mutex>
#include <tuple>
#include <unordered_set>

#include "src/nostr/policy/related_event_policy.hpp"
#include "src/sync/support/rejected_index.hpp"

namespace vesk::sync {

namespace pn = platform::nostr;

std::optional<std::size_t> RejectedEventsIndex::serialized_event_bytes(const pn::Event& event) {
  return event.json_size();
}

std::optional<std::string> RejectedEventsIndex::event_coordinate(const pn::Event& event) {
  const auto kind = static_cast<std::uint32_t>(event.kind);
  // The ranges exclude their upper end: kind 10002 gives "10002:" and the key in hex, kind 30617
  // with the tag d = "x" gives "30617:", the hex key and ":x", and kind 1 gives none.
  if (kind >= 10000 && kind < 20000) return std::to_string(kind) + ":" + event.pubkey.hex();
  if (kind >= 30000 && kind < 40000) {
    for (const auto& tag : event.tags) {
      // The empty check must come first, as tag[0] on an empty tag would be out of range.
      if (tag.empty() || tag[0] != "d") continue;
      if (tag.size() < 2) return std::nullopt;  // later "d" tags never count
      return std::to_string(kind) + ":" + event.pubkey.hex() + ":" + tag[1];
    }
  }
  return std::nullopt;
}

std::vector<pn::Event> RejectedEventsIndex::related_candidates_resolved_by(const pn::Event& accepted) const {
  const auto refs = nostr::policy::RelatedEventPolicy::extract_reference_tags(accepted);
  const std::unordered_set<std::string> coords(refs.coordinates.begin(), refs.coordinates.end());
  const std::unordered_set<pn::EventId> ids(refs.event_ids.begin(), refs.event_ids.end());
  const auto own = event_coordinate(accepted);

  // Matches are copied out so that sorting runs without the lock. They also stay in the part; this
  // lookup removes nothing.
  std::vector<std::tuple<MonoTime, pn::EventId, pn::Event>> found;
  {
    std::shared_lock lock(related_.mu);
    const auto now = this->now();
    for (const auto& [id, e] : related_.entries) {
      if (!is_live(e.rejected_at, related_.expiry, now)) continue;
      // Covers three links: the waiting event names the accepted id, the accepted event names the
      // waiting id, or the waiting event names the accepted coordinate.
      bool linked = e.event_refs.contains(accepted.id) || ids.contains(id) ||
                    (own && e.addressable_refs.contains(*own));
      // The fourth link, the accepted event naming the waiting one's coordinate, comes last
      // because it builds a string per entry.
      if (!linked && !coords.empty()) {
        auto theirs = event_coordinate(e.event);
        linked = theirs && coords.contains(*theirs);
      }
      if (linked) found.emplace_back(e.rejected_at, id, e.event);
    }
  }
  // Compares only instant and id, leaving the event out. Ids are unique map keys, so no two
  // elements tie.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a)) < std::tie(std::get<0>(b), std::get<1>(b));
  });
  std::vector<pn::Event> out;
  out.reserve(found.size());
  for (auto& f : found) out.push_back(std::move(std::get<2>(f)));
  return out;
}

}  // namespace vesk::sync
