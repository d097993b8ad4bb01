/*
 * Decides where the objects of a push are recorded and which of its updates took effect. Before
 * git runs, stage_push sorts the commands into owed and held tips for a staged view; after git
 * accepted such a push, settle_staged_push promotes what it can and queues maintenance for the
 * rest. For an unstaged push, retain_accepted_tips compares the commands with the refs as they now
 * stand and installs two family roots per landed tip, in one transaction if possible and one by
 * one otherwise. Git and staging work is blocking, so the coroutines hand it to the blocking pool
 * in jobs that own their data.
 */
#include "src/http/git/push/push_history.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/process/run.hpp"
#include "src/git/commands.hpp"
#include "src/git/git_command.hpp"
#include "src/git/ids.hpp"
#include "src/git/staging/promote.hpp"
#include "src/git/staging/stage.hpp"
#include "src/git/staging/view.hpp"
#include "src/git/staging/worker.hpp"
#include "src/git/storage/git_leftovers.hpp"

namespace vesk::git::handlers {

namespace asio = boost::asio;
namespace pa = platform::async;
using platform::log::field;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";

bool all_zeros(std::string_view oid) {
  return std::all_of(oid.begin(), oid.end(), [](char c) { return c == '0'; });
}

}  // namespace

asio::awaitable<std::expected<bool, std::string>> stage_push(std::filesystem::path view,
                                                            std::vector<RefUpdate> commands,
                                                            std::vector<std::string> pending) {
  auto job = [view = std::move(view), commands = std::move(commands),
              pending = std::move(pending)]() mutable -> std::expected<bool, std::string> {
    // Only pull-request refs can wait as pending uploads. A branch or tag
    // that a held state event authorises is not one: the promotion right
    // after git accepts that state, so its history needs no staging.
    std::erase_if(pending, [](const std::string& ref) { return !ref.starts_with("refs/nostr/"); });
    // Tested after the filter, so a push whose only pending refs are branches or tags counts as
    // having none. A view that is already staged goes on even then, because its new tips must join
    // the record.
    if (pending.empty() && !staging::is_staged(view)) return false;
    const std::set<std::string> pending_refs(pending.begin(), pending.end());
    std::vector<staging::Tip> owed, held;
    // With refs/nostr/x pending, a push of that ref to B, of main to A and a deletion of old gives
    // held = {x: B} and owed = {main: A}. The deletion brings no history, so it is in neither
    // list.
    for (const auto& c : commands) {
      if (pending_refs.contains(c.ref_name)) held.push_back(staging::Tip::make(c.ref_name, c.new_oid));
      else if (!all_zeros(c.new_oid)) owed.push_back(staging::Tip::make(c.ref_name, c.new_oid));
    }
    auto staged = staging::stage_upload(view, owed, held);
    if (!staged) return std::unexpected("cannot stage push: " + staged.error().display());
    return *staged;
  };
  // An exception thrown in the job comes out of this co_await; it becomes an error value, so the
  // caller has one failure path.
  try {
    auto r = co_await pa::run_blocking(std::move(job));
    co_return r;
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("staging task failed: ") + e.what());
  }
}

asio::awaitable<void> settle_staged_push(std::filesystem::path view) {
  auto settle = [](const std::filesystem::path& view) {
    auto resolved = staging::View::resolve(view);
    if (!resolved) {
      VESK_LOG_ERROR(kTarget, "Failed to promote signed history of a staged push", field("view", view.string()),
                     field("error", resolved.error().display()));
      return;
    }
    // Resolving can succeed and yield nothing; then there is nothing to settle, and that is no
    // error.
    if (!*resolved) return;
    auto owed = staging::settle_resolved(**resolved);
    if (!owed) {
      VESK_LOG_ERROR(kTarget, "Failed to promote signed history of a staged push", field("view", view.string()),
                     field("error", owed.error().display()));
    } else if (*owed > 0) {
      // Tips still owed are a warning and not an error, as the maintenance request that follows
      // the settling gives them another chance.
      VESK_LOG_WARN(kTarget, "Signed history of a staged push is not yet in the family", field("view", view.string()),
                    field("reason", std::to_string(*owed) + " signed tip(s) still owed"));
    }
  };
  // The settling logs its errors and returns, so the maintenance request follows it on every path
  // but an exception.
  auto job = [view, settle]() {
    settle(view);
    staging::worker::request_maintenance(view);
  };
  bool failed = false;
  try {
    co_await pa::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    VESK_LOG_ERROR(kTarget, "Staged push promotion panicked", field("view", view.string()), field("error", e.what()));
    failed = true;
  }
  // co_await is not allowed inside a catch handler, hence the flag. The exception may have skipped
  // the maintenance request, so that alone is made again; the settling is not repeated.
  if (failed) {
    auto retry = [view]() { staging::worker::request_maintenance(view); };
    co_await pa::run_blocking(std::move(retry));
  }
}

