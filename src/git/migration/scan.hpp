#pragma once
// The storage-version file and the discovery of legacy (non-thin) repositories
// under the git data root. Blocking.
#include <filesystem>
#include <vector>

#include "platform/base/error.hpp"
#include "src/git/migration/candidate.hpp"

namespace vesk::git::migration {

inline constexpr unsigned kSupportedStorageVersion = 1;

// True when the storage is at the current version, false when it still needs
// the migration (also when the file cannot be read).
platform::Result<bool> validate_storage_version(const std::filesystem::path& root);
// Legacy repositories under npub owner directories and prs/<hex> directories.
// A "<name>.git" folder that is no git repository (a removal cut short, say)
// is no candidate: it is left as it is and, with `not_repositories`, listed
// there.
platform::Result<std::vector<Candidate>> scan_active_legacy_views(
    const std::filesystem::path& root, std::vector<std::filesystem::path>* not_repositories = nullptr);
platform::Result<void> scan_repo_directory(const std::filesystem::path& root, const std::filesystem::path& owner_dir,
                                           std::vector<Candidate>& candidates,
                                           std::vector<std::filesystem::path>* not_repositories = nullptr);
// An owner directory name that decodes as an npub.
bool is_npub_owner(std::string_view name);
bool is_hex_owner(std::string_view name);

}  // namespace vesk::git::migration
