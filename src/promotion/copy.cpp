/*
 * Brings commits from one repository into another by object id, and writes pull-request refs where
 * the commit is complete. All copies go through one private fetch step that checks its inputs
 * before git runs; the public functions differ in what they check before and after it. The state
 * copy gives up at its first error, while the pull-request pass collects errors and goes on with
 * the next ref or owner. That pass chooses its targets by matching the maintainers in the
 * announcements against the owners the events tag.
 */
#include "src/promotion/copy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/git/history.hpp"
#include "src/git/git_command.hpp"
#include "src/git/ids.hpp"
#include "src/git/names.hpp"
#include "src/git/repo_paths.hpp"
#include "src/git/storage/git_leftovers.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/promotion/log_target.hpp"

namespace vesk::git::sync {

namespace fs = std::filesystem;
namespace pp = platform::process;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

// An error while looking, such as a parent directory that may not be searched, counts as absent.
bool exists_on_disk(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

TextResult<void> fetch_commit(const fs::path& source, const fs::path& target, std::string_view oid) {
  std::error_code ec;
  // Absolute, so that git can never read the path as "host:path".
  auto absolute = fs::absolute(source, ec);
  const auto& src = ec ? source : absolute;
  const std::string src_text = src.string();
  if (!is_valid_utf8(src_text)) return std::unexpected(std::string("Invalid source path"));
  // The id comes from an event: only a plain object id may reach git.
  if (!is_object_id(oid)) return std::unexpected(fmt::format("Invalid object id: {}", oid));

  // After --end-of-options git reads a leading dash as part of an argument, not as an option. The
  // id is given without a destination ref, so the fetch brings objects only, and naming them in
  // the target is left to the callers.
  pp::Command cmd = git_command({"fetch", "--end-of-options", src_text, std::string(oid)});
  cmd.cwd = target;
  storage::LocalGitStorage::write_to_family_of(target, cmd);
  // A fetch killed mid-pack leaves its temporaries: they go at once.
  auto r = storage::run_writing_objects(cmd);
  if (!r) return std::unexpected("Failed to execute git fetch: " + r.error().display());
  if (!r->status.success())
    return std::unexpected(fmt::format("git fetch failed for commit {}: {}", oid, pp::lossy_utf8(r->stderr_data)));
  return {};
}

}  // namespace

TextResult<void> copy_missing_oids_between_repos(const fs::path& source, const fs::path& target,
                                                 const nostr::events::RepositoryState& state) {
  std::vector<std::string> wanted;
  // A symbolic entry holds a ref name where an object id is expected. fetch_commit would refuse
  // it, and that one refusal would end the whole copy.
  for (const auto& b : state.branches)
    if (!b.commit.starts_with("ref: ")) wanted.push_back(b.commit);
  for (const auto& t : state.tags)
    if (!t.commit.starts_with("ref: ")) wanted.push_back(t.commit);

  // The test is for the whole history, so a commit that is present but lacks ancestors is fetched
  // as well. The list is settled before the first fetch: two refs at the same missing commit put
  // it in twice, and it is fetched twice.
  std::vector<std::string> missing;
  for (auto& c : wanted)
    if (!history_complete(target, c)) missing.push_back(std::move(c));
  if (missing.empty()) {
    VESK_LOG_DEBUG(kLogTarget,
                   fmt::format("No missing commits to copy from {} to {}", source.string(), target.string()));
    return {};
  }
  VESK_LOG_INFO(kLogTarget, fmt::format("Copying {} missing commits from {} to {}", missing.size(), source.string(),
                                     target.string()));
  for (const auto& c : missing) {
    auto r = fetch_commit(source, target, c);
    // Commits fetched before the failure stay in the target. No branch or tag is written here, so
    // the target's refs still name what they named before.
    if (!r) return r;
    VESK_LOG_DEBUG(kLogTarget, fmt::format("Copied commit {} to {}", c, target.string()));
  }
  return {};
}

TextResult<void> copy_single_commit_between_repos(const fs::path& source, const fs::path& target,
                                                  std::string_view commit) {
  VESK_LOG_DEBUG(kLogTarget, fmt::format("Copying commit {} from {} to {}", commit, source.string(), target.string()));
  auto r = fetch_commit(source, target, commit);
  if (r) VESK_LOG_DEBUG(kLogTarget, fmt::format("Copied commit {} to {}", commit, target.string()));
  return r;
}

TextResult<void> copy_commit_history(const fs::path& source, const fs::path& target, std::string_view commit) {
  if (history_complete(target, commit)) return {};
  if (auto copied = copy_single_commit_between_repos(source, target, commit); !copied) return copied;
  // A successful fetch is not proof enough: a source that is itself shallow can deliver a commit
  // without all its ancestors. The second check keeps callers from writing a ref to such a commit.
  if (!history_complete(target, commit))
    return std::unexpected(fmt::format("commit {} is not in {} with its whole history", commit, target.string()));
  return {};
}

PrRefSyncResult sync_pr_refs_to_tagged_owner_repos(const fs::path& source,
                                                   const std::vector<std::pair<std::string, std::string>>& pr_refs,
                                                   const std::vector<pn::Event>& events,
                                                   const authorization::RepositoryData& data,
                                                   const fs::path& git_root, const std::string& source_owner) {
  PrRefSyncResult result;
  if (pr_refs.empty()) return result;
  auto tagged = extract_tagged_owners_from_pr_events(events);
  if (tagged.empty()) {
    VESK_LOG_DEBUG(kLogTarget, "No tagged owners found in PR events");
    return result;
  }
  VESK_LOG_DEBUG(kLogTarget, "Syncing PR refs to owner repositories that list tagged owners as maintainers",
                 field("tagged_owners", tagged.size()), field("pr_refs_count", pr_refs.size()));

  auto maintainers = authorization::collect_state_maintainers_by_coordinate(data.announcements);
  for (const auto& [owner, keys] : maintainers) {
    auto owner_key = pn::PublicKey::from_hex(owner);
    // The map is keyed by hex while source_owner is an npub, so the key is encoded before the
    // comparison. An empty source_owner leaves nobody out here.
    if (owner_key && !source_owner.empty() && pn::encode_npub(*owner_key) == source_owner) continue;
    // One shared key is enough: if an owner's maintainers are A and B and the events tag B and C,
    // that owner's repository gets the refs.
    if (std::none_of(keys.begin(), keys.end(), [&](const std::string& k) { return tagged.contains(k); })) {
      VESK_LOG_DEBUG(kLogTarget, "Skipping owner - does not list any tagged owner as maintainer",
                     field("owner", owner));
      continue;
    }
    auto announcement = std::find_if(data.announcements.begin(), data.announcements.end(),
                                     [&](const auto& a) { return a.event.pubkey.hex() == owner; });
    if (announcement == data.announcements.end()) continue;
    // Built through the path rule: an identifier from an event never leads
    // outside the git root.
    auto target = resolve_repo_path(git_root, announcement->owner_npub(), announcement->identifier);
    // A path that the rule refuses is treated like a repository that is not there: the owner is
    // skipped and no error is recorded. The joined path below only fills the log line.
    if (!target || !exists_on_disk(*target)) {
      VESK_LOG_DEBUG(kLogTarget, "Skipping owner - repository doesn't exist", field("owner", owner),
                     field("repo_path", target ? target->string() : (git_root / announcement->repo_path()).string()));
      continue;
    }

    std::uint64_t written = 0;
    for (const auto& [event_id, commit] : pr_refs) {
      // The copy has to come before the ref, which may only name a commit whose history the target
      // holds. After a failure the next pair is still tried, so a commit that fails in two
      // repositories leaves two errors.
      if (auto copied = copy_commit_history(source, *target, commit); !copied) {
        VESK_LOG_WARN(kLogTarget, "Failed to copy PR commit between repos", field("event_id", event_id),
                      field("source", source.string()), field("target", target->string()),
                      field("error", copied.error()));
        result.errors.push_back(copied.error());
        continue;
      }
      auto updated = update_ref(*target, "refs/nostr/" + event_id, commit);
      if (updated) {
        ++written;
        VESK_LOG_INFO(kLogTarget, "Created PR ref in target repository (via tagged owner)", field("event_id", event_id),
                      field("commit", commit), field("target", target->string()));
      } else {
        VESK_LOG_WARN(kLogTarget, "Failed to create PR ref in target repository", field("event_id", event_id),
                      field("target", target->string()), field("error", updated.error()));
        result.errors.push_back(updated.error());
      }
    }
    // Each successful write counts, also over a ref that was there before. With three refs of
    // which one fails, written is 2: repos_synced grows by 1, refs_created by 2 and errors by 1.
    // An owner for whom all refs failed is not counted as synced.
    if (written > 0) {
      result.repos_synced += 1;
      result.refs_created += written;
      VESK_LOG_INFO(kLogTarget, "Synced PR refs to owner repository (via tagged owner)", field("owner", owner),
                    field("repo_path", target->string()), field("refs_created", written));
    }
  }
  VESK_LOG_INFO(kLogTarget, "Completed PR ref sync to owner repositories via tagged owners",
                field("repos_synced", result.repos_synced), field("refs_created", result.refs_created),
                field("errors", result.errors.size()), field("tagged_owners", tagged.size()));
  return result;
}

}  // namespace vesk::git::sync
