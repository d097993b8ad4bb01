#pragma once
// The family write lease: at most one writer per family within this process
// (pushes into the family's objects, promotion and settlement of staged
// history, compaction, fetches of missing objects, integrity repair,
// restoring a deleted repository). Waiters are served in arrival order. The
// lease is not re-entrant and not a file lock. It may move to another task or
// a blocking thread; dropping it hands the family to the next waiter.
#include <filesystem>

#include "platform/async/mutex.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::storage {

struct FamilyWriteLease {
  FamilyKey key;
  std::filesystem::path family_path;   // where family-side git commands run
  std::filesystem::path objects_path;  // where a push into the family writes
  platform::async::AsyncMutex::Guard guard;
};

// The number of families that have a lock entry (entries are never removed).
std::size_t family_lock_count();

}  // namespace vesk::git::storage
