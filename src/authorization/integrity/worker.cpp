/*
 * Runs the background integrity work on the git storage: a storage pass and then an authorization
 * pass at startup, followed by an endless loop that polls for manual requests. Each pass discovers
 * the installed families, narrows them to the wanted identifiers and hands them on for checking,
 * collecting results in counters that are logged at the end. Disk scans and request file access go
 * through run_blocking, and everything is awaited in turn, so passes and requests of one worker do
 * not overlap. Errors are logged and end only the pass or poll they occur in; the worker goes on.
 */
#include "src/authorization/integrity/worker.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/runtime.hpp"
#include "platform/async/timer.hpp"
#include "platform/base/log.hpp"
#include "src/git/integrity/family_inspection.hpp"
#include "src/git/integrity/storage_check.hpp"
#include "src/util/progress.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::git::integrity {

namespace asio = boost::asio;
namespace az = authorization_integrity;
namespace lg = platform::log;
using platform::Result;

namespace {

// Named strings: a std::string built inside a co_await expression is
// destroyed twice by g++ 12.
const std::string kStartup = "startup";
const std::string kManual = "manual";

// Lets other tasks of the runtime run between families.
asio::awaitable<void> yield_now() {
  auto executor = co_await asio::this_coro::executor;
  // post queues the continuation even when already on the executor, where dispatch could resume
  // inline and let nothing else in.
  co_await asio::post(executor, asio::use_awaitable);
}

asio::awaitable<Result<std::vector<storage::FamilyKey>>> discover(const storage::LocalGitStorage& storage) {
  // The job holds only a reference; that works because the caller stays suspended, with its
  // storage alive, until the blocking call has finished.
  auto job = [&storage] { return discover_families(storage); };
  co_return co_await platform::async::run_blocking(job);
}

void log_storage_counters(const char* message, const PassCounters& c, const progress::Tracker& progress) {
  VESK_LOG_INFO(kLogTarget, message, lg::field("checked", c.checked), lg::field("healthy", c.healthy),
                lg::field("repaired", c.repaired), lg::field("unresolved", c.unresolved), lg::field("failed", c.failed),
                progress.elapsed_field());
}

// The accepted pull-request events and a snapshot of the held entries.
asio::awaitable<Result<az::AuthorizationPass>> authorization_pass(const IntegrityWorker& w,
                                                                 const storage::LocalGitStorage& storage,
                                                                 std::string trigger, bool repair) {
  // The events are queried once per pass and shared by its families, so a failed query stops the
  // pass before any family is touched.
  auto prs = co_await w.events->accepted_pr_events_for_integrity();
  if (!prs) co_return platform::fail(std::move(prs).error());
  az::AuthorizationPass pass;
  // The pass borrows these three pointers, so the worker and the storage must outlive it. Callers
  // ensure this by awaiting the whole run while both are still in scope.
  pass.storage = &storage;
  pass.events = w.events.get();
  pass.repair_source = w.repair_source.get();
  pass.accepted_prs = std::move(*prs);
  // Taken after the query, the last suspension in this function, so the snapshot does not age
  // while the query runs.
  pass.held_prs = w.events->held_pr_entries();
  pass.trigger = std::move(trigger);
  pass.repair = repair;
  co_return pass;
}

// Startup always repairs, whereas a manual request decides for itself. A failed discovery ends
// this pass alone, and the authorization pass still follows with a discovery of its own.
asio::awaitable<void> startup_storage_pass(const IntegrityWorker& w, const storage::LocalGitStorage& storage) {
  co_await test_seams::pause_point_async("integrity_startup_storage_pass");
  auto families = co_await discover(storage);
  if (!families) {
    VESK_LOG_ERROR(kLogTarget, "Git storage-integrity startup discovery failed",
                   lg::field("error", families.error().display()));
    co_return;
  }
  auto selection = select_families(*families, w.startup_identifiers);
  // An unmatched identifier is only reported; the families that did match are still checked.
  for (const auto& id : selection.unmatched)
    VESK_LOG_ERROR(kLogTarget, "Configured startup integrity identifier matched no installed family",
                   lg::field("identifier", id));
  VESK_LOG_INFO(kLogTarget, "Git storage-integrity startup pass started", lg::field("families", selection.selected.size()),
                lg::field("scoped", !w.startup_identifiers.empty()),
                lg::field("requested_identifiers", w.startup_identifiers.size()));
  auto progress =
      progress::logged(kLogTarget, "Git storage-integrity startup pass", selection.selected.size(), "families");
  PassCounters counters;
  for (const auto& key : selection.selected) {
    // Nothing is returned here: the outcome goes into the counters, so one bad family does not
    // stop the loop.
    co_await run_one_family(storage, key, kStartup, true, *w.repair_source, counters);
    // Advances whatever the outcome, keeping the count in step with the total given above: with 5
    // selected families it ends at 5 even if 2 failed.
    progress.advance();
    co_await yield_now();
  }
  log_storage_counters("Git storage-integrity startup pass completed", counters, progress);
}

asio::awaitable<void> startup_authorization_pass(const IntegrityWorker& w, const storage::LocalGitStorage& storage) {
  // Families are listed afresh instead of being handed over from the storage pass, so this pass
  // works from what is on disk after those repairs.
  auto families = co_await discover(storage);
  if (!families) {
    VESK_LOG_ERROR(az::kLogTarget, "Git authorization-integrity startup discovery failed",
                   lg::field("error", families.error().display()));
    co_return;
  }
  auto selection = select_families(*families, w.startup_identifiers);
  for (const auto& id : selection.unmatched)
    VESK_LOG_ERROR(az::kLogTarget, "Configured startup authorization-integrity identifier matched no installed family",
                   lg::field("identifier", id), lg::field("manual_inspection", true));
  auto pass = co_await authorization_pass(w, storage, kStartup, true);
  if (!pass) {
    VESK_LOG_ERROR(az::kLogTarget, "Git authorization-integrity authoritative event query failed",
                   lg::field("error", pass.error().display()));
    co_return;
  }
  VESK_LOG_INFO(az::kLogTarget, "Git authorization-integrity startup pass started",
                lg::field("families", selection.selected.size()), lg::field("accepted_pr_events", pass->accepted_prs.size()),
                lg::field("pending_pr_entries", pass->held_prs.size()), lg::field("scoped", !w.startup_identifiers.empty()),
                lg::field("requested_identifiers", w.startup_identifiers.size()));
  auto progress = progress::logged(az::kLogTarget, "Git authorization-integrity startup pass",
                                   selection.selected.size(), "families");
  az::AuthorizationSummary summary;
  // The tracker is passed down because run_families counts the families itself; advancing it here
  // too would count them twice.
  co_await az::run_families(selection.selected, *pass, summary, &progress);
  az::log_startup_completion(summary, !w.startup_identifiers.empty(), w.startup_identifiers.size(),
                             progress.elapsed_field());
}

// False when the authorization part is to be skipped.
asio::awaitable<bool> manual_storage_request(const IntegrityWorker& w, const storage::LocalGitStorage& storage,
                                             const IntegrityRequest& r) {
  // The result says whether the identifier could be resolved to families, not whether they are
  // healthy: it is true even when the counters hold failed or unresolved ones.
  auto families = co_await discover(storage);
  if (!families) {
    VESK_LOG_ERROR(kLogTarget, "Manual Git integrity family discovery failed", lg::field("identifier", r.identifier),
                   lg::field("error", families.error().display()));
    co_return false;
  }
  // With a single identifier, an empty selection already tells that it did not match, so the
  // unmatched list is not read.
  auto selection = select_families(*families, {r.identifier});
  if (selection.selected.empty()) {
    VESK_LOG_ERROR(kLogTarget, "Manual Git integrity request matched no identifier family",
                   lg::field("identifier", r.identifier));
    co_return false;
  }
  PassCounters c;
  for (const auto& key : selection.selected) {
    co_await run_one_family(storage, key, kManual, r.repair, *w.repair_source, c);
    co_await yield_now();
  }
  VESK_LOG_INFO(kLogTarget, "Manual Git storage-integrity request completed", lg::field("identifier", r.identifier),
                lg::field("repair", r.repair), lg::field("checked", c.checked), lg::field("healthy", c.healthy),
                lg::field("repaired", c.repaired), lg::field("unresolved", c.unresolved), lg::field("failed", c.failed));
  co_return true;
}

asio::awaitable<void> manual_authorization_request(const IntegrityWorker& w, const storage::LocalGitStorage& storage,
                                                   const IntegrityRequest& r) {
  auto families = co_await discover(storage);
  if (!families) {
    VESK_LOG_ERROR(az::kLogTarget, "Manual Git authorization-integrity discovery failed",
                   lg::field("identifier", r.identifier), lg::field("error", families.error().display()));
    co_return;
  }
  auto selection = select_families(*families, {r.identifier});
  // The storage part found a family, but this is a new discovery made after it, so the selection
  // has to be tested again.
  if (selection.selected.empty()) {
    VESK_LOG_ERROR(az::kLogTarget, "Manual Git authorization-integrity request matched no installed family",
                   lg::field("identifier", r.identifier), lg::field("manual_inspection", true));
    co_return;
  }
  // Without repair the same comparison runs and differences are only reported.
  auto pass = co_await authorization_pass(w, storage, kManual, r.repair);
  if (!pass) {
    VESK_LOG_ERROR(az::kLogTarget, "Manual Git authorization-integrity authoritative event query failed",
                   lg::field("identifier", r.identifier), lg::field("error", pass.error().display()));
    co_return;
  }
  VESK_LOG_INFO(az::kLogTarget, "Manual Git authorization-integrity request started", lg::field("identifier", r.identifier),
                lg::field("repair", r.repair), lg::field("families", selection.selected.size()),
                lg::field("accepted_pr_events", pass->accepted_prs.size()),
                lg::field("pending_pr_entries", pass->held_prs.size()));
  az::AuthorizationSummary summary;
  co_await az::run_families(selection.selected, *pass, summary);
  az::log_manual_completion(summary, r.identifier, r.repair);
}

}  // namespace

