#pragma once
// MemoryStore: signed events kept in process memory, without persistence,
// under acceptance rules of its own (ephemeral, duplicate, deleted, vanished,
// expired, replaceable and addressable supersession, optional NIP-09 and
// NIP-62 processing). Every accepted event is allocated once and shared by
// the ordered set and all indexes. Optionally bounded: when full, the oldest
// event makes room for a newer one.
//
// Not safe for concurrent use by itself; MemoryDatabase puts it behind an
// async read/write lock.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/nostr/tags.hpp"

namespace pellam {

struct MemoryOptions {
  bool process_nip09 = false;
  bool process_nip62 = false;
  std::optional<platform::nostr::RelayUrl> relay_url;
  std::string debug() const;
};

using SharedEvent = std::shared_ptr<const platform::nostr::Event>;

// Result order: newest first, equal times by ascending id.
struct SharedEventOrder {
  bool operator()(const SharedEvent& a, const SharedEvent& b) const { return platform::nostr::EventOrder{}(*a, *b); }
};
using EventSet = std::set<SharedEvent, SharedEventOrder>;

// An ordered set with an optional maximum size. When full it admits a new
// element only if it sorts before the last one, which it then evicts.
class CappedEventSet {
 public:
  struct Insertion {
    bool inserted = false;
    SharedEvent evicted;
  };
  explicit CappedEventSet(std::optional<std::size_t> max) : max_(max) {}
  // Whether insert() would keep the event.
  bool admits(const platform::nostr::Event& e) const;
  Insertion insert(SharedEvent e);
  bool erase(const SharedEvent& e) { return set_.erase(e) > 0; }
  void clear() { set_.clear(); }
  const EventSet& set() const { return set_; }
  std::size_t size() const { return set_.size(); }
  std::optional<std::size_t> max() const { return max_; }

 private:
  std::optional<std::size_t> max_;
  EventSet set_;
};

struct KindAuthor {
  platform::nostr::Kind kind = 0;
  platform::nostr::PublicKey author;
  friend bool operator==(const KindAuthor&, const KindAuthor&) = default;
};
struct KindAuthorHash {
  std::size_t operator()(const KindAuthor& k) const noexcept {
    return std::hash<platform::nostr::PublicKey>{}(k.author) ^ (static_cast<std::size_t>(k.kind) * 0x9E3779B97F4A7C15ull);
  }
};

// How a filter reaches its candidates.
enum class QueryPattern { ByCoordinate, ByKindAndAuthor, ByAuthor, Scan };
QueryPattern query_pattern(const platform::nostr::Filter& filter);

class MemoryStore {
 public:
  // The answer of internal_query: the whole store, or the matching events in
  // result order.
  struct WholeStore {};
  using Answer = std::variant<WholeStore, std::vector<SharedEvent>>;

  // max_events: none for unbounded; otherwise a positive bound.
  MemoryStore(std::optional<std::size_t> max_events, MemoryOptions options);
  // Unbounded, both processing flags off, no relay URL.
  static MemoryStore make_default() { return MemoryStore(std::nullopt, MemoryOptions{}); }

  corvex::SaveEventStatus index_event(const platform::nostr::Event& event);
  // The same, keeping the event itself instead of a copy when it is stored.
  corvex::SaveEventStatus index_event(platform::nostr::Event&& event);
  corvex::Events query(platform::nostr::Filter filter) const;
  std::vector<corvex::NegentropyItem> negentropy_items(platform::nostr::Filter filter) const;
  void delete_events(platform::nostr::Filter filter);
  // Forgets every event and all deletion memory; keeps options and capacity.
  void clear();

  Answer internal_query(platform::nostr::Filter filter) const;
  std::size_t count(platform::nostr::Filter filter) const;
  corvex::DatabaseEventStatus check_id(const platform::nostr::EventId& id) const;
  std::optional<platform::nostr::Event> event_by_id(const platform::nostr::EventId& id) const;

  std::size_t size() const { return events_.size(); }
  const MemoryOptions& options() const { return options_; }
  std::string debug() const;

 private:
  std::vector<SharedEvent> internal_query_by_kind_and_author(platform::nostr::Kind kind,
                                                             const platform::nostr::PublicKey& author,
                                                             std::optional<platform::nostr::Timestamp> since,
                                                             std::optional<platform::nostr::Timestamp> until) const;
  SharedEvent internal_query_param_replaceable(platform::nostr::Kind kind, const platform::nostr::PublicKey& author,
                                               const std::string& identifier,
                                               std::optional<platform::nostr::Timestamp> since,
                                               std::optional<platform::nostr::Timestamp> until) const;
  // owned, when given, is the event itself and may be moved into the store.
  corvex::SaveEventStatus index_impl(const platform::nostr::Event& event, platform::nostr::Event* owned);
  bool has_coordinate_been_deleted(const platform::nostr::Coordinate& c, platform::nostr::Timestamp t) const;
  void process_deletion(const platform::nostr::Event& request, corvex::SaveEventStatus& status,
                        std::unordered_set<platform::nostr::EventId>& discard);
  void handle_request_to_vanish(const platform::nostr::PublicKey& author);
  void discard_events(const std::unordered_set<platform::nostr::EventId>& ids);
  // Removes an event that has already left events_ from every index.
  void discard_event(const SharedEvent& e);
  void unindex(const SharedEvent& e);

  MemoryOptions options_;
  CappedEventSet events_;
  std::unordered_map<platform::nostr::EventId, SharedEvent> ids_;
  std::unordered_map<platform::nostr::PublicKey, EventSet> author_index_;
  std::unordered_map<KindAuthor, EventSet, KindAuthorHash> kind_author_index_;
  std::unordered_map<platform::nostr::Coordinate, SharedEvent> param_replaceable_index_;
  std::unordered_set<platform::nostr::EventId> deleted_ids_;
  std::unordered_map<platform::nostr::Coordinate, platform::nostr::Timestamp> deleted_coordinates_;
  std::unordered_set<platform::nostr::PublicKey> vanished_public_keys_;
};

// Whether stored event s supersedes new event n: s is newer, or equally old
// with a smaller id.
bool has_event_been_replaced(const platform::nostr::Event& s, const platform::nostr::Event& n);

}  // namespace pellam
