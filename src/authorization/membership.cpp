/*
 * Works out who may speak for a repository in two stages. First a chain of leads is followed from
 * the selected announcement to a root, then the root's set grows by keys that list each other. A
 * failure in the first stage travels back as a typed error, which compute_membership and the map
 * builder turn into an empty result plus a debug log. Lookups scan the whole announcement list,
 * and where an author has several for one identifier the first one is used throughout.
 */
#include "src/authorization/membership.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "platform/base/log.hpp"

namespace vesk::git::authorization {

namespace ev = nostr::events;
using platform::log::field;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";

using Announcements = std::vector<ev::RepositoryAnnouncement>;

// The first announcement of (author, identifier) in input order.
const ev::RepositoryAnnouncement* find_announcement(const Announcements& all, std::string_view author_hex,
                                                    std::string_view identifier) {
  for (const auto& a : all)
    if (a.identifier == identifier && a.event.pubkey.hex() == author_hex) return &a;
  return nullptr;
}

// The author first, then the maintainers it lists.
std::vector<std::string> listing(const ev::RepositoryAnnouncement& a) {
  std::vector<std::string> out{a.event.pubkey.hex()};
  for (auto& m : a.listed_maintainers()) out.push_back(std::move(m));
  return out;
}

// An announcement without roles counts as active.
bool inactive(const ev::RepositoryAnnouncement& a) { return a.roles && !a.roles->author_active; }

// A null result (no roles at all) differs from an empty list (roles without a lead): for the
// selected announcement only the empty list leads to the inactive check.
const std::vector<std::string>* leads_of(const ev::RepositoryAnnouncement& a) {
  return a.roles ? &a.roles->leads : nullptr;
}

std::expected<std::string, MembershipResolutionError> find_root(std::string_view selected, std::string_view identifier,
                                                                const Announcements& all) {
  using E = MembershipResolutionError;
  const auto* own = find_announcement(all, selected, identifier);
  if (!own) return std::unexpected(E{E::SelectedAnnouncementMissing{std::string(selected)}});
  const auto* leads = leads_of(*own);
  if (!leads) return std::string(selected);
  // Naming no lead makes the selected author its own root, unless it is marked inactive.
  if (leads->empty()) {
    if (inactive(*own)) return std::unexpected(E{E::SelectedAuthorInactive{std::string(selected)}});
    return std::string(selected);
  }
  if (leads->size() > 1) return std::unexpected(E{E::AmbiguousActiveLeads{std::string(selected), *leads}});
  if ((*leads)[0] == selected) return std::string(selected);

  // The selected key counts as visited from the start. If A names B and B names A, the loop visits
  // B, returns to A, fails to insert it and reports a LeadCycle at A. Each further round needs a
  // new key with an announcement, so the walk ends.
  std::set<std::string> visited{std::string(selected)};
  std::string current = (*leads)[0];
  for (;;) {
    if (!visited.insert(current).second) return std::unexpected(E{E::LeadCycle{current}});
    const auto* a = find_announcement(all, current, identifier);
    if (!a) return std::unexpected(E{E::LeadAnnouncementMissing{current}});
    const auto* next = leads_of(*a);
    // Stricter than for the selected announcement: a key reached through the chain becomes root
    // only by naming itself, so missing roles or an empty lead list fails here.
    if (!next || next->empty()) return std::unexpected(E{E::LeadPathIncomplete{current}});
    if (next->size() > 1) return std::unexpected(E{E::AmbiguousActiveLeads{current, *next}});
    if ((*next)[0] == current) return current;
    current = (*next)[0];
  }
}

}  // namespace

std::string MembershipResolutionError::describe() const {
  struct Describe {
    std::string operator()(const SelectedAnnouncementMissing& e) const {
      return fmt::format("no announcement by selected key {}", e.selected_pubkey);
    }
    std::string operator()(const SelectedAuthorInactive& e) const {
      return fmt::format("selected author {} is marked inactive", e.selected_pubkey);
    }
    std::string operator()(const LeadAnnouncementMissing& e) const {
      return fmt::format("lead {} has no announcement", e.lead_pubkey);
    }
    std::string operator()(const LeadPathIncomplete& e) const {
      return fmt::format("lead chain ends at {} without a self-led announcement", e.at_pubkey);
    }
    std::string operator()(const AmbiguousActiveLeads& e) const {
      return fmt::format("announcement of {} names several leads: {}", e.at_pubkey, fmt::join(e.leads, ", "));
    }
    std::string operator()(const LeadCycle& e) const {
      return fmt::format("lead chain returns to {}", e.at_pubkey);
    }
  };
  // The visitor needs an overload for every alternative of the variant; adding an error type
  // without one does not compile.
  return std::visit(Describe{}, reason);
}

