/*
 * Remembers refused events in four parts, each with its own map, mutex and expiry. Announcements
 * and states go into both a hot part, which keeps the full event, and a cold part, which keeps
 * only its key facts; unrecoverable ids and related dependencies have a part each. Lookups compare
 * ages on the monotonic clock and delete nothing, so an expired entry can still sit in its map.
 * The related part is also bounded by count and bytes, enforced after each insert. Methods that
 * hold several locks take them in the order hot, cold, unrecoverable, related.
 */
#include "src/sync/rejected_index.hpp"

#include <mutex>

namespace vesk::sync {

namespace pn = platform::nostr;

// These names are also the cache file's format, so a change here must be matched in
// event_type_from_name, and files already written would stop loading.
std::string_view event_type_name(EventType t) {
  return t == EventType::Announcement ? "Announcement" : "State";
}

// The switch has no default, so compilers can warn when a new reason is left out; the final return
// serves only values outside the enumerators.
std::string_view rejection_reason_name(RejectionReason r) {
  switch (r) {
    case RejectionReason::DoesNotListService: return "DoesNotListService";
    case RejectionReason::MaintainerNotYetValid: return "MaintainerNotYetValid";
    case RejectionReason::Other: return "Other";
  }
  return "Other";
}

std::optional<EventType> event_type_from_name(std::string_view name) {
  if (name == "Announcement") return EventType::Announcement;
  if (name == "State") return EventType::State;
  return std::nullopt;
}

// Matches exactly, case included. An unknown name gives nullopt and not Other, leaving the caller
// to decide.
std::optional<RejectionReason> rejection_reason_from_name(std::string_view name) {
  if (name == "DoesNotListService") return RejectionReason::DoesNotListService;
  if (name == "MaintainerNotYetValid") return RejectionReason::MaintainerNotYetValid;
  if (name == "Other") return RejectionReason::Other;
  return std::nullopt;
}

namespace {

// The comparison is strict: with an expiry of 60 s, an age just under 60 s is live and exactly 60
// s is not. An instant later than `now`, possible when another thread stamps an entry after `now`
// was read, counts as age zero.
bool live(MonoTime at, std::chrono::seconds expiry, MonoTime now) {
  auto age = now > at ? now - at : MonoTime::duration::zero();
  return age < expiry;
}

}  // namespace

// The unrecoverable and related parts share the cold expiry.
RejectedEventsIndex::RejectedEventsIndex(std::chrono::seconds hot, std::chrono::seconds cold)
    : hot_(hot), cold_(cold), unrecoverable_(cold), related_(cold) {}

// A repeated refusal treats the two parts differently: the hot entry is replaced with a new
// instant and only this relay's hint, while the cold entry keeps its first instant and reason and
// just gains the hint. Seeing an event again therefore doesn't prolong its cold expiry.
void RejectedEventsIndex::add_hot_and_cold(const pn::Event& event, const pn::PublicKey& pubkey,
                                           std::string identifier, EventType type, RejectionReason reason,
                                           std::optional<std::string> relay_url) {
  std::set<std::string> hints;
  if (relay_url) hints.insert(std::move(*relay_url));
  {
    std::unique_lock lock(hot_.mu);
    hot_.entries[event.id] =
        HotCacheEntry{event, pubkey, identifier, type, hints, reason, std::chrono::steady_clock::now()};
  }
  std::unique_lock lock(cold_.mu);
  // Lookup and insertion in one step; the default entry it creates is filled in before the lock is
  // released, so no reader sees it empty.
  auto [it, inserted] = cold_.entries.try_emplace(event.id);
  if (inserted) {
    it->second = ColdIndexEntry{pubkey, std::move(identifier), type, std::move(hints), reason,
                                std::chrono::steady_clock::now()};
  } else {
    it->second.relay_hints.insert(hints.begin(), hints.end());
  }
}

void RejectedEventsIndex::add_announcement_from_relay(const pn::Event& event, const pn::PublicKey& pubkey,
                                                      std::string identifier, RejectionReason reason,
                                                      std::optional<std::string> relay_url) {
  add_hot_and_cold(event, pubkey, std::move(identifier), EventType::Announcement, reason, std::move(relay_url));
}

void RejectedEventsIndex::add_state_from_relay(const pn::Event& event, const pn::PublicKey& pubkey,
                                               std::string identifier, RejectionReason reason,
                                               std::optional<std::string> relay_url) {
  add_hot_and_cold(event, pubkey, std::move(identifier), EventType::State, reason, std::move(relay_url));
}

void RejectedEventsIndex::add_unrecoverable(const pn::EventId& id, std::uint16_t kind) {
  std::unique_lock lock(unrecoverable_.mu);
  // try_emplace leaves an existing entry alone, so the expiry counts from the first refusal.
  unrecoverable_.entries.try_emplace(id, UnrecoverableEntry{kind, std::chrono::steady_clock::now()});
}

// Returns false only for an event over the size limit. For a known id it returns true and adds the
// relay hint; the references passed in are then ignored and the instant stays.
bool RejectedEventsIndex::add_related_from_relay(const pn::Event& event, std::set<pn::EventId> event_refs,
                                                 std::set<std::string> addressable_refs,
                                                 std::optional<std::string> relay_url) {
  const std::size_t size = event.json_size();
  if (size > kMaxRelatedEventBytes) return false;
  std::unique_lock lock(related_.mu);
  if (auto it = related_.entries.find(event.id); it != related_.entries.end()) {
    if (relay_url) it->second.relay_hints.insert(std::move(*relay_url));
    return true;
  }
  RelatedDependencyEntry entry{event, std::move(event_refs), std::move(addressable_refs), {},
                               std::chrono::steady_clock::now(), size};
  if (relay_url) entry.relay_hints.insert(std::move(*relay_url));
  related_.entries.emplace(event.id, std::move(entry));
  enforce_bounds(related_.entries);
  return true;
}

// Evicts the oldest entry, one per pass, until both the count and the byte total fit. The total is
// summed only once the count is within its limit. The caller must hold the related lock
// exclusively.
void RejectedEventsIndex::enforce_bounds(std::unordered_map<pn::EventId, RelatedDependencyEntry>& entries) {
  for (;;) {
    if (entries.size() <= kMaxRelatedDependencyEntries) {
      std::size_t total = 0;
      for (const auto& [id, e] : entries) total += e.serialized_size;
      if (entries.empty() || total <= kMaxRelatedDependencyBytes) return;
    }
    auto oldest = entries.begin();
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      const auto& [id, e] = *it;
      // Equal instants are settled by the smaller id, so the choice doesn't depend on the hash
      // map's iteration order.
      if (e.rejected_at < oldest->second.rejected_at ||
          (e.rejected_at == oldest->second.rejected_at && id < oldest->first))
        oldest = it;
    }
    entries.erase(oldest);
  }
}

