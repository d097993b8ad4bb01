#pragma once
// The start-up sweep of push quarantines (push_quarantine.hpp) that a crash
// or a killed git left behind, in every repository below the git data root:
// the families' object stores, the owner repositories (where staged pushes
// write) and the contributor repositories under prs/. It cannot tell a
// quarantine in use from a dead one, so it runs before the server takes any
// push. Blocking file work.
#include <filesystem>

#include "src/git/storage/push_quarantine.hpp"

namespace vesk::git::storage {

// Removes them all; logs one INFO line with how many and their size when
// there were any.
RemovedQuarantines sweep_push_quarantines(const std::filesystem::path& git_root);

}  // namespace vesk::git::storage
