#include "src/git/repository_folder.hpp"

#include <system_error>
#include <vector>

#include "platform/base/encoding.hpp"
#include "platform/base/log.hpp"
#include "src/git/repo_paths.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::git {

namespace fs = std::filesystem;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::git";

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// A fresh name in the moved-aside directory, named after the folder so that
// an operator can tell what it was.
fs::path aside_name(const fs::path& aside_dir, const fs::path& folder) {
  for (;;) {
    auto candidate = aside_dir / (folder.filename().string() + "-" + platform::random_alnum(12));
    if (!entry_exists(candidate)) return candidate;
  }
}

// The moved copy, first entry by entry: the removal of a large folder takes
// a while, and a crash halfway through it must change nothing but the copy.
std::error_code remove_moved_copy(const fs::path& moved) {
  std::error_code ec;
  fs::path first;
  if (fs::is_directory(fs::symlink_status(moved, ec))) {
    fs::directory_iterator it(moved, ec);
    if (!ec && it != fs::directory_iterator()) first = it->path();
  }
  if (!first.empty()) {
    fs::remove_all(first, ec);
    if (ec) return ec;
    test_seams::pause_point("repository_removal_partway");
  }
  fs::remove_all(moved, ec);
  return ec;
}

}  // namespace

fs::path moved_aside_dir(const fs::path& git_root) { return git_root / ".quorl" / "removing"; }

platform::Result<bool> remove_repository_folder(const fs::path& git_root, const fs::path& folder) {
  auto below = sync::components_below(folder, git_root);
  if (!below || below->empty() || below->front() == ".quorl")
    return platform::fail("refusing to remove " + folder.string() + ": not a folder of the git data directory",
                          platform::ErrorKind::InvalidInput);
  if (!entry_exists(folder)) return false;
  const fs::path aside_dir = moved_aside_dir(git_root);
  std::error_code ec;
  fs::create_directories(aside_dir, ec);
  if (ec)
    return platform::fail(
        platform::Error(ec.message(), platform::ErrorKind::Io).context("create " + aside_dir.string()));
  const fs::path moved = aside_name(aside_dir, folder);
  // The one step that takes the folder from its place: a crash before it
  // leaves the folder whole, a crash after it leaves it gone.
  fs::rename(folder, moved, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec)
    return platform::fail(platform::Error(ec.message(), platform::ErrorKind::Io)
                              .context("move " + folder.string() + " aside to " + moved.string()));
  test_seams::pause_point("repository_removal_moved_aside");
  if (auto failed = remove_moved_copy(moved))
    VESK_LOG_WARN(kTarget, "Could not finish removing a repository folder moved aside; the next start removes it",
                  field("repo", folder.string()), field("path", moved.string()), field("error", failed.message()));
  return true;
}

std::size_t remove_moved_aside_folders(const fs::path& git_root) {
  const fs::path aside_dir = moved_aside_dir(git_root);
  std::error_code ec;
  std::vector<fs::path> left;
  for (fs::directory_iterator it(aside_dir, ec), end; !ec && it != end; it.increment(ec)) left.push_back(it->path());
  std::size_t removed = 0;
  for (const auto& path : left) {
    std::error_code rec;
    fs::remove_all(path, rec);
    if (rec) {
      VESK_LOG_WARN(kTarget, "Could not remove a repository folder moved aside by an interrupted removal",
                    field("path", path.string()), field("error", rec.message()));
      continue;
    }
    ++removed;
  }
  return removed;
}

bool is_git_repository_folder(const fs::path& folder) {
  std::error_code ec;
  // HEAD may be a symbolic link in old repositories: its presence is enough.
  if (!fs::exists(fs::symlink_status(folder / "HEAD", ec))) return false;
  return fs::is_directory(folder / "objects", ec) && fs::is_directory(folder / "refs", ec);
}

}  // namespace vesk::git
