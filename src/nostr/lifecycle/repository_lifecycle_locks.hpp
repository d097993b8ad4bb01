#pragma once
// The per-repository lifecycle locks: deletion, recovery and the other
// repository-level lifecycle work take a scope's write lock, the git route
// its read lock. A write lock is also an exclusive lock on a file under
// <git data path>/.lifecycle-locks, so that two processes on one git data
// path (the server and an operator command) exclude each other.
//
// Nothing stays for a scope nobody uses: its entry in the table lives while
// someone holds or waits for its lock, and its file while a writer holds it.
// The writer removes the file before it lets go; a waiter that then gets the
// lock of a removed file sees that the name no longer leads to it and opens
// the name again, so removing never lets two writers in.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/rwlock.hpp"
#include "src/nostr/lifecycle/repository_lifecycle.hpp"
#include "src/nostr/lifecycle/repository_locks.hpp"

namespace vesk::nostr::lifecycle {

namespace detail {
struct LockTable;
struct LockEntry;
}  // namespace detail

// One holder's or waiter's share of a scope's entry in the lock table: the
// entry goes with the last share.
class LockShare {
 public:
  LockShare() = default;
  LockShare(std::shared_ptr<detail::LockTable> table, detail::LockEntry* entry)
      : table_(std::move(table)), entry_(entry) {}
  LockShare(LockShare&& o) noexcept : table_(std::move(o.table_)), entry_(std::exchange(o.entry_, nullptr)) {}
  LockShare& operator=(LockShare&& o) noexcept;
  ~LockShare() { release(); }
  platform::async::AsyncRwLock& lock() const;
  const std::shared_ptr<detail::LockTable>& table() const { return table_; }
  // The scope's identifier, as the table keeps it.
  const std::string& identifier() const;
  void release();

 private:
  std::shared_ptr<detail::LockTable> table_;
  detail::LockEntry* entry_ = nullptr;
};

// The in-process write permit of one scope and, when it could be taken, the
// locked file. Dropping it releases the permit first, then removes and
// closes the file, then leaves the table.
class LifecycleWriteGuard {
 public:
  LifecycleWriteGuard() = default;
  LifecycleWriteGuard(LockShare share, platform::async::AsyncRwLock::WriteGuard permit, int fd,
                      std::filesystem::path file)
      : share_(std::move(share)), permit_(std::move(permit)), fd_(fd), file_(std::move(file)) {}
  LifecycleWriteGuard(LifecycleWriteGuard&& o) noexcept
      : share_(std::move(o.share_)),
        permit_(std::move(o.permit_)),
        fd_(std::exchange(o.fd_, -1)),
        file_(std::move(o.file_)) {}
  LifecycleWriteGuard& operator=(LifecycleWriteGuard&& o) noexcept;
  ~LifecycleWriteGuard() { release(); }
  bool holds_file_lock() const { return fd_ >= 0; }

 private:
  void release();
  LockShare share_;
  platform::async::AsyncRwLock::WriteGuard permit_;
  int fd_ = -1;
  std::filesystem::path file_;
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

  // Whether someone holds or waits for the scope's lock.
  bool in_use(const RepositoryScope& scope) const;

  // One order per identifier for its promotions and the deletion requests
  // that read it (its rollback, realignment or no-active-state step).
  //
  // A promotion is marked under way while it runs. A push marks its own
  // before it lets go of its read lock (`LifecycleReadGuard::promote`), so a
  // request that holds the write locks of every repository of an
  // identifier knows that no push can mark one of it meanwhile; the same
  // mark, made directly, is mark_promotion. Every other road begins its
  // promotion through begin_promotion, which waits while a request is in
  // line for the identifier (see PromotionStart).
  //
  // A request lines up (line_up) before it takes its locks and stays in
  // line until its application is over. While it is in line, promotions
  // that begin wait for it and pushes wait before they take their read lock
  // (requests_in_line_ended): the request waits only for the promotions
  // under way when it lined up, for the pushes whose git was running then,
  // and for what those start themselves.
  PromotionMark mark_promotion(std::string identifier);
  boost::asio::awaitable<PromotionMark> begin_promotion(std::string identifier, PromotionStart start);
  // A request's place in line; leaving it (dropping the guard) lets the
  // promotions and pushes that wait for it go on.
  class RequestInLine {
   public:
    RequestInLine() = default;
    RequestInLine(std::shared_ptr<detail::LockTable> table, std::set<std::string> identifiers)
        : table_(std::move(table)), identifiers_(std::move(identifiers)) {}
    RequestInLine(RequestInLine&& o) noexcept
        : table_(std::move(o.table_)), identifiers_(std::move(o.identifiers_)) {}
    RequestInLine& operator=(RequestInLine&& o) noexcept;
    ~RequestInLine() { leave(); }

   private:
    void leave();
    std::shared_ptr<detail::LockTable> table_;
    std::set<std::string> identifiers_;
  };
  RequestInLine line_up(std::set<std::string> identifiers);
  boost::asio::awaitable<void> requests_in_line_ended(std::string identifier) override;
  // Whether a promotion of one of `identifiers` is marked under way.
  bool promotion_under_way(const std::set<std::string>& identifiers) const;
  // Returns once no promotion of `identifiers` is marked under way. Never
  // awaited with a write lock held: the promotion may need one.
  boost::asio::awaitable<void> promotions_ended(std::set<std::string> identifiers) const;
  // Whether a request is in line for `identifier`; for one of any
  // identifier when none is given (a read of one counter).
  bool request_in_line(std::string_view identifier = {}) const override;
  // The scopes whose lock is held or awaited.
  std::size_t size() const;

  // Removes the lock files nobody holds, left by an earlier run that ended
  // while holding them or that kept them; returns how many went. Blocks on
  // the file system.
  std::size_t remove_unused_lock_files() const;

  // "<16 hex digits>.lock": SipHash-1-3 with key (0, 0) over the owner, one
  // 0xFF byte, the identifier and one 0xFF byte.
  static std::string lock_file_name(const RepositoryScope& scope);

  explicit RepositoryLifecycleLocks(std::optional<std::filesystem::path> lock_dir);

 private:
  LockShare lock_for(const RepositoryScope& scope);
  // The open, locked file and its path; -1 without one.
  boost::asio::awaitable<std::pair<int, std::filesystem::path>> lock_file(const RepositoryScope& scope);

  const std::optional<std::filesystem::path> lock_dir_;
  const std::shared_ptr<detail::LockTable> table_;
};

// SipHash with `c` compression and `d` finalisation rounds, 64-bit output.
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace vesk::nostr::lifecycle
