#include "src/git/staging/promote.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/process/run.hpp"
#include "src/git/commands.hpp"
#include "src/git/ids.hpp"
#include "src/git/staging/git_runner.hpp"
#include "src/git/staging/maintenance_request.hpp"
#include "src/git/staging/stage.hpp"
#include "src/git/storage/write_lease.hpp"

namespace vesk::git::staging {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using platform::Error;
using platform::fail;
using platform::Result;

namespace {
constexpr std::string_view kTarget = "vesk_quorl::git::staging";
}  // namespace

Result<bool> complete_in_family(const fs::path& family, const std::vector<std::string>& oids) {
  std::string input;
  for (const auto& oid : oids) input += oid + "\n";
  // The exclusion stays on the command line: git before 2.42 takes no
  // options on --stdin, and revisions read there ignore a --not before it.
  VESK_TRY(auto out, spawn_git(family,
                               {"rev-list", "--objects", "--missing=error", "--stdin", "--not",
                                "--glob=refs/quorl/retained/*"},
                               input, StdoutMode::Discard));
  return out.status.success();
}

Result<void> promote_resolved(const View& view, const std::vector<Tip>& tips) {
  if (tips.empty()) return {};
  for (const auto& t : tips)
    if (!is_object_id(t.oid)) return fail("invalid staged object ID", platform::ErrorKind::InvalidInput);
  std::set<std::string> distinct;
  for (const auto& t : tips) distinct.insert(t.oid);
  std::vector<std::string> oids(distinct.begin(), distinct.end());

  fs::path family = view.storage.family_repo_path(view.family);
  VESK_TRY(bool complete, complete_in_family(family, oids));
  if (!complete) {
    std::string remote = view.view.string();
    if (platform::process::lossy_utf8(remote) != remote) return fail("non-UTF-8 view path");
    // The view is the remote; its upload-pack only sees the -c setting
    // through the config environment git hands to its children.
    std::vector<std::string> args{"-c", "uploadpack.allowAnySHA1InWant=true", "fetch", "--no-tags",
                                  "--no-write-fetch-head", "--no-auto-maintenance", "--no-recurse-submodules",
                                  remote};
    args.insert(args.end(), oids.begin(), oids.end());
    auto fetched = run_writing_objects(family, args);
    if (!fetched) return fail(std::move(fetched).error().context("copy staged history into the family"));
    VESK_TRY(bool now_complete, complete_in_family(family, oids));
    if (!now_complete) return fail("promoted history is incomplete in the family");
  }
  for (const auto& t : tips) {
    VESK_TRY_VOID(view.storage.update_internal_tip(view.family, storage::kRetainedPrefix, t.reference, t.oid));
    VESK_TRY_VOID(view.storage.update_internal_tip(view.family, storage::kBasesPrefix, t.reference, t.oid));
  }
  return {};
}

asio::awaitable<Result<void>> promote_accepted_tips(fs::path view, std::vector<Tip> tips) {
  Result<void> done;
  auto staged_job = [view] { return is_staged(view); };
  bool staged = co_await platform::async::run_blocking(std::move(staged_job));
  if (!staged) co_return done;
  auto resolve_job = [view] { return View::resolve(view); };
  VESK_CO_TRY(auto resolved, co_await platform::async::run_blocking(std::move(resolve_job)));
  if (!resolved) co_return done;

  VESK_CO_TRY(auto lease, co_await resolved->storage.write_lease(resolved->family));
  auto job = [view, tips = std::move(tips), lease = std::make_shared<storage::FamilyWriteLease>(std::move(lease))]() mutable
      -> Result<void> {
    // Dropped on this thread when the work ends, whatever happened.
    auto held = std::move(lease);
    VESK_TRY(auto again, View::resolve(view));
    if (!again) return {};
    return promote_resolved(*again, tips);
  };
  VESK_CO_TRY_VOID(co_await platform::async::run_blocking(std::move(job)));
  auto request_job = [view] { worker::request_maintenance(view); };
  co_await platform::async::run_blocking(std::move(request_job));
  co_return done;
}

std::vector<Tip> state_tips(const nostr::events::RepositoryState& state) {
  std::vector<Tip> tips;
  for (const auto& b : state.branches)
    if (!b.commit.starts_with("ref: ")) tips.push_back(Tip{"refs/heads/" + b.name, b.commit});
  for (const auto& t : state.tags)
    if (!t.commit.starts_with("ref: ")) tips.push_back(Tip{"refs/tags/" + t.name, t.commit});
  return tips;
}

asio::awaitable<Result<void>> promote_state(fs::path view, const nostr::events::RepositoryState& state) {
  auto tips = state_tips(state);
  auto r = co_await promote_accepted_tips(std::move(view), std::move(tips));
  co_return r;
}

asio::awaitable<Result<void>> promote_accepted(fs::path view, Tip tip) {
  std::vector<Tip> tips;
  tips.push_back(std::move(tip));
  auto r = co_await promote_accepted_tips(std::move(view), std::move(tips));
  co_return r;
}

Result<std::size_t> settle_resolved(const View& view) {
  VESK_TRY(auto loaded, view.load());
  if (!loaded) return 0;
  Record record = std::move(*loaded);
  if (record.owed.empty()) return 0;

  std::vector<Tip> candidates;
  for (const auto& t : record.owed) {
    // The record is a file on disk: an oid that is not one never reaches
    // git's argument vector, and counts as an object the push did not bring.
    bool present = false;
    if (is_object_id(t.oid)) {
      VESK_TRY(auto out, spawn_git(view.view, {"cat-file", "-e", t.oid}, {}, StdoutMode::Discard));
      present = out.status.success();
    }
    if (!present) {
      VESK_LOG_DEBUG(kTarget, "Dropping owed tip of a push that did not complete",
                     platform::log::field("view", view.view.string()), platform::log::field("reference", t.reference),
                     platform::log::field("oid", t.oid));
      continue;
    }
    candidates.push_back(t);
  }

  std::vector<Tip> still_owed;
  auto keep = [&](const Tip& t, const Error& e) {
    VESK_LOG_WARN(kTarget, "Signed history remains staged; promotion will retry",
                  platform::log::field("view", view.view.string()), platform::log::field("reference", t.reference),
                  platform::log::field("oid", t.oid), platform::log::field("error", e.report()));
    still_owed.push_back(t);
  };
  if (!candidates.empty()) {
    auto all = promote_resolved(view, candidates);
    if (!all) {
      if (candidates.size() == 1) {
        keep(candidates.front(), all.error());
      } else {
        for (const auto& t : candidates) {
          auto one = promote_resolved(view, {t});
          if (!one) keep(t, one.error());
        }
      }
    }
  }
  record.owed = still_owed;
  VESK_TRY_VOID(view.save(record));
  return still_owed.size();
}

Result<Compaction> compact(const fs::path& view_path) {
  VESK_TRY(auto resolved, View::resolve(view_path));
  if (!resolved) return Compaction::Complete;
  const View& view = *resolved;
  std::error_code ec;
  if (!fs::exists(view.record, ec)) return Compaction::Complete;

  VESK_TRY(auto loaded, view.load());
  if (loaded) {
    auto refs = list_refs(view.view);
    if (!refs) return fail(refs.error());
    auto before = loaded->pending.size();
    std::erase_if(loaded->pending, [&](const PendingUpload& p) {
      return std::none_of(refs->begin(), refs->end(),
                          [&](const auto& r) { return r.first == p.tip.reference && r.second == p.tip.oid; });
    });
    if (loaded->pending.size() != before) VESK_TRY_VOID(view.save(*loaded));
  }

  VESK_TRY(auto owed, settle_resolved(view));
  if (owed != 0) return fail(fmt::format("{} signed tips are still owed to the family", owed));

  VESK_TRY_VOID(run_writing_objects(view.view, {"repack", "-a", "-d", "-l", "-q", "--no-write-bitmap-index"}));
  VESK_TRY_VOID(run(view.view, {"prune", "--expire=now"}));
  VESK_TRY_VOID(remove_loose_copies(view));
  VESK_TRY(bool own, has_local_objects(view));
  if (own) return Compaction::Retained;
  VESK_TRY_VOID(View::unregister(view.record));
  return Compaction::Complete;
}

}  // namespace vesk::git::staging
