/*
 * Compares the repository announcements in the relay database with the bare repositories on disk,
 * and removes the pairs and leftovers that hold no git data. The run first checks and guards both
 * data directories, then opens the store and reads the held announcements, because both scans need
 * them to leave waiting repositories alone. One scan goes from announcements to folders, the other
 * from folders to announcements, and their lists form a plan that is printed before anything is
 * deleted. A dry run stops after the plan; with --execute the same lists drive the deletions, and
 * each folder is checked again just before it is removed. File system and git work goes through
 * run_blocking, with paths copied into the jobs.
 */
#include "src/app/commands/cleanup_empty_repos.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iostream>
#include <optional>
#include <system_error>

#include "platform/async/runtime.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/cli/values.hpp"
#include "src/git/data_directory_lock.hpp"
#include "src/git/data_pair.hpp"
#include "src/git/git_command.hpp"
#include "src/git/names.hpp"
#include "src/git/repo_paths.hpp"
#include "src/git/repository_folder.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/run_git.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
#include "src/purgatory/snapshot.hpp"
#include "src/quorl06/paths.hpp"
#include "src/util/checkpoint.hpp"
#include "src/util/progress.hpp"
#include "varnel/src/store/varnel.hpp"

namespace vesk::cleanup_empty_repos {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;

// The first string of each entry is the key that arg_group lists and from_values looks up, so
// renaming one means changing all three places. The two paths take a value, with an environment
// variable and then the default behind the flag; the two switches start as false, which makes a
// dry run the default.
std::vector<cli::ArgSpec> CleanupArgs::arg_specs() {
  using cli::ArgForm;
  return {
      {"relay_data_path", "--relay-data-path", "VESK_RELAY_DATA_PATH", "RELAY_DATA_PATH", ArgForm::Value,
       cli::ValueType::Text, "./data/relay", "Path to the LMDB relay data directory (contains the nostr event database)",
       "Path to the LMDB relay data directory (contains the nostr event database).\n\nDefaults to `./data/relay` "
       "(same default as the relay itself).",
       {}},
      {"git_data_path", "--git-data-path", "VESK_GIT_DATA_PATH", "GIT_DATA_PATH", ArgForm::Value, cli::ValueType::Text,
       "./data/git", "Path to the git data directory (contains bare repositories)",
       "Path to the git data directory (contains bare repositories).\n\nDefaults to `./data/git` (same default as "
       "the relay itself).",
       {}},
      {"execute", "--execute", "", "", ArgForm::Switch, cli::ValueType::Bool, "false",
       "Actually delete empty repositories and remove their events from the database",
       "Actually delete empty repositories and remove their events from the database.\n\nWithout this flag the "
       "command runs in dry-run mode and only prints what would be deleted. Stop the relay service before using "
       "this flag.",
       {}},
      {"purge_orphans", "--purge-orphans", "", "", ArgForm::Switch, cli::ValueType::Bool, "false",
       "Also purge non-empty orphan git repos (repos on disk with no matching 30617 event)",
       "Also purge non-empty orphan git repos (repos on disk with no matching 30617 event).\n\nBy default, "
       "non-empty orphan repos are flagged but not deleted. Pass this flag together with `--execute` to "
       "permanently delete them. Use with caution.",
       {}},
  };
}

cli::ArgGroupSpec CleanupArgs::arg_group() {
  return {"CleanupArgs", {"relay_data_path", "git_data_path", "execute", "purge_orphans"}, false, true};
}

// The initialiser goes by position: two paths, then two switches. Swapping neighbours of the same
// type would still compile, and would exchange the directories or turn --purge-orphans into
// --execute.
CleanupArgs CleanupArgs::from_values(const cli::Values& values) {
  return CleanupArgs{cli::text_value(values, "relay_data_path"), cli::text_value(values, "git_data_path"),
                     cli::switch_value(values, "execute"), cli::switch_value(values, "purge_orphans")};
}

namespace {

constexpr pn::Kind kAnnouncement = nostr::events::kRepositoryAnnouncementKind;
// Repository state events. They are tied to an announcement by having the same author and the same
// d tag, which is how state_filter finds them.
constexpr pn::Kind kState = 30618;

// Does not flush, so callers flush std::cout themselves before long waits and at the end of the
// report.
void out(const std::string& text) { std::cout << text; }
// std::cerr is tied to std::cout, so what was printed before comes first.
void err(const std::string& text) { std::cerr << text; }

// Progress of a scan, on standard output with the rest of the report.
progress::Tracker scan_progress(std::string what, std::uint64_t total, std::string unit) {
  // Each progress line is indented to sit inside the report and flushed at once, so that it shows
  // while the scan is still running.
  return progress::Tracker(std::move(what), total, std::move(unit), [](const std::string& line) {
    out("  " + line + "\n");
    std::cout.flush();
  });
}

// For messages and comparisons only. The conversion may replace bytes that are not valid UTF-8, so
// file operations keep using the path itself.
std::string name_of(const fs::path& p) { return platform::process::lossy_utf8(p.filename().string()); }

// Nothing is removed unless it is a real directory <root>/<owner>/<name>,
// whose owner directory is a real directory too: a symbolic link at either
// level could point anywhere, and a path with ".." is not what was planned.
std::expected<void, std::string> check_removal_target(const fs::path& git_root, const fs::path& repo_path) {
  // With the root /g, the path /g/a/b.git leaves the two components a and b.git and passes; /g/a
  // leaves one and /g/a/b/c leaves three, and both are refused. This keeps the root itself and a
  // whole owner directory from being removed as if they were a repository.
  auto below = git::sync::components_below(repo_path, git_root);
  if (!below || below->size() != 2) return std::unexpected("path is not a repository directory below the git data directory");
  // The count alone is not enough: a/.. also has two components but names the root.
  for (const auto& c : *below)
    if (c.empty() || c == "." || c == "..") return std::unexpected("path is not a repository directory below the git data directory");
  std::error_code ec;
  // symlink_status describes the link itself, so a link to a directory does not count as a
  // directory here. A path that no longer exists fails the same test, so a repository that
  // vanished after the scan is reported as an error.
  auto owner = fs::symlink_status(repo_path.parent_path(), ec);
  if (ec || !fs::is_directory(owner)) return std::unexpected("owner directory is not a plain directory");
  auto repo = fs::symlink_status(repo_path, ec);
  if (ec || !fs::is_directory(repo)) return std::unexpected("repository is not a plain directory");
  return {};
}

// The target is checked here, in the same job as the removal, and not only while planning, because
// the disk may have changed since the scan.
std::expected<void, std::string> remove_repository(const fs::path& git_root, const fs::path& repo_path) {
  if (auto checked = check_removal_target(git_root, repo_path); !checked) return checked;
  if (auto removed = git::remove_repository_folder(git_root, repo_path); !removed)
    return std::unexpected(removed.error().display());
  return {};
}

// Kept also covers a parent that is gone or cannot be queried, and it is the one outcome that
// prints nothing. Unreadable and RemoveFailed become warnings.
enum class OwnerDir { Kept, Removed, Unreadable, RemoveFailed };
struct OwnerDirOutcome {
  OwnerDir what = OwnerDir::Kept;
  // Filled in for Unreadable and RemoveFailed, empty otherwise.
  std::string error;
};

// Removes the owner directory of a removed repository when nothing is left
// in it. Non-recursive: anything that appeared meanwhile keeps it.
OwnerDirOutcome remove_owner_dir_if_empty(const fs::path& repo_path) {
  fs::path parent = repo_path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  auto st = fs::status(parent, ec);
  if (ec || !fs::exists(st)) return {};
  fs::directory_iterator it(parent, ec);
  if (ec) return {OwnerDir::Unreadable, ec.message()};
  // An iterator that is not already at its end means at least one entry, of whatever type, so a
  // stray file is enough to keep the directory.
  if (it != fs::directory_iterator()) return {};
  // fs::remove refuses a directory that is not empty. An entry created after the test above
  // therefore survives, and the result is RemoveFailed.
  fs::remove(parent, ec);
  if (ec) return {OwnerDir::RemoveFailed, ec.message()};
  return {OwnerDir::Removed, {}};
}

// Called after a repository was removed successfully. A failure here is printed as a warning and
// leaves the counters alone, since the repository itself is already gone.
asio::awaitable<void> owner_directory_step(const fs::path& repo_path) {
  auto job = [repo_path] { return remove_owner_dir_if_empty(repo_path); };
  auto r = co_await platform::async::run_blocking(std::move(job));
  auto parent = repo_path.parent_path().string();
  switch (r.what) {
    case OwnerDir::Kept: break;
    case OwnerDir::Removed: out(fmt::format("  Removed empty npub dir: {}\n", parent)); break;
    case OwnerDir::Unreadable: err(fmt::format("  WARN: Could not read npub dir {}: {}\n", parent, r.error)); break;
    case OwnerDir::RemoveFailed:
      err(fmt::format("  WARN: Could not remove empty npub dir {}: {}\n", parent, r.error));
      break;
  }
}

// The check waits for a git child process, so it runs as a blocking job. The job owns a copy of
// the path and does not depend on the caller's reference.
asio::awaitable<std::expected<RepoCheck, std::string>> check_repo(const fs::path& path) {
  auto job = [path] { return check_repo_empty(path); };
  co_return co_await platform::async::run_blocking(std::move(job));
}

// Shared by both scans. A repository whose refs cannot be listed is neither empty nor non-empty,
// so it goes into no list and is left untouched.
void warn_unlisted(const fs::path& path, const std::string& why) {
  err(fmt::format("  WARN: Could not list refs of {} (skipping): {}\n", path.string(), why));
}

// The starting point for narrower filters: callers add a d tag or an event id. All conditions of a
// filter must match together, so each addition selects fewer events.
pn::Filter kinds_filter(pn::Kind kind) {
  pn::Filter f;
  f.add_kind(kind);
  return f;
}

// Author and identifier are both needed, because different owners may use the same identifier. The
// scan and the later deletion build their filter here, so they select by the same conditions.
pn::Filter state_filter(const pn::PublicKey& author, const std::string& identifier) {
  pn::Filter f;
  f.add_kind(kState).add_author(author).add_tag('d', identifier);
  return f;
}

// The plain directories in `dir` (symbolic links are not followed). A failure
// to open the directory comes back as open_error; a failure while reading an
// entry as entry_error.
struct DirRead {
  // May be incomplete when entry_error is set. The orphan scan then fails as a whole and does not
  // work from a partial list.
  std::vector<fs::path> dirs;
  std::optional<std::error_code> open_error;
  std::optional<std::error_code> entry_error;
};

DirRead list_dirs(const fs::path& dir) {
  DirRead r;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    r.open_error = ec;
    return r;
  }
  // The increment that takes an error code does not throw. When it fails, the iterator becomes the
  // end iterator and the loop stops with ec still set, which is why ec is tested once more after
  // the loop.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto st = it->symlink_status(ec);
    if (ec) break;
    // Plain files and symbolic links are dropped here, so the scans never descend through a link.
    if (fs::is_directory(st)) r.dirs.push_back(it->path());
  }
  if (ec) r.entry_error = ec;
  return r;
}

