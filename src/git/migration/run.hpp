#pragma once
// The one-time conversion of legacy per-repository storage into identifier
// families with thin views, run at start-up before anything else touches the
// git data root. Every view is journalled, so an interrupted run is resumed
// at the next start; the storage-version file is written last. Blocking.
#include <filesystem>

#include "platform/base/error.hpp"
#include "src/git/integrity/family_inspection.hpp"
#include "src/git/migration/install.hpp"
#include "src/git/migration/journal.hpp"

namespace vesk::git::migration {

struct MigrationOptions {
  // Inspects families before their backups are retired; without one every
  // backup is kept (the migration still completes).
  const integrity::FamilyInspector* inspector = nullptr;
  JournalObserver observer;
};

// Errors carry the context "upgrade Git repositories to identifier-family storage".
platform::Result<MigrationCounters> run_storage_migration(const std::filesystem::path& root,
                                                          const MigrationOptions& options = {});

}  // namespace vesk::git::migration
