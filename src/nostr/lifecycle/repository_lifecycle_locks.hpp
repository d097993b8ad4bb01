#pragma once
// The per-repository lifecycle locks: deletion, recovery and the other
// repository-level lifecycle work take a scope's write lock, the git route
// its read lock. A write lock is also an exclusive lock on a file under
// <git data path>/.lifecycle-locks, so that two processes on one git data
// path (the server and an operator command) exclude each other.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/rwlock.hpp"
#include "src/nostr/lifecycle/repository_lifecycle.hpp"
#include "src/nostr/lifecycle/repository_locks.hpp"

namespace vesk::nostr::lifecycle {

// The in-process write permit of one scope and, when it could be taken, the
// locked file. Dropping it releases the permit first, then the file.
class LifecycleWriteGuard {
 public:
  LifecycleWriteGuard() = default;
  LifecycleWriteGuard(platform::async::AsyncRwLock::WriteGuard permit, int fd) : permit_(std::move(permit)), fd_(fd) {}
  LifecycleWriteGuard(LifecycleWriteGuard&& o) noexcept : permit_(std::move(o.permit_)), fd_(std::exchange(o.fd_, -1)) {}
  LifecycleWriteGuard& operator=(LifecycleWriteGuard&& o) noexcept;
  ~LifecycleWriteGuard() { release(); }
  bool holds_file_lock() const { return fd_ >= 0; }

 private:
  void release();
  platform::async::AsyncRwLock::WriteGuard permit_;
  int fd_ = -1;
};

class RepositoryLifecycleLocks final : public RepositoryLifecycle, public RepositoryLocks {
 public:
  // Lock files under <git_data_path>/.lifecycle-locks.
  static std::shared_ptr<RepositoryLifecycleLocks> for_git_data_path(const std::filesystem::path& git_data_path);
  // The same locks without files.
  static std::shared_ptr<RepositoryLifecycleLocks> in_memory();

  boost::asio::awaitable<LifecycleReadGuard> read_repository(RepositoryScope scope) override;
  // One guard per distinct scope, taken in sorted order so that two callers
  // never wait on each other crosswise.
  boost::asio::awaitable<std::vector<LifecycleWriteGuard>> write_repositories(std::vector<RepositoryScope> scopes);
  boost::asio::awaitable<LifecycleWriteGuard> write_repository(RepositoryScope scope);
  // The write lock of <owner npub>/<identifier>.git.
  boost::asio::awaitable<std::shared_ptr<void>> lock_repository(std::string_view owner_npub,
                                                                std::string_view identifier) override;

  // "<16 hex digits>.lock": SipHash-1-3 with key (0, 0) over the owner, one
  // 0xFF byte, the identifier and one 0xFF byte.
  static std::string lock_file_name(const RepositoryScope& scope);

  explicit RepositoryLifecycleLocks(std::optional<std::filesystem::path> lock_dir) : lock_dir_(std::move(lock_dir)) {}

 private:
  using Key = std::pair<std::string, std::string>;
  std::shared_ptr<platform::async::AsyncRwLock> lock_for(const RepositoryScope& scope);
  boost::asio::awaitable<int> lock_file(const RepositoryScope& scope);

  const std::optional<std::filesystem::path> lock_dir_;
  std::mutex mu_;
  // Created on first use, never removed.
  std::map<Key, std::shared_ptr<platform::async::AsyncRwLock>> locks_;  // guarded by mu_
};

// SipHash with `c` compression and `d` finalisation rounds, 64-bit output.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace vesk::nostr::lifecycle