std::expected<MaintainerSet, MembershipResolutionError> resolve_membership(std::string_view selected_hex,
                                                                           std::string_view identifier,
                                                                           const Announcements& announcements) {
  auto root = find_root(selected_hex, identifier, announcements);
  if (!root) return std::unexpected(std::move(root.error()));

  // Growth by mutual listing: a key listed by a member joins once its own
  // (active) announcement lists a member back. The set only grows, so the
  // loop ends within the number of announced authors.
  MaintainerSet members{std::move(*root)};
  // For example, root A lists B, B lists A and C, and C lists B: the first round adds B, the
  // second adds C, and the third adds nothing and ends the loop.
  for (bool grew = true; grew;) {
    grew = false;
    // Candidates are collected before any insertion, so the set does not change while it is
    // walked.
    std::vector<std::string> candidates;
    for (const auto& m : members)
      if (const auto* a = find_announcement(announcements, m, identifier))
        for (auto& c : listing(*a))
          if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(std::move(c));
    for (const auto& c : candidates) {
      if (members.contains(c)) continue;
      const auto* a = find_announcement(announcements, c, identifier);
      if (!a || inactive(*a)) continue;
      // The list also holds the candidate itself, but that cannot satisfy the test below, since a
      // candidate reaching this point is not yet a member. A key inserted earlier in the same
      // round does count.
      const auto back = listing(*a);
      if (std::any_of(back.begin(), back.end(), [&](const std::string& k) { return members.contains(k); })) {
        members.insert(c);
        grew = true;
      }
    }
  }
  return members;
}

MaintainerSet compute_membership(std::string_view selected_hex, std::string_view identifier,
                                 const Announcements& announcements) {
  auto r = resolve_membership(selected_hex, identifier, announcements);
  if (r) return std::move(*r);
  VESK_LOG_DEBUG(kTarget, "Membership resolution failed closed", field("selected_pubkey", std::string(selected_hex)),
                 field("identifier", std::string(identifier)), field("error", r.error().describe()));
  return {};
}

std::map<std::string, std::vector<std::string>> collect_state_maintainers_by_coordinate(
    const Announcements& announcements) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& a : announcements) {
    auto selected = a.event.pubkey.hex();
    // Stays empty when resolution fails and is stored all the same. authorize_state_updates can
    // thus tell an owner without an announcement (no entry) from one whose announcement gives
    // nobody authority (empty list).
    std::vector<std::string> list;
    if (auto r = resolve_membership(selected, a.identifier, announcements); r) {
      list.assign(r->begin(), r->end());
    } else {
      VESK_LOG_DEBUG(kTarget, "Selected repository coordinate has no state authority",
                     field("identifier", a.identifier), field("selected_pubkey", selected),
                     field("error", r.error().describe()));
    }
    out.insert_or_assign(std::move(selected), std::move(list));
  }
  VESK_LOG_DEBUG(kTarget, fmt::format("Collected confirmed state maintainers for {} coordinates from {} announcements",
                                      out.size(), announcements.size()));
  return out;
}

std::vector<RepositoryCoordinate> repository_coordinates_authorized_by(std::string_view author_hex,
                                                                       const Announcements& announcements) {
  std::vector<RepositoryCoordinate> out;
  for (const auto& a : announcements) {
    RepositoryCoordinate c{a.owner_npub(), a.identifier};
    // Only admitted coordinates are in the output, so this drops repeats of those. A repeat of a
    // rejected one is resolved again, with the same result.
    if (std::find(out.begin(), out.end(), c) != out.end()) continue;
    auto members = compute_membership(a.event.pubkey.hex(), a.identifier, announcements);
    if (members.contains(std::string(author_hex))) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace vesk::git::authorization