asio::awaitable<DirRead> list_dirs_async(const fs::path& dir) {
  auto job = [dir] { return list_dirs(dir); };
  co_return co_await platform::async::run_blocking(std::move(job));
}

}  // namespace

// Empty means that git lists no refs; objects are not looked at. A path that does not exist comes
// back as not existing and empty, so callers that care about the difference must test exists as
// well.
std::expected<RepoCheck, std::string> check_repo_empty(const fs::path& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return RepoCheck{false, true};
  // --git-dir names the repository outright, so git does not search parent directories and answer
  // for another one.
  platform::process::Command cmd =
      vesk::git::git_command({"--git-dir", path.string(), "for-each-ref", "--format=%(refname)"});
  auto r = platform::process::run_capture(cmd);
  if (!r) return std::unexpected("Failed to execute git for-each-ref: " + r.error().display());
  // A failed git run may print nothing on standard output, just like a repository without refs.
  // Returning an error here keeps a damaged or unreadable repository from being taken for an empty
  // one and deleted.
  if (!r->status.success()) {
    auto why = git::storage::trimmed(platform::process::lossy_utf8(r->stderr_data));
    return std::unexpected("git for-each-ref failed" + (why.empty() ? std::string() : ": " + why));
  }
  // Each ref is one line: output such as "refs/heads/main" gives empty = false, and blank output
  // gives empty = true.
  return RepoCheck{true, git::storage::trimmed(platform::process::lossy_utf8(r->stdout_data)).empty()};
}

