/*
 * Records refused events in separately locked parts and bounds what each holds. For the hot, cold
 * and unrecoverable parts, an entry goes through IndexPart::put, which keeps the entry map and its
 * AgeOrder in step and then calls enforce to evict the oldest ids. Sweeps use the same age order.
 * The related part shares the IndexPart type but leaves its order unused, relying on
 * enforce_bounds and full scans. Lookups take shared locks and changes take exclusive ones, and
 * publish_sizes takes both the hot and cold locks itself, so it must run after the callers' locks
 * are released.
 */
#include "src/sync/support/rejected_index.hpp"

#include <algorithm>
#include <mutex>

namespace vesk::sync {

namespace pn = platform::nostr;

std::string_view event_type_name(EventType t) {
  return t == EventType::Announcement ? "Announcement" : "State";
}

std::string_view rejection_reason_name(RejectionReason r) {
  switch (r) {
    case RejectionReason::DoesNotListService: return "DoesNotListService";
    case RejectionReason::MaintainerNotYetValid: return "MaintainerNotYetValid";
    case RejectionReason::Other: return "Other";
  }
  // Reached only by a value outside the enumerators, which is then named like Other.
  return "Other";
}

// Matching is exact and case-sensitive: the metric label "announcement" gives nullopt here, as
// does any unknown name, so the caller decides what to do with it.
std::optional<EventType> event_type_from_name(std::string_view name) {
  if (name == "Announcement") return EventType::Announcement;
  if (name == "State") return EventType::State;
  return std::nullopt;
}

std::optional<RejectionReason> rejection_reason_from_name(std::string_view name) {
  if (name == "DoesNotListService") return RejectionReason::DoesNotListService;
  if (name == "MaintainerNotYetValid") return RejectionReason::MaintainerNotYetValid;
  if (name == "Other") return RejectionReason::Other;
  return std::nullopt;
}

std::string_view event_type_label(EventType t) { return t == EventType::Announcement ? "announcement" : "state"; }

namespace {

// These overloads let the IndexPart templates read the age and size of entries whose fields
// differ. They stand before the templates so that ordinary name lookup finds them there.
MonoTime instant_of(const HotCacheEntry& e) { return e.cached_at; }
MonoTime instant_of(const ColdIndexEntry& e) { return e.rejected_at; }
MonoTime instant_of(const UnrecoverableEntry& e) { return e.rejected_at; }
std::size_t bytes_of(const HotCacheEntry& e) { return e.serialized_size; }
// Zero is enough for this part and the next, as both are built without a byte bound and limited by
// count alone.
std::size_t bytes_of(const ColdIndexEntry&) { return 0; }
std::size_t bytes_of(const UnrecoverableEntry&) { return 0; }

}  // namespace

void AgeOrder::insert(const Key& key, const std::optional<std::string>& source, std::size_t bytes) {
  all_.insert(key);
  bytes_ += bytes;
  // An entry without a source counts towards the totals but against no relay's share.
  if (!source) return;
  auto& share = by_relay_[*source];
  share.keys.insert(key);
  share.bytes += bytes;
}

void AgeOrder::insert_ascending(const Key& key, const std::optional<std::string>& source, std::size_t bytes) {
  // The end hint makes the insertion amortized constant when the key sorts last. If the set
  // already holds later keys, the result is still right, only slower.
  all_.insert(all_.end(), key);
  bytes_ += bytes;
  if (!source) return;
  auto& share = by_relay_[*source];
  share.keys.insert(share.keys.end(), key);
  share.bytes += bytes;
}

// The key, source and byte count must equal those given at insertion. The totals are unsigned, so
// subtracting a different size would skew them or wrap them around.
void AgeOrder::erase(const Key& key, const std::optional<std::string>& source, std::size_t bytes) {
  all_.erase(key);
  bytes_ -= bytes;
  if (!source) return;
  auto it = by_relay_.find(*source);
  if (it == by_relay_.end()) return;
  it->second.keys.erase(key);
  it->second.bytes -= bytes;
  // Dropping an empty share keeps the map from growing with each relay once seen, and means that a
  // share found in the map has an oldest key.
  if (it->second.keys.empty()) by_relay_.erase(it);
}

void AgeOrder::clear() {
  all_.clear();
  by_relay_.clear();
  bytes_ = 0;
}

std::size_t AgeOrder::relay_count(const std::string& relay) const {
  auto it = by_relay_.find(relay);
  return it == by_relay_.end() ? 0 : it->second.keys.size();
}

std::size_t AgeOrder::relay_bytes(const std::string& relay) const {
  auto it = by_relay_.find(relay);
  return it == by_relay_.end() ? 0 : it->second.bytes;
}

const AgeOrder::Key& AgeOrder::relay_oldest(const std::string& relay) const {
  // An unknown relay makes at() throw, hence the callers' check that the count is above zero.
  return *by_relay_.at(relay).keys.begin();
}

template <class Entry>
void IndexPart<Entry>::put(const pn::EventId& id, Entry entry) {
  // Removes the old version first, because its key holds the old instant. Left in the order, that
  // key would charge the bytes twice and could evict the new entry by the old one's age.
  erase(id);
  order.insert({instant_of(entry), id}, entry.source, bytes_of(entry));
  // A separate copy, since the entry is moved from on the next line and the stored one may be
  // evicted while enforce still reads the source.
  auto source = entry.source;
  entries.insert_or_assign(id, std::move(entry));
  enforce(source);
}

template <class Entry>
void IndexPart<Entry>::put_many(std::vector<std::pair<pn::EventId, Entry>> batch) {
  // Entries go into the map as they come; only their keys are sorted.
  std::vector<AgeOrder::Key> keys;
  keys.reserve(batch.size());
  entries.reserve(entries.size() + batch.size());
  for (auto& [id, entry] : batch) {
    erase(id);
    keys.emplace_back(instant_of(entry), id);
    entries.insert_or_assign(id, std::move(entry));
  }
  // Pairs sort by instant and then id, the same order the sets use, which is what makes
  // insert_ascending cheap below.
  std::sort(keys.begin(), keys.end());
  std::set<std::string> sources;
  for (const auto& key : keys) {
    const Entry& e = entries.at(key.second);
    order.insert_ascending(key, e.source, bytes_of(e));
    if (e.source) sources.insert(*e.source);
  }
  // Bounds are applied only after the whole batch is in, so the part can exceed them for a while
  // under the lock. The last call covers the overall bound even when no entry in the batch had a
  // source.
  for (const auto& source : sources) enforce(source);
  enforce(std::nullopt);
}

template <class Entry>
bool IndexPart<Entry>::erase(const pn::EventId& id) {
  auto it = entries.find(id);
  if (it == entries.end()) return false;
  // Must come before the map erase, as the key, source and size are read from the stored entry.
  order.erase({instant_of(it->second), id}, it->second.source, bytes_of(it->second));
  entries.erase(it);
  return true;
}

// Stops at the first live entry, which works because one expiry applies to the whole part and the
// order runs oldest first. With an expiry of 60 s and ages of 90, 60 and 59 s, two entries go and
// the third stays.
template <class Entry>
std::size_t IndexPart<Entry>::sweep(MonoTime now) {
  std::size_t removed = 0;
  while (!order.empty() && !is_live(order.oldest().first, expiry, now)) {
    // The id is copied because erase destroys the set node that oldest() refers to.
    erase(pn::EventId(order.oldest().second));
    ++removed;
  }
  return removed;
}

// Trims the given relay to its share first, then the part to its total, so a relay over its share
// loses its own oldest entries before those of others are touched. A part with max_entries of zero
// is not bounded here at all.
template <class Entry>
void IndexPart<Entry>::enforce(const std::optional<std::string>& source) {
  if (max_entries == 0) return;
  if (source) {
    // For the hot cache this gives 10000 / 4 = 2500 entries and 64 MiB / 4 = 16 MiB per relay; for
    // the cold index, 200000 / 4 = 50000 entries.
    const std::size_t count_share = max_entries / kRelayShareDivisor;
    const std::size_t byte_share = max_bytes / kRelayShareDivisor;
    // The counts are read afresh each round. Once the relay's last entry is gone its share no
    // longer exists, and the count check keeps relay_oldest from being called.
    while (order.relay_count(*source) > count_share ||
           (max_bytes > 0 && order.relay_count(*source) > 0 && order.relay_bytes(*source) > byte_share))
      erase(pn::EventId(order.relay_oldest(*source).second));
  }
  while (entries.size() > max_entries || (max_bytes > 0 && !entries.empty() && order.bytes() > max_bytes))
    erase(pn::EventId(order.oldest().second));
}

// The member bodies live in this source file, so other files can link only against these
// instantiations. The related entry type has none, and no instant_of overload either, so put and
// sweep are not available for it.
template struct IndexPart<HotCacheEntry>;
template struct IndexPart<ColdIndexEntry>;
template struct IndexPart<UnrecoverableEntry>;

RejectedEventsIndex::RejectedEventsIndex(std::chrono::seconds hot, std::chrono::seconds cold, MonoClock clock,
                                         WallClock wall)
    : RejectedEventsIndex(hot, cold, std::nullopt, std::move(clock), std::move(wall)) {}

RejectedEventsIndex::RejectedEventsIndex(std::chrono::seconds hot, std::chrono::seconds cold,
                                         std::optional<SyncMetrics> metrics, MonoClock clock, WallClock wall)
    : metrics_(std::move(metrics)),
      clock_(std::move(clock)),
      wall_(std::move(wall)),
      hot_(hot, kMaxHotCacheEntries, kMaxHotCacheBytes),
      cold_(cold, kMaxColdIndexEntries),
      unrecoverable_(cold, kMaxUnrecoverableEntries),
      related_(cold) {
  publish_sizes("announcement");
  publish_sizes("state");
}

std::shared_ptr<RejectedEventsIndex> RejectedEventsIndex::with_metrics(std::chrono::seconds hot,
                                                                       std::chrono::seconds cold,
                                                                       std::optional<SyncMetrics> metrics) {
  return std::make_shared<RejectedEventsIndex>(hot, cold, std::move(metrics));
}

std::chrono::system_clock::time_point RejectedEventsIndex::wall_now() const {
  // An empty std::function tests false; calling it would throw std::bad_function_call.
  return wall_ ? wall_() : std::chrono::system_clock::now();
}

void RejectedEventsIndex::publish_sizes(std::string_view label) const {
  if (!metrics_) return;
  const auto hot = hot_len();
  const auto cold = cold_len();
  metrics_->rejected_hot_cache_current->with_labels({label}).set(static_cast<double>(hot));
  metrics_->rejected_cold_index_current->with_labels({label}).set(static_cast<double>(cold));
}

void RejectedEventsIndex::add_hot_and_cold(const pn::Event& event, const pn::PublicKey& pubkey,
                                           std::string identifier, EventType type, RejectionReason reason,
                                           std::optional<std::string> relay_url) {
  std::set<std::string> hints;
  if (relay_url) hints.insert(*relay_url);
  const std::size_t size = event.json_size();
  {
    // The hot and cold locks are taken one after the other, never together, so a reader may
    // briefly see the event in the hot cache only. A repeated event replaces its hot entry, which
    // restarts its age and leaves only the latest relay as hint.
    std::unique_lock lock(hot_.mu);
    hot_.put(event.id, HotCacheEntry{event, pubkey, identifier, type, hints, reason, now(), relay_url, size});
  }
  {
    std::unique_lock lock(cold_.mu);
    // A known id keeps its first instant, reason and source and only gains the hint, so repeated
    // deliveries do not prolong its stay in the cold index.
    if (auto it = cold_.entries.find(event.id); it != cold_.entries.end()) {
      it->second.relay_hints.insert(hints.begin(), hints.end());
    } else {
      cold_.put(event.id, ColdIndexEntry{pubkey, std::move(identifier), type, std::move(hints), reason, now(),
                                         std::move(relay_url)});
    }
  }
  publish_sizes(event_type_label(type));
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

void RejectedEventsIndex::add_unrecoverable(const pn::EventId& id, std::uint16_t kind,
                                            std::optional<std::string> relay_url) {
  std::unique_lock lock(unrecoverable_.mu);
  if (unrecoverable_.entries.contains(id)) return;
  unrecoverable_.put(id, UnrecoverableEntry{kind, now(), std::move(relay_url)});
}

bool RejectedEventsIndex::add_related_from_relay(const pn::Event& event, std::set<pn::EventId> event_refs,
                                                 std::set<std::string> addressable_refs,
                                                 std::optional<std::string> relay_url) {
  const auto size = serialized_event_bytes(event);
  // An event of exactly 131072 bytes is still accepted. The check runs before the lock is taken,
  // so oversized events do not hold up other threads.
  if (!size || *size > kMaxRelatedEventBytes) return false;
  std::unique_lock lock(related_.mu);
  if (auto it = related_.entries.find(event.id); it != related_.entries.end()) {
    if (relay_url) it->second.relay_hints.insert(std::move(*relay_url));
    return true;
  }
  RelatedDependencyEntry entry{event, std::move(event_refs), std::move(addressable_refs), {},
                               now(), *size};
  if (relay_url) entry.relay_hints.insert(std::move(*relay_url));
  related_.entries.emplace(event.id, std::move(entry));
  enforce_bounds(related_.entries);
  return true;
}

// Each round evicts one entry and measures again. The byte total is added up only once the count
// fits: 1025 entries lose one first, and 64 events of the maximum 131072 bytes fill the 8388608
// byte bound exactly, so a 65th forces an eviction. Every eviction scans the whole map, which the
// small count bound keeps affordable.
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
      if (e.rejected_at < oldest->second.rejected_at ||
          (e.rejected_at == oldest->second.rejected_at && id < oldest->first))
        oldest = it;
    }
    entries.erase(oldest);
  }
}

