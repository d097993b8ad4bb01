#include "src/metrics/lifecycle.hpp"

#include "src/metrics/registry.hpp"

namespace vesk::metrics {

namespace {

// Built and registered on first use, exactly once (function-local statics).
#define VESK_LAZY_FAMILY(fn, M, name, help, labels, build_msg, register_msg, ...)                       \
  Family<M>& fn() {                                                                                      \
    static std::shared_ptr<Family<M>> f =                                                                \
        must_register<M>(registry(), name, help, labels, build_msg, register_msg __VA_OPT__(, ) __VA_ARGS__); \
    return *f;                                                                                           \
  }

using L = std::vector<std::string>;

VESK_LAZY_FAMILY(recovery_total, Counter, "vesk_recovery_total", "Recovery attempts by outcome", L{"result"},
                 "build recovery metric", "register recovery metric")
VESK_LAZY_FAMILY(manual_ejections_total, Counter, "vesk_manual_ejections_total", "Number of manual holding ejections",
                 L{}, "build manual ejections metric", "register manual ejections metric")
VESK_LAZY_FAMILY(manual_ejection_deleted_total, Counter, "vesk_manual_ejection_deleted_total",
                 "Objects deleted by manual ejection operations", L{"type"}, "build manual ejection deleted metric",
                 "register manual ejection deleted metric")
VESK_LAZY_FAMILY(holding_cleanup_runs_total, Counter, "vesk_holding_cleanup_runs_total",
                 "Number of holding cleanup passes run", L{}, "build holding cleanup runs metric",
                 "register holding cleanup runs metric")
VESK_LAZY_FAMILY(holding_cleanup_deleted_total, Counter, "vesk_holding_cleanup_deleted_total",
                 "Holding cleanup deleted objects by type", L{"type"}, "build holding cleanup deleted metric",
                 "register holding cleanup deleted metric")
VESK_LAZY_FAMILY(holding_cleanup_last_run_deleted, Gauge, "vesk_holding_cleanup_last_run_deleted",
                 "Objects deleted in the most recent holding cleanup pass by type", L{"type"},
                 "build holding cleanup last-run metric", "register holding cleanup last-run metric")
VESK_LAZY_FAMILY(blacklist_deletions_total, Counter, "vesk_blacklist_deletions_total",
                 "Blacklist-triggered deletion attempts by phase and result", (L{"phase", "result"}),
                 "build blacklist deletion metric", "register blacklist deletion metric")
VESK_LAZY_FAMILY(blacklist_startup_restore_total, Counter, "vesk_blacklist_startup_restore_total",
                 "Blacklist startup restore operations by result and reason", (L{"result", "reason"}),
                 "build blacklist startup restore metric", "register blacklist startup restore metric")
VESK_LAZY_FAMILY(whitelist_startup_restore_total, Counter, "vesk_whitelist_startup_restore_total",
                 "Whitelist startup restore operations by result and reason", (L{"result", "reason"}),
                 "build whitelist startup restore metric", "register whitelist startup restore metric")
VESK_LAZY_FAMILY(deletion_request_cleanup_runs_total, Counter, "vesk_deletion_request_cleanup_runs_total",
                 "Number of deletion-request cleanup passes run", L{}, "build deletion request cleanup runs metric",
                 "register deletion request cleanup runs metric")
VESK_LAZY_FAMILY(deletion_request_cleanup_removed_total, Counter, "vesk_deletion_request_cleanup_removed_total",
                 "Deletion-request cleanup removals by storage type", L{"type"},
                 "build deletion request cleanup removed metric", "register deletion request cleanup removed metric")
VESK_LAZY_FAMILY(deletion_request_cleanup_outcomes_total, Counter, "vesk_deletion_request_cleanup_outcomes_total",
                 "Deletion-request cleanup failures and concurrent skips", L{"outcome"},
                 "build deletion request cleanup outcomes metric",
                 "register deletion request cleanup outcomes metric")
VESK_LAZY_FAMILY(repository_lock_entries, Gauge, "vesk_repository_lifecycle_locks",
                 "Repositories whose lifecycle lock is held or awaited", L{},
                 "build repository lifecycle locks gauge", "register repository lifecycle locks gauge")
VESK_LAZY_FAMILY(contributor_lock_entries, Gauge, "vesk_contributor_repository_locks",
                 "Contributor repositories whose lock entry is in use", L{},
                 "build contributor repository locks gauge", "register contributor repository locks gauge")
VESK_LAZY_FAMILY(family_lock_entries, Gauge, "vesk_family_write_locks",
                 "Families whose write lease is held or awaited", L{}, "build family write locks gauge",
                 "register family write locks gauge")
VESK_LAZY_FAMILY(purgatory_git_deferred_total, Counter, "vesk_purgatory_git_deferred_total",
                 "Outbound Git admission deferrals by operation and budget reason", (L{"operation", "reason"}),
                 "build Git admission deferrals counter", "register metric")
VESK_LAZY_FAMILY(purgatory_git_fetch_passes_total, Counter, "vesk_purgatory_git_fetch_passes_total",
                 "Outbound purgatory git fetch passes (one ls-remote comparison plus fetches per pass)", L{},
                 "build purgatory git fetch passes metric", "register purgatory git fetch passes metric")
VESK_LAZY_FAMILY(purgatory_git_fetch_oids_total, Counter, "vesk_purgatory_git_fetch_oids_total",
                 "Purgatory git fetch OID outcomes by kind (advertised_tip, residual_attempted, residual_missing, "
                 "residual_skipped, fetched)",
                 L{"kind"}, "build purgatory git fetch oids metric", "register purgatory git fetch oids metric")
VESK_LAZY_FAMILY(purgatory_git_subprocess_active, Gauge, "vesk_purgatory_git_subprocess_active",
                 "Active outbound purgatory Git subprocesses by operation and hedge role", (L{"operation", "role"}),
                 "register purgatory Git subprocess active gauge", "register metric")
VESK_LAZY_FAMILY(purgatory_git_subprocess_duration_seconds, Histogram,
                 "vesk_purgatory_git_subprocess_duration_seconds",
                 "Outbound purgatory Git subprocess duration by operation and hedge role", (L{"operation", "role"}),
                 "register purgatory Git subprocess duration histogram", "register metric", default_buckets())
VESK_LAZY_FAMILY(purgatory_git_subprocess_output_bytes_total, Counter,
                 "vesk_purgatory_git_subprocess_output_bytes_total",
                 "Bytes drained from outbound purgatory Git subprocess output by operation, hedge role, and stream",
                 (L{"operation", "role", "stream"}), "register purgatory Git subprocess output counter",
                 "register metric")
VESK_LAZY_FAMILY(purgatory_git_subprocess_total, Counter, "vesk_purgatory_git_subprocess_total",
                 "Completed outbound purgatory Git subprocesses by operation, hedge role, and outcome",
                 (L{"operation", "role", "outcome"}), "register purgatory Git subprocess counter", "register metric")
VESK_LAZY_FAMILY(transient_req_watchdog_total, Counter, "vesk_sync_transient_req_watchdog_total",
                 "Transient REQ watchdog outcomes by bounded request class", (L{"class", "outcome"}),
                 "build transient REQ watchdog metric", "register transient REQ watchdog metric")

#undef VESK_LAZY_FAMILY

double f(std::uint64_t n) { return static_cast<double>(n); }

}  // namespace

void record_recovery_attempt() { recovery_total().with_labels({"attempted"}).inc(); }
void record_recovery_partial() { recovery_total().with_labels({"partial"}).inc(); }
void record_recovery_success() { recovery_total().with_labels({"succeeded"}).inc(); }
void record_recovery_failed() { recovery_total().with_labels({"failed"}).inc(); }

// inc(0) still creates the series, which is what makes a zero count visible.
void record_manual_ejection(std::uint64_t metadata, std::uint64_t payload, std::uint64_t archive_file) {
  manual_ejections_total().get().inc();
  auto& d = manual_ejection_deleted_total();
  d.with_labels({"metadata"}).inc(f(metadata));
  d.with_labels({"payload"}).inc(f(payload));
  d.with_labels({"archive_file"}).inc(f(archive_file));
}

void record_holding_cleanup_run(std::uint64_t metadata, std::uint64_t payload, std::uint64_t archive_file) {
  holding_cleanup_runs_total().get().inc();
  auto& d = holding_cleanup_deleted_total();
  d.with_labels({"metadata"}).inc(f(metadata));
  d.with_labels({"payload"}).inc(f(payload));
  d.with_labels({"archive_file"}).inc(f(archive_file));
  auto& last = holding_cleanup_last_run_deleted();
  last.with_labels({"metadata"}).set(f(metadata));
  last.with_labels({"payload"}).set(f(payload));
  last.with_labels({"archive_file"}).set(f(archive_file));
}

void record_blacklist_deletion_attempt(std::string_view phase) {
  blacklist_deletions_total().with_labels({phase, "attempted"}).inc();
}
void record_blacklist_deletion_failure(std::string_view phase) {
  blacklist_deletions_total().with_labels({phase, "failed"}).inc();
}
void record_blacklist_deletion_success(std::string_view phase) {
  blacklist_deletions_total().with_labels({phase, "succeeded"}).inc();
}

void record_blacklist_startup_restore_attempt() { blacklist_startup_restore_total().with_labels({"attempted", "none"}).inc(); }
void record_blacklist_startup_restore_failure() { blacklist_startup_restore_total().with_labels({"failed", "none"}).inc(); }
void record_blacklist_startup_restore_success() { blacklist_startup_restore_total().with_labels({"succeeded", "none"}).inc(); }
void record_blacklist_startup_restore_skipped(std::string_view reason) {
  blacklist_startup_restore_total().with_labels({"skipped", reason}).inc();
}
void record_whitelist_startup_restore_attempt() { whitelist_startup_restore_total().with_labels({"attempted", "none"}).inc(); }
void record_whitelist_startup_restore_failure() { whitelist_startup_restore_total().with_labels({"failed", "none"}).inc(); }
void record_whitelist_startup_restore_success() { whitelist_startup_restore_total().with_labels({"succeeded", "none"}).inc(); }
void record_whitelist_startup_restore_skipped(std::string_view reason) {
  whitelist_startup_restore_total().with_labels({"skipped", reason}).inc();
}

void record_repository_lock_entries(int change) {
  static Gauge& entries = repository_lock_entries().get();
  entries.inc(change);
}

void record_contributor_lock_entries(int change) {
  static Gauge& entries = contributor_lock_entries().get();
  entries.inc(change);
}

void record_family_lock_entries(int change) {
  static Gauge& entries = family_lock_entries().get();
  entries.inc(change);
}

void record_deletion_request_cleanup_run(std::uint64_t main, std::uint64_t tombstone, std::uint64_t metadata,
                                         std::uint64_t failure, std::uint64_t stale_or_concurrent_skip) {
  deletion_request_cleanup_runs_total().get().inc();
  auto& removed = deletion_request_cleanup_removed_total();
  removed.with_labels({"main"}).inc(f(main));
  removed.with_labels({"tombstone"}).inc(f(tombstone));
  removed.with_labels({"metadata"}).inc(f(metadata));
  auto& outcomes = deletion_request_cleanup_outcomes_total();
  outcomes.with_labels({"failure"}).inc(f(failure));
  outcomes.with_labels({"stale_or_concurrent_skip"}).inc(f(stale_or_concurrent_skip));
}

void record_purgatory_git_deferred(std::string_view operation, std::string_view reason) {
  purgatory_git_deferred_total().with_labels({operation, reason}).inc();
}

void record_purgatory_git_fetch_pass(std::uint64_t advertised_tip, std::uint64_t residual_attempted,
                                     std::uint64_t residual_missing, std::uint64_t residual_skipped,
                                     std::uint64_t fetched) {
  purgatory_git_fetch_passes_total().get().inc();
  auto& oids = purgatory_git_fetch_oids_total();
  oids.with_labels({"advertised_tip"}).inc(f(advertised_tip));
  oids.with_labels({"residual_attempted"}).inc(f(residual_attempted));
  oids.with_labels({"residual_missing"}).inc(f(residual_missing));
  oids.with_labels({"residual_skipped"}).inc(f(residual_skipped));
  oids.with_labels({"fetched"}).inc(f(fetched));
}

void record_purgatory_git_subprocess_output(std::string_view operation, std::string_view role, std::string_view stream,
                                            std::uint64_t bytes) {
  purgatory_git_subprocess_output_bytes_total().with_labels({operation, role, stream}).inc(f(bytes));
}

void record_transient_req_watchdog(std::string_view klass, std::string_view outcome) {
  transient_req_watchdog_total().with_labels({klass, outcome}).inc();
}

PurgatoryGitSubprocessGuard start_purgatory_git_subprocess(std::string_view operation, std::string_view role) {
  purgatory_git_subprocess_active().with_labels({operation, role}).inc();
  return PurgatoryGitSubprocessGuard(operation, role);
}

PurgatoryGitSubprocessGuard::PurgatoryGitSubprocessGuard(PurgatoryGitSubprocessGuard&& o) noexcept
    : operation_(o.operation_), role_(o.role_), outcome_(o.outcome_), start_(o.start_), live_(std::exchange(o.live_, false)) {}

PurgatoryGitSubprocessGuard::~PurgatoryGitSubprocessGuard() {
  if (!live_) return;
  purgatory_git_subprocess_active().with_labels({operation_, role_}).dec();
  purgatory_git_subprocess_total().with_labels({operation_, role_, outcome_}).inc();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count();
  purgatory_git_subprocess_duration_seconds().with_labels({operation_, role_}).observe(
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9);
}

}  // namespace vesk::metrics
