#pragma once
// Where the repositories of a git data root live, for the sweeps that look
// at all of them: the folders that hold repositories "<name>.git" beside the
// staging folders in which a new one is built (local_git_storage.hpp).
// Symbolic links are never followed. Blocking file work.
#include <filesystem>
#include <string_view>
#include <vector>

namespace vesk::git::storage {

struct RepositoryGroup {
  std::filesystem::path dir;
  // The name a staging folder of a repository being created there starts with.
  std::string_view staging_prefix;
  bool families = false;  // .quorl/families/<format>/
};

inline constexpr std::string_view kFamilyStagingPrefix = ".family-";
inline constexpr std::string_view kViewStagingPrefix = ".view-";

// Families (.quorl/families/<format>/), contributor repositories
// (prs/<submitter>/) and owner repositories (<owner>/: every folder of the
// root that is not the server's own, whose names start with a dot, nor prs).
std::vector<RepositoryGroup> repository_groups(const std::filesystem::path& git_root);

// The real directories in `dir`; with `git_only` those named "*.git".
std::vector<std::filesystem::path> subdirectories(const std::filesystem::path& dir, bool git_only);

}  // namespace vesk::git::storage
