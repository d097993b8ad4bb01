// The refused entries that wait for one (key, identifier): what a promoted
// announcement may unblock.
#include "src/sync/rejected_index.hpp"

namespace vesk::sync {

namespace pn = platform::nostr;

namespace {

EventType entry_type(nostr::policy::RefusedEntryType type) {
  return type == nostr::policy::RefusedEntryType::Announcement ? EventType::Announcement : EventType::State;
}

// A time later than now counts as fresh, which can happen because now is read before the locks are
// taken. The limit is exclusive: an entry exactly as old as expiry is out.
bool within(MonoTime at, std::chrono::seconds expiry, MonoTime now) { return now < at || now - at < expiry; }

}  // namespace

// Cold entries yield only their ids, hot entries the event itself. The two locks are held in turn,
// never together, and expired entries are skipped rather than removed, as the locks are shared
// ones.
nostr::policy::DependencyCandidates RejectedEventsIndex::dependency_candidates(
    const pn::PublicKey& key, std::string_view identifier, nostr::policy::RefusedEntryType type) const {
  const auto wanted = entry_type(type);
  const auto now = std::chrono::steady_clock::now();
  nostr::policy::DependencyCandidates out;
  {
    std::shared_lock lock(cold_.mu);
    for (const auto& [id, e] : cold_.entries)
      if (e.pubkey == key && e.identifier == identifier && e.event_type == wanted &&
          within(e.rejected_at, cold_.expiry, now))
        out.ids.push_back(id);
  }
  std::shared_lock lock(hot_.mu);
  for (const auto& [id, e] : hot_.entries)
    if (e.pubkey == key && e.identifier == identifier && e.event_type == wanted && within(e.cached_at, hot_.expiry, now))
      out.hot_events.push_back(e.event);
  return out;
}

}  // namespace vesk::sync
