/*
 * Clears up after an interrupted run in two steps: end_processes_of_earlier_runs stops the
 * processes still carrying that run's mark, then remove_crash_leftovers deletes files. In the
 * other order, a surviving process could write new leftovers behind the sweep. The first step can
 * fail and returns its error; the second returns counts, and a file that remove_files cannot
 * delete is logged and left. Temporary files are picked by a name test applied to one directory at
 * a time, without descending.
 */
#include "src/app/crash_leftovers.hpp"

#include <unistd.h>

#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/base/log.hpp"
#include "platform/process/ending.hpp"
#include "platform/process/run_marker.hpp"
#include "src/git/migration/journal.hpp"
#include "src/git/repository_folder.hpp"
#include "src/git/staging/view.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/git/storage/quarantine_sweep.hpp"
#include "src/nostr/lifecycle/deletion/policy.hpp"
#include "src/util/atomic_file.hpp"

namespace vesk::server {

namespace fs = std::filesystem;
using platform::log::field;

namespace {

constexpr const char* kTarget = "vesk_quorl::server";

// SIGKILL ends a process at once unless it waits in the kernel (on a slow
// disk, say).
constexpr auto kEndWithin = std::chrono::seconds(10);

using NameTest = std::function<bool(const std::string&)>;

// The regular files directly in `dir` whose names pass `matches`, removed;
// how many. A missing directory holds none.
std::size_t remove_files(const fs::path& dir, const NameTest& matches) {
  // Paths are collected first and deleted after the loop, because it is unspecified whether a
  // directory iterator notices entries removed while it runs. An iteration error ends the listing
  // quietly, and what was found until then is still removed.
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // symlink_status looks at the link itself, so a symbolic link with a matching name is not a
    // regular file and stays.
    const auto st = it->symlink_status(sec);
    if (!sec && fs::is_regular_file(st) && matches(it->path().filename().string())) found.push_back(it->path());
  }
  std::size_t removed = 0;
  for (const auto& path : found) {
    std::error_code rec;
    // remove returns false with no error when the file is already gone; that case is neither
    // counted nor warned about.
    if (fs::remove(path, rec)) {
      ++removed;
    } else if (rec) {
      VESK_LOG_WARN(kTarget, "Could not remove a temporary file left by an interrupted run",
                    field("path", path.string()), field("error", rec.message()));
    }
  }
  return removed;
}

// The real directories directly in `dir` (links are not followed).
std::vector<fs::path> subdirectories(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (fs::is_directory(it->symlink_status(sec)) && !sec) out.push_back(it->path());
  }
  return out;
}

void report(std::size_t count, const char* message) {
  if (count != 0) VESK_LOG_INFO(kTarget, message, field("count", count));
}

}  // namespace

platform::Result<std::size_t> end_processes_of_earlier_runs(const fs::path& git_root) {
  // The same text in every run on this directory, however it is named.
  std::error_code ec;
  fs::path scope = fs::canonical(git_root, ec);
  // Without a canonical path only the text is tidied: "./data/git/../git" becomes "data/git",
  // still relative and with links unresolved.
  if (ec) scope = git_root.lexically_normal();
  // Marking and ending must use the same scope text, since a process is found by the mark it was
  // given.
  platform::process::mark_children(scope.string());
  auto ended = platform::process::end_marked_processes(scope.string(), kEndWithin);
  if (!ended)
    return platform::fail(std::move(ended).error().context("end git processes of an earlier run in " +
                                                           git_root.string()));
  if (*ended != 0)
    VESK_LOG_INFO(kTarget, "Ended git processes that an interrupted run had left running", field("count", *ended));
  return *ended;
}

CrashLeftovers remove_crash_leftovers(const fs::path& git_root, const fs::path& relay_data_path) {
  CrashLeftovers out;
  out.moved_aside_folders = git::remove_moved_aside_folders(git_root);

  // <git>/.archive/<owner>/<identifier>-<secs>.tar.tar.gz.tmp
  const NameTest archive = [](const std::string& name) {
    return name.ends_with(nostr::lifecycle::deletion::kArchiveTemporarySuffix);
  };
  for (const auto& owner : subdirectories(git_root / ".archive"))
    out.archive_temporaries += remove_files(owner, archive);

  // The migration's ".<name>.pending-<pid>" beside its journals and beside
  // the storage-version file.
  const long self = ::getpid();
  const NameTest earlier_process = [self](const std::string& name) {
    // A name that yields no process id is kept. With self = 4120, a file marked 977 is removed and
    // one marked 4120 stays.
    auto pid = git::migration::pending_writer_pid(name);
    return pid && *pid != self;
  };
  const git::storage::LocalGitStorage storage(git_root);
  for (const auto& dir : {git::migration::journal_dir(git_root), storage.storage_version_path().parent_path()})
    out.migration_temporaries += remove_files(dir, earlier_process);

  // ".tmpXXXXXX" beside the snapshot files (the git data directory itself),
  // the pair marks, the staging registry's records and the holding store's key.
  const NameTest temporary = [](const std::string& name) { return atomic_file::is_temporary_name(name); };
  // Each directory is named because remove_files does not look into subdirectories. If two entries
  // are the same directory, the second pass finds nothing left, so no file is counted twice.
  for (const auto& dir : {git_root, git_root / ".quorl", git::staging::registry_dir(storage), relay_data_path,
                          relay_data_path / "holding"})
    out.write_temporaries += remove_files(dir, temporary);

  report(out.moved_aside_folders, "Removed repository folders that an interrupted removal had moved aside");
  report(out.archive_temporaries, "Removed temporary archive files of interrupted repository archivals");
  report(out.migration_temporaries, "Removed temporary files of interrupted storage migration writes");
  report(out.write_temporaries, "Removed temporary files of interrupted state file writes");

  out.quarantines = git::storage::sweep_push_quarantines(git_root);
  out.git = git::storage::remove_git_leftovers(git_root);
  if (const auto& g = out.git; g.any())
    VESK_LOG_INFO(kTarget, "Removed what interrupted git processes left in repositories",
                  field("temporary_files", g.temporary_files), field("bytes", g.bytes),
                  field("keep_files", g.keep_files), field("unindexed_packs", g.unindexed_packs),
                  field("lock_files", g.lock_files), field("staging_folders", g.staging_folders),
                  field("roots_completed", g.roots_completed));
  return out;
}

}  // namespace vesk::server
