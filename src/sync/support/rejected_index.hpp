#pragma once
// The memory of events other relays delivered and the write policy refused:
// refused announcements and state events in full for a short while (hot
// cache) and without the event for days (cold index), events that can never
// be judged again (unrecoverable), and refused related events with what they
// reference (bounded in count and bytes). It survives restarts in
// "rejected-events-cache.json".
//
// Any relay can send endless distinct refused events, so every part is
// bounded: the oldest entries go first, and no single relay may hold more
// than a quarter of a part's bound.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "src/nostr/policy/nip34_write_policy.hpp"
#include "src/sync/support/metrics.hpp"
#include "src/util/clock.hpp"

namespace vesk::sync {

enum class EventType { Announcement, State };
enum class RejectionReason { DoesNotListService, MaintainerNotYetValid, Other };

// The names of the cache file ("Announcement", "DoesNotListService", ...).
std::string_view event_type_name(EventType t);
std::string_view rejection_reason_name(RejectionReason r);
std::optional<EventType> event_type_from_name(std::string_view name);
std::optional<RejectionReason> rejection_reason_from_name(std::string_view name);
// The metric label: "announcement" or "state".
std::string_view event_type_label(EventType t);

struct HotCacheEntry {
  platform::nostr::Event event;
  platform::nostr::PublicKey pubkey;
  std::string identifier;
  EventType event_type = EventType::Announcement;
  std::set<std::string> relay_hints;
  RejectionReason reason = RejectionReason::Other;
  MonoTime cached_at;
  // The relay the entry counts against, and the event's compact JSON size,
  // for the bounds of the part.
  std::optional<std::string> source;
  std::size_t serialized_size = 0;
};

struct ColdIndexEntry {
  platform::nostr::PublicKey pubkey;
  std::string identifier;
  EventType event_type = EventType::Announcement;
  std::set<std::string> relay_hints;
  RejectionReason reason = RejectionReason::Other;
  MonoTime rejected_at;
  std::optional<std::string> source;
};

struct UnrecoverableEntry {
  std::uint16_t kind = 0;
  MonoTime rejected_at;
  std::optional<std::string> source;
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
// Bounds of the other three parts.
inline constexpr std::size_t kMaxHotCacheEntries = 10000;
inline constexpr std::size_t kMaxHotCacheBytes = 64ull * 1024 * 1024;
inline constexpr std::size_t kMaxColdIndexEntries = 200000;
inline constexpr std::size_t kMaxUnrecoverableEntries = 200000;
// One relay holds at most bound / kRelayShareDivisor of a part.
inline constexpr std::size_t kRelayShareDivisor = 4;

// Live while the age (zero when `at` is in the future) is below the expiry.
inline bool is_live(MonoTime at, std::chrono::seconds expiry, MonoTime now) { return now < at || now - at < expiry; }

inline constexpr const char* kRejectedEventsCacheFile = "rejected-events-cache.json";

// Entries ordered by their instant (then id), overall and per source relay,
// so that sweeps and evictions take the oldest without scanning the map.
class AgeOrder {
 public:
  using Key = std::pair<MonoTime, platform::nostr::EventId>;
  void insert(const Key& key, const std::optional<std::string>& source, std::size_t bytes);
  // The same, cheap when keys arrive in ascending order.
  void insert_ascending(const Key& key, const std::optional<std::string>& source, std::size_t bytes);
  void erase(const Key& key, const std::optional<std::string>& source, std::size_t bytes);
  void clear();
  bool empty() const { return all_.empty(); }
  const Key& oldest() const { return *all_.begin(); }
  std::size_t bytes() const { return bytes_; }
  // The relay's count and bytes, and its oldest entry (only when count > 0).
  std::size_t relay_count(const std::string& relay) const;
  std::size_t relay_bytes(const std::string& relay) const;
  const Key& relay_oldest(const std::string& relay) const;

 private:
  struct Share {
    std::set<Key> keys;
    std::size_t bytes = 0;
  };
  std::set<Key> all_;
  std::unordered_map<std::string, Share> by_relay_;
  std::size_t bytes_ = 0;
};

// One part: its entries under one readers-writer lock, and its expiry. With
// bounds (max_entries > 0) the part keeps its age order and evicts.
template <class Entry>
struct IndexPart {
  IndexPart(std::chrono::seconds e, std::size_t max_entries = 0, std::size_t max_bytes = 0)
      : expiry(e), max_entries(max_entries), max_bytes(max_bytes) {}
  mutable std::shared_mutex mu;
  std::unordered_map<platform::nostr::EventId, Entry> entries;  // guarded by mu
  AgeOrder order;                                                // guarded by mu
  const std::chrono::seconds expiry;
  const std::size_t max_entries;
  const std::size_t max_bytes;

  // All of these need the write lock.
  // Inserts or replaces, then evicts until the bounds hold; the entry just
  // put may be evicted itself.
  void put(const platform::nostr::EventId& id, Entry entry);
  // Many at once (a restore): the same result as putting them one by one
  // oldest first, in one sorted pass.
  void put_many(std::vector<std::pair<platform::nostr::EventId, Entry>> batch);
  bool erase(const platform::nostr::EventId& id);
  // Removes every entry whose age has reached the expiry.
  std::size_t sweep(MonoTime now);
  void enforce(const std::optional<std::string>& source);
};

struct DependencyCandidateLists {
  std::vector<platform::nostr::EventId> ids;       // from the cold index
  std::vector<platform::nostr::Event> hot_events;  // from the hot cache
};

class RejectedEventsIndex final : public nostr::policy::RejectedEventsIndex {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // The hot cache expires after `hot`, the other parts after `cold`. The
  // clocks are seams for tests; empty means the real ones.
  RejectedEventsIndex(std::chrono::seconds hot, std::chrono::seconds cold, MonoClock clock = {},
                      WallClock wall = {});
  // The same, publishing part sizes and sweep counts; the size gauges are
  // published at once.
  RejectedEventsIndex(std::chrono::seconds hot, std::chrono::seconds cold, std::optional<SyncMetrics> metrics,
                      MonoClock clock = {}, WallClock wall = {});
  static std::shared_ptr<RejectedEventsIndex> with_metrics(std::chrono::seconds hot, std::chrono::seconds cold,
                                                           std::optional<SyncMetrics> metrics);

