/*
 * Turns event tags into reference keys, links events into a graph by those keys, and computes
 * which nodes stay and which go. add_event records each reference in both directions and files the
 * event under its id and its address, so a key leads to the nodes that answer to it.
 * compute_retained_events spreads from a few seed events along the keys until nothing changes, and
 * compute_deletable_events takes what is left. Address keys match as plain text, so the form
 * printed by event_address decides which references find a node.
 */
#include "src/nostr/lifecycle/deletion/cascade.hpp"

#include <charconv>

#include "platform/nostr/kinds.hpp"
#include "src/quorl06/policy.hpp"

namespace vesk::nostr::lifecycle::deletion::cascade {

namespace pn = platform::nostr;

namespace {

constexpr pn::Kind kAnnouncement = 30617;
constexpr pn::Kind kState = 30618;

bool is_hex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// An unsigned 16-bit decimal with an optional leading '+'.
std::optional<pn::Kind> parse_kind(std::string_view s) {
  // from_chars takes no plus sign, so one is dropped here; a second one fails the digit test
  // below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Overflow sets ec, while a number that fits unsigned but not a kind needs the range test: 70000
  // parses and is refused, 65535 passes.
  if (ec != std::errc{} || end != s.data() + s.size() || value > 65535) return std::nullopt;
  return static_cast<pn::Kind>(value);
}

// The first `d` that has a value decides; a bare one-element `d` tag is passed over and the search
// goes on.
std::optional<std::string> first_d(const pn::Event& event) {
  for (const auto& tag : event.tags)
    if (tag.size() >= 2 && tag[0] == "d") return tag[1];
  return std::nullopt;
}

bool is_pull_request(const pn::Event& e) { return e.kind == 1618 || e.kind == 1619; }

bool never_grows(const pn::Event& e) { return should_exclude_from_generic_graph(e) || should_not_recurse_through(e); }

// The keys a node answers to: its id and, where it has one, its address.
void provided_keys(const pn::Event& e, KeySet& out) {
  out.insert(RefKey::event(e.id));
  if (auto a = event_address(e)) out.insert(RefKey::at(std::move(*a)));
}

}  // namespace

std::string CascadeExpansionError::display() const {
  switch (kind) {
    case Kind::NodeCapExceeded:
      return "cascade graph node cap exceeded (" + std::to_string(cap) + ")";
    case Kind::EdgeCapExceeded:
      return "cascade graph edge cap exceeded (" + std::to_string(cap) + ")";
    case Kind::Query:
      break;
  }
  return message;
}

std::optional<std::string> event_address(const pn::Event& event) {
  const std::string prefix = std::to_string(event.kind) + ":" + event.pubkey.hex();
  // Has to precede the addressable branch, which gives no address when `d` is absent.
  if (event.kind == kAnnouncement) return prefix + ":" + first_d(event).value_or("");
  if (pn::is_addressable(event.kind)) {
    auto d = first_d(event);
    if (!d) return std::nullopt;
    return prefix + ":" + *d;
  }
  if (pn::is_replaceable(event.kind)) return prefix;
  return std::nullopt;
}

std::optional<AcceptedAddress> parse_accepted_address_ref(std::string_view text) {
  const auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = text.find(':', first + 1);
  auto kind = parse_kind(text.substr(0, first));
  if (!kind) return std::nullopt;
  auto key = text.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  if (!is_hex64(key)) return std::nullopt;
  if (pn::is_addressable(*kind)) {
    if (second == std::string_view::npos) return std::nullopt;
    // All text past the second colon is the identifier, further colons included: 30617:KEY:a:b
    // yields a:b.
    return AcceptedAddress{*kind, std::string(key), std::string(text.substr(second + 1))};
  }
  if (pn::is_replaceable(*kind) && second == std::string_view::npos)
    return AcceptedAddress{*kind, std::string(key), std::nullopt};
  return std::nullopt;
}

KeySet extract_accepted_reference_keys(const pn::Event& event) {
  KeySet out;
  for (const auto& tag : event.tags) {
    if (tag.size() < 2 || tag[0].size() != 1) continue;
    char name = tag[0][0];
    const std::string& value = tag[1];
    // A `q` can hold either form. A hex id has no colon and an address has at least one, so the
    // colon picks the branch.
    if (name == 'q') name = value.find(':') != std::string::npos ? 'a' : 'e';
    if (name == 'a' || name == 'A') {
      // The parse only validates; the key keeps the value as written. A reference spelled
      // +30617:... is accepted, but equals no key from event_address, which prints the kind
      // without a sign.
      if (parse_accepted_address_ref(value)) out.insert(RefKey::at(value));
    } else if (name == 'e' || name == 'E') {
      if (is_hex64(value))
        if (auto id = pn::EventId::from_hex(value)) out.insert(RefKey::event(*id));
    }
  }
  return out;
}

bool should_not_recurse_through(const pn::Event& event) {
  return event.kind == 5 || event.kind == 62 || event.kind == 9905 || event.kind == 9906;
}

bool should_exclude_from_generic_graph(const pn::Event& event) { return event.kind == kState; }

void CascadeGraph::add_event(const pn::Event& event) {
  auto keys = extract_accepted_reference_keys(event);
  // Must run before outgoing_refs is overwritten, because the old entry lists the edges to take
  // back. erase returns 0 or 1, so edges_ falls only by what was there.
  if (auto old = outgoing_refs.find(event.id); old != outgoing_refs.end()) {
    // A replaced node: its former edges go first.
    for (const auto& key : old->second)
      if (auto in = incoming_refs.find(key); in != incoming_refs.end()) edges_ -= in->second.erase(event.id);
  }
  outgoing_refs[event.id] = keys;
  // An edge counts even while no loaded event provides its key, so references to absent events use
  // up the edge cap too.
  for (const auto& key : keys)
    if (incoming_refs[key].insert(event.id).second) ++edges_;
  if (auto address = event_address(event)) providers[RefKey::at(std::move(*address))].insert(event.id);
  providers[RefKey::event(event.id)].insert(event.id);
  events.insert_or_assign(event.id, event);
}

bool event_references_kept_repo_announcement(const pn::Event& event, const CascadeGraph& graph,
                                             const IdSet& retained) {
  auto out = graph.outgoing_refs.find(event.id);
  if (out == graph.outgoing_refs.end()) return false;
  // Only direct references count: the key must lead to a node that is both retained and an
  // announcement.
  for (const auto& key : out->second) {
    auto named = graph.providers.find(key);
    if (named == graph.providers.end()) continue;
    for (const auto& id : named->second) {
      if (!retained.contains(id)) continue;
      auto node = graph.events.find(id);
      if (node != graph.events.end() && node->second.kind == kAnnouncement) return true;
    }
  }
  return false;
}

IdSet compute_retained_events(const CascadeGraph& graph, const IdSet& deleted_versions,
                              std::string_view service_address) {
  IdSet retained;
  for (const auto& [id, event] : graph.events) {
    if (deleted_versions.contains(id)) continue;
    if (event.kind == kAnnouncement || event.kind == 10317 ||
        quorl06::policy::event_names_relays_prs_endpoint(event, service_address))
      retained.insert(id);
  }
  // Revoked ids may not grow back. Each node thus enters at most once and leaves at most once,
  // which makes the loop end.
  IdSet revoked;
  for (;;) {
    const auto size_at_start = retained.size();
    KeySet provided;
    KeySet referenced;
    for (const auto& id : retained) {
      auto node = graph.events.find(id);
      if (node == graph.events.end()) continue;
      provided_keys(node->second, provided);
      if (auto out = graph.outgoing_refs.find(id); out != graph.outgoing_refs.end())
        referenced.insert(out->second.begin(), out->second.end());
    }
    std::vector<pn::EventId> grown;
    for (const auto& [id, event] : graph.events) {
      if (retained.contains(id) || revoked.contains(id) || deleted_versions.contains(id) || never_grows(event))
        continue;
      bool keep = false;
      if (auto out = graph.outgoing_refs.find(id); out != graph.outgoing_refs.end())
        for (const auto& key : out->second)
          if (provided.contains(key)) {
            keep = true;
            break;
          }
      // The other direction: a node also stays when a retained one names it by id or address.
      if (!keep) {
        KeySet own;
        provided_keys(event, own);
        for (const auto& key : own)
          if (referenced.contains(key)) {
            keep = true;
            break;
          }
      }
      if (keep) grown.push_back(id);
    }
    retained.insert(grown.begin(), grown.end());
    // A pull request kept only through another pull request points at no
    // repository that stays.
    std::vector<pn::EventId> revoke;
    for (const auto& id : retained) {
      const auto& event = graph.events.at(id);
      if (!is_pull_request(event)) continue;
      if (quorl06::policy::event_names_relays_prs_endpoint(event, service_address)) continue;
      if (event_references_kept_repo_announcement(event, graph, retained)) continue;
      revoke.push_back(id);
    }
    // Erasing waits until the scan is over, since it would invalidate the iterator, and so every
    // pull request is judged against the same set.
    for (const auto& id : revoke) {
      retained.erase(id);
      revoked.insert(id);
    }
    // Size alone is not enough: one node grown and one revoked leave it equal, yet the set has
    // changed and needs another round.
    if (revoke.empty() && retained.size() == size_at_start) return retained;
  }
}

// Events that never grow are left out here as well, so being absent from `retained` does not by
// itself make a node deletable.
IdSet compute_deletable_events(const CascadeGraph& graph, const IdSet& retained, const IdSet& deleted_versions) {
  IdSet out;
  for (const auto& [id, event] : graph.events)
    if (!retained.contains(id) && !deleted_versions.contains(id) && !never_grows(event)) out.insert(id);
  return out;
}

}  // namespace vesk::nostr::lifecycle::deletion::cascade
