#pragma once
// What the storage migration asks of the integrity checks: a full inspection
// of one family and the closure test for a shallow repository. The integrity
// worker implements this interface; callers that run without it pass none and
// treat the family as not inspectable.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/error.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::integrity {

// Why an inspection runs; the integrity worker reports it.
enum class InspectionTrigger { Migration, Scheduled, Manual };

struct FamilyIntegrityReport {
  std::vector<std::string> missing_oids;
  std::vector<std::string> missing_ref_targets;
  std::vector<std::string> invalid_alternates;
  std::vector<std::string> shallow_views;
  std::vector<std::string> pack_errors;
  std::vector<std::string> fsck_diagnostics;

  bool healthy() const {
    return missing_oids.empty() && missing_ref_targets.empty() && invalid_alternates.empty() &&
           shallow_views.empty() && pack_errors.empty() && fsck_diagnostics.empty();
  }
};

class FamilyInspector {
 public:
  virtual ~FamilyInspector() = default;
  // Blocking.
  virtual platform::Result<FamilyIntegrityReport> inspect_family(const storage::LocalGitStorage& storage,
                                                                 const storage::FamilyKey& key,
                                                                 InspectionTrigger trigger) const = 0;
  // Succeeds when the family holds the whole closure reachable from the
  // source repository's refs, else "family {} is missing part of the closure
  // reachable from {}: {}". Blocking.
  virtual platform::Result<void> family_contains_closure(const std::filesystem::path& family,
                                                         const std::filesystem::path& source) const = 0;
};

}  // namespace vesk::git::integrity
