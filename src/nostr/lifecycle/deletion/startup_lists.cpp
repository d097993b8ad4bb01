// The stored repositories brought in line with the block and allow lists at
// every start: the parity passes delete what a list now excludes (fail-safe,
// through the holding store and an archive), the restore passes bring back,
// within the holding retention, what a list deleted and no longer excludes.
// Every failure inside a pass is logged and counted, never returned.
#include <fmt/format.h>

#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/metrics/lifecycle.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/lifecycle/deletion/retention.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"
#include "src/util/progress.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

// Each parity deletion ends in apply_listing_deletion_for_announcement, which locks the
// repository, runs the cascade and turns an incomplete outcome into an error. The deletion carries
// a HoldingSource, and the restore passes select held scopes by that same source, so a blacklist
// deletion is undone by the blacklist pass and not by the whitelist one. Both restore passes share
// run_startup_restore_pass, which checks the lists again before it hands a scope to the recovery.
// The lists are read from the settings once per pass.
constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::startup";
constexpr pn::Kind kAnnouncementKind = 30617;
constexpr std::string_view kPhase = "startup";

// The setting is unsigned and the chrono count signed, so the value is capped before the cast.
// With a 64-bit count, 18446744073709551615 would turn into -1 second; here it becomes
// 9223372036854775807 seconds.
std::chrono::seconds retention_of(const config::Config& config) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::seconds::rep>::max());
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(config.holding_retention_secs, kMax)));
}

// Whether the cascade deleted what it was asked to: the announcement went
// and nothing was preserved or failed on the way.
bool deletion_happened(const DeletionOutcome& outcome) {
  // Zero deleted counts as not done, even with nothing skipped or failed. With 1 deleted and 1
  // skipped the answer is false too, so a partly preserved repository is reported as a failure.
  return outcome.main_db_deleted > 0 && outcome.skipped == 0 && outcome.failures == 0;
}

}  // namespace

// Shared body of the three listing deletions. `source` travels on to the cascade, while `word`
// appears in the wrong-kind message alone. Success means that deletion_happened held, so callers
// need not look into the outcome's counts.
asio::awaitable<platform::Result<DeletionOutcome>> DeletionPolicy::apply_listing_deletion_for_announcement(
    pn::Event announcement, HoldingSource source, std::string_view word) {
  if (announcement.kind != kAnnouncementKind)
    co_return platform::fail(
        fmt::format("{} deletion requires kind 30617 announcement, got {}", word, announcement.kind),
        platform::ErrorKind::InvalidInput);
  auto identifier = identifier_from_event(announcement);
  if (!identifier)
    co_return platform::fail(fmt::format("announcement {} missing identifier tag", announcement.id.hex()),
                             platform::ErrorKind::InvalidInput);
  const std::string owner_hex = announcement.pubkey.hex();
  std::string coordinate = "30617:" + owner_hex + ":" + *identifier;
  const std::string shown = coordinate;
  // Read before the lock is awaited, so a long wait does not push the cutoff later.
  const std::uint64_t cutoff = unix_now();

  // The cascade expects its caller to hold the repository's write lock.
  std::optional<LifecycleWriteGuard> guard;
  // The guard is declared outside this block so that the lock is held through the cascade and let
  // go right after it.
  if (context_.repository_lifecycle) {
    RepositoryScope scope{owner_hex, *identifier};
    auto taken = co_await context_.repository_lifecycle->write_repository(std::move(scope));
    guard.emplace(std::move(taken));
  }
  ArchivedIds archived;
  auto outcome = co_await cascade_delete_announcement(std::move(coordinate), announcement.pubkey, cutoff, source,
                                                      archived);
  guard.reset();
  // The cascade logs its own failures and returns none: a repository it
  // preserved (a failed archive, a failed store write) is not deleted.
  if (!deletion_happened(outcome))
    co_return platform::fail(fmt::format("repository deletion did not complete for {}: {} deleted, {} preserved, "
                                         "{} failed",
                                         shown, outcome.main_db_deleted, outcome.skipped, outcome.failures));
  co_return outcome;
}

