#pragma once
// Relay-list discovery (NIP-65): the newest relay list and identity events
// of each participant, which repositories and root events each participant
// belongs to, the relays each relay list names (through the target
// hygiene), and the overlays that ask those relays about the participants'
// roots and repositories. Pure functions; the sync manager owns the results.
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/nostr/event.hpp"
#include "src/outbound/policy.hpp"
#include "src/sync/manager/sync_state.hpp"
#include "src/sync/planning/algorithms.hpp"

namespace vesk::sync::discovery {

namespace pn = platform::nostr;

inline constexpr pn::Kind kMetadataKind = 0;
inline constexpr pn::Kind kRelayListKind = 10002;
inline constexpr pn::Kind kAnnouncementKind = 30617;
// Relays taken per author and selection.
inline constexpr std::size_t kMaxRelaysPerSelection = 4;

// One root event of an accepted repository, filled by the sync manager.
struct AcceptedRoot {
  std::string coordinate;
  pn::EventId root_id;
  pn::PublicKey author;
};

// A NIP-65 marker; no marker means both.
enum class RelayMarker { Read, Write };

struct RelayEntry {
  std::string relay_key;
  std::optional<RelayMarker> marker;
  friend bool operator==(const RelayEntry&, const RelayEntry&) = default;
};

using AuthorSet = std::unordered_set<pn::PublicKey>;
using RelayKeySet = std::unordered_set<std::string>;
using AuthorRelays = std::unordered_map<pn::PublicKey, RelayKeySet>;
using AuthorRepositories = std::unordered_map<pn::PublicKey, RepoCoordinates>;
using AuthorRoots = std::unordered_map<pn::PublicKey, RootEventIds>;
using RootOverlay = std::unordered_map<std::string, RootEventIds>;
using RepositoryOverlay = std::unordered_map<std::string, RepoCoordinates>;

namespace detail {
// Keeps `candidate` under `held` when it is newer, or as new with a smaller id.
void keep_newest(std::optional<pn::Event>& held, const pn::Event& candidate);
}  // namespace detail

// The newest kind-10002 event of each author in the set. `events` is any
// range of events (a list, or the ordered set of a store query).
template <class Events>
std::unordered_map<pn::PublicKey, pn::Event> latest_relay_lists(const Events& events, const AuthorSet& authors) {
  std::unordered_map<pn::PublicKey, std::optional<pn::Event>> held;
  if (authors.empty()) return {};
  for (const pn::Event& e : events)
    if (e.kind == kRelayListKind && authors.contains(e.pubkey)) detail::keep_newest(held[e.pubkey], e);
  std::unordered_map<pn::PublicKey, pn::Event> out;
  for (auto& [author, e] : held) out.emplace(author, std::move(*e));
  return out;
}

// The newest kind-0 and kind-10002 event of each author in the set, sorted
// by author (hex) and then kind.
template <class Events>
std::vector<pn::Event> latest_identity_events(const Events& events, const AuthorSet& authors) {
  std::map<std::pair<pn::PublicKey, pn::Kind>, std::optional<pn::Event>> held;
  if (authors.empty()) return {};
  for (const pn::Event& e : events)
    if ((e.kind == kMetadataKind || e.kind == kRelayListKind) && authors.contains(e.pubkey))
      detail::keep_newest(held[{e.pubkey, e.kind}], e);
  std::vector<pn::Event> out;
  for (auto& [key, e] : held) out.push_back(std::move(*e));
  return out;
}

// Each accepted repository's coordinate under its author and every listed
// maintainer that is a hex public key.
AuthorRepositories accepted_repository_author_repositories(const std::vector<pn::Event>& announcements,
                                                           const RepoSyncIndex& index);

// Root ids by author, then the extra pairs united in.
AuthorRoots mailbox_author_roots(const std::vector<AcceptedRoot>& roots,
                                 const std::vector<std::pair<pn::PublicKey, RootEventIds>>& extra = {});

// The relay list's "r" entries that parse, pass the hygiene rules and have
// a canonical key, one per key in order of first appearance; a key given
// twice keeps a marker only when both name the same one.
std::vector<RelayEntry> canonical_relay_entries(const pn::Event& event, const outbound::OutboundTargetPolicy& policy);

// At most four relays each: read or unmarked; write or unmarked; write or
// unmarked topped up with read ones.
RelayKeySet inbox_relays(const pn::Event& event, const outbound::OutboundTargetPolicy& policy);
RelayKeySet outbox_relays(const pn::Event& event, const outbound::OutboundTargetPolicy& policy);
RelayKeySet mailbox_relays(const pn::Event& event, const outbound::OutboundTargetPolicy& policy);

// Relay key to the roots of the authors it serves; authors known to have
// no relay list go to every fallback relay.
RootOverlay build_inbox_root_overlay(const AuthorRoots& roots, const AuthorRelays& relays,
                                     const AuthorSet& without_relay_list, const std::unordered_set<std::string>& fallback);
RepositoryOverlay build_mailbox_repository_overlay(const AuthorRepositories& repositories, const AuthorRelays& relays,
                                                   const AuthorSet& without_relay_list,
                                                   const std::unordered_set<std::string>& fallback);

// Unites the overlay's root ids into the targets, creating targets as needed.
void merge_inbox_roots(RelayTargets& targets, const RootOverlay& overlay);

}  // namespace vesk::sync::discovery
