/*
 * Implements the lock table of contributor repositories and the removal of those left without
 * refs. Each removal goes through remove_idle_empty_repo, which expects the path's mutex to be
 * held: the end of a push takes it on a state it already has, while the other callers first map
 * the path to one spelling and look the state up. That mapping matters, because two spellings of
 * one repository would otherwise get two separate mutexes.
 */
#include "src/quorl06/receive.hpp"

#include <optional>
#include <system_error>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/git/commands.hpp"
#include "src/git/repo_paths.hpp"
#include "src/git/repository_folder.hpp"
#include "src/git/staging/maintenance_request.hpp"
#include "src/git/staging/view.hpp"
#include "src/metrics/lifecycle.hpp"
#include "src/quorl06/paths.hpp"

namespace vesk::quorl06 {

namespace fs = std::filesystem;

namespace {

// One key per place: lexically normal, without a trailing separator.
std::string lock_key(const fs::path& path) {
  // Normalising "a//b/" gives "a/b/", whose last component is empty; its parent is "a/b", the same
  // key that "a/b" gets. A bare "/" has no relative part and stays as it is.
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.string();
}

}  // namespace

PrsRepoLocks::PrsRepoLocks() : entries_(metrics::record_contributor_lock_entries) {}

std::shared_ptr<PrsPathState> PrsRepoLocks::path_state(const fs::path& path) { return entries_.get(lock_key(path)); }

bool PrsRepoLocks::contains(const fs::path& path) const { return entries_.contains(lock_key(path)); }

std::size_t PrsRepoLocks::size() const { return entries_.size(); }

namespace receive {

using platform::log::field;

namespace {

// The repository spelled below <git root>/prs, or nothing when it does not
// lie there. A path in another spelling of the same place (the canonical
// one, through symbolic links of the root) is mapped back, so that both
// spellings share one lock-table entry.
std::optional<fs::path> spelled_below_prs(const fs::path& repo, const fs::path& git_root) {
  const fs::path prs = git_root / "prs";
  std::optional<std::vector<std::string>> below;
  // The spelled form is tried first and touches no file. Only a path that does not match it is
  // resolved on disk, with the root resolved the same way.
  if (paths::is_prs_repo_path(repo, git_root)) {
    below = git::sync::components_below(repo, prs);
  } else {
    std::error_code ec_root, ec_repo;
    const fs::path canonical_prs = fs::weakly_canonical(prs, ec_root);
    const fs::path canonical_repo = fs::weakly_canonical(repo, ec_repo);
    if (ec_root || ec_repo) return std::nullopt;
    below = git::sync::components_below(canonical_repo, canonical_prs);
  }
  if (!below || below->empty()) return std::nullopt;
  fs::path out = prs.lexically_normal();
  // Rebuilt on the root as spelled, even when the match was made on canonical paths.
  for (const auto& c : *below) out /= c;
  return out;
}

}  // namespace

std::shared_ptr<PrsRepoLocks> new_repo_init_locks() { return std::make_shared<PrsRepoLocks>(); }

std::shared_ptr<PrsPathState> path_state(PrsRepoLocks& locks, const fs::path& path) { return locks.path_state(path); }

// The caller holds state.mu, so no push can be counted in between the checks and the removal. True
// only when a folder was really removed.
bool remove_idle_empty_repo(PrsPathState& state, const fs::path& repo) {
  if (state.in_flight.load() != 0) return false;
  auto refs = git::list_refs(repo);
  // A listing that failed counts as not empty, so the repository is kept.
  if (!refs || !refs->empty()) return false;
  if (git::staging::owes_history(repo)) return false;
  // A staged repository is not removed here; maintenance is asked to deal with it instead.
  if (git::staging::is_staged(repo)) {
    git::staging::worker::request_maintenance(repo);
    return false;
  }
  // Every caller spells the repository <root>/prs/<submitter>/<name>.git.
  const fs::path git_root = repo.parent_path().parent_path().parent_path();
  auto removed = git::remove_repository_folder(git_root, repo);
  if (!removed) {
    VESK_LOG_WARN(kLogTarget, "Failed to remove zero-ref /prs/ repository", field("repo", repo.string()),
                  field("error", removed.error().display()));
    return false;
  }
  if (!*removed) return false;  // nothing was there
  VESK_LOG_DEBUG(kLogTarget, "Removed zero-ref /prs/ repository", field("repo", repo.string()));
  return true;
}

// Must be called once for each push that was counted in.
bool finish_prs_receive_pack(PrsPathState& state, const fs::path& repo) {
  std::lock_guard lock(state.mu);
  // Counted out before the check, or the push would block the removal itself. With two pushes
  // under way the first to end leaves 1 and removes nothing; the second leaves 0 and may remove.
  state.in_flight.fetch_sub(1);
  return remove_idle_empty_repo(state, repo);
}

bool remove_prs_repo_if_empty(PrsRepoLocks& locks, const fs::path& git_root, const fs::path& repo) {
  auto path = spelled_below_prs(repo, git_root);
  if (!path) return false;
  // Declared before the guard, so it is destroyed after it: the state, and the mutex in it,
  // outlives the unlock.
  auto state = locks.path_state(*path);
  std::lock_guard lock(state->mu);
  return remove_idle_empty_repo(*state, *path);
}

PrsPathCleanup::PrsPathCleanup(fs::path git_root, std::shared_ptr<PrsRepoLocks> locks)
    : git_root_(std::move(git_root)), locks_(std::move(locks)) {}

boost::asio::awaitable<void> PrsPathCleanup::remove_prs_repo_if_empty(const fs::path& git_root, const fs::path& view) {
  // The job owns copies of the paths and a share of the lock table, so it depends on no reference
  // while it runs. It waits for a mutex and works on files, hence run_blocking.
  auto job = [locks = locks_, root = git_root, view] { return receive::remove_prs_repo_if_empty(*locks, root, view); };
  (void)co_await platform::async::run_blocking(std::move(job));
}

std::expected<void, std::string> PrsPathCleanup::delete_ref_and_remove_if_idle(const fs::path& repo,
                                                                               std::string_view ref_name) {
  auto path = spelled_below_prs(repo, git_root_);
  if (!path) return std::unexpected("not a contributor repository: " + repo.string());
  auto state = locks_->path_state(*path);
  std::lock_guard lock(state->mu);
  // The ref goes first, under the same lock as the check that follows; if it was the last one, the
  // repository can go at once.
  auto deleted = git::delete_ref(*path, ref_name);
  if (!deleted) return std::unexpected(deleted.error());
  (void)remove_idle_empty_repo(*state, *path);
  // Success means that the ref is gone; whether the repository was removed as well is not
  // reported.
  return {};
}

}  // namespace receive
}  // namespace vesk::quorl06
