#pragma once
// The memory of events other relays delivered and the write policy refused:
// refused announcements and state events in full for a short while (hot
// cache) and without the event for days (cold index), events that can never
// be judged again (unrecoverable), and refused related events with what they
// reference (bounded in count and bytes). It survives restarts in
// "rejected-events-cache.json".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "src/nostr/policy/nip34_write_policy.hpp"

namespace vesk::sync {

using MonoTime = std::chrono::steady_clock::time_point;

enum class EventType { Announcement, State };
enum class RejectionReason { DoesNotListService, MaintainerNotYetValid, Other };

std::string_view event_type_name(EventType t);
std::string_view rejection_reason_name(RejectionReason r);
std::optional<EventType> event_type_from_name(std::string_view name);
std::optional<RejectionReason> rejection_reason_from_name(std::string_view name);

struct HotCacheEntry {
  platform::nostr::Event event;
  platform::nostr::PublicKey pubkey;
  std::string identifier;
  EventType event_type = EventType::Announcement;
  std::set<std::string> relay_hints;
  RejectionReason reason = RejectionReason::Other;
  MonoTime cached_at;
};

struct ColdIndexEntry {
  platform::nostr::PublicKey pubkey;
  std::string identifier;
  EventType event_type = EventType::Announcement;
  std::set<std::string> relay_hints;
  RejectionReason reason = RejectionReason::Other;
  MonoTime rejected_at;
};

struct UnrecoverableEntry {
  std::uint16_t kind = 0;
  MonoTime rejected_at;
};

struct RelatedDependencyEntry {
  platform::nostr::Event event;
  std::set<platform::nostr::EventId> event_refs;
  std::set<std::string> addressable_refs;
  std::set<std::string> relay_hints;
  MonoTime rejected_at;
  std::size_t serialized_size = 0;
};

inline constexpr std::size_t kMaxRelatedEventBytes = 131072;
inline constexpr std::size_t kMaxRelatedDependencyEntries = 1024;
inline constexpr std::size_t kMaxRelatedDependencyBytes = 8388608;

inline constexpr const char* kRejectedEventsCacheFile = "rejected-events-cache.json";

// One part: its entries under one readers-writer lock, and its expiry.
template <class Entry>
struct IndexPart {
  explicit IndexPart(std::chrono::seconds e) : expiry(e) {}
  mutable std::shared_mutex mu;
  std::unordered_map<platform::nostr::EventId, Entry> entries;  // guarded by mu
  const std::chrono::seconds expiry;
};

class RejectedEventsIndex final : public nostr::policy::RejectedEventsIndex {
 public:
  // The hot cache expires after `hot`, the other parts after `cold`.
  RejectedEventsIndex(std::chrono::seconds hot, std::chrono::seconds cold);

  void add_announcement_from_relay(const platform::nostr::Event& event, const platform::nostr::PublicKey& pubkey,
                                   std::string identifier, RejectionReason reason,
                                   std::optional<std::string> relay_url);
  void add_state_from_relay(const platform::nostr::Event& event, const platform::nostr::PublicKey& pubkey,
                            std::string identifier, RejectionReason reason, std::optional<std::string> relay_url);
  // The first kind and time stay when the id is known already.
  void add_unrecoverable(const platform::nostr::EventId& id, std::uint16_t kind);
  // False when the event's JSON is over kMaxRelatedEventBytes; a known id
  // only gains the relay.
  bool add_related_from_relay(const platform::nostr::Event& event, std::set<platform::nostr::EventId> event_refs,
                              std::set<std::string> addressable_refs, std::optional<std::string> relay_url);

  // Hot entries count whatever their age; the other parts only while live.
  bool contains(const platform::nostr::EventId& id) const;
  // Forgets the id everywhere but in the unrecoverable part.
  void remove(const platform::nostr::EventId& id) override;
  // Refused entries of the type recorded for (key, identifier) while live:
  // the cold index's ids and the hot cache's full events.
  nostr::policy::DependencyCandidates dependency_candidates(const platform::nostr::PublicKey& key,
                                                            std::string_view identifier,
                                                            nostr::policy::RefusedEntryType type) const override;
  // Every id of every part, expired ones included.
  std::set<platform::nostr::EventId> get_all_event_ids() const;
  std::size_t related_len() const;

  // Blocking (JSON encoding and an atomic file write). Snapshots every part,
  // expired entries included, with each entry's age in place of its instant.
  platform::Result<void> save_to_disk(const std::filesystem::path& path) const;
  // Blocking. All or nothing: the file is read and parsed before anything is
  // inserted. Ages are re-based so the time the server was down counts.
  platform::Result<void> restore_from_disk(const std::filesystem::path& path);

  // Evicts the oldest entries (smaller id first on equal instants) until
  // both bounds hold; the caller holds the part's write lock.
  static void enforce_bounds(std::unordered_map<platform::nostr::EventId, RelatedDependencyEntry>& entries);

 private:
  void add_hot_and_cold(const platform::nostr::Event& event, const platform::nostr::PublicKey& pubkey,
                        std::string identifier, EventType type, RejectionReason reason,
                        std::optional<std::string> relay_url);

  IndexPart<HotCacheEntry> hot_;
  IndexPart<ColdIndexEntry> cold_;
  IndexPart<UnrecoverableEntry> unrecoverable_;
  IndexPart<RelatedDependencyEntry> related_;
};

}  // namespace vesk::sync
