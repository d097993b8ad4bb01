#pragma once
// What is known about one repository identifier for push authorization and
// for applying accepted events: its announcements and its state events, and
// the maintainer sets they resolve to.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/git/names.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/events/state.hpp"

namespace vesk::git::authorization {

struct RepositoryData {
  std::vector<nostr::events::RepositoryAnnouncement> announcements;
  std::vector<nostr::events::RepositoryState> states;
};

// The maintainer set of (owner, identifier): the owner, the maintainers its
// announcement lists, and, for every key in the set, the maintainers listed
// by that key's own announcement of the same identifier (to a fixed point).
// Keys are 64 lower-case hex digits as the announcements list them.
std::vector<std::string> resolve_maintainers(std::string_view owner_hex, std::string_view identifier,
                                             const std::vector<nostr::events::RepositoryAnnouncement>& announcements);

// The coordinates (owner npub, identifier) whose maintainer set holds the
// author (hex key); empty when none.
std::vector<RepositoryCoordinate> repository_coordinates_authorized_by(
    std::string_view author_hex, const std::vector<nostr::events::RepositoryAnnouncement>& announcements);

// For announcements of one identifier: each owner's hex key to that owner's
// resolved maintainer keys.
std::map<std::string, std::vector<std::string>> collect_state_maintainers_by_coordinate(
    const std::vector<nostr::events::RepositoryAnnouncement>& announcements);

}  // namespace vesk::git::authorization