bool RejectedEventsIndex::contains(const pn::EventId& id) const {
  // Read once, so the parts are judged against the same instant.
  const auto now = this->now();
  {
    std::shared_lock lock(hot_.mu);
    if (hot_.entries.contains(id)) return true;
  }
  {
    std::shared_lock lock(cold_.mu);
    auto it = cold_.entries.find(id);
    if (it != cold_.entries.end() && is_live(it->second.rejected_at, cold_.expiry, now)) return true;
  }
  {
    std::shared_lock lock(unrecoverable_.mu);
    auto it = unrecoverable_.entries.find(id);
    if (it != unrecoverable_.entries.end() && is_live(it->second.rejected_at, unrecoverable_.expiry, now)) return true;
  }
  std::shared_lock lock(related_.mu);
  auto it = related_.entries.find(id);
  return it != related_.entries.end() && is_live(it->second.rejected_at, related_.expiry, now);
}

void RejectedEventsIndex::remove(const pn::EventId& id) {
  {
    std::unique_lock lock(hot_.mu);
    hot_.erase(id);
  }
  {
    std::unique_lock lock(cold_.mu);
    cold_.erase(id);
  }
  std::unique_lock lock(related_.mu);
  // Erased straight from the map, as this part keeps no age order to update.
  related_.entries.erase(id);
}

