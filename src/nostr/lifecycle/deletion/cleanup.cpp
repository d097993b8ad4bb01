// Request expiry: a request leaves the main store when its served window
// has run out and the tombstone store, with its lifecycle metadata, when its
// gating window has run out too. Each record is re-read and changed under
// the tombstone lifecycle lock, taken per record, so that the admission
// gate never waits for more than one record.
#include <algorithm>

#include "platform/base/log.hpp"
#include "src/metrics/lifecycle.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/lifecycle/deletion/retention.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

constexpr std::string_view kCleanupTarget = "vesk_quorl::nostr::lifecycle::deletion::cleanup";
constexpr std::string_view kRuntimeTarget = "vesk_quorl::nostr::lifecycle::deletion::runtime";

// The fields a concurrent gate or handler may have changed since listing.
bool same_lifecycle(const RequestLifecycleRecord& a, const RequestLifecycleRecord& b) {
  // A use the gate records between listing and locking changes last_used_at, so the record no
  // longer matches and is left for a later pass rather than judged on old data.
  return a.request.id == b.request.id && a.request == b.request && a.first_seen_at == b.first_seen_at &&
         a.last_used_at == b.last_used_at && a.classification == b.classification;
}

}  // namespace

// The metrics call takes its five counters by position, so their order must stay in step with its
// signature: failures come before skipped there, while the log line has them the other way round.
// The examined and indefinitely retained counts reach the log only.
void log_request_cleanup(std::string_view phase, const RequestCleanupReport& report) {
  metrics::record_deletion_request_cleanup_run(report.main_removed, report.tombstone_removed, report.metadata_removed,
                                               report.failures, report.skipped);
  VESK_LOG_INFO(kRuntimeTarget, "Deletion-request cleanup completed", field("phase", std::string(phase)),
                field("examined", report.examined), field("main_removed", report.main_removed),
                field("tombstone_removed", report.tombstone_removed),
                field("metadata_removed", report.metadata_removed),
                field("indefinitely_retained", report.indefinitely_retained), field("skipped", report.skipped),
                field("failures", report.failures));
}

platform::Result<bool> DeletionService::request_is_served(const config::Config& config,
                                                          const RequestLifecycleRecord& record, std::uint64_t now) {
  VESK_TRY(auto deadline, served_deadline(config, record));
  // The deadline itself is already outside the window: with a deadline of 1000, a request is
  // served at 999 and no longer at 1000.
  return now < deadline;
}

// The listing is a snapshot taken without the lifecycle lock, which is why cleanup_one_request
// reads each record again. A listing error ends the pass with no report; after that, errors are
// only counted and logged, so one bad record does not stop the others.
asio::awaitable<platform::Result<RequestCleanupReport>> DeletionService::cleanup_expired_requests(std::uint64_t now) {
  auto& tombstones = *context_.tombstones;
  VESK_CO_TRY(auto payloads, co_await tombstones.request_payloads());
  VESK_CO_TRY(auto records, co_await tombstones.lifecycle_records_for_payloads_result(std::move(payloads)));
  // Sorting by hex id makes the order of work, and of the warnings, independent of the order the
  // store lists in.
  std::sort(records.begin(), records.end(), [](const RequestLifecycleRecord& a, const RequestLifecycleRecord& b) {
    return a.request.id.hex() < b.request.id.hex();
  });
  RequestCleanupReport report;
  report.examined = records.size();
  for (auto& record : records) {
    // Taken before the record is moved into the call, because the warning below still needs the
    // id.
    const auto id_hex = record.request.id.hex();
    // The report is passed by reference, so what a record added before it failed stays counted: a
    // request removed from the main store whose tombstone removal then fails shows up in both
    // main_removed and failures.
    auto done = co_await cleanup_one_request(std::move(record), now, report);
    if (!done) {
      report.failures += 1;
      VESK_LOG_WARN(kCleanupTarget, "Deletion-request cleanup failed for record", field("request_id", id_hex),
                    field("error", done.error().display()));
    }
  }
  // Runs after the loop, when no per-record guard is held any more. A failure here adds one to the
  // failures and still returns the counts gathered so far.
  auto orphans = co_await tombstones.remove_orphan_metadata();
  if (orphans) {
    report.metadata_removed += *orphans;
  } else {
    report.failures += 1;
    VESK_LOG_WARN(kCleanupTarget, "Deletion-request cleanup failed to remove orphan metadata",
                  field("error", orphans.error().display()));
  }
  co_return report;
}

asio::awaitable<platform::Result<void>> DeletionService::cleanup_one_request(RequestLifecycleRecord record,
                                                                             std::uint64_t now,
                                                                             RequestCleanupReport& report) {
  auto& tombstones = *context_.tombstones;
  // Must come before the re-read and stay held until the function returns; otherwise the gate
  // could record a use between the check and the removals below.
  auto guard = co_await tombstones.lock_lifecycle();
  VESK_CO_TRY(auto fresh, co_await tombstones.lifecycle_for_request_result(record.request.id));
  // An empty result means the request has gone since the listing. Both cases count as skipped, not
  // as failures.
  if (!fresh || !same_lifecycle(*fresh, record)) {
    report.skipped += 1;
    co_return platform::Result<void>{};
  }
  const auto& request = fresh->request;
  const bool targets_here = request.kind == 5 || (request.kind == 62 && vanish_targets_this_relay(request));
  // This comes before both window checks, so a used request aimed at this relay stays in both
  // stores whatever its age while the setting is on. One never used falls through to the normal
  // windows.
  if (targets_here && context_.config.deletion_request_disrespector && fresh->last_used_at) {
    report.indefinitely_retained += 1;
    co_return platform::Result<void>{};
  }
  VESK_CO_TRY(auto served, request_is_served(context_.config, *fresh, now));
  if (served) co_return platform::Result<void>{};

  // The lookup keeps main_removed honest: a request past its served window but still gating comes
  // through here on every pass, and only the pass that finds it in the main store counts it.
  auto in_main = co_await context_.database->event_by_id(request.id);
  if (!in_main) co_return platform::fail(in_main.error().to_platform().context("Failed to look up served request"));
  if (in_main->has_value()) {
    pn::Filter by_id;
    by_id.add_id(request.id);
    auto removed = co_await context_.database->delete_events(std::move(by_id));
    // Returning here leaves the tombstone record in place, so the next pass lists the request
    // again and can retry.
    if (!removed) co_return platform::fail(removed.error().to_platform().context("Failed to remove request from main store"));
    report.main_removed += 1;
  }

  // With a served window ending at 100 and a gating window ending at 200, a pass at 150 removes
  // the main copy and stops here, and the request goes on refusing events; a pass at 250 goes on
  // to the tombstone store.
  VESK_CO_TRY(auto expired, request_is_expired(context_.config, *fresh, now));
  if (!expired) co_return platform::Result<void>{};
  // Relies on the guard taken above, which is still held here.
  VESK_CO_TRY(auto gone, co_await tombstones.permanently_delete_request_locked(request.id));
  report.tombstone_removed += gone.payloads_removed;
  report.metadata_removed += gone.metadata_removed;
  co_return platform::Result<void>{};
}

}  // namespace vesk::nostr::lifecycle::deletion