// Locks one part at a time and stops at the first hit, so it isn't a snapshot across all four.
bool RejectedEventsIndex::contains(const pn::EventId& id) const {
  const auto now = std::chrono::steady_clock::now();
  {
    std::shared_lock lock(hot_.mu);
    // Presence alone counts here; no age is compared, unlike in the three parts below.
    if (hot_.entries.contains(id)) return true;
  }
  {
    std::shared_lock lock(cold_.mu);
    auto it = cold_.entries.find(id);
    if (it != cold_.entries.end() && live(it->second.rejected_at, cold_.expiry, now)) return true;
  }
  {
    std::shared_lock lock(unrecoverable_.mu);
    auto it = unrecoverable_.entries.find(id);
    if (it != unrecoverable_.entries.end() && live(it->second.rejected_at, unrecoverable_.expiry, now)) return true;
  }
  std::shared_lock lock(related_.mu);
  auto it = related_.entries.find(id);
  return it != related_.entries.end() && live(it->second.rejected_at, related_.expiry, now);
}

// Unrecoverable entries are left in place, so `contains` can still answer true for the id
// afterwards.
void RejectedEventsIndex::remove(const pn::EventId& id) {
  {
    std::unique_lock lock(hot_.mu);
    hot_.entries.erase(id);
  }
  {
    std::unique_lock lock(cold_.mu);
    cold_.entries.erase(id);
  }
  std::unique_lock lock(related_.mu);
  related_.entries.erase(id);
}

// Holds all four locks for one consistent view. Ages aren't checked, so expired ids are included;
// an id present in several parts appears once.
std::set<pn::EventId> RejectedEventsIndex::get_all_event_ids() const {
  std::shared_lock l1(hot_.mu);
  std::shared_lock l2(cold_.mu);
  std::shared_lock l3(unrecoverable_.mu);
  std::shared_lock l4(related_.mu);
  std::set<pn::EventId> out;
  for (const auto& [id, e] : hot_.entries) out.insert(id);
  for (const auto& [id, e] : cold_.entries) out.insert(id);
  for (const auto& [id, e] : unrecoverable_.entries) out.insert(id);
  for (const auto& [id, e] : related_.entries) out.insert(id);
  return out;
}

// Counts stored entries, expired ones included.
std::size_t RejectedEventsIndex::related_len() const {
  std::shared_lock lock(related_.mu);
  return related_.entries.size();
}

}  // namespace vesk::sync
