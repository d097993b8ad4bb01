#pragma once
// Which state an owner's repository follows (the newest state signed by one
// of that owner's confirmed maintainers) and bringing a repository's
// branches, tags and HEAD in line with a state. Alignment is blocking (git
// runs) and never fails as a whole: it counts what it changed and logs the
// rest.
#include <filesystem>
#include <string>
#include <vector>

#include "src/authorization/latest_state.hpp"
#include "src/nostr/events/state.hpp"
#include "src/promotion/repository_sync.hpp"

namespace vesk::git::sync {

// The newness rule lives with push authorization, which must judge states
// exactly as alignment does.
using authorization::is_latest_authorized_state;
using authorization::latest_authorized_state;
using authorization::state_is_newer;

// Deletes branches and tags the state does not name, writes those it names
// whose commits are present, and points HEAD at the state's HEAD branch.
// Refs outside refs/heads/ and refs/tags/ are never touched.
AlignResult align_repository_with_state(const std::filesystem::path& repo, const nostr::events::RepositoryState& state);

}  // namespace vesk::git::sync
