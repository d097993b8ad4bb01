#include "src/git/storage/quarantine_sweep.hpp"

#include <string>
#include <system_error>

#include "platform/base/log.hpp"

namespace vesk::git::storage {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";

// The real subdirectories of `dir` (a symbolic link is never followed out of
// the tree); `git_only` keeps those named "*.git".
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

// The repositories <group>/<name>.git.
void sweep_repositories(const fs::path& group, RemovedQuarantines& removed) {
  for (const auto& repo : subdirectories(group, true))
    for (const auto& dir : incoming_quarantines(repo / "objects")) remove_quarantine(dir, removed);
}

// The repositories <parent>/<group>/<name>.git.
void sweep_groups(const fs::path& parent, RemovedQuarantines& removed) {
  for (const auto& group : subdirectories(parent, false)) sweep_repositories(group, removed);
}

}  // namespace

RemovedQuarantines sweep_push_quarantines(const fs::path& git_root) {
  RemovedQuarantines removed;
  // Families: .quorl/families/<format>/<identifier>.git.
  sweep_groups(git_root / ".quorl" / "families", removed);
  // Contributor repositories: prs/<submitter>/<identifier>.git.
  sweep_groups(git_root / "prs", removed);
  // Owner repositories: <owner>/<identifier>.git. The server's own folders
  // (.quorl, .archive, lock files) start with a dot.
  for (const auto& owner : subdirectories(git_root, false)) {
    const std::string name = owner.filename().string();
    if (!name.starts_with(".") && name != "prs") sweep_repositories(owner, removed);
  }
  if (removed.count != 0)
    VESK_LOG_INFO(kTarget, "Removed " + std::to_string(removed.count) + " push quarantine(s) left by interrupted pushes (" +
                               std::to_string(removed.bytes) + " bytes)");
  return removed;
}

}  // namespace vesk::git::storage
