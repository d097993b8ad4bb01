/*
 * Finds marked repository announcements past an age cutoff, removes the directory each one names,
 * then deletes the marked events themselves. The directories go first because the announcements
 * supply the paths, and once they are deleted nothing here could find those directories. Each
 * removal runs as a blocking job while the coroutine holds that repository's lock, if locks were
 * given. A failed query ends the pass before anything is touched, whereas trouble with one
 * repository is logged and the pass goes on. The loop starts a pass only after the previous one
 * has ended, so its passes do not overlap.
 */
#include "src/app/audit_cleanup.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <string>
#include <system_error>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "src/git/names.hpp"
#include "src/git/repository_folder.hpp"
#include "src/nostr/events/announcement.hpp"

namespace vesk::audit_cleanup {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;

namespace {

constexpr const char* kTarget = "vesk_quorl::audit_cleanup";
constexpr pn::Kind kAnnouncementKind = 30617;

// Leaves the kinds open, so the filter as returned matches marked events of every kind; the
// announcement query narrows it, the final deletion does not. `until` is inclusive: an event dated
// exactly at the cutoff matches.
pn::Filter marked_until(pn::Timestamp cutoff) {
  pn::Filter f;
  f.tags['t'] = {kMarker};
  f.until = cutoff;
  return f;
}

// Whether `path` lies strictly below `root` once symbolic links in both are
// resolved (the last component of `path` itself is not followed).
bool lies_inside(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  // canonical() needs an existing path, so a missing or unreadable root gives false and the
  // removal is refused.
  auto real_root = fs::canonical(root, ec);
  if (ec) return false;
  auto real_parent = fs::weakly_canonical(path.parent_path(), ec);
  if (ec) return false;
  // The last component is put back unresolved, so a repository path that is itself a link is
  // judged by where the link sits, not by its target.
  auto candidate = real_parent / path.filename();
  // Compares whole components, not characters. With root /srv/git, the path /srv/git/a/x.git uses
  // up the root and stops at "a", so it is inside; /srv/git-old/x stops at "git" against
  // "git-old", so it is not. The test on c rejects the root itself.
  auto [r, c] = std::mismatch(real_root.begin(), real_root.end(), candidate.begin(), candidate.end());
  return r == real_root.end() && c != candidate.end();
}

enum class Removal { Absent, Deleted, Failed };

// Blocking: the repository directory, then its owner directory when that
// is left empty.
Removal remove_repository(const fs::path& root, const fs::path& repo) {
  std::error_code ec;
  // Does not follow links, so a dangling link still counts as present and goes on to the checks
  // below.
  auto repo_status = fs::symlink_status(repo, ec);
  if (ec || repo_status.type() == fs::file_type::not_found) {
    VESK_LOG_DEBUG(kTarget, "audit_cleanup: git repo already absent: " + repo.string());
    return Removal::Absent;
  }
  if (!lies_inside(root, repo)) {
    VESK_LOG_WARN(kTarget, "audit_cleanup: failed to delete git repo " + repo.string() +
                               ": the path leads outside the git data directory");
    return Removal::Failed;
  }
  if (auto removed = git::remove_repository_folder(root, repo); !removed) {
    VESK_LOG_WARN(kTarget,
                  "audit_cleanup: failed to delete git repo " + repo.string() + ": " + removed.error().display());
    return Removal::Failed;
  }
  VESK_LOG_DEBUG(kTarget, "audit_cleanup: deleted git repo " + repo.string());
  // The repository is gone by now, so every exit from here on returns Deleted; trouble with the
  // owner directory is only logged.
  const fs::path owner = repo.parent_path();
  auto owner_status = fs::symlink_status(owner, ec);
  if (ec || owner_status.type() == fs::file_type::not_found) return Removal::Deleted;
  fs::directory_iterator it(owner, ec);
  if (ec) {
    VESK_LOG_WARN(kTarget, "audit_cleanup: could not read npub dir " + owner.string() + ": " + ec.message());
    return Removal::Deleted;
  }
  // A default-constructed iterator is the end, so equality means no entries. fs::remove does not
  // recurse: if another repository appears in the directory after this test, the call fails with a
  // warning and the newcomer stays.
  if (it == fs::directory_iterator()) {
    fs::remove(owner, ec);
    if (ec)
      VESK_LOG_WARN(kTarget, "audit_cleanup: could not remove empty npub dir " + owner.string() + ": " + ec.message());
  }
  return Removal::Deleted;
}

}  // namespace

asio::awaitable<void> run_audit_cleanup_once(corvex::Corvex& database, const fs::path& git_root,
                                             nostr::lifecycle::RepositoryLocks* locks, pn::Timestamp now) {
  // The subtraction is unsigned, so a small `now` must not reach it: 10000 gives 2800, while 5000
  // gives 0 instead of wrapping to a huge cutoff that would match everything.
  const pn::Timestamp cutoff = now > kMaxAgeSecs ? now - kMaxAgeSecs : 0;
  auto query = marked_until(cutoff);
  query.kinds = std::set<pn::Kind>{kAnnouncementKind};
  auto found = co_await database.query(std::move(query));
  if (!found) {
    VESK_LOG_ERROR(kTarget, "audit_cleanup: failed to query repo announcements: " + found.error().display());
    co_return;
  }
  std::uint64_t deleted = 0, failed = 0;
  for (auto& event : *found) {
    // Taken before the event is moved into the parser, because the warnings below still need it.
    const std::string id = event.id.hex();
    auto announcement = nostr::events::RepositoryAnnouncement::from_event(std::move(event));
    if (!announcement) {
      VESK_LOG_WARN(kTarget, "audit_cleanup: could not parse repo announcement " + id + ": " + announcement.error());
      continue;
    }
    const std::string owner = announcement->owner_npub();
    // Only a coordinate that passes validation names a path; an identifier
    // such as "../x" names none.
    auto repo = git::resolve_repo_path(git_root, owner, announcement->identifier);
    if (!repo) {
      VESK_LOG_WARN(kTarget, "audit_cleanup: could not parse repo announcement " + id +
                                 ": its identifier does not name a repository path");
      continue;
    }
    // Stays empty when `locks` is null, and the removal then runs without a lock.
    std::shared_ptr<void> guard;
    if (locks) guard = co_await locks->lock_repository(owner, announcement->identifier);
    // The job owns copies of both paths, so it does not refer to this loop's variables while it
    // runs.
    auto job = [root = git_root, path = *repo] { return remove_repository(root, path); };
    auto outcome = co_await platform::async::run_blocking(std::move(job));
    // Released before the next announcement is handled, so a pass holds at most one repository
    // lock at a time. An Absent outcome changes neither count.
    guard.reset();
    if (outcome == Removal::Deleted) ++deleted;
    if (outcome == Removal::Failed) ++failed;
  }
  // Uses the cutoff of the query, not a fresh time: an announcement that comes of age during the
  // pass keeps its event until a later pass has handled its directory.
  auto removed = co_await database.delete_events(marked_until(cutoff));
  if (!removed) {
    VESK_LOG_ERROR(kTarget, "audit_cleanup: failed to delete audit events from database: " + removed.error().display());
    co_return;
  }
  VESK_LOG_INFO(kTarget, "audit_cleanup: deleted audit events older than " + std::to_string(kMaxAgeSecs) +
                             "s; git repos deleted=" + std::to_string(deleted) + ", failed=" + std::to_string(failed));
}

// The pointers and the path are taken by value, so the coroutine keeps them alive across its
// suspensions.
asio::awaitable<void> run_audit_cleanup_loop(std::shared_ptr<corvex::Corvex> database, fs::path git_root,
                                             std::shared_ptr<nostr::lifecycle::RepositoryLocks> locks) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    co_await run_audit_cleanup_once(*database, git_root, locks.get(), pn::now());
    // Counted from the end of the pass: after one that took 60 seconds, the next starts 1860
    // seconds after it did. Cancelling the wait throws, which is what leaves the loop.
    timer.expires_after(kInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace vesk::audit_cleanup