asio::awaitable<platform::Result<DeletionOutcome>> DeletionPolicy::apply_blacklist_deletion_for_announcement(
    pn::Event announcement) {
  auto r = co_await apply_listing_deletion_for_announcement(std::move(announcement), HoldingSource::Blacklist,
                                                            "blacklist");
  co_return r;
}

asio::awaitable<platform::Result<DeletionOutcome>> DeletionPolicy::apply_whitelist_deletion_for_announcement(
    pn::Event announcement) {
  auto r = co_await apply_listing_deletion_for_announcement(std::move(announcement), HoldingSource::Whitelist,
                                                            "whitelist");
  co_return r;
}

// Passes its own source, which neither start-up restore pass asks for; only the wording of the
// error is shared with the whitelist deletion.
asio::awaitable<platform::Result<DeletionOutcome>> DeletionPolicy::apply_delist_deletion_for_announcement(
    pn::Event announcement) {
  auto r = co_await apply_listing_deletion_for_announcement(std::move(announcement), HoldingSource::Delist,
                                                            "whitelist");
  co_return r;
}

// With no entries the pass returns zero counts without a query; a failed query gives the same
// zeros plus an error log. For 10 announcements, 3 of them listed and 1 of those failing to
// delete, the report reads scanned 10, matched 3, attempted 3, succeeded 2, failed 1.
asio::awaitable<BlacklistParityReport> DeletionService::run_startup_blacklist_parity_pass() {
  BlacklistParityReport report;
  const auto blacklist = context_.config.blacklist_config();
  if (blacklist.entries.empty()) co_return report;
  pn::Filter all;
  all.add_kind(kAnnouncementKind);
  auto stored = co_await context_.database->query(std::move(all));
  if (!stored) {
    VESK_LOG_ERROR(kTarget, "Blacklist startup parity scan failed to query announcements",
                   field("error", stored.error().display()));
    co_return report;
  }
  report.scanned = stored->size();
  auto progress = progress::logged(kTarget, "Blacklist startup parity pass", stored->size(), "announcements");
  for (auto& event : *stored) {
    auto counted = progress.step();
    // Taken out as text now, as the event is moved into the deletion and the log lines after it
    // still need the id.
    const auto event_id = event.id.hex();
    auto parsed = events::RepositoryAnnouncement::from_event(event);
    // An announcement that cannot be parsed stays stored and shows up in `scanned` alone, since
    // there is no owner and identifier to check.
    if (!parsed) {
      VESK_LOG_WARN(kTarget, "Blacklist startup parity: skipping unparseable announcement", field("event_id", event_id),
                    field("error", parsed.error()));
      continue;
    }
    auto reason = blacklist.check(parsed->owner_npub(), parsed->identifier);
    if (!reason) continue;
    report.matched += 1;
    report.attempted += 1;
    metrics::record_blacklist_deletion_attempt(kPhase);
    const auto owner = event.pubkey.hex();
    auto deleted = co_await policy_.apply_blacklist_deletion_for_announcement(std::move(event));
    if (deleted) {
      report.succeeded += 1;
      metrics::record_blacklist_deletion_success(kPhase);
      VESK_LOG_INFO(kTarget, "Blacklist startup parity: deleted stored repository", field("event_id", event_id),
                    field("owner", owner), field("identifier", parsed->identifier), field("reason", *reason));
    } else {
      report.failed += 1;
      metrics::record_blacklist_deletion_failure(kPhase);
      VESK_LOG_ERROR(kTarget, "Blacklist startup parity: deletion failed", field("event_id", event_id),
                     field("owner", owner), field("identifier", parsed->identifier), field("reason", *reason),
                     field("error", deleted.error().display()));
    }
  }
  co_return report;
}

