#pragma once
// Settling the journals an earlier run left behind: finished views go to
// retirement, interrupted ones are queued again from their legacy copy or
// backup, and anything inconsistent stops the start with a clear message.
// Blocking.
#include <filesystem>
#include <vector>

#include "platform/base/error.hpp"
#include "src/git/migration/candidate.hpp"
#include "src/git/migration/journal.hpp"

namespace vesk::git::migration {

// A journal's relative path is <npub>/<id>.git or prs/<64 hex>/<id>.git.
bool is_safe_view_path(const std::filesystem::path& relative_path);

platform::Result<std::vector<RetirementUnit>> reconcile_journals(const std::filesystem::path& root, bool storage_current,
                                                                 const std::vector<LoadedJournal>& journals,
                                                                 std::vector<Candidate>& candidates,
                                                                 MigrationCounters& counters);

}  // namespace vesk::git::migration
