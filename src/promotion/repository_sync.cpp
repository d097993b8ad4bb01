/*
 * Fills the table of functions through which accepted events are applied, forwarding each entry to
 * the function of the same name in this folder. The entries keep no state, so a table can be built
 * afresh for each use.
 */
#include "src/promotion/repository_sync.hpp"

#include "src/promotion/align.hpp"
#include "src/promotion/copy.hpp"

namespace vesk::git::sync {

namespace fs = std::filesystem;
namespace ev = vesk::nostr::events;

// Every entry must be set, because calling an empty std::function throws.
RepositorySync make_repository_sync() {
  RepositorySync s;
  s.is_latest_authorized_state = [](const ev::RepositoryState& state, const std::vector<std::string>& keys,
                                    const std::vector<ev::RepositoryState>& stored) {
    return is_latest_authorized_state(state, keys, stored);
  };
  s.copy_missing_oids_between_repos = [](const fs::path& source, const fs::path& target,
                                         const ev::RepositoryState& state) {
    return copy_missing_oids_between_repos(source, target, state);
  };
  s.align_repository_with_state = [](const fs::path& repo, const ev::RepositoryState& state) {
    return align_repository_with_state(repo, state);
  };
  // The auto parameters take their types from the signature declared for this entry.
  s.sync_pr_refs_to_tagged_owner_repos = [](const fs::path& source, const auto& pairs, const auto& events,
                                            const auto& data, const fs::path& root, const std::string& owner) {
    return sync_pr_refs_to_tagged_owner_repos(source, pairs, events, data, root, owner);
  };
  return s;
}

}  // namespace vesk::git::sync
