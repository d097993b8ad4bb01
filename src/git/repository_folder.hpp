#pragma once
// Repository folders below the git data directory as a crash leaves them:
// removing one is a single rename into <root>/.quorl/removing/ followed by
// the removal there, so that after a crash at any moment the folder is
// either whole in its place or gone from it; the next start removes what
// was moved aside. And the test, for the start-up passes, of whether a
// folder is a git repository at all. Blocking: call from the blocking pool.
#include <cstddef>
#include <filesystem>

#include "platform/base/error.hpp"

namespace vesk::git {

// <root>/.quorl/removing: folders moved aside and not yet removed.
std::filesystem::path moved_aside_dir(const std::filesystem::path& git_root);

// Removes `folder` (a directory, or whatever else is at the path, a link
// itself and not what it points to) below `git_root`. False when nothing is
// there. An error leaves the folder untouched in its place. Once the rename
// is done the folder is gone from its place: a failure to remove the moved
// copy is logged, and the next start removes it.
platform::Result<bool> remove_repository_folder(const std::filesystem::path& git_root,
                                                const std::filesystem::path& folder);

// At start, before anything uses the git data directory: removes what an
// interrupted removal left moved aside. The count removed; failures are
// logged and left for the next start.
std::size_t remove_moved_aside_folders(const std::filesystem::path& git_root);

// What git itself requires of a repository: a HEAD file and the objects and
// refs directories. A folder without them (a removal cut short, say) is no
// repository, and git refuses to work in it.
bool is_git_repository_folder(const std::filesystem::path& folder);

}  // namespace vesk::git