// Handles one poll. Requests run one after another, each with its storage part first, and the
// authorization part is skipped when the storage part could not find a family. The caller must
// pass the same consumed object on every poll, since it filters out requests that already ran but
// whose files remain.
asio::awaitable<void> process_manual_requests(const IntegrityWorker& w, ConsumedRequests& consumed) {
  const storage::LocalGitStorage storage(w.git_root);
  // The root is copied into the job, so the blocking thread does not depend on the storage object.
  auto load = [root = storage.root()] { return load_requests(root); };
  auto loaded = co_await platform::async::run_blocking(load);
  if (!loaded) {
    VESK_LOG_ERROR(kLogTarget, "Read manual Git integrity requests", lg::field("error", loaded.error().display()));
    co_return;
  }
  auto pending = consumed.pending(std::move(*loaded));
  for (const auto& queued : pending) {
    const bool storage_done = co_await manual_storage_request(w, storage, queued.request);
    if (storage_done) co_await manual_authorization_request(w, storage, queued.request);
    // Removal comes after both parts, so a process stopped midway leaves the file to be found
    // again. It also happens when a part failed: a request is tried once, not repeated until it
    // succeeds.
    auto remove = [path = queued.path] { return remove_consumed_request(path); };
    const bool removed = co_await platform::async::run_blocking(remove);
    // A file that cannot be deleted is remembered as consumed, so it does
    // not run again on every tick.
    if (!removed && consumed.record(queued))
      VESK_LOG_WARN(kLogTarget, "Consumed Git integrity request could not be deleted; it will not run again",
                    lg::field("request", queued.path.string()));
  }
}

