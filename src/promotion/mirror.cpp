// Pull requests promoted from a contributor repository also appear in the
// announced repositories of the coordinates they name.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/authorization/fetch.hpp"
#include "src/git/commands.hpp"
#include "src/git/names.hpp"
#include "src/git/repo_paths.hpp"
#include "src/promotion/copy.hpp"
#include "src/promotion/family_lease.hpp"
#include "src/promotion/log_target.hpp"
#include "src/promotion/promotion.hpp"

namespace vesk::git::sync {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
namespace asio = boost::asio;
using platform::log::field;

namespace {

// What one coordinate's git work came to.
struct MirrorOutcome {
  // At most one of these three is set, since the work stops at its first problem. All unset means
  // the ref was written.
  bool missing_target = false;
  std::optional<std::string> copy_error;
  std::optional<std::string> ref_error;
};

}  // namespace

// Takes the event's "a" tags one after another, and a tag that fails does not stop the next. The
// reference parameters are used across suspension points, so the caller must keep them alive until
// the coroutine ends. Counts and errors are added to what result already holds.
asio::awaitable<void> mirror_prs_pr_to_announced_repos(const fs::path& source, const pn::Event& event,
                                                       const std::string& commit, const corvex::SharedCorvex& database,
                                                       const fs::path& git_root, ProcessResult& result) {
  const std::string event_id = event.id.hex();
  const std::string ref = "refs/nostr/" + event_id;

  for (const auto& tag : event.tags) {
    if (tag.size() < 2 || tag[0] != "a" || !std::string_view(tag[1]).starts_with("30617:")) continue;
    const std::string& coordinate = tag[1];
    // A coordinate joins kind, owner key and identifier with colons: 30617:KEY:tool gives three
    // parts, with the key second and the identifier "tool" third.
    auto parts = coordinate_parts(coordinate);
    if (parts.size() != 3) continue;
    auto maintainer = pn::parse_public_key(parts[1]);
    if (!maintainer) {
      VESK_LOG_DEBUG(kLogTarget, "Skipping a-tag for /prs/ mirror — maintainer pubkey unparseable",
                     field("event_id", event_id), field("a_tag", coordinate), field("error", maintainer.error().display()));
      continue;
    }
    const std::string identifier(parts[2]);
    // Fetched anew for each tag, because each coordinate may name another identifier.
    auto data = co_await authorization::fetch_repository_data_excluding_purgatory(*database, identifier);
    if (!data) {
      VESK_LOG_DEBUG(kLogTarget, "Skipping /prs/ mirror coord — failed to fetch announcement data",
                     field("event_id", event_id), field("identifier", identifier), field("error", data.error()));
      continue;
    }
    // Several owners may announce the same identifier. Only the announcement signed by the key in
    // the coordinate decides which repository is the target.
    auto announcement = std::find_if(data->announcements.begin(), data->announcements.end(),
                                     [&](const auto& a) { return a.event.pubkey == *maintainer; });
    if (announcement == data->announcements.end()) {
      VESK_LOG_DEBUG(kLogTarget, "No accepted announcement for /prs/ mirror coord — leaving PR at /prs/ only",
                     field("event_id", event_id), field("identifier", identifier),
                     field("maintainer", maintainer->hex()));
      continue;
    }
    // Through the path rule: an identifier from an event never leads
    // outside the git root.
    auto target = resolve_repo_path(git_root, announcement->owner_npub(), announcement->identifier);
    const std::string target_text = target ? target->string() : (git_root / announcement->repo_path()).string();

    // The captures are copies, so the job on the blocking pool does not read the coroutine's own
    // variables.
    auto work = [source, target, commit, ref]() {
      MirrorOutcome out;
      std::error_code ec;
      // The disk is looked at inside the job because that may block, and because the lease is
      // already held by then. The path may also be empty here, if the path rule refused the
      // identifier.
      if (!target || !fs::exists(fs::symlink_status(*target, ec))) {
        out.missing_target = true;
        return out;
      }
      // The ref is written only after this reports the whole history present; otherwise it would
      // name a commit the repository cannot serve in full.
      if (auto copied = copy_commit_history(source, *target, commit); !copied) {
        out.copy_error = copied.error();
        return out;
      }
      if (auto written = update_ref(*target, ref, commit); !written) out.ref_error = written.error();
      return out;
    };
    // The lease call needs a repository even when no target path was resolved. The source fills
    // that place, and the job then returns at its first check without writing.
    fs::path lease_repo = target ? *target : source;
    auto outcome = co_await run_under_family_lease(std::move(lease_repo), std::move(work));
    // This error means the lease was not obtained. The job did not run, so nothing was copied or
    // written for this coordinate.
    if (!outcome) {
      result.errors.push_back(outcome.error().message());
      continue;
    }
    // A missing repository is an expected case: it is logged for debugging but not added to the
    // errors.
    if (outcome->missing_target) {
      VESK_LOG_DEBUG(kLogTarget, "Announced repo path missing on disk — skipping /prs/ mirror", field("event_id", event_id),
                     field("target", target_text));
    } else if (outcome->copy_error) {
      VESK_LOG_WARN(kLogTarget, "Failed to copy PR commit from /prs/ to announced repo", field("event_id", event_id),
                    field("source", source.string()), field("target", target_text),
                    field("error", *outcome->copy_error));
      result.errors.push_back(*outcome->copy_error);
    } else if (outcome->ref_error) {
      VESK_LOG_WARN(kLogTarget, "Failed to write mirrored /prs/ PR ref into announced repo",
                    field("event_id", event_id), field("target", target_text), field("error", *outcome->ref_error));
      result.errors.push_back(*outcome->ref_error);
    } else {
      VESK_LOG_INFO(kLogTarget, "Mirrored /prs/ PR ref into announced repo", field("event_id", event_id),
                    field("commit", commit), field("target", target_text));
      // Each success counts as one repository and one ref, also where the ref existed before: two
      // mirrored coordinates add 2 to both counters.
      result.repos_synced += 1;
      result.refs_created += 1;
    }
  }
}

}  // namespace vesk::git::sync