// Collects (npub, identifier) pairs, the same form that both scans look up. A missing data
// directory or a missing snapshot means that nothing is held.
platform::Result<HeldAnnouncements> read_held_announcements(const fs::path& git_data_path) {
  HeldAnnouncements held;
  std::error_code ec;
  if (!fs::is_directory(git_data_path, ec)) return held;
  const fs::path file = git_data_path / checkpoint::kPurgatorySnapshotFile;
  auto doc = purgatory::snapshot::read_document(file);
  if (!doc) {
    // Any other read error ends the run. Going on with an empty set would make repositories that
    // wait for their first push look like leftovers and put them up for deletion.
    if (doc.error().kind() == platform::ErrorKind::NotFound) return held;
    return platform::fail(
        std::move(doc).error().context(fmt::format("Failed to read the held announcements in {}", file.string())));
  }
  // The owner key is encoded as an npub because the owner directories carry that form as their
  // name. The map key is not needed.
  for (const auto& [key, record] : doc->announcement_purgatory)
    held.emplace(pn::encode_npub(record.owner), record.identifier);
  return held;
}

// Walks <root>/<owner>/<name>.git and sorts out folders without a matching announcement: held ones
// go to kept, the rest to orphans. An owner directory that cannot be opened is skipped with a
// warning, while a failed query or a listing that breaks off ends the scan.
asio::awaitable<platform::Result<OrphanScan>> find_orphan_repos(const fs::path& git_data_path, corvex::Corvex& db,
                                                                const HeldAnnouncements& held) {
  OrphanScan scan;
  auto& orphans = scan.orphans;
  auto top = co_await list_dirs_async(git_data_path);
  if (top.open_error) {
    // No directory means no orphans. With an empty store the run then ends with nothing to do;
    // with announcements in the store, find_empty_repos has already failed before this point.
    if (*top.open_error == std::errc::no_such_file_or_directory) co_return scan;
    co_return platform::fail(fmt::format("Failed to read git data directory {}: {}", git_data_path.string(),
                                         top.open_error->message()),
                             platform::ErrorKind::Io);
  }
  if (top.entry_error)
    co_return platform::fail(
        platform::Error(top.entry_error->message(), platform::ErrorKind::Io).context("Failed to read git data directory entry"));

  auto progress = scan_progress("Scanning for orphan repos", top.dirs.size(), "owner directories");
  for (const auto& owner_dir : top.dirs) {
    // Held in a local variable, so it is destroyed at the end of the iteration, on each continue
    // as well.
    auto counted = progress.step();
    // The contributor repositories under "prs" belong to another endpoint.
    if (owner_dir.filename() == "prs" || quorl06::paths::is_prs_repo_path(owner_dir, git_data_path)) continue;
    std::string npub = name_of(owner_dir);
    auto children = co_await list_dirs_async(owner_dir);
    if (children.open_error) {
      err(fmt::format("  WARN: Could not read npub directory {}: {}\n", owner_dir.string(),
                      children.open_error->message()));
      continue;
    }
    if (children.entry_error)
      co_return platform::fail(platform::Error(children.entry_error->message(), platform::ErrorKind::Io)
                                   .context("Failed to read repo directory entry"));
    for (const auto& child : children.dirs) {
      std::string name = name_of(child);
      // The identifier is the folder name without its suffix: "notes.git" has 9 characters, and
      // the first 5 give "notes". Folders without the suffix are ignored, neither listed nor
      // deleted.
      if (name.size() < 4 || !name.ends_with(".git")) continue;
      std::string identifier = name.substr(0, name.size() - 4);

      // The query asks for the identifier under any author, and the owner is compared as text
      // afterwards. The directory name never has to be decoded, and a name that is no valid npub
      // simply matches no event.
      pn::Filter f = kinds_filter(kAnnouncement);
      f.add_tag('d', identifier);
      auto found = co_await db.query(std::move(f));
      if (!found)
        co_return platform::fail(
            found.error().to_platform().context(fmt::format("Failed to query 30617 for identifier {}", identifier)));
      bool described = false;
      for (const auto& e : *found)
        if (pn::encode_npub(e.pubkey) == npub) described = true;
      // An announced repository is the business of find_empty_repos, whether it has git data or
      // not.
      if (described) continue;
      // Waiting for its first push: the server restores it from this folder.
      if (held.contains({npub, identifier})) {
        scan.kept.push_back(KeptRepo{child, npub, identifier});
        continue;
      }

      auto check = co_await check_repo(child);
      if (!check) {
        warn_unlisted(child, check.error());
        continue;
      }
      // The last field is has_git_data, the opposite of empty. It decides later whether
      // --purge-orphans is needed.
      orphans.push_back(OrphanRepo{child, npub, identifier, !check->empty});
    }
  }
  co_return scan;
}