namespace {

// Both roots of every landed tip in one `git update-ref --stdin`
// transaction (git itself refuses a ref to a missing object). False when
// anything failed: the caller then installs them one by one, which names
// each failure. A git that a signal ended leaves the lock files of those
// roots, which would refuse them: they go first, as the start removes
// them (the caller holds the family's write lease).
bool install_roots_together(const storage::LocalGitStorage& storage, const storage::FamilyKey& family,
                            const std::vector<const RefUpdate*>& landed) {
  std::string script;
  for (const RefUpdate* c : landed) {
    // Each id is checked before it becomes part of a command line in the script. One bad id gives
    // up the whole batch before git starts, and the caller's loop then reports it by ref.
    if (!is_object_id(c->new_oid)) return false;
    // Two lines per tip, so three landed tips make six updates. No old id is given, so git sets
    // each root whatever it held before.
    for (std::string_view prefix : {storage::kRetainedPrefix, storage::kBasesPrefix})
      script += "update " + storage::internal_ref_name(prefix, c->ref_name, c->new_oid) + " " + c->new_oid + "\n";
  }
  platform::process::Command cmd = git_command({"update-ref", "--stdin"});
  cmd.cwd = storage.family_repo_path(family);
  cmd.stdout_mode = platform::process::Stdio::Null;
  auto r = platform::process::run_capture(cmd, script);
  if (r && r->status.signal) {
    const auto repo = storage.family_repo_path(family);
    const auto removed = storage::remove_repository_leftovers(repo, true, repo / "objects");
    if (removed.any())
      VESK_LOG_INFO(kTarget, "Removed what a killed git left in the repository", field("repository", repo.string()),
                    field("lock_files", removed.lock_files), field("roots_completed", removed.roots_completed));
  }
  return r && r->status.success();
}

}  // namespace

// Judges by the state of the refs, not by git's report. If main now holds B, a command moving main
// to B counts and one moving it to A does not; a deletion counts once the name is absent.
std::vector<RefUpdate> applied_updates(const RefList& refs, const std::vector<RefUpdate>& commands) {
  const std::map<std::string, std::string, std::less<>> now(refs.begin(), refs.end());
  std::vector<RefUpdate> out;
  for (const auto& c : commands) {
    auto it = now.find(c.ref_name);
    const bool applied = all_zeros(c.new_oid) ? it == now.end() : it != now.end() && it->second == c.new_oid;
    if (applied) out.push_back(c);
  }
  return out;
}

std::vector<RefUpdate> landed_updates(const std::filesystem::path& repo, const std::vector<RefUpdate>& commands) {
  auto refs = list_refs(repo);
  if (!refs) {
    VESK_LOG_WARN(kTarget, "Failed to read refs after push", field("repository", repo.string()),
                  field("error", refs.error()));
    // An unreadable ref list gives all commands here, whereas retain_accepted_tips installs
    // nothing in the same case.
    return commands;
  }
  return applied_updates(*refs, commands);
}

std::set<std::string> pushed_commit_set(const std::vector<RefUpdate>& commands) {
  std::set<std::string> out;
  // Two refs pushed to the same commit give one entry.
  for (const auto& c : commands)
    if (!all_zeros(c.new_oid)) out.insert(c.new_oid);
  return out;
}

void retain_accepted_tips(const storage::LocalGitStorage& storage, const storage::FamilyKey& family,
                          const std::filesystem::path& view, const std::vector<RefUpdate>& commands) {
  // What the view's refs hold now, read once for all commands.
  auto refs = list_refs(view);
  if (!refs) {
    VESK_LOG_WARN(kTarget, "Failed to read refs after push", field("view", view.string()), field("error", refs.error()));
    return;
  }
  const auto applied = applied_updates(*refs, commands);
  // These pointers refer into `applied`, which must stay alive and unchanged until the loop below
  // ends.
  std::vector<const RefUpdate*> landed;
  for (const auto& c : applied)
    if (!all_zeros(c.new_oid)) landed.push_back(&c);
  if (landed.empty() || install_roots_together(storage, family, landed)) return;
  // Reached only when the transaction failed. Each root is tried on its own, so one failure costs
  // neither the tip's other root nor the remaining tips.
  for (const RefUpdate* c : landed) {
    if (auto r = storage.update_internal_tip(family, storage::kRetainedPrefix, c->ref_name, c->new_oid); !r) {
      VESK_LOG_WARN(kTarget, "Failed to install family retention root", field("family", family.identifier()),
                    field("ref", c->ref_name), field("oid", c->new_oid), field("error", r.error().display()));
    }
    if (auto r = storage.update_internal_tip(family, storage::kBasesPrefix, c->ref_name, c->new_oid); !r) {
      VESK_LOG_WARN(kTarget, "Failed to install family negotiation root", field("family", family.identifier()),
                    field("ref", c->ref_name), field("oid", c->new_oid), field("error", r.error().display()));
    }
  }
}

}  // namespace vesk::git::handlers
