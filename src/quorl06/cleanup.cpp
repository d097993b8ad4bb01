/*
 * Walks <root>/prs two levels deep, submitter directories and then their repositories, and removes
 * what holds no refs. scan_on_startup picks the directories named like a key and has
 * sweep_submitter empty each one before it tries to remove the directory itself; that order lets
 * both go in one run. Whatever cannot be read, recognised or removed stays in place, and the scan
 * moves on to the next entry.
 */
#include "src/quorl06/cleanup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/base/log.hpp"
#include "platform/process/run.hpp"
#include "src/git/commands.hpp"
#include "src/git/repo_paths.hpp"
#include "src/git/repository_folder.hpp"
#include "src/git/staging/view.hpp"

namespace vesk::quorl06::cleanup {

namespace fs = std::filesystem;

namespace {

// Upper-case digits are accepted too; the length must be exactly 64.
bool is_hex_key(std::string_view name) {
  return name.size() == 64 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A real directory: a symbolic link is never followed out of the tree.
bool is_directory(const fs::directory_entry& entry) {
  // symlink_status examines the entry itself, where status would examine a link's target. An entry
  // that cannot be examined counts as no directory and is left alone.
  std::error_code ec;
  const auto st = entry.symlink_status(ec);
  return !ec && fs::is_directory(st);
}

// One submitter directory's repositories; the count removed.
std::size_t sweep_submitter(const fs::path& git_root, const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    VESK_LOG_WARN(kLogTarget, fmt::format("/prs/ startup scan: failed to read {}: {}", dir.string(), ec.message()));
    return 0;
  }
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (!is_directory(entry)) continue;
    const std::string name = entry.path().filename().string();
    // An entry with another kind of name is not taken for a repository. It stays, and so does the
    // submitter directory that holds it.
    if (!git::sync::is_valid_utf8(name) || name.size() < 4 || !name.ends_with(".git")) continue;
    const fs::path repo = entry.path();
    auto refs = git::list_refs(repo);
    // A failed listing says nothing about the refs, so it must not pass for an empty one.
    if (!refs) {
      VESK_LOG_WARN(kLogTarget, fmt::format("/prs/ startup scan: list_refs failed for {}: {}", repo.string(), refs.error()));
      continue;
    }
    // Having no refs is not enough: a repository that still owes history would lose it with the
    // folder.
    if (!refs->empty() || git::staging::owes_history(repo)) continue;
    if (auto gone = git::remove_repository_folder(git_root, repo); !gone) {
      VESK_LOG_WARN(kLogTarget, fmt::format("/prs/ startup scan: failed to remove zero-ref repo {}: {}", repo.string(),
                                            gone.error().display()));
      continue;
    }
    VESK_LOG_DEBUG(kLogTarget, fmt::format("/prs/ startup scan: removed zero-ref repo {}", repo.string()));
    ++removed;
  }
  return removed;
}

}  // namespace

ScanCounts scan_on_startup(const fs::path& git_root) {
  const fs::path prs = git_root / "prs";
  ScanCounts counts;
  std::error_code ec;
  fs::directory_iterator it(prs, ec);
  if (ec) {
    // A missing "prs" only means that there is nothing to sweep, so it is not worth a warning.
    if (ec != std::errc::no_such_file_or_directory)
      VESK_LOG_WARN(kLogTarget, fmt::format("/prs/ startup scan: failed to read {}: {}", prs.string(), ec.message()));
    else
      VESK_LOG_DEBUG(kLogTarget, "/prs/ startup scan: nothing to clean up");
    return counts;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    if (!is_directory(entry)) continue;
    const std::string name = platform::process::lossy_utf8(entry.path().filename().string());
    if (!is_hex_key(name)) {
      VESK_LOG_DEBUG(kLogTarget, fmt::format("/prs/ startup scan: skipping non-hex entry {}", entry.path().string()));
      continue;
    }
    const fs::path dir = entry.path();
    counts.repositories += sweep_submitter(git_root, dir);
    // Non-recursive: a directory that still holds anything stays.
    std::error_code rec;
    // fs::remove reports an error for a directory that is not empty, and that is an expected
    // outcome here, so it is not logged. A directory that was empty before the sweep counts as
    // well: submitter_dirs can be 1 while repositories is 0.
    if (fs::remove(dir, rec) && !rec) {
      VESK_LOG_DEBUG(kLogTarget, fmt::format("/prs/ startup scan: removed empty submitter dir {}", dir.string()));
      ++counts.submitter_dirs;
    }
  }
  if (counts.repositories != 0 || counts.submitter_dirs != 0)
    VESK_LOG_INFO(kLogTarget, fmt::format("/prs/ startup scan: removed {} zero-ref repo(s) and {} empty submitter dir(s)",
                                          counts.repositories, counts.submitter_dirs));
  else
    VESK_LOG_DEBUG(kLogTarget, "/prs/ startup scan: nothing to clean up");
  return counts;
}

}  // namespace vesk::quorl06::cleanup
