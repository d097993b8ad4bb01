#include "src/quorl06/paths.hpp"

#include <string>

#include "src/git/storage/family_key.hpp"
#include "src/git/sync/repo_paths.hpp"
#include "src/git/validate.hpp"

namespace vesk::quorl06::paths {

namespace fs = std::filesystem;

platform::Result<fs::path> prs_repo_path(const fs::path& git_root, const platform::nostr::PublicKey& submitter,
                                         std::string_view identifier) {
  if (!git::validate_repository_identifier(identifier))
    return platform::fail("invalid repository identifier " + git::storage::debug_quoted(identifier),
                          platform::ErrorKind::InvalidInput);
  return git_root / "prs" / submitter.hex() / (std::string(identifier) + ".git");
}

bool is_prs_repo_path(const fs::path& path, const fs::path& git_root) {
  auto below = git::sync::components_below(path, git_root / "prs");
  return below && !below->empty();
}

}  // namespace vesk::quorl06::paths
