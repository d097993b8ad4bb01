// The refused entries that wait for one (key, identifier): what a promoted
// announcement may unblock, and the relays to fetch the rest from.
#include <mutex>

#include "src/sync/support/rejected_index.hpp"

namespace vesk::sync {

namespace pn = platform::nostr;

namespace {

// Filed under (key, identifier), of the type when one is asked for, waiting
// for a dependency (Other never is), and live.
template <class Entry>
bool matches(const Entry& e, MonoTime at, const pn::PublicKey& key, std::string_view identifier,
             std::optional<EventType> type, std::chrono::seconds expiry, MonoTime now) {
  return e.pubkey == key && e.identifier == identifier && (!type || e.event_type == *type) &&
         e.reason != RejectionReason::Other && is_live(at, expiry, now);
}

}  // namespace

DependencyCandidateLists RejectedEventsIndex::dependency_candidates(const pn::PublicKey& key,
                                                                    std::string_view identifier,
                                                                    std::optional<EventType> type) const {
  DependencyCandidateLists out;
  {
    std::shared_lock lock(cold_.mu);
    const auto now = this->now();
    for (const auto& [id, e] : cold_.entries)
      if (matches(e, e.rejected_at, key, identifier, type, cold_.expiry, now)) out.ids.push_back(id);
  }
  std::shared_lock lock(hot_.mu);
  const auto now = this->now();
  for (const auto& [id, e] : hot_.entries)
    if (matches(e, e.cached_at, key, identifier, type, hot_.expiry, now)) out.hot_events.push_back(e.event);
  return out;
}

nostr::policy::DependencyCandidates RejectedEventsIndex::dependency_candidates(
    const pn::PublicKey& key, std::string_view identifier, nostr::policy::RefusedEntryType type) const {
  auto lists = dependency_candidates(
      key, identifier,
      type == nostr::policy::RefusedEntryType::Announcement ? EventType::Announcement : EventType::State);
  return {std::move(lists.ids), std::move(lists.hot_events)};
}

std::set<std::string> RejectedEventsIndex::dependency_relay_hints(const pn::PublicKey& key,
                                                                  std::string_view identifier,
                                                                  std::optional<EventType> type) const {
  std::set<std::string> out;
  std::shared_lock lock(cold_.mu);
  const auto now = this->now();
  for (const auto& [id, e] : cold_.entries)
    if (matches(e, e.rejected_at, key, identifier, type, cold_.expiry, now))
      out.insert(e.relay_hints.begin(), e.relay_hints.end());
  return out;
}

}  // namespace vesk::sync
