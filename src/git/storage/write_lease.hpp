#pragma once
// The family write lease: at most one writer per family within this process
// (pushes into the family's objects, promotion and settlement of staged
// history, compaction, fetches of missing objects, integrity repair,
// restoring a deleted repository). Waiters are served in arrival order. The
// lease is not re-entrant and not a file lock. It may move to another task or
// a blocking thread; dropping it hands the family to the next waiter. A
// family's lock lives while its lease is held or awaited, so families that
// come and go (those of contributor pushes to made-up names) leave nothing.
#include <filesystem>
#include <memory>
#include <utility>

#include "platform/async/mutex.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"

namespace vesk::git::storage {

// A family's mutex, held, and a reference to the mutex: the family keeps its
// lock until after the mutex is given back, so no second lock of the family
// can be made while this one is held.
class FamilyGuard {
 public:
  FamilyGuard() = default;
  FamilyGuard(std::shared_ptr<platform::async::AsyncMutex> lock, platform::async::AsyncMutex::Guard guard)
      : lock_(std::move(lock)), guard_(std::move(guard)) {}
  FamilyGuard(FamilyGuard&&) noexcept = default;
  FamilyGuard& operator=(FamilyGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      lock_ = std::move(o.lock_);
      guard_ = std::move(o.guard_);
    }
    return *this;
  }
  ~FamilyGuard() { unlock(); }
  // Releases early; a second call does nothing.
  void unlock() {
    guard_.unlock();
    lock_.reset();
  }
  bool owns_lock() const { return guard_.owns_lock(); }

 private:
  std::shared_ptr<platform::async::AsyncMutex> lock_;
  platform::async::AsyncMutex::Guard guard_;
};

struct FamilyWriteLease {
  FamilyKey key;
  std::filesystem::path family_path;   // where family-side git commands run
  std::filesystem::path objects_path;  // where a push into the family writes
  FamilyGuard guard;
};

// The number of families whose lease is held or awaited.
std::size_t family_lock_count();

}  // namespace vesk::git::storage
