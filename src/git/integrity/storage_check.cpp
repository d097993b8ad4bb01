/*
 * Checks one identifier family and, when asked, repairs it in three stages: inspection and
 * alternates under the write lease, fetching missing objects without it, then pinning, shallow
 * cleanup and a last inspection under a new lease. Each decision rests on a fresh
 * FamilyIntegrityReport read from disk, not on what a repair step claims to have done.
 * run_one_family wraps this for a pass over several families and turns each result into one
 * counter and, unless the family was healthy, a log line.
 */
#include "src/git/integrity/storage_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/git/history.hpp"
#include "src/git/storage/write_lease.hpp"

namespace vesk::git::integrity {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace lg = platform::log;
using platform::Result;

namespace {

// The sequence that runs under the lease after the fetch phase: pin the
// repaired targets, drop shallow markers whose closure is now complete,
// inspect a last time. Blocking.
Result<FamilyIntegrityReport> settle_family(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                                            const FamilyIntegrityReport& before) {
  // Takes the report from before the fetch on purpose: a target recovered since then no longer
  // appears in a later report and would never be pinned.
  const auto family = storage.family_repo_path(key);
  for (const auto* targets : {&before.missing_ref_targets, &before.incomplete_ref_targets})
    for (const auto& target : *targets) {
      // Pinned only once whole: the family's refs are what every
      // completeness check takes as here.
      if (!history_complete(family, target.oid)) continue;
      // The view path is part of the label, so refs/heads/main in two views gets two separate tips
      // instead of one replacing the other.
      const auto label = fmt::format("{}:{}", target.view.string(), target.ref_name);
      VESK_TRY_VOID(storage.update_internal_tip(key, storage::kRetainedPrefix, label, target.oid));
      VESK_TRY_VOID(storage.update_internal_tip(key, storage::kBasesPrefix, label, target.oid));
    }
  // While the marker is there git treats the listed commits as having no parents. Taking it away
  // before the family holds those parents would send history walks into missing objects.
  for (const auto& view : before.shallow_views) {
    if (auto closure = family_contains_closure(family, view); !closure) {
      VESK_LOG_WARN(kLogTarget, "Keeping server-side shallow marker until the family closure is complete",
                    lg::field("view", view.string()), lg::field("error", closure.error().display()));
      continue;
    }
    std::error_code ec;
    // False without an error means that the file was already gone, which needs no log line. A
    // failed removal only warns, since the inspection below looks for shallow markers again.
    if (fs::remove(view / "shallow", ec))
      VESK_LOG_INFO(kLogTarget, "Removed server-side shallow marker after family closure recovery",
                    lg::field("view", view.string()));
    else if (ec && ec != std::errc::no_such_file_or_directory)
      VESK_LOG_WARN(kLogTarget, "Remove shallow marker", lg::field("view", view.string()),
                    lg::field("error", ec.message()));
  }
  return inspect_family(storage, key);
}

// Stops at the first view that cannot be configured; views handled before it keep their new setup.
Result<void> repair_alternates(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                               const FamilyIntegrityReport& before) {
  for (const auto& view : before.invalid_alternates) VESK_TRY_VOID(storage.configure_thin_view(key, view));
  return {};
}

// The family vouches for its refs (completeness checks stop at them) only
// once every history they reach was found whole.
Result<void> mark_family(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                         const FamilyIntegrityReport& report) {
  // Called with either answer, not only on success. Only history findings count: a family with a
  // pack error but no missing or incomplete objects is unhealthy and still marked as checked.
  return mark_history_checked(storage.family_repo_path(key), !report.history_incomplete());
}

void log_incomplete_histories(const storage::FamilyKey& key, const FamilyIntegrityReport& report, bool repair) {
  // Caps the lines per family; the full count is in the error that run_one_family logs.
  constexpr std::size_t kLogged = 16;
  for (std::size_t i = 0; i < report.incomplete_ref_targets.size() && i < kLogged; ++i) {
    const auto& t = report.incomplete_ref_targets[i];
    VESK_LOG_WARN(kLogTarget, "Git ref names a commit whose history is incomplete",
                  lg::field("identifier", key.identifier()), lg::field("view", t.view.string()),
                  lg::field("ref", t.ref_name), lg::field("oid", t.oid), lg::field("repair", repair));
  }
}

// The set is ordered, so the same missing ids give the same sample on every run. The count is
// compared before it is raised: limit 2 over a, b, c gives "a,b", and limit 0 gives an empty
// string.
std::string joined_sample(const std::set<std::string>& ids, std::size_t limit) {
  std::string out;
  std::size_t n = 0;
  for (const auto& id : ids) {
    if (n++ == limit) break;
    if (!out.empty()) out += ",";
    out += id;
  }
  return out;
}

}  // namespace

// The arguments are references held across suspensions, so storage, key and source must outlive
// the awaitable. A failed fetch is recorded in the outcome; failures of a lease, an inspection, a
// mark or the URL lookup end the run with an error.
asio::awaitable<Result<FamilyRepairOutcome>> check_and_repair_family(const storage::LocalGitStorage& storage,
                                                                     const storage::FamilyKey& key, bool repair,
                                                                     FamilyRepairSource& source) {
  FamilyRepairOutcome outcome;
  auto inspect = [&storage, &key] { return inspect_family(storage, key); };
  {
    // Held to the end of this block, so the inspection, the mark and the alternates repair see no
    // other lease holder's writes in between.
    auto lease = co_await storage.write_lease(key);
    if (!lease) co_return platform::fail(std::move(lease).error());
    auto before = co_await platform::async::run_blocking(inspect);
    if (!before) co_return platform::fail(std::move(before).error());
    outcome.before = std::move(*before);
    // Before any fetch: the repair's own checks must not take a ref at an
    // incomplete history as whole, nor anything else meanwhile.
    auto mark = [&storage, &key, &outcome] { return mark_family(storage, key, outcome.before); };
    if (auto marked = co_await platform::async::run_blocking(mark); !marked)
      co_return platform::fail(std::move(marked).error());
    log_incomplete_histories(key, outcome.before, repair);
    // A check-only run ends here too, with after equal to before, but the history mark has already
    // been updated.
    if (outcome.before.healthy() || !repair) {
      outcome.after = outcome.before;
      co_return outcome;
    }
    auto fix = [&storage, &key, &outcome] { return repair_alternates(storage, key, outcome.before); };
    auto fixed = co_await platform::async::run_blocking(fix);
    if (!fixed) co_return platform::fail(std::move(fixed).error());
  }
  // The lease is released for the fetch phase, which takes it itself
  // whenever it writes into the family.
  auto first = co_await platform::async::run_blocking(inspect);
  if (!first) co_return platform::fail(std::move(first).error());
  // The first report may be stale: the alternates were just repaired, and others could write once
  // the lease was gone.
  FamilyIntegrityReport current = std::move(*first);

  if (!current.wanted_from_sources().empty()) {
    auto urls = co_await source.accepted_clone_urls(key.identifier());
    if (!urls) co_return platform::fail(std::move(urls).error());
    // unique drops only neighbouring repeats, so the sort has to come first.
    std::sort(urls->begin(), urls->end());
    urls->erase(std::unique(urls->begin(), urls->end()), urls->end());
    // Chosen once and kept for every URL, although current is replaced after each fetch. A family
    // without views is fetched into directly.
    const fs::path target = current.views.empty() ? storage.family_repo_path(key) : current.views.front();
    for (const auto& url : *urls) {
      // Worked out anew for each URL: if five ids were wanted and the first source brought three,
      // the second is asked for the other two. Newly arrived objects can also reveal further
      // missing ones.
      const auto wanted = current.wanted_from_sources();
      if (wanted.empty()) break;
      outcome.sources_tried.push_back(url);
      std::vector<std::string> missing(wanted.begin(), wanted.end());
      auto fetched = co_await source.fetch_missing_oids(target, url, std::move(missing));
      // One failing source does not end the repair. The inspection below runs either way, and it
      // alone decides what is still wanted.
      if (!fetched) outcome.source_failures.push_back(fmt::format("{}: {}", url, fetched.error().display()));
      auto again = co_await platform::async::run_blocking(inspect);
      if (!again) co_return platform::fail(std::move(again).error());
      current = std::move(*again);
    }
  }

  auto lease = co_await storage.write_lease(key);
  if (!lease) co_return platform::fail(std::move(lease).error());
  auto settle = [&storage, &key, &outcome]() -> Result<FamilyIntegrityReport> {
    VESK_TRY(auto after, settle_family(storage, key, outcome.before));
    // Marked under the same lease as the last inspection, so that the mark matches the report
    // returned.
    VESK_TRY_VOID(mark_family(storage, key, after));
    return after;
  };
  auto after = co_await platform::async::run_blocking(settle);
  if (!after) co_return platform::fail(std::move(after).error());
  outcome.after = std::move(*after);
  co_return outcome;
}

// Each finished call raises checked and exactly one of failed, unresolved, repaired and healthy,
// so those four add up to checked. An error is logged and counted, not returned, which lets the
// caller go on to the next family.
asio::awaitable<void> run_one_family(const storage::LocalGitStorage& storage, const storage::FamilyKey& key,
                                     const std::string& trigger, bool repair, FamilyRepairSource& source,
                                     PassCounters& counters) {
  ++counters.checked;
  const std::string format(key.format().text());
  auto checked = co_await check_and_repair_family(storage, key, repair, source);
  if (!checked) {
    ++counters.failed;
    VESK_LOG_ERROR(kLogTarget, "Git identifier-family integrity check failed", lg::field("identifier", key.identifier()),
                   lg::field("object_format", format), lg::field("trigger", trigger), lg::field("repair", repair),
                   lg::field("error", checked.error().display()));
    co_return;
  }
  const auto& o = *checked;
  // Tested before repaired(), so a partly mended family counts as unresolved. Damage found by a
  // check-only run lands here as well.
  if (!o.after.healthy()) {
    ++counters.unresolved;
    const auto& a = o.after;
    VESK_LOG_ERROR(kLogTarget, "Git identifier family remains unhealthy after integrity check",
                   lg::field("identifier", key.identifier()), lg::field("object_format", format),
                   lg::field("trigger", trigger), lg::field("repair", repair), lg::field("views", a.views.size()),
                   lg::field("missing_oids", a.missing_oids.size()),
                   lg::field("missing_sample", joined_sample(a.missing_oids, 16)),
                   lg::field("missing_ref_targets", a.missing_ref_targets.size()),
                   lg::field("incomplete_ref_targets", a.incomplete_ref_targets.size()),
                   lg::field("invalid_alternates", a.invalid_alternates.size()),
                   lg::field("shallow_views", a.shallow_views.size()), lg::field("pack_errors", a.pack_errors.size()),
                   lg::field("fsck_diagnostics", a.fsck_diagnostics.size()),
                   lg::field("diagnostic", a.fsck_diagnostics.empty() ? std::string() : a.fsck_diagnostics.front()),
                   lg::field("sources_tried", o.sources_tried.size()),
                   lg::field("source_failures", o.source_failures.size()),
                   lg::field("source_failure", o.source_failures.empty() ? std::string() : o.source_failures.front()));
    co_return;
  }
  if (o.repaired()) {
    ++counters.repaired;
    VESK_LOG_INFO(kLogTarget, "Git identifier family repaired", lg::field("identifier", key.identifier()),
                  lg::field("object_format", format), lg::field("trigger", trigger),
                  lg::field("sources_tried", o.sources_tried.size()));
    co_return;
  }
  ++counters.healthy;
}

}  // namespace vesk::git::integrity
