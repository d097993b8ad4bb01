#pragma once
// Counters of the deletion lifecycle, repository recovery, holding cleanup and
// manual ejection, the lock tables (repository lifecycle locks, contributor
// repository locks, family write locks), the purgatory's outbound git
// commands and the sync engine's request watchdog. They need no Metrics value: each family is built
// and registered in the process-wide registry on first use.
#include <chrono>
#include <cstdint>
#include <string_view>

namespace vesk::metrics {

void record_recovery_attempt();
void record_recovery_partial();
void record_recovery_success();
void record_recovery_failed();
void record_manual_ejection(std::uint64_t metadata, std::uint64_t payload, std::uint64_t archive_file);
void record_holding_cleanup_run(std::uint64_t metadata, std::uint64_t payload, std::uint64_t archive_file);
void record_blacklist_deletion_attempt(std::string_view phase);
void record_blacklist_deletion_failure(std::string_view phase);
void record_blacklist_deletion_success(std::string_view phase);
void record_blacklist_startup_restore_attempt();
void record_blacklist_startup_restore_failure();
void record_blacklist_startup_restore_success();
void record_blacklist_startup_restore_skipped(std::string_view reason);
void record_whitelist_startup_restore_attempt();
void record_whitelist_startup_restore_failure();
void record_whitelist_startup_restore_success();
void record_whitelist_startup_restore_skipped(std::string_view reason);
void record_deletion_request_cleanup_run(std::uint64_t main, std::uint64_t tombstone, std::uint64_t metadata,
                                         std::uint64_t failure, std::uint64_t stale_or_concurrent_skip);
// The repository lifecycle lock table gained (+1) or lost (-1) an entry; 0
// only makes the gauge visible.
void record_repository_lock_entries(int change);
// The same for the contributor repositories' lock table and for the family
// write locks.
void record_contributor_lock_entries(int change);
void record_family_lock_entries(int change);
void record_purgatory_git_deferred(std::string_view operation, std::string_view reason);
void record_purgatory_git_fetch_pass(std::uint64_t advertised_tip, std::uint64_t residual_attempted,
                                     std::uint64_t residual_missing, std::uint64_t residual_skipped,
                                     std::uint64_t fetched);
void record_purgatory_git_subprocess_output(std::string_view operation, std::string_view role,
                                            std::string_view stream, std::uint64_t bytes);
void record_transient_req_watchdog(std::string_view klass, std::string_view outcome);

// One running outbound git child of the purgatory fetch. Counts as active
// while alive; when destroyed it records its outcome ("cancelled" unless set)
// and its duration. Movable, also to another thread.
class PurgatoryGitSubprocessGuard {
 public:
  PurgatoryGitSubprocessGuard(PurgatoryGitSubprocessGuard&& o) noexcept;
  PurgatoryGitSubprocessGuard& operator=(PurgatoryGitSubprocessGuard&&) = delete;
  ~PurgatoryGitSubprocessGuard();
  // The label strings must outlive the guard (static texts).
  void set_outcome(std::string_view outcome) { outcome_ = outcome; }

 private:
  friend PurgatoryGitSubprocessGuard start_purgatory_git_subprocess(std::string_view, std::string_view);
  PurgatoryGitSubprocessGuard(std::string_view operation, std::string_view role)
      : operation_(operation), role_(role), start_(std::chrono::steady_clock::now()) {}
  std::string_view operation_, role_, outcome_ = "cancelled";
  std::chrono::steady_clock::time_point start_;
  bool live_ = true;
};

PurgatoryGitSubprocessGuard start_purgatory_git_subprocess(std::string_view operation, std::string_view role);

}  // namespace vesk::metrics