std::set<pn::EventId> RejectedEventsIndex::get_all_event_ids() const {
  // The four locks are held together so the ids form one consistent snapshot. Code that nests
  // these locks elsewhere must take them in the same order, or two threads could block each other.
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

std::size_t RejectedEventsIndex::related_len() const {
  std::shared_lock lock(related_.mu);
  return related_.entries.size();
}

std::size_t RejectedEventsIndex::hot_len() const {
  std::shared_lock lock(hot_.mu);
  return hot_.entries.size();
}

std::size_t RejectedEventsIndex::cold_len() const {
  std::shared_lock lock(cold_.mu);
  return cold_.entries.size();
}

std::size_t RejectedEventsIndex::unrecoverable_len() const {
  std::shared_lock lock(unrecoverable_.mu);
  return unrecoverable_.entries.size();
}

bool RejectedEventsIndex::is_dependency_pending(const pn::EventId& id) const {
  const auto now = this->now();
  {
    std::shared_lock lock(related_.mu);
    auto it = related_.entries.find(id);
    if (it != related_.entries.end() && is_live(it->second.rejected_at, related_.expiry, now)) return true;
  }
  std::shared_lock lock(cold_.mu);
  auto it = cold_.entries.find(id);
  // Cold entries refused for another reason do not count as pending, however recent they are.
  return it != cold_.entries.end() && it->second.reason == RejectionReason::MaintainerNotYetValid &&
         is_live(it->second.rejected_at, cold_.expiry, now);
}

// The first call takes all expired entries. If three announcements and two state events have
// expired from the cold index, a call with "announcement" counts five and a following one with
// "state" counts none.
std::pair<std::size_t, std::size_t> RejectedEventsIndex::cleanup_expired_for_type(std::string_view label) {
  std::size_t hot_removed = 0, cold_removed = 0;
  {
    std::unique_lock lock(hot_.mu);
    hot_removed = hot_.sweep(now());
  }
  {
    std::unique_lock lock(cold_.mu);
    cold_removed = cold_.sweep(now());
  }
  if (metrics_) {
    if (hot_removed > 0)
      metrics_->rejected_hot_cache_expired_total->with_labels({label}).inc(static_cast<double>(hot_removed));
    if (cold_removed > 0)
      metrics_->rejected_cold_index_expired_total->with_labels({label}).inc(static_cast<double>(cold_removed));
    publish_sizes(label);
  }
  return {hot_removed, cold_removed};
}

std::size_t RejectedEventsIndex::cleanup_expired_unrecoverable() {
  std::unique_lock lock(unrecoverable_.mu);
  return unrecoverable_.sweep(now());
}

std::size_t RejectedEventsIndex::cleanup_expired_related() {
  std::unique_lock lock(related_.mu);
  const auto now = this->now();
  // Without an age order the whole map is checked; erase_if returns the number removed.
  return std::erase_if(related_.entries,
                       [&](const auto& kv) { return !is_live(kv.second.rejected_at, related_.expiry, now); });
}

}  // namespace vesk::sync
