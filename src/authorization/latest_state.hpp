#pragma once
// Which state event a repository follows: the newest state signed by one of
// its owner's confirmed maintainers. One order serves every place that asks
// (push authorization, applying a state, promotion), so they never disagree
// about which state is the newest.
#include <string>
#include <vector>

#include "platform/nostr/event.hpp"
#include "src/nostr/events/state.hpp"

namespace vesk::git::authorization {

// The order of replaceable events: greater created_at, or at equal times the
// smaller id (bytes).
bool event_is_newer(const platform::nostr::Event& a, const platform::nostr::Event& b);
bool state_is_newer(const nostr::events::RepositoryState& a, const nostr::events::RepositoryState& b);

// The latest state whose author (hex) is among `authorized_keys`; nullptr
// when none is.
const nostr::events::RepositoryState* latest_authorized_state(
    const std::vector<nostr::events::RepositoryState>& states, const std::vector<std::string>& authorized_keys);

// The state is at least as new as the latest authorized state among
// `states` (true when there is none); its own author plays no part.
bool is_latest_authorized_state(const nostr::events::RepositoryState& state,
                                const std::vector<std::string>& authorized_keys,
                                const std::vector<nostr::events::RepositoryState>& states);

}  // namespace vesk::git::authorization
