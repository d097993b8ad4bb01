#pragma once
// Gathers every object git can read in the legacy repositories of one family
// key (and in the family itself) into the family, proves nothing was lost and
// anchors every legacy ref tip with retention refs. Blocking.
#include <filesystem>
#include <vector>

#include "platform/base/error.hpp"
#include "src/git/migration/candidate.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::migration {

std::filesystem::path family_staging_root(const std::filesystem::path& root);
std::filesystem::path union_packs_root(const std::filesystem::path& root);
std::filesystem::path union_pack_dir(const std::filesystem::path& root, const storage::FamilyKey& key);

platform::Result<void> build_family_union(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                                          const std::vector<Candidate>& candidates);

}  // namespace vesk::git::migration
