#include "src/git/storage/write_lease.hpp"

#include <memory>

#include "platform/async/runtime.hpp"
#include "src/metrics/lifecycle.hpp"
#include "src/util/held_entries.hpp"

namespace vesk::git::storage {

namespace fs = std::filesystem;
namespace pa = platform::async;
using platform::Result;

namespace {

struct LockKey {
  std::string root;  // canonical form, so two spellings of a root share a lock
  FamilyKey family;
  friend bool operator==(const LockKey&, const LockKey&) = default;
};

struct LockKeyHash {
  std::size_t operator()(const LockKey& k) const noexcept {
    return std::hash<std::string>{}(k.root) ^ (std::hash<FamilyKey>{}(k.family) * 0x9E3779B97F4A7C15ull);
  }
};

// (root, family) -> the family's mutex, kept while a lease holds or awaits
// it. Its lock is held only for the look-up, never while waiting.
using FamilyLocks = util::HeldEntries<LockKey, pa::AsyncMutex, LockKeyHash>;

FamilyLocks& family_locks() {
  static FamilyLocks locks(metrics::record_family_lock_entries);
  return locks;
}

std::string canonical_root(const fs::path& root) {
  std::error_code ec;
  auto c = fs::weakly_canonical(root, ec);
  return (ec ? root.lexically_normal() : c).string();
}

}  // namespace

std::size_t family_lock_count() { return family_locks().size(); }

namespace {

// With the family's mutex held: ensure the family (on the blocking pool, to
// its end) and build the lease, or give the mutex back with the error.
boost::asio::awaitable<Result<FamilyWriteLease>> finish(const LocalGitStorage& storage, const FamilyKey& key,
                                                        FamilyGuard guard) {
  // Named before the co_await: g++ 12 destroys captures of a temporary
  // lambda in a co_await expression twice.
  auto job = [copy = storage, key] { return copy.ensure_family(key); };
  auto ensured = co_await pa::run_blocking(std::move(job));
  if (!ensured) co_return platform::fail(std::move(ensured).error());  // `guard` gives the mutex back
  co_return FamilyWriteLease{key, storage.family_repo_path(key), storage.family_objects_path(key), std::move(guard)};
}

}  // namespace

boost::asio::awaitable<Result<FamilyWriteLease>> LocalGitStorage::write_lease(const FamilyKey& key) const {
  auto resolve = [r = root_] { return canonical_root(r); };
  auto root = co_await pa::run_blocking(std::move(resolve));
  auto mutex = family_locks().get(LockKey{std::move(root), key});
  auto taken = co_await mutex->lock();
  FamilyGuard guard(std::move(mutex), std::move(taken));  // named: see finish
  co_return co_await finish(*this, key, std::move(guard));
}

boost::asio::awaitable<Result<std::optional<FamilyWriteLease>>> LocalGitStorage::try_write_lease_until(
    const FamilyKey& key, std::chrono::steady_clock::time_point deadline) const {
  auto resolve = [r = root_] { return canonical_root(r); };
  auto root = co_await pa::run_blocking(std::move(resolve));
  auto mutex = family_locks().get(LockKey{std::move(root), key});
  auto guard = co_await mutex->lock_until(deadline);
  if (!guard) {
    if (guard.error().kind() == platform::ErrorKind::Timeout) co_return std::optional<FamilyWriteLease>{};
    co_return platform::fail(std::move(guard).error());
  }
  FamilyGuard held(std::move(mutex), std::move(*guard));  // named: see finish
  auto lease = co_await finish(*this, key, std::move(held));
  if (!lease) co_return platform::fail(std::move(lease).error());
  co_return std::optional<FamilyWriteLease>(std::move(*lease));
}

}  // namespace vesk::git::storage
