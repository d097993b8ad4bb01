#pragma once
// What a crash of an earlier run left behind, removed at start before any
// operation of this process touches the data directories: repository folders
// a removal had moved aside, and the temporary files of writes that were cut
// short (archives, the storage migration's state files, state and key files
// written through atomic_file or secret_file). Only such leftovers are
// removed: the sweep runs before anything of this process writes there, and
// a migration file named with this process's id is kept all the same.
// Blocking.
#include <cstddef>
#include <filesystem>

namespace vesk::server {

struct CrashLeftovers {
  std::size_t moved_aside_folders = 0;
  std::size_t archive_temporaries = 0;
  std::size_t migration_temporaries = 0;
  std::size_t write_temporaries = 0;
};

// Removes the leftovers and logs one info line per kind that had any.
CrashLeftovers remove_crash_leftovers(const std::filesystem::path& git_root,
                                      const std::filesystem::path& relay_data_path);

}  // namespace vesk::server
