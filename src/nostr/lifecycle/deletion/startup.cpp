// The stored deletion requests and requests to vanish brought in line with
// the settings at every start, before the relay serves: each gets a
// lifecycle record (requests from before lifecycles existed are migrated),
// is re-classified, is marked used in disrespector mode while what it
// covers is still here, and is put into or taken out of the main store by
// its served window.
#include <map>
#include <set>

#include "platform/base/log.hpp"
#include "platform/nostr/filter.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/lifecycle/deletion/retention.hpp"
#include "src/util/progress.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

// Merges the kind 5 and kind 62 events of the main store with the tombstone store's payloads into
// one map by event id, pairs each with its lifecycle record, then settles them one by one:
// classification, use, presence in the main store. That order matters, since the served decision
// reads the class and use time the earlier steps may just have changed. An error ends the request
// pass and the whole reconciliation before the listing passes start; what was already written
// stays written.
constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::startup";

bool targets_this_relay(const DeletionService& service, const pn::Event& request) {
  return request.kind == 5 || (request.kind == 62 && service.vanish_targets_this_relay(request));
}

}  // namespace

// Depends on the request and the current settings alone, so a changed setting shows up as a
// difference from the stored record. The vanish test comes first: a kind 62 request for another
// relay stays NonTargetingNip62 even in disrespector mode.
RequestClassification DeletionService::current_classification(const pn::Event& request) const {
  if (request.kind == 62 && !vanish_targets_this_relay(request)) return RequestClassification::NonTargetingNip62;
  return context_.config.deletion_request_disrespector ? RequestClassification::Disrespector
                                                      : RequestClassification::LocallyActionable;
}

// Fills `all` afresh, kind 5 before kind 62. If the second query fails, `all` still holds the kind
// 5 events, so callers must not use it after an error.
asio::awaitable<platform::Result<void>> DeletionService::request_payloads_from_main(std::vector<pn::Event>& all) const {
  all.clear();
  for (pn::Kind kind : {pn::Kind{5}, pn::Kind{62}}) {
    pn::Filter filter;
    filter.add_kind(kind);
    auto found = co_await context_.database->query(std::move(filter));
    if (!found)
      co_return platform::fail("Failed to list main database deletion-request payloads: " + found.error().display(),
                               platform::ErrorKind::Database);
    for (auto& e : *found) all.push_back(std::move(e));
  }
  co_return platform::Result<void>{};
}

// Answers at the first match, looking in the main store before purgatory. A failed query is
// returned as an error and not as absence, because the caller would otherwise leave a request
// unmarked that does have a target.
asio::awaitable<platform::Result<bool>> DeletionService::request_target_present(const pn::Event& request) const {
  auto& db = *context_.database;
  if (request.kind == 5) {
    for (const auto& id : DeletionPolicy::e_tag_ids(request)) {
      auto found = co_await db.event_by_id(id);
      if (!found) co_return platform::fail(found.error().to_platform());
      if (found->has_value()) co_return true;
    }
    for (const auto& value : DeletionPolicy::a_tag_coordinates(request)) {
      auto c = DeletionPolicy::parse_coordinate(value);
      if (!c || c->author != request.pubkey) continue;
      pn::Filter filter;
      filter.add_kind(c->kind).add_author(request.pubkey).with_limit(1);
      // Only the addressable range is told apart by its d tag: a coordinate of kind 30617 with
      // identifier repo is looked up with d = repo, one of kind 10002 by kind and author alone.
      if (c->kind >= 30000 && c->kind <= 39999) filter.add_tag('d', c->identifier);
      auto found = co_await db.query(std::move(filter));
      if (!found) co_return platform::fail(found.error().to_platform());
      if (!found->empty()) co_return true;
    }
    co_return policy_.purgatory_target_would_be_removed(request);
  }
  pn::Filter authored;
  authored.add_author(request.pubkey).with_limit(2);  // two suffice to find one that is not the request
  auto found = co_await db.query(std::move(authored));
  if (!found) co_return platform::fail(found.error().to_platform());
  for (const auto& e : *found)
    if (e.id != request.id) co_return true;
  const auto& held = context_.purgatory;
  if (!held) co_return false;
  const std::string prefix = "30617:" + request.pubkey.hex() + ":";
  for (const auto& coordinate : held->announcement_coordinates())
    if (coordinate.starts_with(prefix)) co_return true;
  for (const auto& identifier : held->state_identifiers())
    for (const auto& state : held->state_events(identifier))
      if (state.pubkey == request.pubkey) co_return true;
  co_return false;
}

