#pragma once
// Which state an owner's repository follows (the newest state signed by one
// of that owner's confirmed maintainers) and bringing a repository's
// branches, tags and HEAD in line with a state. Alignment is blocking (git
// runs) and never fails as a whole: it counts what it changed and logs the
// rest.
#include <filesystem>
#include <string>
#include <vector>

#include "src/nostr/events/state.hpp"
#include "src/promotion/repository_sync.hpp"

namespace vesk::git::sync {

// The newer of two states: greater created_at, or at equal times the
// smaller id (bytes); the order of replaceable events.
bool state_is_newer(const nostr::events::RepositoryState& a, const nostr::events::RepositoryState& b);

// The latest state whose author (hex) is among `authorized_keys`; nullptr
// when none is.
const nostr::events::RepositoryState* latest_authorized_state(
    const std::vector<nostr::events::RepositoryState>& stored, const std::vector<std::string>& authorized_keys);

// The state is at least as new as the latest authorized stored state (true
// when there is none); its own author plays no part.
bool is_latest_authorized_state(const nostr::events::RepositoryState& state,
                                const std::vector<std::string>& authorized_keys,
                                const std::vector<nostr::events::RepositoryState>& stored);

// Deletes branches and tags the state does not name, writes those it names
// whose commits are present, and points HEAD at the state's HEAD branch.
// Refs outside refs/heads/ and refs/tags/ are never touched.
AlignResult align_repository_with_state(const std::filesystem::path& repo, const nostr::events::RepositoryState& state);

}  // namespace vesk::git::sync
