#include "src/git/storage/quarantine_sweep.hpp"

#include <string>

#include "platform/base/log.hpp"
#include "src/git/storage/repository_walk.hpp"

namespace vesk::git::storage {

namespace fs = std::filesystem;

RemovedQuarantines sweep_push_quarantines(const fs::path& git_root) {
  RemovedQuarantines removed;
  for (const auto& group : repository_groups(git_root))
    for (const auto& repo : subdirectories(group.dir, true))
      for (const auto& dir : incoming_quarantines(repo / "objects")) remove_quarantine(dir, removed);
  if (removed.count != 0)
    VESK_LOG_INFO("vesk_quorl::git", "Removed " + std::to_string(removed.count) +
                                         " push quarantine(s) left by interrupted pushes (" +
                                         std::to_string(removed.bytes) + " bytes)");
  return removed;
}

}  // namespace vesk::git::storage
