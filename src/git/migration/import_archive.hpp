#pragma once
// Bringing an archived (complete, bare) repository's objects back into its
// family before the live view is re-created, for repository recovery; a
// history there that is not whole leaves the family no longer vouching for
// its refs (git/history.hpp). The caller holds the repository's lifecycle
// write lock. Blocking.
#include <filesystem>

#include "platform/base/error.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::migration {

platform::Result<void> import_archived_repository(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                                                  const std::filesystem::path& archived);

}  // namespace vesk::git::migration