// Takes the worker by value so that the coroutine frame owns it; the passes receive references
// into this frame, which stay valid for as long as the loop runs.
asio::awaitable<void> run_integrity_worker(IntegrityWorker w) {
  const storage::LocalGitStorage storage(w.git_root);
  co_await startup_storage_pass(w, storage);
  co_await startup_authorization_pass(w, storage);
  // Declared outside the loop so that what it remembers carries over from one tick to the next.
  ConsumedRequests consumed;
  // The first poll is due one interval after the startup passes end, however long they took. Later
  // deadlines build on the previous one: with a 10 s interval, a tick due at 100 and finished at
  // 103 is followed by 110, but one finished at 135 is followed at once, and the next is then due
  // at about 145.
  auto next = std::chrono::steady_clock::now() + w.poll_interval;
  for (;;) {
    co_await platform::async::sleep_until(next);
    co_await process_manual_requests(w, consumed);
    // A tick missed by a long request comes at once, never two at once.
    next = std::max(next + w.poll_interval, std::chrono::steady_clock::now());
  }
}

void spawn_integrity_worker(platform::async::TaskGroup& tasks, IntegrityWorker worker) {
  // The worker is moved into the coroutine's parameter, so the caller's object need not outlive
  // this call. The task has no normal end, as its loop never exits by itself.
  tasks.spawn("integrity worker", run_integrity_worker(std::move(worker)));
}

}  // namespace vesk::git::integrity
