#pragma once
// Turning an accepted state event or pull-request event into git refs once
// its objects exist in one repository on disk (the source repository).
// Neither function fails as a whole: every failure is logged, collected as
// text, and the work goes on with the next repository. Blocking (git runs).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/nostr/event.hpp"
#include "src/authorization/repository_data.hpp"
#include "src/nostr/events/state.hpp"
#include "src/promotion/repository_sync.hpp"

namespace vesk::git::process {

struct ProcessStateResult {
  std::vector<std::string> errors;  // one per repository the objects could not be copied into
  std::uint64_t repos_synced = 0;
  std::uint64_t refs_created = 0;
  std::uint64_t refs_updated = 0;
  std::uint64_t refs_deleted = 0;
};

struct ProcessPrResult {
  std::vector<std::string> errors;
  std::uint64_t repos_synced = 0;
  std::uint64_t refs_created = 0;
};

// Aligns the repository of every owner whose maintainer set holds the
// state's author (and for whom the state is the newest by its maintainers)
// with the state, after copying the commits it lacks from `source`.
// Repositories are never created here.
ProcessStateResult process_state_with_git_data(const nostr::events::RepositoryState& state,
                                               const std::filesystem::path& source,
                                               const authorization::RepositoryData& data,
                                               const std::filesystem::path& git_root,
                                               const sync::RepositorySync& sync);

// Brings "refs/nostr/<event id>" at `commit` into the repositories of the
// owners the event tags, then into `source` unless that ref already exists
// there (whatever it names). `commit` must exist in `source`.
ProcessPrResult process_pr_with_git_data(const platform::nostr::Event& pr_event, const std::string& commit,
                                         const std::filesystem::path& source,
                                         const authorization::RepositoryData& data,
                                         const std::filesystem::path& git_root, const std::string& source_owner,
                                         const sync::RepositorySync& sync);

}  // namespace vesk::git::process
