#pragma once
// What applying accepted events needs from git-data promotion: the newness
// test of a state among an owner's maintainers, copying a state's missing
// commits between repositories, aligning a repository's branches, tags and
// HEAD with a state, and bringing a pull request's ref into the repositories
// of the owners it tags. Promotion fills this in; every function is
// blocking (git runs) and reports failures as texts, never as exceptions.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/nostr/event.hpp"
#include "src/authorization/repository_data.hpp"
#include "src/git/commands.hpp"
#include "src/nostr/events/state.hpp"

namespace vesk::git::sync {

struct AlignResult {
  std::uint64_t refs_created = 0;
  std::uint64_t refs_updated = 0;
  std::uint64_t refs_deleted = 0;
  bool head_set = false;
};

struct PrRefSyncResult {
  std::vector<std::string> errors;
  std::uint64_t repos_synced = 0;
  std::uint64_t refs_created = 0;
};

struct RepositorySync {
  // (state, one owner's maintainer keys in hex, the identifier's stored
  // states): false when a state by one of those keys is newer.
  std::function<bool(const nostr::events::RepositoryState&, const std::vector<std::string>&,
                     const std::vector<nostr::events::RepositoryState>&)>
      is_latest_authorized_state;
  // (source, target, state): fetches into the target the state's commits it lacks.
  std::function<TextResult<void>(const std::filesystem::path&, const std::filesystem::path&,
                                 const nostr::events::RepositoryState&)>
      copy_missing_oids_between_repos;
  // (repository, state)
  std::function<AlignResult(const std::filesystem::path&, const nostr::events::RepositoryState&)>
      align_repository_with_state;
  // (source, (event id hex, commit) pairs, PR events, repository data, git
  // root, owner name of the source or empty)
  std::function<PrRefSyncResult(const std::filesystem::path&, const std::vector<std::pair<std::string, std::string>>&,
                                const std::vector<platform::nostr::Event>&, const authorization::RepositoryData&,
                                const std::filesystem::path&, const std::string&)>
      sync_pr_refs_to_tagged_owner_repos;
};

// The real services: the newness rule, copies and alignment of this folder.
RepositorySync make_repository_sync();

}  // namespace vesk::git::sync