namespace {

// Filled in during the execute phase. repos_failed is shared by announced repositories and
// orphans; the other counters belong to one kind each.
struct Counters {
  std::uint64_t stale_repos_deleted = 0;
  std::uint64_t orphans_deleted = 0;
  std::uint64_t orphans_skipped = 0;
  std::uint64_t repos_failed = 0;
  std::uint64_t announcements_removed = 0;
  std::uint64_t states_removed = 0;
};

// Returns the announced repositories that are missing or have no refs, each with its state events.
// Held ones are appended to kept, which run later joins with those of the orphan scan.
asio::awaitable<platform::Result<std::vector<EmptyRepo>>> find_empty_repos(const fs::path& git_root,
                                                                           corvex::Corvex& db,
                                                                           const HeldAnnouncements& held,
                                                                           std::vector<KeptRepo>& kept) {
  auto announcements = co_await db.query(kinds_filter(kAnnouncement));
  if (!announcements)
    co_return platform::fail(announcements.error().to_platform().context("Failed to query kind 30617 events"));
  out(fmt::format("Found {} kind 30617 announcement(s) in database.\n\n", announcements->size()));
  // Without the directory every announced repository would count as missing
  // and lose its events: that is a mistyped path far more often than data.
  std::error_code ec;
  // Tests for not_found only; an empty store passes, because then there is nothing to lose.
  if (!announcements->empty() && fs::status(git_root, ec).type() == fs::file_type::not_found)
    co_return platform::fail(fmt::format("Git data directory {} does not exist; the repositories of {} "
                                         "announcement(s) are not counted as missing (check --git-data-path)",
                                         git_root.string(), announcements->size()),
                             platform::ErrorKind::NotFound);

  std::vector<EmptyRepo> empty;
  auto progress = scan_progress("Checking announced repositories", announcements->size(), "repositories");
  for (auto& event : *announcements) {
    auto counted = progress.step();
    auto id = event.id.hex();
    auto parsed = nostr::events::RepositoryAnnouncement::from_event(event);
    // An announcement that cannot be parsed is left in the database. The orphan scan compares
    // author and d tag without parsing, so such an event can still protect its folder.
    if (!parsed) {
      err(fmt::format("  WARN: Could not parse announcement {} (skipping): {}\n", id, parsed.error()));
      continue;
    }
    std::string npub = parsed->owner_npub();
    // The identifier comes from a signed but untrusted event: it must be one
    // path component, or the path could leave the owner's directory.
    auto repo_path = git::resolve_repo_path(git_root, npub, parsed->identifier);
    if (!repo_path) {
      err(fmt::format("  WARN: Announcement {} has an invalid repository identifier {} (skipping)\n", id,
                      git::storage::debug_quoted(parsed->identifier)));
      continue;
    }
    auto check = co_await check_repo(*repo_path);
    if (!check) {
      warn_unlisted(*repo_path, check.error());
      continue;
    }
    // A repository with at least one ref is in use and needs no further look.
    if (!check->empty) continue;
    // Being held protects a folder that is on disk. If the folder is missing there is nothing to
    // wait in, and the announcement is listed like any other.
    if (check->exists && held.contains({npub, parsed->identifier})) {
      kept.push_back(KeptRepo{*repo_path, npub, parsed->identifier});
      continue;
    }
    // Queried for repositories that end up in the plan, so healthy ones cost no second query.
    auto states = co_await db.query(state_filter(event.pubkey, parsed->identifier));
    if (!states)
      co_return platform::fail(states.error().to_platform().context(
          fmt::format("Failed to query kind 30618 for {}/{}", npub, parsed->identifier)));
    // exists goes along because it sets the wording of the plan and tells clean_empty_repo whether
    // there is a folder to remove.
    empty.push_back(EmptyRepo{event, npub, parsed->identifier, *repo_path, std::move(*states), check->exists});
  }
  co_return empty;
}

void print_kept(const std::vector<KeptRepo>& kept) {
  if (kept.empty()) return;
  out(fmt::format("Keeping {} repo(s) whose announcement is held until its first push:\n\n", kept.size()));
  std::size_t n = 0;
  for (const auto& k : kept) {
    out(fmt::format("  [{:>3}] {}/{} \u2014 announcement held, waiting for git data\n", ++n, k.npub, k.identifier));
    out(fmt::format("         repo path: {}\n", k.repo_path.string()));
  }
  out("\n");
}

// Prints both lists without changing anything, in both modes, so an execute run shows its targets
// before the first deletion. Numbering starts again at 1 for the orphans.
void print_plan(const std::vector<EmptyRepo>& empty, const std::vector<OrphanRepo>& orphans) {
  out(fmt::format("Found {} repository/repositories with empty or missing git data:\n\n", empty.size()));
  std::size_t n = 0;
  for (const auto& r : empty) {
    out(fmt::format("  [{:>3}] {}/{} \u2014 git repo {}\n", ++n, r.npub, r.identifier,
                    r.exists_on_disk ? "exists but empty (no refs)" : "missing from disk"));
    out(fmt::format("         30617 event : {}\n", r.announcement.id.hex()));
    if (r.state_events.empty()) out("         30618 events: none in local DB\n");
    for (const auto& s : r.state_events) out(fmt::format("         30618 event : {}\n", s.id.hex()));
    out(fmt::format("         repo path   : {}\n", r.repo_path.string()));
  }
  if (orphans.empty()) return;
  out(fmt::format("Found {} orphan repo(s) on disk with no matching 30617 event:\n\n", orphans.size()));
  n = 0;
  std::size_t non_empty = 0;
  for (const auto& o : orphans) {
    if (o.has_git_data) ++non_empty;
    out(fmt::format("  [{:>3}] {}/{} \u2014 {}\n", ++n, o.npub, o.identifier,
                    o.has_git_data ? "NON-EMPTY (has git data)" : "empty (no refs)"));
    out(fmt::format("         repo path: {}\n", o.repo_path.string()));
  }
  out("\n");
  if (non_empty > 0)
    out(fmt::format("  NOTE: {} non-empty orphan repo(s) will NOT be deleted unless --purge-orphans is passed.\n",
                    non_empty));
  // non_empty counts a subset of orphans, so the unsigned subtraction cannot wrap: 5 orphans with
  // 2 non-empty leave 3.
  if (orphans.size() - non_empty > 0)
    out(fmt::format("  NOTE: {} empty orphan repo(s) will be deleted (no git data to lose).\n",
                    orphans.size() - non_empty));
  out("\n");
}

asio::awaitable<std::expected<void, std::string>> remove_repo_async(const fs::path& git_root, const fs::path& path) {
  auto job = [git_root, path] { return remove_repository(git_root, path); };
  co_return co_await platform::async::run_blocking(std::move(job));
}

// Works in the order folder, owner directory, announcement, state events. Errors are printed and
// nothing is returned, so the caller goes on with the next repository.
asio::awaitable<void> clean_empty_repo(const fs::path& git_root, const EmptyRepo& r, Counters& c, corvex::Corvex& db) {
  out(fmt::format("Cleaning up {}/{}...\n", r.npub, r.identifier));
  // For a repository that is missing from disk, the database events are all there is to clean up.
  if (r.exists_on_disk) {
    auto removed = co_await remove_repo_async(git_root, r.repo_path);
    if (!removed) {
      err(fmt::format("  ERROR: Failed to delete git repo {}: {}\n", r.repo_path.string(), removed.error()));
      ++c.repos_failed;
    } else {
      out(fmt::format("  Deleted git repo: {}\n", r.repo_path.string()));
      ++c.stale_repos_deleted;
      co_await owner_directory_step(r.repo_path);
    }
  }
  auto id = r.announcement.id.hex();
  pn::Filter f = kinds_filter(kAnnouncement);
  // The id narrows the deletion to the event seen by the scan; without it the filter would match
  // every announcement in the store.
  f.add_id(r.announcement.id);
  auto deleted = co_await db.delete_events(std::move(f));
  if (deleted) {
    out(fmt::format("  Deleted 30617 event: {}\n", id));
    ++c.announcements_removed;
  } else {
    err(fmt::format("  ERROR: Failed to delete 30617 event {}: {}\n", id, deleted.error().display()));
  }
  if (r.state_events.empty()) co_return;
  // Goes by author and identifier rather than by the ids in the plan, which serve for the printed
  // lines and the count.
  auto states = co_await db.delete_events(state_filter(r.announcement.pubkey, r.identifier));
  if (!states) {
    err(fmt::format("  ERROR: Failed to delete 30618 events for {}/{}: {}\n", r.npub, r.identifier,
                    states.error().display()));
    co_return;
  }
  // Counted from the plan: what the store removed is not reported back.
  for (const auto& s : r.state_events) {
    out(fmt::format("  Deleted 30618 event: {}\n", s.id.hex()));
    ++c.states_removed;
  }
}

// An orphan has no announcement to delete, so the database is not involved. Empty orphans are
// deleted with or without purge; for non-empty ones purge must be set, otherwise they are counted
// as skipped.
asio::awaitable<void> clean_orphan(const fs::path& git_root, const OrphanRepo& o, bool purge, Counters& c) {
  if (o.has_git_data && !purge) {
    out(fmt::format("SKIP (non-empty, --purge-orphans not set): {}/{} \u2014 {}\n", o.npub, o.identifier,
                    o.repo_path.string()));
    ++c.orphans_skipped;
    co_return;
  }
  out(fmt::format("Deleting orphan repo {}/{} ({})...\n", o.npub, o.identifier,
                  o.has_git_data ? "non-empty" : "empty"));
  auto removed = co_await remove_repo_async(git_root, o.repo_path);
  if (!removed) {
    err(fmt::format("  ERROR: Failed to delete orphan repo {}: {}\n", o.repo_path.string(), removed.error()));
    ++c.repos_failed;
    co_return;
  }
  out(fmt::format("  Deleted git repo: {}\n", o.repo_path.string()));
  ++c.orphans_deleted;
  co_await owner_directory_step(o.repo_path);
}

// Only the server's own directories: in any other git data directory every
// announced repository would count as missing and lose its events, and
// whatever looks like a repository there would be an orphan; a store opened
// where there is none would make every repository an orphan. A missing git
// data directory is judged by the scans (with announcements in the store it
// is an error).
// The two must be one server's pair: the directories of two servers, or a
// sub-store given as the relay data path, would take the other's data too.
platform::Result<void> check_data_paths(const fs::path& relay_data_path, const fs::path& git_root) {
  // The layout of the two paths is checked first, and the checks that look into the git data run
  // only if that directory exists. The first failure is returned and the later checks are not
  // reached.
  VESK_TRY_VOID(git::check_data_layout(relay_data_path, git_root));
  std::error_code ec;
  const bool has_git_data = fs::is_directory(git_root, ec);
  if (has_git_data) VESK_TRY_VOID(git::require_server_git_data(git_root));
  // A value here is the reason why no store was found, so having one is the error case.
  if (auto missing = nostr::lifecycle::missing_lmdb_store(relay_data_path))
    return platform::fail(platform::Error(*missing, platform::ErrorKind::NotFound)
                              .context(fmt::format("Failed to open LMDB at {}", relay_data_path.string())));
  if (has_git_data) VESK_TRY_VOID(git::check_data_pair(relay_data_path, git_root, git::DataUse::Command));
  return {};
}

// What a server on the same data means for this run: with --execute the run
// holds the locks of both data directories (and is refused while another
// process holds one), so that no server starts in the middle of it; a dry
// run only looks.
struct DataGuard {
  // Stays filled until the guard is destroyed, so the guard must live as long as the cleanup does.
  std::vector<git::DataDirectoryLock> locks;
  // Descriptions of the processes that use the data, each listed once. A server that holds both
  // directories gives one note, not two.
  std::vector<std::string> dry_run_beside;
};

asio::awaitable<platform::Result<DataGuard>> guard_data(const fs::path& relay_data_path, const fs::path& git_root,
                                                        bool execute) {
  auto job = [relay_data_path, git_root, execute]() -> platform::Result<DataGuard> {
    VESK_TRY_VOID(check_data_paths(relay_data_path, git_root));
    std::vector<git::DataDirectory> dirs;
    // No git data directory, no server on it.
    std::error_code ec;
    if (fs::is_directory(git_root, ec)) dirs.push_back(git::git_data_directory(git_root));
    // When both paths name one directory it is entered once, so the run does not try to lock the
    // same directory twice.
    if (!git::same_directory(relay_data_path, git_root)) dirs.push_back(git::relay_data_directory(relay_data_path));
    DataGuard guard;
    for (const auto& dir : dirs) {
      // Execute mode takes the lock, and a failure ends the run before the store is opened. A dry
      // run merely asks who holds the directory and goes on.
      if (execute) {
        VESK_TRY(auto lock, git::lock_data_directory(dir, "cleanup-empty-repos",
                                                     "stop it before running cleanup-empty-repos --execute"));
        guard.locks.push_back(std::move(lock));
      } else if (auto holder = git::data_directory_holder(dir)) {
        auto who = holder->description();
        if (std::find(guard.dry_run_beside.begin(), guard.dry_run_beside.end(), who) == guard.dry_run_beside.end())
          guard.dry_run_beside.push_back(std::move(who));
      }
    }
    return guard;
  };
  co_return co_await platform::async::run_blocking(std::move(job));
}

}  // namespace