  void add_announcement_from_relay(const platform::nostr::Event& event, const platform::nostr::PublicKey& pubkey,
                                   std::string identifier, RejectionReason reason,
                                   std::optional<std::string> relay_url);
  void add_state_from_relay(const platform::nostr::Event& event, const platform::nostr::PublicKey& pubkey,
                            std::string identifier, RejectionReason reason, std::optional<std::string> relay_url);
  // The first kind and time stay when the id is known already. The relay,
  // when known, is only charged for the part's bound.
  void add_unrecoverable(const platform::nostr::EventId& id, std::uint16_t kind,
                         std::optional<std::string> relay_url = std::nullopt);
  // False when the event's JSON is over kMaxRelatedEventBytes; a known id
  // only gains the relay.
  bool add_related_from_relay(const platform::nostr::Event& event, std::set<platform::nostr::EventId> event_refs,
                              std::set<std::string> addressable_refs, std::optional<std::string> relay_url);

  // Hot entries count whatever their age; the other parts only while live.
  bool contains(const platform::nostr::EventId& id) const;
  // A live related entry, or a live cold entry still waiting for a maintainer.
  bool is_dependency_pending(const platform::nostr::EventId& id) const;
  // Forgets the id everywhere but in the unrecoverable part.
  void remove(const platform::nostr::EventId& id) override;
  // Live entries filed under (key, identifier), of the type when one is
  // given, refused for a reason other than Other: the cold index's ids and
  // the hot cache's full events.
  DependencyCandidateLists dependency_candidates(const platform::nostr::PublicKey& key, std::string_view identifier,
                                                 std::optional<EventType> type) const;
  nostr::policy::DependencyCandidates dependency_candidates(const platform::nostr::PublicKey& key,
                                                            std::string_view identifier,
                                                            nostr::policy::RefusedEntryType type) const override;
  // The union of the relay hints of the matching cold entries.
  std::set<std::string> dependency_relay_hints(const platform::nostr::PublicKey& key, std::string_view identifier,
                                               std::optional<EventType> type) const;
  // Every id of every part, expired ones included.
  std::set<platform::nostr::EventId> get_all_event_ids() const;
  // Live waiting related events linked to `accepted` by id or coordinate in
  // either direction, oldest first, then by id.
  std::vector<platform::nostr::Event> related_candidates_resolved_by(const platform::nostr::Event& accepted) const;
  std::size_t related_len() const;
  std::size_t hot_len() const;
  std::size_t cold_len() const;
  std::size_t unrecoverable_len() const;

  // Sweeps both parts whatever the entries' type; the label ("announcement"
  // or "state") only picks the metric series. (hot removed, cold removed).
  std::pair<std::size_t, std::size_t> cleanup_expired_for_type(std::string_view label);
  std::size_t cleanup_expired_unrecoverable();
  std::size_t cleanup_expired_related();

  // The compact NIP-01 JSON length.
  static std::optional<std::size_t> serialized_event_bytes(const platform::nostr::Event& event);
  // "kind:pubkey" for replaceable kinds, "kind:pubkey:d" for addressable
  // ones with a first "d" tag that has a value; otherwise none.
  static std::optional<std::string> event_coordinate(const platform::nostr::Event& event);

  // Blocking (JSON encoding and an atomic file write). Snapshots every part,
  // expired entries included, with each entry's age in place of its instant.
  platform::Result<void> save_to_disk(const std::filesystem::path& path) const;
  // Blocking. The file is read and parsed before anything is inserted; a bad
  // file restores nothing. Records whose event fails its id or signature
  // check, or is filed under another id, are dropped alone. Ages are
  // re-based so the time the server was down counts.
  platform::Result<void> restore_from_disk(const std::filesystem::path& path);

  // Evicts the oldest entries (smaller id first on equal instants) until
  // both bounds hold; the caller holds the part's write lock.
  static void enforce_bounds(std::unordered_map<platform::nostr::EventId, RelatedDependencyEntry>& entries);

 private:
  void add_hot_and_cold(const platform::nostr::Event& event, const platform::nostr::PublicKey& pubkey,
                        std::string identifier, EventType type, RejectionReason reason,
                        std::optional<std::string> relay_url);
  MonoTime now() const { return read_clock(clock_); }
  std::chrono::system_clock::time_point wall_now() const;
  // Sets both size gauges of one label to the parts' totals.
  void publish_sizes(std::string_view label) const;

  std::optional<SyncMetrics> metrics_;
  MonoClock clock_;
  WallClock wall_;
  IndexPart<HotCacheEntry> hot_;
  IndexPart<ColdIndexEntry> cold_;
  IndexPart<UnrecoverableEntry> unrecoverable_;
  IndexPart<RelatedDependencyEntry> related_;
};

}  // namespace vesk::sync
