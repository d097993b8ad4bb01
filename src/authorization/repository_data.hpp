#pragma once
// What is known about one repository identifier for push authorization and
// for applying accepted events: its announcements and its state events.
// The maintainer sets they resolve to are in membership.hpp.
#include <vector>

#include "src/authorization/membership.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/events/state.hpp"

namespace vesk::git::authorization {

struct RepositoryData {
  std::vector<nostr::events::RepositoryAnnouncement> announcements;
  std::vector<nostr::events::RepositoryState> states;
};

}  // namespace vesk::git::authorization
