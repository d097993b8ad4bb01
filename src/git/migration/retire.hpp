#pragma once
// Deleting migration backups once the family provably holds everything they
// hold, and the final check that the migration left nothing half-done.
// Blocking.
#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/base/error.hpp"
#include "src/git/integrity/family_inspection.hpp"
#include "src/git/migration/journal.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::migration {

struct RetirementOutcome {
  std::uint64_t retired = 0;
  std::vector<std::filesystem::path> kept_journals;  // journals of the backups kept
};

// Without an inspector the family cannot be inspected and every backup stays.
platform::Result<RetirementOutcome> retire_family_backups(const storage::LocalGitStorage& storage,
                                                          const storage::FamilyKey& key,
                                                          std::vector<RetirementUnit> units,
                                                          const integrity::FamilyInspector* inspector);
// Removes one backup inside <root>/.quorl/migration/backups and prunes its
// emptied parents; true when something was removed.
platform::Result<bool> remove_retired_backup(const std::filesystem::path& root, const std::filesystem::path& backup);
platform::Result<void> remove_shallow_marker(const std::filesystem::path& view);
// Moves packs without an index out of the family into the quarantine.
platform::Result<void> quarantine_unindexed_packs(const std::filesystem::path& root, const storage::FamilyKey& key,
                                                  const std::filesystem::path& family);
platform::Result<void> verify_all_views(const std::filesystem::path& root,
                                        const std::vector<std::filesystem::path>& retained);

}  // namespace vesk::git::migration
