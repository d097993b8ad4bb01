// The two ways held data leaves the holding store for good: expiry after
// the retention window, and an operator's ejection of one repository.
#include <fmt/format.h>

#include <set>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/metrics/lifecycle.hpp"
#include "src/nostr/lifecycle/file_removal.hpp"
#include "src/nostr/lifecycle/holding.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"

namespace vesk::nostr::lifecycle {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::holding";

asio::awaitable<FileRemoval> remove_archive_file(std::filesystem::path path) {
  // The job carries its own copy of the path to the thread that does the blocking removal.
  auto job = [path]() { return remove_file(path); };
  co_return co_await platform::async::run_blocking(std::move(job));
}

// Must give the same result as cutoff_of in holding.cpp. There a record is recoverable when its
// deletion time is above the cutoff, here it expires when it is not; with now 1000 and retention
// 300, 700 expires and 701 can still be recovered. If the two differed, a record could be both or
// neither.
std::uint64_t expiry_cutoff(std::chrono::seconds retention, std::uint64_t now) {
  const auto secs = static_cast<std::uint64_t>(std::max<std::chrono::seconds::rep>(retention.count(), 0));
  return now > secs ? now - secs : 0;
}

// Deletes the event `id` when it is stored; true when it was.
asio::awaitable<platform::Result<bool>> delete_if_stored(const corvex::SharedCorvex& db, pn::EventId id,
                                                         std::string_view what) {
  // Looking up first is what lets the caller count real deletions. `db` and `what` are not owned
  // here and are used after suspensions, so the caller has to keep them alive until the call is
  // done, as awaiting it directly does.
  auto found = co_await db->event_by_id(id);
  if (!found)
    co_return platform::fail(fmt::format("Failed to look up {} {}: {}", what, id.hex(), found.error().display()),
                             platform::ErrorKind::Database);
  // Absence is a normal outcome, so a run repeated after a partial failure gets past what was
  // already removed.
  if (!found->has_value()) co_return false;
  pn::Filter by_id;
  by_id.add_id(id);
  auto removed = co_await db->delete_events(std::move(by_id));
  if (!removed)
    co_return platform::fail(fmt::format("Failed to delete {} {}: {}", what, id.hex(), removed.error().display()),
                             platform::ErrorKind::Database);
  co_return true;
}

}  // namespace

// Selects the expired records in one pass, then removes them one at a time. A database error ends
// the run at once: what was removed before it stays removed, the remaining records are found again
// by the next run, and no metrics are recorded.
asio::awaitable<platform::Result<HoldingCleanupReport>> HoldingStore::cleanup_expired_inner(
    std::chrono::seconds retention, std::uint64_t now, RepositoryLifecycleLocks* locks) const {
  auto all = co_await records();
  if (!all)
    co_return platform::fail("Failed to query holding metadata for cleanup: " + all.error().display(),
                             platform::ErrorKind::Database);
  HoldingCleanupReport report;
  // Counts every record read, including those that have not expired or have no readable deletion
  // time.
  report.examined = all->size();

  const std::uint64_t cutoff = expiry_cutoff(retention, now);
  std::vector<ExpiredMetadataRecord> expired;
  for (const auto& e : *all) {
    auto deleted_at = parse_holding_deleted_at(e);
    // A record without a readable deletion time never expires.
    if (!deleted_at || *deleted_at > cutoff) continue;
    expired.push_back(ExpiredMetadataRecord{parse_archive_relative_path(e), parse_recovery_scope(e), e.id,
                                            parse_archived_event_id(e)});
  }
  report.expired = expired.size();

  for (const auto& record : expired) {
    // Declared inside the loop, so each guard is gone before the next one is requested and the
    // loop holds at most one at a time. A record from which no scope can be read is handled
    // without a lock.
    std::optional<LifecycleWriteGuard> guard;
    if (locks && record.scope) {
      RepositoryScope scope = *record.scope;
      auto taken = co_await locks->write_repository(std::move(scope));
      guard.emplace(std::move(taken));
    }
    if (record.archive_path) {
      // A path that does not resolve skips only the file step; the held event and the record are
      // still removed.
      if (auto path = resolve_archive_path(*record.archive_path)) {
        std::filesystem::path file = *path;
        auto removed = co_await remove_archive_file(std::move(file));
        // Only a removal done by this pass is counted. When two expired records name the same
        // archive, the second normally finds it missing, so the count rises by 1 and not 2.
        if (removed.outcome == Removal::Removed) {
          report.archive_files_deleted += 1;
        } else if (removed.outcome == Removal::Missing) {
          VESK_LOG_WARN(kTarget, "Holding cleanup archive file missing; continuing", field("path", path->string()));
        } else {
          VESK_LOG_WARN(kTarget, "Holding cleanup failed to delete archive file; continuing",
                        field("path", path->string()), field("error", removed.error));
        }
      }
    }
    // The held event goes before the record that names it: if this deletion fails, the record is
    // still there to lead the next run back to it.
    if (record.archived_event_id) {
      auto held = co_await delete_if_stored(db_, *record.archived_event_id, "archived holding event");
      if (!held) co_return platform::fail(std::move(held).error());
      if (*held) report.archived_events_deleted += 1;
    }
    // The id comes from records(), which has already narrowed the list to this store's own events.
    auto meta = co_await delete_if_stored(db_, record.metadata_event_id, "holding metadata event");
    if (!meta) co_return platform::fail(std::move(meta).error());
    if (*meta) report.metadata_deleted += 1;
  }
  metrics::record_holding_cleanup_run(report.metadata_deleted, report.archived_events_deleted,
                                      report.archive_files_deleted);
  co_return report;
}

