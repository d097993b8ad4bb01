/*
 * Works out which relay to ask for which items, from repository announcements and relay lists.
 * Announcements give each author and listed maintainer the coordinates they belong to. Relay lists
 * are reduced to canonical keys with an optional read or write marker, from which the inbox,
 * outbox and mailbox selections are drawn. The overlay builders join items and relays by author
 * and turn the mapping round, so that it leads from relay to items. Root overlays can then be
 * merged into existing relay targets.
 */
#include "src/sync/discovery/discovery.hpp"

#include "platform/nostr/relay_url.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/sync/discovery/target_hygiene.hpp"

namespace vesk::sync::discovery {

void detail::keep_newest(std::optional<pn::Event>& held, const pn::Event& candidate) {
  // Equal times go to the smaller id, so the winner does not depend on the order in which
  // candidates arrive.
  if (!held || candidate.created_at > held->created_at ||
      (candidate.created_at == held->created_at && candidate.id < held->id))
    held = candidate;
}

AuthorRepositories accepted_repository_author_repositories(const std::vector<pn::Event>& announcements,
                                                           const RepoSyncIndex& index) {
  AuthorRepositories out;
  for (const auto& e : announcements) {
    if (e.kind != kAnnouncementKind) continue;
    const std::string* identifier = nullptr;
    for (const auto& tag : e.tags)
      if (tag.size() >= 2 && tag[0] == "d") {
        identifier = &tag[1];
        break;
      }
    if (!identifier) continue;
    std::string coordinate = "30617:" + e.pubkey.hex() + ":" + *identifier;
    auto entry = index.find(coordinate);
    // An announcement whose coordinate is missing from the index, or is marked purgatory_only
    // there, gives nothing to its author or its maintainers.
    if (entry == index.end() || entry->second.purgatory_only) continue;
    out[e.pubkey].insert(coordinate);
    auto announcement = nostr::events::RepositoryAnnouncement::from_event(e);
    if (!announcement) continue;  // the author keeps the coordinate
    for (const auto& text : announcement->listed_maintainers())
      if (auto key = pn::PublicKey::from_hex(text)) out[*key].insert(coordinate);
  }
  return out;
}

AuthorRoots mailbox_author_roots(const std::vector<AcceptedRoot>& roots,
                                 const std::vector<std::pair<pn::PublicKey, RootEventIds>>& extra) {
  AuthorRoots out;
  for (const auto& r : roots) out[r.author].insert(r.root_id);
  for (const auto& [author, ids] : extra) out[author].insert(ids.begin(), ids.end());
  return out;
}

std::vector<RelayEntry> canonical_relay_entries(const pn::Event& event, const outbound::OutboundTargetPolicy& policy) {
  std::vector<RelayEntry> out;
  if (event.kind != kRelayListKind) return out;
  // Maps a key to its index in out, so repeats merge into the first entry and the order of first
  // appearance is kept.
  std::unordered_map<std::string, std::size_t> position;
  for (const auto& tag : event.tags) {
    if (tag.size() < 2 || tag[0] != "r") continue;
    auto url = pn::RelayUrl::parse(tag[1]);
    if (!url) continue;
    std::optional<RelayMarker> marker;
    if (tag.size() >= 3) {
      // A third element other than read or write rejects the tag; it is not treated as unmarked.
      if (tag[2] == "read") marker = RelayMarker::Read;
      else if (tag[2] == "write") marker = RelayMarker::Write;
      else continue;
    }
    if (!target_hygiene::accepts(tag[1], *url, policy)) continue;
    auto key = canonical_relay_key(url->to_string());
    if (!key) continue;
    auto [it, inserted] = position.try_emplace(*key, out.size());
    if (inserted) {
      out.push_back({std::move(*key), marker});
      continue;
    }
    auto& listed = out[it->second].marker;
    // No marker means both directions. Read followed by write for the same relay clears the
    // marker, read twice keeps read, and once cleared it is not set again.
    if (!(listed && marker && *listed == *marker)) listed.reset();
  }
  return out;
}

namespace {

RelayKeySet select(const pn::Event& event, const outbound::OutboundTargetPolicy& policy,
                   std::optional<RelayMarker> wanted, bool top_up_with_read) {
  RelayKeySet out;
  const auto entries = canonical_relay_entries(event, policy);
  // An unmarked relay matches whichever marker is wanted.
  for (const auto& e : entries)
    if (out.size() < kMaxRelaysPerSelection && (!e.marker || e.marker == wanted)) out.insert(e.relay_key);
  // Read relays come in a second pass, so they only fill places that the first pass left under the
  // cap.
  if (top_up_with_read)
    for (const auto& e : entries)
      if (out.size() < kMaxRelaysPerSelection && e.marker == RelayMarker::Read) out.insert(e.relay_key);
  return out;
}

template <class Items>
std::unordered_map<std::string, Items> build_overlay(const std::unordered_map<pn::PublicKey, Items>& items,
                                                     const AuthorRelays& relays, const AuthorSet& without_relay_list,
                                                     const std::unordered_set<std::string>& fallback) {
  std::unordered_map<std::string, Items> out;
  // An author with an empty relay set gets nothing from this loop. The fallback relays below serve
  // only authors named in without_relay_list, so having a list without usable relays is not the
  // same as having no list.
  for (const auto& [author, keys] : relays) {
    auto it = items.find(author);
    if (keys.empty() || it == items.end()) continue;
    for (const auto& relay : keys) out[relay].insert(it->second.begin(), it->second.end());
  }
  if (!fallback.empty())
    for (const auto& author : without_relay_list) {
      auto it = items.find(author);
      if (it == items.end()) continue;
      for (const auto& relay : fallback) out[relay].insert(it->second.begin(), it->second.end());
    }
  return out;
}

}  // namespace

RelayKeySet inbox_relays(const pn::Event& event, const outbound::OutboundTargetPolicy& policy) {
  return select(event, policy, RelayMarker::Read, false);
}

RelayKeySet outbox_relays(const pn::Event& event, const outbound::OutboundTargetPolicy& policy) {
  return select(event, policy, RelayMarker::Write, false);
}

RelayKeySet mailbox_relays(const pn::Event& event, const outbound::OutboundTargetPolicy& policy) {
  return select(event, policy, RelayMarker::Write, true);
}

RootOverlay build_inbox_root_overlay(const AuthorRoots& roots, const AuthorRelays& relays,
                                     const AuthorSet& without_relay_list, const std::unordered_set<std::string>& fallback) {
  return build_overlay(roots, relays, without_relay_list, fallback);
}

RepositoryOverlay build_mailbox_repository_overlay(const AuthorRepositories& repositories, const AuthorRelays& relays,
                                                   const AuthorSet& without_relay_list,
                                                   const std::unordered_set<std::string>& fallback) {
  return build_overlay(repositories, relays, without_relay_list, fallback);
}

void merge_inbox_roots(RelayTargets& targets, const RootOverlay& overlay) {
  // Indexing creates the target when the relay is new; for a known relay only root_events grows.
  for (const auto& [relay, ids] : overlay) targets[relay].root_events.insert(ids.begin(), ids.end());
}

}  // namespace vesk::sync::discovery