// An empty whitelist switches the pass off, so it deletes nothing. Otherwise an announcement is up
// for deletion when it names this service, is not blacklisted and matches no whitelist entry; the
// three tests run before `mismatched` is raised, so that count holds real candidates only.
asio::awaitable<WhitelistParityReport> DeletionService::run_startup_whitelist_parity_pass() {
  WhitelistParityReport report;
  const auto whitelist = context_.config.repository_config();
  if (whitelist.whitelist.empty()) co_return report;
  const auto blacklist = context_.config.blacklist_config();
  pn::Filter all;
  all.add_kind(kAnnouncementKind);
  auto stored = co_await context_.database->query(std::move(all));
  if (!stored) {
    VESK_LOG_ERROR(kTarget, "Whitelist startup parity scan failed to query announcements",
                   field("error", stored.error().display()));
    co_return report;
  }
  report.scanned = stored->size();
  const auto service = context_.config.service_address();
  auto progress = progress::logged(kTarget, "Whitelist startup parity pass", stored->size(), "announcements");
  for (auto& event : *stored) {
    auto counted = progress.step();
    const auto event_id = event.id.hex();
    auto parsed = events::RepositoryAnnouncement::from_event(event);
    if (!parsed) {
      VESK_LOG_WARN(kTarget, "Whitelist startup parity: skipping unparseable announcement", field("event_id", event_id),
                    field("error", parsed.error()));
      continue;
    }
    if (!parsed->lists_service(service)) continue;
    const auto npub = parsed->owner_npub();
    // Blacklisted repositories belong to the blacklist pass, which run_startup_reconciliation has
    // already run. One can still be here after a failed deletion, and deleting it now would file
    // it under Whitelist, where the blacklist restore pass does not look.
    if (blacklist.check(npub, parsed->identifier)) continue;
    if (whitelist.matches(npub, parsed->identifier)) continue;
    report.mismatched += 1;
    report.attempted += 1;
    const auto owner = event.pubkey.hex();
    auto deleted = co_await policy_.apply_whitelist_deletion_for_announcement(std::move(event));
    if (deleted) {
      report.succeeded += 1;
      VESK_LOG_INFO(kTarget, "Whitelist startup parity: deleted stored repository", field("event_id", event_id),
                    field("owner", owner), field("identifier", parsed->identifier));
    } else {
      report.failed += 1;
      VESK_LOG_ERROR(kTarget, "Whitelist startup parity: deletion failed", field("event_id", event_id),
                     field("owner", owner), field("identifier", parsed->identifier),
                     field("error", deleted.error().display()));
    }
  }
  co_return report;
}

// Runs only when the setting asks for automatic restore; otherwise lifting a blacklist entry
// brings nothing back through this pass.
asio::awaitable<RestorePassReport> DeletionService::run_startup_blacklist_restore_pass() {
  if (!context_.config.blacklist_auto_restore) co_return RestorePassReport{};
  auto report = co_await run_startup_restore_pass(HoldingSource::Blacklist, false);
  co_return report;
}

// With an empty whitelist this pass does nothing, so scopes held under Whitelist are left as they
// are.
asio::awaitable<RestorePassReport> DeletionService::run_startup_whitelist_restore_pass() {
  if (context_.config.repository_config().whitelist.empty()) co_return RestorePassReport{};
  auto report = co_await run_startup_restore_pass(HoldingSource::Whitelist, true);
  co_return report;
}

