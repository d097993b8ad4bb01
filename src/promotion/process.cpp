/*
 * Applies an accepted state or pull request, whose git data lies in a source repository, to the
 * repositories of the owners it concerns. For a state, it finds the owners who confirm the author
 * as maintainer, drops those with a newer authorized state, then copies missing commits and aligns
 * refs. For a pull request, it first serves the tagged owners and then makes sure the source has
 * the ref too. The git work on other repositories goes through the RepositorySync passed in, and
 * failures are gathered in the result.
 */
#include "src/promotion/process.hpp"

#include <algorithm>
#include <system_error>

#include "platform/base/log.hpp"
#include "src/git/commands.hpp"
#include "src/git/ids.hpp"
#include "src/git/names.hpp"
#include "src/git/staging/view.hpp"

namespace vesk::git::process {

namespace fs = std::filesystem;
namespace ev = vesk::nostr::events;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::git";

}  // namespace

ProcessStateResult process_state_with_git_data(const ev::RepositoryState& state, const fs::path& source,
                                               const authorization::RepositoryData& data, const fs::path& git_root,
                                               const sync::RepositorySync& sync) {
  ProcessStateResult result;
  const std::string author = state.event.pubkey.hex();
  auto maintainers = authorization::collect_state_maintainers_by_coordinate(data.announcements);

  std::vector<std::string> owners;
  // One author may count for several owners. If owner A confirms X and Y and owner B confirms only
  // X, a state by X concerns both repositories, and one by Y only A's.
  for (const auto& [owner, keys] : maintainers)
    if (std::find(keys.begin(), keys.end(), author) != keys.end()) owners.push_back(owner);
  if (owners.empty()) {
    VESK_LOG_DEBUG(kTarget, "State event author not authorized for any owner", field("identifier", state.identifier),
                   field("author", author));
    return result;
  }

  for (const auto& owner : owners) {
    // Newness is judged per owner because the maintainer sets differ: the same state can be the
    // latest for one owner and outdated for another. The lookup cannot throw, since owners holds
    // only keys taken from this map.
    if (!sync.is_latest_authorized_state(state, maintainers.at(owner), data.states)) {
      VESK_LOG_DEBUG(kTarget, "Skipping owner - newer authorized state exists", field("identifier", state.identifier),
                     field("owner", owner));
      continue;
    }
    auto announcement = std::find_if(data.announcements.begin(), data.announcements.end(),
                                     [&](const ev::RepositoryAnnouncement& a) { return a.event.pubkey.hex() == owner; });
    if (announcement == data.announcements.end()) continue;

    // Built only through the path rule, so an identifier from an event can
    // never lead outside the git root.
    auto repo = resolve_repo_path(git_root, announcement->owner_npub(), announcement->identifier);
    std::error_code ec;
    if (!repo || !fs::exists(*repo, ec) || ec) {
      VESK_LOG_DEBUG(kTarget, "Skipping owner - repository doesn't exist", field("identifier", state.identifier),
                     field("owner", owner),
                     field("repo_path", repo ? repo->string() : git_root.string() + "/" + announcement->repo_path()));
      continue;
    }

    // When the owner's repository is the source itself there is nothing to fetch, and only the
    // alignment is left to do.
    if (!staging::same_path(*repo, source)) {
      auto copied = sync.copy_missing_oids_between_repos(source, *repo, state);
      if (!copied) {
        VESK_LOG_WARN(kTarget, "Failed to copy OIDs between repos", field("identifier", state.identifier),
                      field("source", source.string()), field("target", repo->string()), field("error", copied.error()));
        result.errors.push_back(copied.error());
        // Alignment deletes refs the state does not name, so it must not follow a failed copy.
        // This repository keeps its refs as they were, and the next owner is still served.
        continue;
      }
    }

    auto aligned = sync.align_repository_with_state(*repo, state);
    // Counts every repository that reached alignment, even one where no ref had to change.
    result.repos_synced += 1;
    result.refs_created += aligned.refs_created;
    result.refs_updated += aligned.refs_updated;
    result.refs_deleted += aligned.refs_deleted;
    VESK_LOG_INFO(kTarget, "Aligned repository with state", field("identifier", state.identifier), field("owner", owner),
                  field("repo_path", repo->string()), field("refs_created", aligned.refs_created),
                  field("refs_updated", aligned.refs_updated), field("refs_deleted", aligned.refs_deleted),
                  field("head_set", aligned.head_set));
  }
  return result;
}

ProcessPrResult process_pr_with_git_data(const platform::nostr::Event& pr_event, const std::string& commit,
                                         const fs::path& source, const authorization::RepositoryData& data,
                                         const fs::path& git_root, const std::string& source_owner,
                                         const sync::RepositorySync& sync) {
  ProcessPrResult result;
  const std::string event_id = pr_event.id.hex();

  // The sync call takes lists, so the single pull request is passed as one pair and one event.
  std::vector<std::pair<std::string, std::string>> pairs{{event_id, commit}};
  std::vector<platform::nostr::Event> events{pr_event};
  auto synced = sync.sync_pr_refs_to_tagged_owner_repos(source, pairs, events, data, git_root, source_owner);
  result.repos_synced = synced.repos_synced;
  result.refs_created = synced.refs_created;
  result.errors = std::move(synced.errors);

  const std::string ref = "refs/nostr/" + event_id;
  // An existing ref is left alone whatever commit it names, so a repeated call neither rewrites
  // nor counts it.
  if (get_ref_commit(source, ref)) return result;
  // The commit comes from the event's tag: the wrapper refuses anything but
  // an object id, so it cannot become an option or revision expression.
  auto created = update_ref(source, ref, commit);
  if (created) {
    // The source's ref adds to refs_created but not to repos_synced: two owner repositories synced
    // plus a new ref in the source give 3 refs and 2 repositories.
    result.refs_created += 1;
    VESK_LOG_INFO(kTarget, "Created PR ref in source repo", field("event_id", event_id), field("commit", commit),
                  field("repo", source.string()));
  } else {
    VESK_LOG_WARN(kTarget, "Failed to create PR ref in source repo", field("event_id", event_id),
                  field("repo", source.string()), field("error", created.error()));
    result.errors.push_back(created.error());
  }
  return result;
}

}  // namespace vesk::git::process
