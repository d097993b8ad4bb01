#pragma once
// What a crash of an earlier run left behind, removed at start before any
// operation of this process touches the data directories: repository folders
// a removal had moved aside, the temporary files of writes that were cut
// short (archives, the storage migration's state files, state and key files
// written through atomic_file or secret_file), push quarantines, and what
// git killed mid-work leaves in repositories (git_leftovers.hpp). Only such
// leftovers are removed: the sweep runs before anything of this process
// writes there, and a migration file named with this process's id is kept
// all the same. Blocking.
#include <cstddef>
#include <filesystem>

#include "platform/base/error.hpp"
#include "src/git/storage/git_leftovers.hpp"
#include "src/git/storage/push_quarantine.hpp"

namespace vesk::server {

// From now on every child of this run carries its mark for `git_root`; ends
// (SIGKILL) every process that an earlier run's children left running there
// and waits until each has gone. A killed server's git children end with
// it, but not what they started (index-pack, pack-objects, remote helpers),
// which would go on writing. Runs with the data directory's lock held and
// before anything removes or writes there; logs one info line when it ended
// any. Fails when one does not end within seconds.
platform::Result<std::size_t> end_processes_of_earlier_runs(const std::filesystem::path& git_root);

struct CrashLeftovers {
  std::size_t moved_aside_folders = 0;
  std::size_t archive_temporaries = 0;
  std::size_t migration_temporaries = 0;
  std::size_t write_temporaries = 0;
  git::storage::RemovedQuarantines quarantines;
  git::storage::GitLeftovers git;
};

// Removes the leftovers and logs one info line per kind that had any (one
// for all that git left in repositories).
CrashLeftovers remove_crash_leftovers(const std::filesystem::path& git_root,
                                      const std::filesystem::path& relay_data_path);

}  // namespace vesk::server
