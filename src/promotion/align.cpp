/*
 * Compares the refs a repository has with the refs a state names and settles the difference in
 * three passes: delete, write, then HEAD. One listing taken at the start serves both the delete
 * and the write pass, so it must still be true while they run. A ref that cannot be deleted or
 * written is logged and passed over, and the counters in the result tell only what succeeded.
 */
#include "src/promotion/align.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <system_error>

#include "platform/base/log.hpp"
#include "src/git/commands.hpp"
#include "src/git/history.hpp"
#include "src/promotion/log_target.hpp"

namespace vesk::git::sync {

namespace fs = std::filesystem;
namespace ev = vesk::nostr::events;

AlignResult align_repository_with_state(const fs::path& repo, const ev::RepositoryState& state) {
  AlignResult result;
  const std::string path = repo.string();
  std::error_code ec;
  auto st = fs::symlink_status(repo, ec);
  if (ec || !fs::exists(st)) {
    VESK_LOG_DEBUG(kLogTarget, fmt::format("Repository not found at {}, cannot align with state", path));
    return result;
  }
  auto listed = list_refs(repo);
  if (!listed) {
    VESK_LOG_WARN(kLogTarget, fmt::format("Failed to list refs in {}: {}", path, listed.error()));
    return result;
  }

  std::map<std::string, std::string> desired;
  // Keyed by full ref name, so a branch and a tag both called v1 stay apart as refs/heads/v1 and
  // refs/tags/v1. A name listed twice keeps its last commit.
  for (const auto& b : state.branches) desired["refs/heads/" + b.name] = b.commit;
  for (const auto& t : state.tags) desired["refs/tags/" + t.name] = t.commit;

  // Deletion comes first because git cannot hold refs/heads/a beside refs/heads/a/b: a stale ref
  // of that kind would block the write of the new one.
  for (const auto& [name, oid] : *listed) {
    if (!name.starts_with("refs/heads/") && !name.starts_with("refs/tags/")) continue;
    if (desired.contains(name)) continue;
    if (auto d = delete_ref(repo, name); d) {
      result.refs_deleted += 1;
      VESK_LOG_INFO(kLogTarget, fmt::format("Deleted {} from {} (not in state)", name, path));
    } else {
      VESK_LOG_WARN(kLogTarget, fmt::format("Failed to delete {} from {}: {}", name, path, d.error()));
    }
  }

  for (const auto& [name, commit] : desired) {
    // A symbolic entry stays in the map, which shields its ref from the deletion above, but its
    // text is no commit and is not written.
    if (commit.starts_with("ref: ")) continue;
    // Without the whole history the ref keeps its old value, or stays absent, and the other refs
    // are still handled.
    if (!history_complete(repo, commit)) {
      VESK_LOG_DEBUG(kLogTarget, fmt::format("Commit {} not available with its whole history for {} in {}", commit,
                                             name, path));
      continue;
    }
    auto current = std::find_if(listed->begin(), listed->end(), [&](const auto& r) { return r.first == name; });
    if (current != listed->end() && current->second == commit) continue;
    auto u = update_ref(repo, name, commit);
    if (!u) {
      VESK_LOG_WARN(kLogTarget, fmt::format("Failed to update {} in {}: {}", name, path, u.error()));
      continue;
    }
    if (current != listed->end()) {
      result.refs_updated += 1;
      VESK_LOG_DEBUG(kLogTarget, fmt::format("Updated {} to {} in {}", name, commit, path));
    } else {
      result.refs_created += 1;
      VESK_LOG_DEBUG(kLogTarget, fmt::format("Created {} at {} in {}", name, commit, path));
    }
  }

  if (state.head && state.head->starts_with("refs/heads/")) {
    const std::string branch = state.head->substr(std::string_view("refs/heads/").size());
    auto b = std::find_if(state.branches.begin(), state.branches.end(),
                          [&](const ev::BranchState& s) { return s.name == branch; });
    // A HEAD naming a branch the state does not list leaves the repository's HEAD as it is.
    if (b != state.branches.end()) {
      auto set = try_set_head_if_available(repo, *state.head, b->commit);
      if (!set)
        VESK_LOG_WARN(kLogTarget, fmt::format("Failed to set HEAD in {}: {}", path, set.error()));
      else if (*set) {
        result.head_set = true;
        VESK_LOG_DEBUG(kLogTarget, fmt::format("Set HEAD to {} in {}", *state.head, path));
      } else {
        VESK_LOG_DEBUG(kLogTarget, fmt::format("HEAD commit {} not available yet in {}", b->commit, path));
      }
    }
  }
  return result;
}

}  // namespace vesk::git::sync