// Works in three steps: collect the matching records, remove their archive files, then delete the
// records whose file is not left behind. A file that cannot be removed does not stop the others;
// it is reported as an error at the end.
asio::awaitable<platform::Result<ManualEjectionReport>> HoldingStore::manual_eject_repository_inner(
    std::string owner_hex, std::string identifier, RepositoryLifecycleLocks* locks) const {
  std::optional<LifecycleWriteGuard> guard;
  // Taken before the records are read and held until the function returns, so other work that
  // takes the same repository lock cannot change them between the query and the deletions. The
  // scope gets copies because both strings are needed again below.
  if (locks) {
    RepositoryScope scope{owner_hex, identifier};
    auto taken = co_await locks->write_repository(std::move(scope));
    guard.emplace(std::move(taken));
  }
  auto all = co_await records();
  if (!all)
    co_return platform::fail("Failed to query holding metadata for manual ejection: " + all.error().display(),
                             platform::ErrorKind::Database);

  ManualEjectionReport report;
  std::vector<RecoveryMetadataRecord> matched;
  std::set<std::string> paths;  // ascending, each once
  for (const auto& e : *all) {
    if (!metadata_matches_recovery_scope(e, owner_hex, identifier)) continue;
    auto path = parse_archive_relative_path(e);
    // The path goes into the set before the next statement moves it away. Several records may name
    // one archive; the set makes sure each file is tried once.
    if (path) paths.insert(*path);
    matched.push_back(RecoveryMetadataRecord{std::move(path), e.id, parse_archived_event_id(e)});
  }
  report.records_matched = matched.size();

  // The files first: a record outlives its file, never the other way round.
  std::set<std::string> kept;
  // The two collections differ on purpose: `kept` has the paths as stored, to compare with the
  // records below, and `failures` has the resolved paths with their errors, for the message.
  std::vector<std::string> failures;
  for (const auto& relative : paths) {
    auto path = resolve_archive_path(relative);
    // Not added to `kept`: a path that does not resolve leads to no file, so its record is still
    // deleted.
    if (!path) {
      VESK_LOG_WARN(kTarget, "Manual ejection skipped invalid archive path", field("owner", owner_hex),
                    field("identifier", identifier), field("path", relative));
      continue;
    }
    std::filesystem::path file = *path;
    auto removed = co_await remove_archive_file(std::move(file));
    // A missing file meets neither branch: it is not counted, and its records are deleted like
    // those of a removed file.
    if (removed.outcome == Removal::Removed) {
      report.archive_files_deleted += 1;
    } else if (removed.outcome == Removal::Failed) {
      VESK_LOG_WARN(kTarget, "Manual ejection failed deleting archive file", field("owner", owner_hex),
                    field("identifier", identifier), field("path", path->string()), field("error", removed.error));
      kept.insert(relative);
      failures.push_back(fmt::format("{}: {}", path->string(), removed.error));
    }
  }

  for (const auto& record : matched) {
    // Holds back every record that names a file still on disk, together with its held copy. If 2
    // of 3 matching records name such a file, records_matched is 3 and metadata_deleted is 1.
    if (record.archive_path && kept.contains(*record.archive_path)) continue;
    RecoveryMetadataRecord copy = record;
    // Two records of the same held event give metadata_deleted 2 but payload_deleted 1, because
    // the second call finds the copy already gone.
    auto deleted = co_await delete_recovery_record(std::move(copy));
    if (!deleted) co_return platform::fail(std::move(deleted).error());
    if (deleted->metadata_deleted) report.metadata_deleted += 1;
    if (deleted->payload_deleted) report.payload_deleted += 1;
  }
  // Recorded before the failure check, so an incomplete ejection still reports what it removed.
  metrics::record_manual_ejection(report.metadata_deleted, report.payload_deleted, report.archive_files_deleted);
  // The error does not undo anything. The kept records still match the repository, so running the
  // ejection again tries their files once more.
  if (!failures.empty())
    co_return platform::fail(fmt::format("Manual ejection incomplete: {} archive file(s) could not be deleted and "
                                         "their records were kept: {}",
                                         failures.size(), fmt::join(failures, "; ")),
                             platform::ErrorKind::Io);
  VESK_LOG_INFO(kTarget, "Manual holding ejection completed", field("owner", owner_hex),
                field("identifier", identifier), field("records_matched", report.records_matched),
                field("metadata_deleted", report.metadata_deleted), field("payload_deleted", report.payload_deleted),
                field("archive_files_deleted", report.archive_files_deleted));
  co_return report;
}

}  // namespace vesk::nostr::lifecycle
