#include "src/quorl06/paths.hpp"

#include <string>

#include "src/git/repo_paths.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/util/repository_identifier.hpp"

namespace vesk::quorl06::paths {

namespace fs = std::filesystem;

platform::Result<fs::path> prs_repo_path(const fs::path& git_root, const platform::nostr::PublicKey& submitter,
                                         std::string_view identifier) {
  if (!git::validate_repository_identifier(identifier))
    return platform::fail("invalid repository identifier " + git::storage::debug_quoted(identifier),
                          platform::ErrorKind::InvalidInput);
  fs::path path = git_root / "prs" / submitter.hex() / (std::string(identifier) + ".git");
  // The identifier rule already keeps it one component; checked again on
  // the path itself, so that no later change to the rule can open a way out.
  if (!is_prs_repo_path(path, git_root))
    return platform::fail("contributor repository path escapes its root: " + path.string(),
                          platform::ErrorKind::InvalidInput);
  return path;
}

bool is_prs_repo_path(const fs::path& path, const fs::path& git_root) {
  auto below = git::sync::components_below(path, git_root / "prs");
  return below && !below->empty();
}

}  // namespace vesk::quorl06::paths
