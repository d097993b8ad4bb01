/*
 * Compares the refs and HEAD of served views with what events call for, and either counts the
 * differences or repairs them. check_family does its work in a fixed order: find the views, read
 * events, plan each view, fetch missing objects, then take the write lease and reconcile. Because
 * the plan predates the lease, each view is listed again under it, and a ref that differs between
 * the two listings is left alone. Ref writes also hand git the old value. What cannot be decided
 * from events becomes an issue for the log, and run_families carries on with the next family after
 * a failure.
 */
#include "src/authorization/integrity/reconcile.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/process/run.hpp"
#include "src/git/commands.hpp"
#include "src/git/history.hpp"
#include "src/git/git_command.hpp"
#include "src/git/ids.hpp"
#include "src/git/integrity/family_inspection.hpp"
#include "src/git/storage/run_git.hpp"
#include "src/git/storage/write_lease.hpp"

namespace vesk::git::authorization_integrity {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace lg = platform::log;
namespace pp = platform::process;
using platform::Result;
using storage::trimmed;

namespace {

// The Result fails only when the command could not be run; a non-zero exit from git is a
// successful Result whose status the caller must check.
Result<pp::Output> git_in(const fs::path& view, std::vector<std::string> args) {
  pp::Command cmd = git_command(std::move(args));
  cmd.cwd = view;
  return pp::run_capture(cmd);
}

std::string zero_id(storage::ObjectFormat f) { return std::string(f == storage::ObjectFormat::Sha1 ? 40 : 64, '0'); }

bool state_namespace(std::string_view ref) { return ref.starts_with("refs/heads/") || ref.starts_with("refs/tags/"); }

// Absence is returned as an empty optional, so comparing two lookups also catches refs that
// appeared or vanished.
std::optional<std::string> value_in(const std::map<std::string, std::string>& m, const std::string& ref) {
  auto it = m.find(ref);
  if (it == m.end()) return std::nullopt;
  return it->second;
}

void add_issue(ViewOutcome& out, std::string category, std::string reference, std::optional<std::string> actual,
               std::optional<std::string> expected, std::string detail) {
  out.issues.push_back({std::move(category), std::move(reference), std::move(actual), std::move(expected),
                        std::move(detail)});
}

// Git deletes the ref only if it still points at old_oid, so a change since the listing makes this
// fail instead of being lost. The end-of-options mark keeps a ref name from being read as a flag.
Result<void> delete_ref_cas(const fs::path& view, const std::string& ref, const std::string& old_oid) {
  auto r = git_in(view, {"update-ref", "-d", "--end-of-options", ref, old_oid});
  if (!r) return platform::fail(std::move(r).error().context(fmt::format("delete {} in {}", ref, view.string())));
  if (!r->status.success())
    return platform::fail("git update-ref -d failed: " + trimmed(pp::lossy_utf8(r->stderr_data)));
  return {};
}

Result<std::map<std::string, std::string>> listing_map(const fs::path& view) {
  VESK_TRY(auto refs, integrity::list_refs(view));
  return std::map<std::string, std::string>(refs.begin(), refs.end());
}

// Brings each expected ref to its target, or counts it when repair is off. The tests run from
// cheap to costly, and a ref that fails one is reported and skipped without stopping the others.
void reconcile_expected_refs(const fs::path& view, const RefMap& expected,
                             const std::map<std::string, std::string>& current,
                             const std::map<std::string, std::string>& listed, storage::ObjectFormat format,
                             bool repair, ViewOutcome& out) {
  for (const auto& [ref, oid] : expected) {
    auto now = value_in(current, ref);
    // An absent ref compares unequal to any id, so creation and update share the path below.
    if (now == oid) continue;
    // If the plan saw A and the ref is now B while C is expected, someone else moved it, and B
    // stays.
    if (now != value_in(listed, ref)) {
      add_issue(out, "concurrent_ref_change", ref, now, oid,
                "preserved because the ref changed while the online integrity pass was running");
      continue;
    }
    // Only a full-length id names one object for sure; an abbreviation must
    // never move a ref.
    if (!is_full_object_id(oid, format)) {
      add_issue(out, "invalid_authoritative_oid", ref, now, oid,
                "authoritative event target is not a valid object ID for this family");
      continue;
    }
    // A ref moves only onto a whole history.
    if (!history_complete(view, oid)) {
      add_issue(out, "missing_authoritative_object", ref, now, oid,
                "the expected object remains unavailable after accepted-source repair attempts");
      continue;
    }
    if (!repair) {
      // now is empty for a ref that does not exist yet, which separates creations from updates
      // here and in the repair count below.
      ++(now ? out.refs_to_update : out.refs_to_create);
      continue;
    }
    // For a new ref the old value is the all-zero id, which git takes to mean that the ref must
    // not exist yet. An id of the wrong length for the repository's format would not do, hence the
    // format argument.
    auto updated = is_full_ref_name(ref) ? update_ref_cas(view, ref, oid, now ? *now : zero_id(format))
                                         : platform::fail("invalid ref name " + ref);
    if (!updated) {
      add_issue(out, "authorized_ref_repair_failed", ref, now, oid, updated.error().display());
      continue;
    }
    ++(now ? out.refs_updated : out.refs_created);
  }
}

// A short branch name is expanded, so main becomes refs/heads/main. A name already under refs/ is
// kept, and the caller then refuses it unless it is a branch.
std::string full_head_ref(const std::string& head) {
  return head.starts_with("refs/") ? head : "refs/heads/" + head;
}

// Called after the state refs have been handled, so a branch created in the same pass is there
// before HEAD is pointed at it.
void reconcile_head(const fs::path& view, const ViewExpectation& e, bool repair, ViewOutcome& out) {
  auto head = symbolic_head(view);
  if (!head) {
    add_issue(out, "head_inspection_failed", "HEAD", std::nullopt, std::nullopt, head.error().display());
    return;
  }
  // Without an expected HEAD nothing is changed, but an unreadable HEAD has been reported by now.
  if (!e.expected_head) return;
  const auto want = full_head_ref(*e.expected_head);
  if (!want.starts_with("refs/heads/") || !e.state_refs.contains(want)) {
    add_issue(out, "invalid_authoritative_head", "HEAD", *head, want,
              "State HEAD must name a branch declared by the same State event");
    return;
  }
  // A detached HEAD is an empty optional here, so it differs from any branch and is due to be set.
  if (*head == want) return;
  // set_repository_head takes no old value, so HEAD is read a second time right before the write
  // to notice a change made in between.
  auto again = symbolic_head(view);
  if (!again) {
    add_issue(out, "head_inspection_failed", "HEAD", *head, want, again.error().display());
    return;
  }
  if (*again != *head) {
    add_issue(out, "concurrent_head_change", "HEAD", *again, want,
              "preserved because HEAD changed while the online integrity pass was running");
    return;
  }
  if (!repair) {
    ++out.head_to_set;
    return;
  }
  if (auto set = git::set_repository_head(view, want); !set) {
    add_issue(out, "head_repair_failed", "HEAD", *head, want, set.error());
    return;
  }
  ++out.heads_set;
}

// One view's plan, made before the lease is taken.
struct ViewPlan {
  fs::path view;
  // Begins as a failure because a Result must hold something; planning overwrites it.
  Result<ViewIdentity> identity = platform::fail("not inspected");
  RefList listed;
  ViewExpectation expectation;
  // When set, the view is not reconciled and its expectation stays empty.
  std::optional<platform::Error> failure;
};

void log_view_failure(const storage::FamilyKey& key, const ViewPlan& plan, const AuthorizationPass& pass,
                      const platform::Error& error) {
  // The identity itself may be what failed, so both fields fall back to empty text.
  const std::string type = plan.identity ? std::string(plan.identity->type_text()) : std::string();
  const std::string pubkey = plan.identity ? plan.identity->pubkey_hex() : std::string();
  VESK_LOG_ERROR(kLogTarget, "Git authorization-integrity repository check failed", lg::field("identifier", key.identifier()),
                 lg::field("object_format", key.format().text()), lg::field("view", plan.view.string()),
                 lg::field("view_type", type), lg::field("pubkey", pubkey), lg::field("trigger", pass.trigger),
                 lg::field("repair", pass.repair), lg::field("error", error.display()),
                 lg::field("manual_inspection", true));
}

// The expected targets that are full-length ids the family lacks, or lacks
// part of the history of.
std::vector<std::string> missing_expected_objects(const fs::path& family, const std::vector<ViewPlan>& plans,
                                                  storage::ObjectFormat format) {
  // A set, because several views of one family often expect the same commit and each history check
  // costs a walk.
  std::set<std::string> wanted;
  for (const auto& p : plans) {
    if (p.failure) continue;
    for (const auto* m : {&p.expectation.state_refs, &p.expectation.pr_refs})
      for (const auto& [ref, oid] : *m)
        if (is_full_object_id(oid, format)) wanted.insert(oid);
  }
  std::vector<std::string> missing;
  for (const auto& oid : wanted)
    if (!history_complete(family, oid)) missing.push_back(oid);
  return missing;
}

// Best effort: failures are logged and not returned. Whatever is still missing afterwards shows up
// as missing_authoritative_object when the view is reconciled.
asio::awaitable<void> fetch_expected_objects(const storage::FamilyKey& key, const AuthorizationPass& pass,
                                             const std::vector<ViewPlan>& plans) {
  const auto family = pass.storage->family_repo_path(key);
  const auto format = key.format();
  // Captures references to this coroutine's locals and parameters, which stay alive because each
  // use is awaited before the coroutine moves on.
  auto find_missing = [&family, &plans, format] { return missing_expected_objects(family, plans, format); };
  auto missing = co_await platform::async::run_blocking(find_missing);
  if (missing.empty()) co_return;
  // The clone URLs are looked up only once something is known to be missing, so a complete family
  // costs no query here.
  auto urls = co_await pass.repair_source->accepted_clone_urls(key.identifier());
  if (!urls) {
    VESK_LOG_WARN(kLogTarget, "Authorization-integrity could not load repair sources",
                  lg::field("identifier", key.identifier()), lg::field("error", urls.error().display()));
    co_return;
  }
  const fs::path target = plans.empty() ? family : plans.front().view;
  for (const auto& url : *urls) {
    // Sources are tried in order until nothing is missing.
    if (missing.empty()) break;
    auto fetched = co_await pass.repair_source->fetch_missing_oids(target, url, missing);
    if (!fetched)
      VESK_LOG_WARN(kLogTarget, "Authorization-integrity repair source failed", lg::field("identifier", key.identifier()),
                    lg::field("url", url), lg::field("error", fetched.error().display()));
    // Counted again even after a failed fetch, since part of the objects may have arrived. The
    // next source is then asked only for the remainder.
    missing = co_await platform::async::run_blocking(find_missing);
  }
}

}  // namespace

// Tests the form alone: 40 hex digits for SHA-1, 64 otherwise. Whether the object exists is a
// separate question.
bool is_full_object_id(std::string_view oid, storage::ObjectFormat format) {
  const std::size_t want = format == storage::ObjectFormat::Sha1 ? 40 : 64;
  return oid.size() == want &&
         std::all_of(oid.begin(), oid.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Compare-and-swap: git writes new_oid only while the ref still holds old_oid. Passing the
// all-zero id as old_oid demands that the ref does not exist.
Result<void> update_ref_cas(const fs::path& view, const std::string& ref, const std::string& new_oid,
                            const std::string& old_oid) {
  auto r = git_in(view, {"update-ref", "--end-of-options", ref, new_oid, old_oid});
  if (!r) return platform::fail(std::move(r).error().context(fmt::format("update {} in {}", ref, view.string())));
  if (!r->status.success()) return platform::fail("git update-ref failed: " + trimmed(pp::lossy_utf8(r->stderr_data)));
  return {};
}

// Three outcomes: the branch HEAD names, an empty optional when HEAD is not symbolic, or an error.
Result<std::optional<std::string>> symbolic_head(const fs::path& view) {
  auto r = git_in(view, {"symbolic-ref", "-q", "HEAD"});
  if (!r) return platform::fail(std::move(r).error().context("inspect HEAD in " + view.string()));
  if (r->status.success()) return std::optional<std::string>(trimmed(pp::lossy_utf8(r->stdout_data)));
  // With -q, git exits with 1 and prints nothing when HEAD is detached, so this code is an answer
  // and not a failure.
  if (r->status.code == 1) return std::optional<std::string>();
  return platform::fail("git symbolic-ref failed: " + trimmed(pp::lossy_utf8(r->stderr_data)));
}

// listed_refs is the listing the plan was made from. It must be the older one, since differences
// from the fresh listing are what mark a concurrent change.
Result<ViewOutcome> reconcile_view(const fs::path& view, const ViewExpectation& e, const RefList& listed_refs,
                                   storage::ObjectFormat format, bool repair) {
  VESK_TRY(auto current, listing_map(view));
  const std::map<std::string, std::string> listed(listed_refs.begin(), listed_refs.end());
  ViewOutcome out;
  // Only branches, tags and HEAD wait for the held state; the pull-request refs further down are
  // still handled.
  if (e.authorized_state_pending) {
    add_issue(out, "pending_authorized_state", "HEAD and refs/heads/*, refs/tags/*", std::nullopt, std::nullopt,
              "an authorized State event is still in purgatory; automatic State reconciliation was deferred");
  } else if (e.has_authoritative_state) {
    // Stale refs go before new ones are made. Git cannot hold refs/heads/a and refs/heads/a/b
    // together, so a stale refs/heads/a would block creating the other. The loop walks a snapshot,
    // so deleting does not disturb it.
    for (const auto& [ref, oid] : current) {
      if (!state_namespace(ref) || e.state_refs.contains(ref)) continue;
      // A ref that was created or moved after planning is kept, even though the State does not
      // declare it.
      if (value_in(listed, ref) != oid) {
        add_issue(out, "concurrent_ref_change", ref, oid, std::nullopt,
                  "preserved because the ref changed while the online integrity pass was running");
        continue;
      }
      if (!repair) {
        ++out.refs_to_delete;
        continue;
      }
      if (auto deleted = delete_ref_cas(view, ref, oid); !deleted)
        add_issue(out, "stale_state_ref_repair_failed", ref, oid, std::nullopt, deleted.error().display());
      else
        ++out.refs_deleted;
    }
    reconcile_expected_refs(view, e.state_refs, current, listed, format, repair, out);
    reconcile_head(view, e, repair, out);
  } else {
    // With no State to go by, an undeclared branch cannot be told from a wanted one, so each is
    // reported and none is deleted.
    for (const auto& [ref, oid] : current)
      if (state_namespace(ref))
        add_issue(out, "state_ref_without_authoritative_state", ref, oid, std::nullopt,
                  "preserved because no accepted State event authorizes an automatic decision");
  }

  // Runs whatever the state of branches and tags, as pull-request refs rest on their own events.
  reconcile_expected_refs(view, e.pr_refs, current, listed, format, repair, out);
  for (const auto& [ref, oid] : current) {
    if (ref.starts_with("refs/nostr/")) {
      // Accepted refs were dealt with just above, and pending ones may stay while their entry is
      // held. Other refs/nostr/ refs are reported, not deleted.
      if (e.pr_refs.contains(ref) || e.pending_pr_refs.contains(ref)) continue;
      if (e.unscoped_placeholder_refs.contains(ref))
        add_issue(out, "unscoped_pending_placeholder", ref, oid, std::nullopt,
                  "preserved, but the legacy placeholder does not record which owner and identifier received the push");
      else
        add_issue(out, "unauthorized_pr_ref", ref, oid, std::nullopt,
                  "preserved for manual inspection because no accepted or exactly scoped pending PR event authorizes it");
    } else if (!state_namespace(ref)) {
      add_issue(out, "unrecognized_served_ref", ref, oid, std::nullopt,
                "preserved for manual inspection because this ref namespace is not derived from State or PR events");
    }
  }
  return out;
}

void log_issues(const std::vector<IntegrityIssue>& issues, const storage::FamilyKey& key, const fs::path& view,
                const ViewIdentity& identity, const AuthorizationPass& pass) {
  // Caps the detail per view; the count of the rest is logged once below, so a badly damaged view
  // cannot flood the log.
  const auto shown = std::min(issues.size(), kLoggedIssuesPerView);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& issue = issues[i];
    VESK_LOG_ERROR(kLogTarget, "Git authorization-integrity requires manual inspection",
                   lg::field("identifier", key.identifier()), lg::field("object_format", key.format().text()),
                   lg::field("view", view.string()), lg::field("view_type", identity.type_text()),
                   lg::field("pubkey", identity.pubkey_hex()), lg::field("trigger", pass.trigger),
                   lg::field("repair", pass.repair), lg::field("category", issue.category),
                   lg::field("reference", issue.reference), lg::field("actual_oid", issue.actual_oid.value_or("")),
                   lg::field("expected_oid", issue.expected_oid.value_or("")), lg::field("detail", issue.detail),
                   lg::field("manual_inspection", true));
  }
  if (issues.size() > kLoggedIssuesPerView)
    VESK_LOG_ERROR(kLogTarget, "Additional Git authorization-integrity issues suppressed for this view",
                   lg::field("identifier", key.identifier()), lg::field("object_format", key.format().text()),
                   lg::field("view", view.string()), lg::field("trigger", pass.trigger),
                   lg::field("repair", pass.repair), lg::field("suppressed", issues.size() - kLoggedIssuesPerView),
                   lg::field("manual_inspection", true));
}

// Returns an error only if the family could not be worked on at all. Trouble with a single view is
// counted in summary and the other views continue.
asio::awaitable<Result<void>> check_family(const storage::FamilyKey& key, const AuthorizationPass& pass,
                                           AuthorizationSummary& summary) {
  const auto* storage = pass.storage;
  // Git and file system work goes through run_blocking throughout, so the coroutine's executor is
  // free for other work meanwhile.
  auto discover = [storage, &key] { return integrity::discover_views(*storage, key); };
  auto views = co_await platform::async::run_blocking(discover);
  if (!views) co_return platform::fail(std::move(views).error());

  // Everything read from the event store and purgatory comes first: no
  // lease is held across a query.
  auto data = co_await pass.events->accepted_repository_data_for_integrity(key.identifier());
  if (!data) co_return platform::fail(std::move(data).error());
  // Copied into a local, because the plans take a pointer to it while they are being built.
  const auto held_states = pass.events->held_state_events(key.identifier());
  const auto service = pass.events->service_address();
  std::vector<platform::nostr::Event> prs;
  // Thinned once for the whole family; build_expectation then applies the exact test for each
  // view.
  for (const auto& e : pass.accepted_prs)
    if (event_relevant_to_identifier(e, key.identifier(), service)) prs.push_back(e);

  std::vector<ViewPlan> plans;
  // Fills plans from inside run_blocking while this coroutine is suspended, so the two do not
  // touch the vector at the same time.
  auto plan_views = [&] {
    for (const auto& view : *views) {
      ViewPlan p;
      p.view = view;
      p.identity = view_identity(storage->root(), view);
      if (!p.identity) {
        // The failure is kept with the plan and logged later, so one odd directory does not stop
        // the family.
        p.failure = p.identity.error();
      } else if (auto listed = integrity::list_refs(view); !listed) {
        p.failure = std::move(listed).error();
      } else {
        // Saved as the earlier of the two listings that reconcile_view compares.
        p.listed = std::move(*listed);
        // The braces fill ExpectationInputs by position, so this order must follow its fields. The
        // pointers refer to locals that outlive the call.
        p.expectation = build_expectation(
            {*p.identity, key.identifier(), view, &*data, &held_states, &prs, &pass.held_prs, service});
      }
      plans.push_back(std::move(p));
    }
  };
  co_await platform::async::run_blocking(plan_views);

  // Expected objects the family lacks come from the accepted clone URLs,
  // without the lease: the fetch takes it itself.
  if (pass.repair) co_await fetch_expected_objects(key, pass, plans);

  // One lease covers all views of the family and stays in scope until the function ends.
  auto lease = co_await storage->write_lease(key);
  if (!lease) co_return platform::fail(std::move(lease).error());
  for (auto& plan : plans) {
    if (plan.failure) {
      ++summary.failed;
      log_view_failure(key, plan, pass, *plan.failure);
      continue;
    }
    auto run = [&plan, &pass, format = key.format()] {
      return reconcile_view(plan.view, plan.expectation, plan.listed, format, pass.repair);
    };
    // Awaited one view at a time, so the views of a family are never reconciled in parallel here.
    auto outcome = co_await platform::async::run_blocking(run);
    if (!outcome) {
      ++summary.failed;
      log_view_failure(key, plan, pass, outcome.error());
      continue;
    }
    auto& o = *outcome;
    // Issues found while planning go in front, so they are the first to be logged under the
    // per-view cap.
    o.issues.insert(o.issues.begin(), plan.expectation.issues.begin(), plan.expectation.issues.end());
    // Counts views whose reconciliation ran; those that failed appear only in failed.
    ++summary.views_checked;
    const auto& id = *plan.identity;
    // The tallies overlap on purpose of meaning: a view with one ref moved and one issue open
    // counts as repaired and as needing manual inspection, but not as healthy.
    if (pass.repair && o.changed()) {
      VESK_LOG_INFO(kLogTarget, "Git authorization-integrity repaired repository view",
                    lg::field("identifier", key.identifier()), lg::field("object_format", key.format().text()),
                    lg::field("view", plan.view.string()), lg::field("view_type", id.type_text()),
                    lg::field("pubkey", id.pubkey_hex()), lg::field("trigger", pass.trigger),
                    lg::field("repair", pass.repair), lg::field("refs_created", o.refs_created),
                    lg::field("refs_updated", o.refs_updated), lg::field("refs_deleted", o.refs_deleted),
                    lg::field("heads_set", o.heads_set));
      ++summary.repaired;
    } else if (!pass.repair && o.would_change()) {
      VESK_LOG_WARN(kLogTarget, "Git authorization-integrity repository view differs from authoritative events",
                    lg::field("identifier", key.identifier()), lg::field("object_format", key.format().text()),
                    lg::field("view", plan.view.string()), lg::field("view_type", id.type_text()),
                    lg::field("pubkey", id.pubkey_hex()), lg::field("trigger", pass.trigger),
                    lg::field("repair", pass.repair), lg::field("refs_to_create", o.refs_to_create),
                    lg::field("refs_to_update", o.refs_to_update), lg::field("refs_to_delete", o.refs_to_delete),
                    lg::field("head_to_set", o.head_to_set));
      ++summary.repair_needed;
    }
    if (!o.issues.empty()) {
      ++summary.manual_inspection;
      log_issues(o.issues, key, plan.view, id, pass);
    }
    // Healthy means nothing was changed, nothing would be changed and no issue is open.
    if (!o.changed() && !o.would_change() && o.issues.empty()) ++summary.healthy;
    summary.refs_created += o.refs_created;
    summary.refs_updated += o.refs_updated;
    summary.refs_deleted += o.refs_deleted;
    summary.heads_set += o.heads_set;
  }
  co_return Result<void>{};
}

// Families run strictly one after another, and a failure in one does not end the pass.
asio::awaitable<void> run_families(const std::vector<storage::FamilyKey>& families, const AuthorizationPass& pass,
                                   AuthorizationSummary& summary, progress::Tracker* progress) {
  for (const auto& key : families) {
    ++summary.families;
    auto checked = co_await check_family(key, pass, summary);
    if (!checked) {
      // Its views were never reached: nothing else in the summary shows it.
      ++summary.failed;
      VESK_LOG_ERROR(kLogTarget, "Git authorization-integrity family check failed",
                     lg::field("identifier", key.identifier()), lg::field("object_format", key.format().text()),
                     lg::field("trigger", pass.trigger), lg::field("repair", pass.repair),
                     lg::field("error", checked.error().display()), lg::field("manual_inspection", true));
    }
    // Advances after a failed family too, so the tracker reaches its total. A null tracker is
    // allowed.
    if (progress) progress->advance();
    auto executor = co_await asio::this_coro::executor;
    // Posting to the executor and waiting lets other queued work run between families, which a
    // long pass would otherwise hold up.
    co_await asio::post(executor, asio::use_awaitable);
  }
}

// Expands to a comma-separated argument list so that both completion messages carry the same
// fields. The argument is evaluated once per field, so pass a plain variable.
#define VESK_SUMMARY_FIELDS(s)                                                                                     \
  lg::field("families", s.families), lg::field("views_checked", s.views_checked), lg::field("healthy", s.healthy), \
      lg::field("repaired", s.repaired), lg::field("repair_needed", s.repair_needed),                             \
      lg::field("manual_inspection", s.manual_inspection), lg::field("failed", s.failed),                         \
      lg::field("refs_created", s.refs_created), lg::field("refs_updated", s.refs_updated),                       \
      lg::field("refs_deleted", s.refs_deleted), lg::field("heads_set", s.heads_set)

// The duration arrives as a finished log field, so its name and unit are the caller's choice.
void log_startup_completion(const AuthorizationSummary& s, bool scoped, std::size_t requested_identifiers,
                            const lg::Field& duration) {
  VESK_LOG_INFO(kLogTarget, "Git authorization-integrity startup pass completed", VESK_SUMMARY_FIELDS(s),
                lg::field("scoped", scoped), lg::field("requested_identifiers", requested_identifiers), duration);
}

void log_manual_completion(const AuthorizationSummary& s, const std::string& identifier, bool repair) {
  VESK_LOG_INFO(kLogTarget, "Manual Git authorization-integrity request completed", lg::field("identifier", identifier),
                lg::field("repair", repair), VESK_SUMMARY_FIELDS(s));
}

}  // namespace vesk::git::authorization_integrity
