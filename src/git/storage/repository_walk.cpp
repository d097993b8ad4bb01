#include "src/git/storage/repository_walk.hpp"

#include <string>
#include <system_error>

namespace vesk::git::storage {

namespace fs = std::filesystem;

std::vector<fs::path> subdirectories(const fs::path& dir, bool git_only) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!fs::is_directory(it->symlink_status(sec)) || sec) continue;
    if (git_only && it->path().extension() != ".git") continue;
    out.push_back(it->path());
  }
  return out;
}

std::vector<RepositoryGroup> repository_groups(const fs::path& git_root) {
  std::vector<RepositoryGroup> out;
  for (auto& format : subdirectories(git_root / ".quorl" / "families", false))
    out.push_back({std::move(format), kFamilyStagingPrefix, true});
  for (auto& submitter : subdirectories(git_root / "prs", false))
    out.push_back({std::move(submitter), kViewStagingPrefix, false});
  // The server's own folders (.quorl, .archive, .lifecycle-locks) start with a dot.
  for (auto& owner : subdirectories(git_root, false)) {
    const std::string name = owner.filename().string();
    if (!name.starts_with(".") && name != "prs") out.push_back({std::move(owner), kViewStagingPrefix, false});
  }
  return out;
}

}  // namespace vesk::git::storage
