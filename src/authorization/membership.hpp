#pragma once
// Which keys may publish the state of a repository selected by (owner,
// identifier), from the announcements of that identifier alone. The
// selected announcement may hand leadership on through a chain of "M" tags
// that must end in exactly one self-led announcement (the root); from the
// root the set grows only by mutual listing. Every doubt fails closed.
#include <expected>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/git/names.hpp"
#include "src/nostr/events/announcement.hpp"

namespace vesk::git::authorization {

// Confirmed maintainer keys, 64 lower-case hex digits each.
using MaintainerSet = std::set<std::string>;

// Why a resolution failed closed.
struct MembershipResolutionError {
  struct SelectedAnnouncementMissing {
    std::string selected_pubkey;
  };
  // The selected announcement names no lead and marks its author inactive.
  struct SelectedAuthorInactive {
    std::string selected_pubkey;
  };
  struct LeadAnnouncementMissing {
    std::string lead_pubkey;
  };
  // A lead's announcement names no lead at all.
  struct LeadPathIncomplete {
    std::string at_pubkey;
  };
  struct AmbiguousActiveLeads {
    std::string at_pubkey;
    std::vector<std::string> leads;
  };
  struct LeadCycle {
    std::string at_pubkey;
  };
  using Variant = std::variant<SelectedAnnouncementMissing, SelectedAuthorInactive, LeadAnnouncementMissing,
                               LeadPathIncomplete, AmbiguousActiveLeads, LeadCycle>;

  Variant reason;

  std::string describe() const;
};

// The confirmed maintainer set of the selected key's repository.
std::expected<MaintainerSet, MembershipResolutionError> resolve_membership(
    std::string_view selected_hex, std::string_view identifier,
    const std::vector<nostr::events::RepositoryAnnouncement>& announcements);

// As resolve_membership, empty on any failure (logged at debug).
MaintainerSet compute_membership(std::string_view selected_hex, std::string_view identifier,
                                 const std::vector<nostr::events::RepositoryAnnouncement>& announcements);

// For announcements of one identifier: each author's key to the confirmed
// maintainers of that author's repository (sorted); empty when resolution
// fails. Of several announcements by one author the last decides.
std::map<std::string, std::vector<std::string>> collect_state_maintainers_by_coordinate(
    const std::vector<nostr::events::RepositoryAnnouncement>& announcements);

// The coordinates (owner npub, identifier) whose confirmed maintainers
// include the author (hex key), in announcement order; empty when none.
std::vector<RepositoryCoordinate> repository_coordinates_authorized_by(
    std::string_view author_hex, const std::vector<nostr::events::RepositoryAnnouncement>& announcements);

}  // namespace vesk::git::authorization