// `source` picks the scopes; `whitelist` picks the metrics and wording and adds the whitelist
// test. A scope is either skipped or attempted, and an attempt succeeds or fails: 5 scopes with 1
// bad key, 1 still blacklisted and 1 failed recovery give skipped 2, attempted 3, succeeded 2,
// failed 1.
asio::awaitable<RestorePassReport> DeletionService::run_startup_restore_pass(HoldingSource source, bool whitelist) {
  RestorePassReport report;
  if (!context_.holding) co_return report;
  const std::string_view pass = whitelist ? "Whitelist" : "Blacklist";
  auto skipped = whitelist ? metrics::record_whitelist_startup_restore_skipped
                           : metrics::record_blacklist_startup_restore_skipped;
  auto attempt = whitelist ? metrics::record_whitelist_startup_restore_attempt
                           : metrics::record_blacklist_startup_restore_attempt;
  auto success = whitelist ? metrics::record_whitelist_startup_restore_success
                           : metrics::record_blacklist_startup_restore_success;
  auto failure = whitelist ? metrics::record_whitelist_startup_restore_failure
                           : metrics::record_blacklist_startup_restore_failure;
  const std::string_view restored_reason =
      whitelist ? "now_whitelisted_within_retention" : "unblacklisted_within_retention";

  // The retention is applied here, in the store's selection; the loop does not check ages again.
  auto scopes = co_await context_.holding->eligible_recovery_scopes_by_source(source, retention_of(context_.config),
                                                                             unix_now());
  report.scanned_scopes = scopes.size();
  const auto blacklist = context_.config.blacklist_config();
  const auto allowed = context_.config.repository_config();
  auto progress = progress::logged(kTarget, fmt::format("{} startup restore pass", pass), scopes.size(),
                                   "repository scopes");
  for (const auto& scope : scopes) {
    auto counted = progress.step();
    auto owner = pn::PublicKey::from_hex(scope.owner_hex);
    // Well-formed hex need not be a valid key: 64 times the digit f exceeds the curve's field
    // prime. Such a key is turned into the same kind of error as bad hex, so the branch below
    // handles both and no recovery starts for it.
    if (owner && !pn::is_valid_public_key(*owner))
      owner = platform::fail("not a valid secp256k1 public key", platform::ErrorKind::InvalidInput);
    if (!owner) {
      report.skipped += 1;
      skipped("invalid_owner");
      VESK_LOG_WARN(kTarget, fmt::format("{} startup restore: skipping scope", pass), field("owner", scope.owner_hex),
                    field("identifier", scope.identifier), field("reason", "invalid_owner"),
                    field("error", owner.error().display()));
      continue;
    }
    const auto npub = pn::encode_npub(*owner);
    // Tested in both passes, so a whitelist match does not bring back a repository that is
    // blacklisted.
    if (auto reason = blacklist.check(npub, scope.identifier)) {
      report.skipped += 1;
      skipped("still_blacklisted");
      VESK_LOG_INFO(kTarget, fmt::format("{} startup restore: skipping scope still blacklisted", pass),
                    field("owner", scope.owner_hex), field("identifier", scope.identifier), field("reason", *reason));
      continue;
    }
    if (whitelist && !allowed.matches(npub, scope.identifier)) {
      report.skipped += 1;
      skipped("not_whitelisted");
      VESK_LOG_INFO(kTarget, "Whitelist startup restore: skipping scope", field("owner", scope.owner_hex),
                    field("identifier", scope.identifier), field("reason", "not_whitelisted"));
      continue;
    }
    report.attempted += 1;
    attempt();
    std::string identifier = scope.identifier;
    const bool restored = co_await maybe_recover_deleted_repository_for_scope(*owner, std::move(identifier));
    if (restored) {
      report.succeeded += 1;
      success();
      VESK_LOG_INFO(kTarget, fmt::format("{} startup restore: restored repository scope", pass),
                    field("owner", scope.owner_hex), field("identifier", scope.identifier),
                    field("reason", std::string(restored_reason)));
    } else {
      // The recovery answers with a plain bool, so the fixed reason logged here is all the pass
      // can tell; the scope is counted and the loop moves on to the next one.
      report.failed += 1;
      failure();
      VESK_LOG_ERROR(kTarget, fmt::format("{} startup restore: recovery pipeline failed", pass),
                     field("owner", scope.owner_hex), field("identifier", scope.identifier),
                     field("reason", "recovery_pipeline_failed"));
    }
  }
  co_return report;
}

}  // namespace vesk::nostr::lifecycle::deletion