asio::awaitable<platform::Result<RequestLifecycleStartupReport>>
DeletionService::run_request_lifecycle_startup_reconciliation() {
  // One clock reading serves the whole pass, so first-seen times, use marks and the served window
  // agree however long the pass runs.
  const std::uint64_t now = unix_now();
  auto& tombstones = *context_.tombstones;
  RequestLifecycleStartupReport report;

  std::vector<pn::Event> from_main;
  VESK_CO_TRY_VOID(co_await request_payloads_from_main(from_main));
  report.main_payloads_scanned = from_main.size();
  VESK_CO_TRY(auto from_tombstones, co_await tombstones.request_payloads());
  report.tombstone_payloads_scanned = from_tombstones.size();
  std::map<pn::EventId, pn::Event> requests;
  std::set<pn::EventId> in_main;
  // The ids are taken before the events are moved out below; the set remains the picture of the
  // main store that the last step compares with.
  for (const auto& e : from_main) in_main.insert(e.id);
  for (auto& e : from_tombstones) requests.emplace(e.id, e);
  VESK_CO_TRY(auto listed, co_await tombstones.lifecycle_records_for_payloads_result(std::move(from_tombstones)));
  report.existing_metadata = listed.size();
  std::map<pn::EventId, RequestLifecycleRecord> records;
  for (auto& r : listed) records.emplace(r.request.id, std::move(r));
  // emplace keeps an entry that exists, so for a request in both stores the tombstone copy stays.
  // With 3 in main, 4 in tombstones and 2 shared, unique_requests is 5.
  for (auto& e : from_main) requests.emplace(e.id, std::move(e));
  report.unique_requests = requests.size();

  // Requests without a lifecycle get one: first seen now, unused.
  std::vector<std::pair<pn::Event, RequestClassification>> unrecorded;
  // Records were looked up for tombstone payloads only, so a request found just in the main store
  // goes through the migration too.
  for (const auto& [id, request] : requests)
    if (!records.contains(id)) unrecorded.emplace_back(request, current_classification(request));
  if (!unrecorded.empty()) {
    VESK_LOG_INFO(kTarget, "Batch-migrating historical deletion-request lifecycles",
                  field("requests", unrecorded.size()), field("existing_lifecycles", report.existing_metadata));
    VESK_CO_TRY(auto migrated, co_await tombstones.record_requests_for_startup_migration(std::move(unrecorded), now));
    report.migrated = migrated.size();
    for (auto& r : migrated) records.emplace(r.request.id, std::move(r));
  }

  const bool disrespector = context_.config.deletion_request_disrespector;
  auto progress =
      progress::logged(kTarget, "Deletion-request startup lifecycle reconciliation", requests.size(), "requests");
  for (const auto& [id, request] : requests) {
    auto known = records.find(id);
    if (known == records.end()) co_return platform::fail("lifecycle missing after startup migration: " + id.hex());
    RequestLifecycleRecord record = known->second;

    const auto classification = current_classification(request);
    // The cheap comparison runs without the lock. On a difference the record is read again under
    // the lock and compared once more, since it may have changed in between. The guard ends with
    // this block, before the use step takes the lock for itself.
    if (classification != record.classification) {
      auto guard = co_await tombstones.lock_lifecycle();
      VESK_CO_TRY(auto fresh, co_await tombstones.lifecycle_for_request_result(id));
      if (!fresh) co_return platform::fail("lifecycle disappeared during reclassification: " + id.hex());
      record = std::move(*fresh);
      if (record.classification != classification) {
        // Both times are passed through unchanged, so a new class does not restart the request's
        // history.
        VESK_CO_TRY(auto rewritten, co_await tombstones.replace_lifecycle_metadata(
                                        id, record.first_seen_at, record.last_used_at, classification));
        if (rewritten) record = std::move(*rewritten);
        else record.classification = classification;
      }
      report.reclassified += 1;
    }

    const bool here = targets_this_relay(*this, request);
    // Once last_used_at is set, later starts skip the target lookup and leave that time as it is.
    if (disrespector && !record.last_used_at && here) {
      VESK_CO_TRY(auto present, co_await request_target_present(request));
      if (present) {
        auto guard = co_await tombstones.lock_lifecycle();
        VESK_CO_TRY(auto marked, co_await tombstones.mark_request_used_locked(id, now));
        if (!marked) co_return platform::fail("lifecycle disappeared while marking used: " + id.hex());
        record = std::move(*marked);
        report.disrespector_newly_used += 1;
      }
    }

    // A used request in disrespector mode is served without asking the window. A kind 5 whose
    // target was just found has its use time set to `now` and is served at once; a kind 62 for
    // another relay has `here` false and goes to request_is_served.
    bool served = disrespector && here && record.last_used_at.has_value();
    if (!served) {
      VESK_CO_TRY(auto within, request_is_served(context_.config, record, now));
      served = within;
    }
    const bool stored = in_main.contains(id);
    // Acts only where the decision and the main store disagree; a request that is served and
    // stored, or neither, is left as it is.
    if (served && !stored) {
      auto saved = co_await context_.database->save_event(request);
      if (!saved)
        co_return platform::fail(saved.error().to_platform().context("Failed to restore served deletion request " +
                                                                  id.hex()));
      report.promoted += 1;
    } else if (!served && stored) {
      pn::Filter by_id;
      by_id.add_id(id);
      auto removed = co_await context_.database->delete_events(std::move(by_id));
      if (!removed)
        co_return platform::fail(removed.error().to_platform().context("Failed to remove unserved deletion request " +
                                                                    id.hex()));
      report.removed += 1;
    }
    progress.advance();
  }

  VESK_LOG_INFO(kTarget, "Deletion-request startup lifecycle reconciliation completed",
                field("main_payloads_scanned", report.main_payloads_scanned),
                field("tombstone_payloads_scanned", report.tombstone_payloads_scanned),
                field("unique_requests", report.unique_requests), field("migrated", report.migrated),
                field("existing_metadata", report.existing_metadata), field("reclassified", report.reclassified),
                field("disrespector_newly_used", report.disrespector_newly_used), field("promoted", report.promoted),
                field("removed", report.removed), field("failures", report.failures), progress.elapsed_field());
  co_return report;
}

// Each parity pass runs before its restore pass, and the restore passes check the current lists
// again, so what parity just deleted is not brought straight back. The listing passes return plain
// reports, so a failure they count does not end the start.
asio::awaitable<platform::Result<StartupReport>> DeletionService::run_startup_reconciliation() {
  StartupReport report;
  VESK_CO_TRY(report.request_lifecycle, co_await run_request_lifecycle_startup_reconciliation());
  report.blacklist_parity = co_await run_startup_blacklist_parity_pass();
  report.blacklist_restore = co_await run_startup_blacklist_restore_pass();
  report.whitelist_parity = co_await run_startup_whitelist_parity_pass();
  report.whitelist_restore = co_await run_startup_whitelist_restore_pass();
  co_return report;
}

}  // namespace vesk::nostr::lifecycle::deletion
