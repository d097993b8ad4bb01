#pragma once
// Moving history and pull-request refs between the repositories of one
// identifier. Copies run `git fetch <source path> <oid>` inside the target;
// into a thin view the objects go straight to its family's object store.
// Blocking (git runs): call from the blocking pool, and hold the family's
// write lease while copying into a family (see family_lease.hpp).
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/nostr/event.hpp"
#include "src/authorization/repository_data.hpp"
#include "src/git/commands.hpp"
#include "src/nostr/events/state.hpp"
#include "src/promotion/repository_sync.hpp"

namespace vesk::git::sync {

// Fetches into `target` every non-symbolic commit of the state's branches
// and tags whose whole history it lacks, in order; stops at the first
// failure.
TextResult<void> copy_missing_oids_between_repos(const std::filesystem::path& source,
                                                 const std::filesystem::path& target,
                                                 const nostr::events::RepositoryState& state);
// Fetches one commit (no presence check first).
TextResult<void> copy_single_commit_between_repos(const std::filesystem::path& source,
                                                  const std::filesystem::path& target, std::string_view commit);
// Copies the commit unless `target` has its whole history already, and
// succeeds only once it has: a ref may then name it there.
TextResult<void> copy_commit_history(const std::filesystem::path& source, const std::filesystem::path& target,
                                     std::string_view commit);

// Writes "refs/nostr/<event id>" for each (event id hex, commit) pair into
// the repository of every owner (other than `source_owner`, an npub or
// empty) whose confirmed maintainers include an owner the events tag,
// copying the commit first where its history is incomplete. Never fails as
// a whole.
PrRefSyncResult sync_pr_refs_to_tagged_owner_repos(const std::filesystem::path& source,
                                                   const std::vector<std::pair<std::string, std::string>>& pr_refs,
                                                   const std::vector<platform::nostr::Event>& events,
                                                   const authorization::RepositoryData& data,
                                                   const std::filesystem::path& git_root,
                                                   const std::string& source_owner);

}  // namespace vesk::git::sync