// args is taken by value, so the coroutine owns it across its suspensions.
asio::awaitable<platform::Result<void>> run(CleanupArgs args) {
  const auto started = std::chrono::steady_clock::now();
  // The report's last line, whichever way it ends.
  auto finished = [started] {
    out(fmt::format("Finished in {}.\n", progress::duration_text(std::chrono::steady_clock::now() - started)));
    std::cout.flush();
  };
  if (args.execute) {
    out("=== cleanup-empty-repos (EXECUTE MODE) ===\n");
    out("WARNING: This will permanently delete data. The relay should be stopped.\n");
  } else {
    out("=== cleanup-empty-repos (DRY-RUN MODE) ===\n");
    out("Pass --execute to actually delete. Stop the relay first.\n");
  }
  out(fmt::format("\nRelay data path : {}\n", args.relay_data_path));
  out(fmt::format("Git data path   : {}\n\n", args.git_data_path));

  const fs::path git_root(args.git_data_path);
  // guard is declared before the opened store and is therefore destroyed after it, so the locks
  // outlast the use of the database. Moving it into an inner scope would let a server start during
  // the cleanup.
  VESK_CO_TRY(auto guard, co_await guard_data(args.relay_data_path, git_root, args.execute));
  for (const auto& holder : guard.dry_run_beside)
    out(fmt::format("NOTE: {} is using this data; it may change what this dry run lists.\n\n", holder));

  out("Opening LMDB database...\n");
  std::cout.flush();
  auto opened = co_await varnel::store::Varnel::build(varnel::store::VarnelBuilder(args.relay_data_path));
  if (!opened)
    co_return platform::fail(
        opened.error().to_platform().context(fmt::format("Failed to open LMDB at {}", args.relay_data_path)));
  // A reference into opened, which has to stay alive until the last query or deletion.
  corvex::Corvex& db = **opened;
  out("Database opened.\n\n");

  auto read_held = [git_root] { return read_held_announcements(git_root); };
  // Read once, before either scan, so that both judge by the same set.
  VESK_CO_TRY(auto held, co_await platform::async::run_blocking(std::move(read_held)));
  std::vector<KeptRepo> kept;
  VESK_CO_TRY(auto empty, co_await find_empty_repos(git_root, db, held, kept));

  out("Scanning git data directory for orphan repos (no matching 30617 event)...\n");
  VESK_CO_TRY(auto scan, co_await find_orphan_repos(git_root, db, held));
  auto& orphans = scan.orphans;
  // A held repository comes from the first scan if its announcement is also in the store, and from
  // the second if it is not. The report shows them as one list.
  kept.insert(kept.end(), scan.kept.begin(), scan.kept.end());
  out(fmt::format("Found {} orphan repo(s) on disk with no matching 30617 event.\n\n", orphans.size()));
  print_kept(kept);

  // Kept repositories do not count as work, so a run that finds nothing else ends here in both
  // modes.
  if (empty.empty() && orphans.empty()) {
    out("Nothing to do.\n");
    finished();
    co_return platform::Result<void>{};
  }
  print_plan(empty, orphans);

  std::size_t non_empty = 0;
  for (const auto& o : orphans)
    if (o.has_git_data) ++non_empty;
  if (!args.execute) {
    // Counts what --execute would handle with the same flags. With 3 empty repositories and 5
    // orphans, 2 of them non-empty, the result is 3 + 3 = 6, or 8 with --purge-orphans.
    std::size_t count = empty.size() + (orphans.size() - non_empty) + (args.purge_orphans ? non_empty : 0);
    out(fmt::format("DRY-RUN: {} item(s) would be cleaned up.\n", count));
    if (non_empty > 0 && !args.purge_orphans)
      out("  (non-empty orphan repos flagged above would be skipped; add --purge-orphans to include them)\n");
    out("Run with --execute to perform the cleanup (stop the relay first).\n");
    finished();
    co_return platform::Result<void>{};
  }

  out("Executing cleanup...\n\n");
  Counters c;
  // Runs one item at a time, so the counters need no locking and the lines for one repository stay
  // together in the output.
  for (const auto& r : empty) co_await clean_empty_repo(git_root, r, c, db);
  for (const auto& o : orphans) co_await clean_orphan(git_root, o, args.purge_orphans, c);

  out("\n=== Cleanup complete ===\n");
  out(fmt::format("  Git repos deleted (stale events)  : {}\n", c.stale_repos_deleted));
  out(fmt::format("  Git repos deleted (orphans)        : {}\n", c.orphans_deleted));
  if (c.orphans_skipped > 0)
    out(fmt::format("  Non-empty orphans skipped          : {} (re-run with --purge-orphans to delete)\n",
                    c.orphans_skipped));
  // A failed removal does not stop the loops above; it is added up here and the remaining items
  // are still handled.
  if (c.repos_failed > 0) out(fmt::format("  Git repos failed                   : {} (see errors above)\n", c.repos_failed));
  out(fmt::format("  30617 events removed               : {}\n", c.announcements_removed));
  out(fmt::format("  30618 events removed               : {}\n", c.states_removed));
  finished();
  co_return platform::Result<void>{};
}

}  // namespace vesk::cleanup_empty_repos
