#pragma once
// The reference graph of an announcement's cascade deletion: which events
// the announcement's versions and their neighbours reference, which of them
// stay accepted for another reason ("retained"), and which lose the only
// reason they were accepted for ("deletable"). Pure computation on loaded
// events; loading belongs to the cascade deletion.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/nostr/event.hpp"

namespace vesk::nostr::lifecycle::deletion::cascade {

// One referenceable thing: an event by id, or an address text compared
// byte for byte as written.
struct RefKey {
  bool is_address = false;
  platform::nostr::EventId id{};
  std::string address;

  static RefKey event(const platform::nostr::EventId& id) { return RefKey{false, id, {}}; }
  static RefKey at(std::string address) { return RefKey{true, {}, std::move(address)}; }
  friend bool operator==(const RefKey&, const RefKey&) = default;
};

struct RefKeyHash {
  std::size_t operator()(const RefKey& k) const noexcept {
    return k.is_address ? std::hash<std::string>{}(k.address) * 31 + 1 : std::hash<platform::nostr::EventId>{}(k.id);
  }
};

using IdSet = std::unordered_set<platform::nostr::EventId>;
using KeySet = std::unordered_set<RefKey, RefKeyHash>;

struct CascadeGraph {
  std::unordered_map<platform::nostr::EventId, platform::nostr::Event> events;
  std::unordered_map<platform::nostr::EventId, KeySet> outgoing_refs;
  std::unordered_map<RefKey, IdSet, RefKeyHash> providers;
  std::unordered_map<RefKey, IdSet, RefKeyHash> incoming_refs;

  void add_event(const platform::nostr::Event& event);
  // The sum of the sizes of the incoming sets, kept as events are added.
  std::size_t edge_count() const { return edges_; }

 private:
  std::size_t edges_ = 0;
};

// An address a reference may name: an addressable kind with its
// identifier, or a replaceable kind without one.
struct AcceptedAddress {
  platform::nostr::Kind kind = 0;
  std::string key_hex;  // 64 hex digits, as written
  std::optional<std::string> identifier;
};

// "<kind>:<author hex>:<d>" (addressable; announcements with an empty
// identifier when they have no `d`), "<kind>:<author hex>" (replaceable),
// none for other kinds.
std::optional<std::string> event_address(const platform::nostr::Event& event);
std::optional<AcceptedAddress> parse_accepted_address_ref(std::string_view text);
KeySet extract_accepted_reference_keys(const platform::nostr::Event& event);
// Requests, holding and history records: their references are never
// followed.
bool should_not_recurse_through(const platform::nostr::Event& event);
// State events are handled by the coordinate deletion, not by the graph.
bool should_exclude_from_generic_graph(const platform::nostr::Event& event);
bool event_references_kept_repo_announcement(const platform::nostr::Event& event, const CascadeGraph& graph,
                                             const IdSet& retained);

// The events that stay accepted once the deleted versions are gone: other
// announcements, lists of servers, pull requests aimed at this service's
// contributor endpoint, and what references or is referenced by them.
IdSet compute_retained_events(const CascadeGraph& graph, const IdSet& deleted_versions,
                              std::string_view service_address);
// Every node neither retained nor a deleted version, leaving out state
// events and the never-followed kinds.
IdSet compute_deletable_events(const CascadeGraph& graph, const IdSet& retained, const IdSet& deleted_versions);

// The bounds of one cascade.
struct CascadeLimits {
  std::size_t max_nodes = 50'000;
  std::size_t max_edges = 250'000;
  std::size_t max_orphans = 20'000;
};

struct CascadeExpansionError {
  enum class Kind { Query, NodeCapExceeded, EdgeCapExceeded };
  Kind kind = Kind::Query;
  std::string message;  // Query
  std::size_t cap = 0;  // the caps
  std::string display() const;
};

}  // namespace vesk::nostr::lifecycle::deletion::cascade
