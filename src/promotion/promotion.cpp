/*
 * Moves held events from the purgatory into the database once the git objects they need are in a
 * repository. A pass takes its identifier from the repository path, runs the announcement, state
 * and pull request steps one after the other, and merges their counts and errors into one result.
 * The steps here take a ticket before they read what is held and hand it to the shared save, which
 * uses it to notice deletion requests recorded in between. They drop an entry from the purgatory
 * only once its save has returned a status, so after a database error it is still held.
 */
#include "src/promotion/promotion.hpp"

#include <fmt/format.h>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/authorization/fetch.hpp"
#include "src/git/commands.hpp"
#include "src/git/history.hpp"
#include "src/git/repo_paths.hpp"
#include "src/git/staging/promote.hpp"
#include "src/promotion/family_lease.hpp"
#include "src/promotion/log_target.hpp"
#include "src/promotion/process.hpp"
#include "src/promotion/repository_sync.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::git::sync {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
namespace asio = boost::asio;
using platform::log::field;

// Two outcomes look alike from afar but differ for the callers: an unexpected text means the
// database failed and the event should stay held, while a Deleted or Vanished status means the
// event is gone for good and leaves the purgatory without being released. Without hooks this is a
// plain save and the ticket goes unused.
asio::awaitable<std::expected<corvex::SaveEventStatus, std::string>> save_promoted_event(
    const std::shared_ptr<PurgatoryPromotionHooks>& hooks, const corvex::SharedCorvex& database,
    const pn::Event& event, PromotionContext context, nostr::lifecycle::RequestTicket ticket) {
  if (hooks) co_await hooks->before_event_saved(event, context);
  // Declared outside the check because may_save fills it and it has to stay held across the save
  // below; a narrower scope would let go of it too early.
  nostr::lifecycle::SaveSection section;
  if (hooks && !co_await hooks->may_save(event, ticket, section))
    co_return corvex::SaveEventStatus::rejected(corvex::RejectedReason::Deleted);
  // Looked at the requests, not saved yet: where the tests record one that
  // then waits for this save.
  if (test_seams::pause_armed("promotion_looked_before_save"))
    co_await test_seams::pause_point_async("promotion_looked_before_save");
  auto saved = co_await database->save_event(event);
  // Lets go of the section as soon as the save has returned, on success and on error alike.
  // Otherwise it would stay held through the second look, until the coroutine ends.
  section = {};
  if (!saved)
    co_return std::unexpected(fmt::format("Failed to save promoted event {}: {}", event.id.hex(), saved.error().display()));
  // Saved and not looked at again yet: where the tests kill the server.
  if (test_seams::pause_armed("promotion_after_save")) co_await test_seams::pause_point_async("promotion_after_save");
  // A request recorded since the event was read from the purgatory may have
  // looked for it there and in the store before this save.
  if (hooks && !taken_out(*saved) && co_await hooks->taken_out_after_save(event, ticket))
    co_return corvex::SaveEventStatus::rejected(corvex::RejectedReason::Deleted);
  // Other rejections, a duplicate for one, pass through unchanged, and the callers go on as if the
  // event had just been stored.
  co_return *saved;
}

bool taken_out(const corvex::SaveEventStatus& status) {
  const auto reason = status.rejected_reason();
  return reason == corvex::RejectedReason::Deleted || reason == corvex::RejectedReason::Vanished;
}

// Without hooks the empty ticket is harmless, since save_promoted_event reads it only when hooks
// are set.
nostr::lifecycle::RequestTicket requests_seen(const PromotionEnv& env) {
  return env.hooks ? env.hooks->requests_seen() : nostr::lifecycle::RequestTicket{};
}

void log_taken_out(std::string_view what, const std::string& identifier, const pn::Event& event) {
  VESK_LOG_INFO(kLogTarget, "Promoted " + std::string(what) + " taken out again by a deletion request",
                field("identifier", identifier), field("event_id", event.id.hex()));
}

// Promotes at most one announcement, the one held for the owner named in the path. A path that
// names no owner ends the step with an empty result, while an owner name that does not parse as a
// public key is also recorded as an error.
asio::awaitable<ProcessResult> process_purgatory_announcements(const fs::path& repo_path, const std::string& identifier,
                                                               const PromotionEnv& env) {
  ProcessResult result;
  // Copies of a Purgatory share its maps.
  auto purgatory = env.purgatory;
  auto owner_text = extract_owner_from_repo_path(repo_path, env.git_root);
  if (!owner_text) {
    VESK_LOG_DEBUG(kLogTarget, "Could not extract owner from repo path", field("identifier", identifier));
    co_return result;
  }
  auto owner = pn::parse_public_key(*owner_text);
  if (!owner) {
    VESK_LOG_WARN(kLogTarget, "Failed to parse owner pubkey", field("identifier", identifier),
                  field("owner_pubkey", *owner_text), field("error", owner.error().display()));
    result.errors.push_back("Failed to parse owner pubkey: " + owner.error().message());
    co_return result;
  }

  // Must come before the lookup: a request recorded between the two would otherwise count as
  // already seen, and the save would not look at it.
  const auto ticket = requests_seen(env);
  // This first lookup only gives the hook its event; what gets saved comes from the second one.
  auto held = purgatory.find_announcement(*owner, identifier);
  if (env.hooks && held) co_await env.hooks->before_announcement_promote(held->event, identifier);
  // The hook may have restored, replaced or dropped what is held.
  held = purgatory.find_announcement(*owner, identifier);
  if (!held) co_return result;

  const auto& event = held->event;
  const std::string event_id = event.id.hex();
  co_await test_seams::pause_point_async("announcement_promotion_before_save");
  auto saved =
      co_await save_promoted_event(env.hooks, env.database, event, PromotionContext::Announcement, ticket);
  if (!saved) {
    VESK_LOG_WARN(kLogTarget, "Failed to save announcement to database", field("identifier", identifier),
                  field("event_id", event_id), field("error", saved.error()));
    result.errors.push_back("Failed to save announcement: " + saved.error());
    co_return result;
  }
  // Runs before the status is examined, so an announcement that a request took out leaves the
  // purgatory too and no later pass tries it again.
  purgatory.finish_announcement_promotion(event, identifier);
  if (taken_out(*saved)) {
    log_taken_out("announcement", identifier, event);
    co_return result;
  }
  VESK_LOG_INFO(kLogTarget, "Promoted announcement from purgatory to database", field("identifier", identifier),
                field("event_id", event_id));
  if (env.hooks) co_await env.hooks->after_announcement_saved(event);
  if (env.broadcast && env.broadcast(event))
    VESK_LOG_DEBUG(kLogTarget, "Broadcast announcement event to WebSocket listeners", field("identifier", identifier),
                   field("event_id", event_id));
  // Counts the save, not the broadcast: the announcement is released even when there is no
  // broadcast function or it returned false.
  result.announcements_released += 1;
  co_return result;
}

// Handles each held pull request on its own: a failure skips to the next one and leaves that entry
// held. For one event the order is history check, durable storage, refs, save, and only then
// removal from the purgatory.
asio::awaitable<ProcessResult> process_purgatory_pr_events(const fs::path& repo_path, const std::string& identifier,
                                                           const PromotionEnv& env, std::vector<ReleasedPr>& released) {
  ProcessResult result;
  auto purgatory = env.purgatory;
  const auto ticket = requests_seen(env);
  // Copies; placeholders (no event) are never collected.
  auto held = purgatory.prs_naming_identifier(identifier);
  if (held.empty()) co_return result;
  VESK_LOG_DEBUG(kLogTarget, "Checking purgatory PR events for satisfaction", field("identifier", identifier),
                 field("purgatory_prs_count", held.size()));

  // Fetched once and shared by the whole loop. A failure here ends the step with every pull
  // request still held, because the owners to copy into cannot be worked out.
  auto data = co_await authorization::fetch_repository_data_excluding_purgatory(*env.database, identifier);
  if (!data) {
    VESK_LOG_WARN(kLogTarget, "Failed to fetch repository data for PR events", field("identifier", identifier),
                  field("error", data.error()));
    result.errors.push_back("Failed to fetch repo data: " + data.error());
    co_return result;
  }
  // A path without an owner is no error here; the empty name is passed on as it is.
  const std::string owner = extract_owner_from_repo_path(repo_path, env.git_root).value_or("");

  for (auto& entry : held) {
    if (!entry.event) continue;
    const pn::Event& event = *entry.event;
    const std::string event_id = event.id.hex();
    const std::string commit = entry.commit;

    // Captures copies, so the blocking job does not depend on this loop's variables.
    auto check = [repo_path, commit] { return history_complete(repo_path, commit); };
    bool present = co_await platform::async::run_blocking(std::move(check));
    // Waiting for objects is the normal state of a held pull request, so this adds no error text.
    if (!present) {
      VESK_LOG_DEBUG(kLogTarget, "PR commit not available yet", field("identifier", identifier), field("event_id", event_id),
                     field("commit", commit));
      continue;
    }

    // Comes before any ref is written or the event is saved, so neither can refer to history that
    // failed to be stored durably.
    staging::Tip tip{"refs/nostr/" + event_id, commit};
    auto durable = co_await staging::promote_accepted(repo_path, std::move(tip));
    if (!durable) {
      result.errors.push_back(fmt::format("PR {} history could not be stored durably: {}", event_id,
                                          durable.error().message()));
      continue;
    }

    // The copies into tagged owners' repositories write into the family.
    auto apply = [&event, commit, repo_path, &data, root = env.git_root, owner] {
      return process::process_pr_with_git_data(event, commit, repo_path, *data, root, owner, make_repository_sync());
    };
    // The job borrows the event and the repository data by reference; awaiting it here keeps both
    // alive until it is done.
    auto applied = co_await run_under_family_lease(repo_path, std::move(apply));
    if (!applied) {
      result.errors.push_back(fmt::format("PR {} refs could not be written: {}", event_id, applied.error().message()));
      continue;
    }
    // Errors from single repositories do not stop the release: if one of three tagged repositories
    // cannot be written, its text is recorded and the event is still saved.
    for (auto& e : applied->errors) result.errors.push_back(std::move(e));
    // Added before the save, so a result can show refs_created 2 with prs_released 0 when the save
    // then fails.
    result.repos_synced += applied->repos_synced;
    result.refs_created += applied->refs_created;

    co_await test_seams::pause_point_async("pr_promotion_before_save");
    // All events of the loop use the ticket taken before the entries were read, so requests
    // recorded while earlier ones were processed are covered as well.
    auto saved = co_await save_promoted_event(env.hooks, env.database, event, PromotionContext::Pr, ticket);
    if (!saved) {
      VESK_LOG_WARN(kLogTarget, "Failed to save PR event to database", field("identifier", identifier),
                    field("event_id", event_id), field("error", saved.error()));
      result.errors.push_back("Failed to save PR event: " + saved.error());
      continue;
    }
    // The entry is dropped but neither counted nor added to the released list, so it is not
    // mirrored later.
    if (taken_out(*saved)) {
      purgatory.remove_pr(event_id);
      log_taken_out("PR event", identifier, event);
      continue;
    }
    VESK_LOG_INFO(kLogTarget, "Saved purgatory PR event to database", field("identifier", identifier),
                  field("event_id", event_id));
    if (env.hooks) co_await env.hooks->after_pr_saved(event);
    if (env.broadcast && env.broadcast(event))
      VESK_LOG_DEBUG(kLogTarget, "Broadcast PR event to WebSocket listeners", field("identifier", identifier),
                     field("event_id", event_id));
    purgatory.remove_pr(event_id);
    result.prs_released += 1;
    // Keeps a copy, since the held entries end with this step while mirroring runs after it.
    released.push_back(ReleasedPr{event, commit});
    VESK_LOG_INFO(kLogTarget, "Released PR event from purgatory", field("identifier", identifier),
                  field("event_id", event_id));
  }
  co_return result;
}

// Takes its parameters by value so that they live in the coroutine frame; references could dangle
// once the pass suspends.
asio::awaitable<ProcessResult> process_newly_available_git_data(fs::path repo_path, std::set<std::string> new_oids,
                                                                PromotionEnv env) {
  ProcessResult result;
  auto identifier = extract_identifier_from_repo_path(repo_path, env.git_root);
  if (!identifier) {
    VESK_LOG_DEBUG(kLogTarget, "Could not extract identifier from repo path", field("repo_path", repo_path.string()));
    co_return result;
  }
  VESK_LOG_DEBUG(kLogTarget, "Processing newly available git data", field("identifier", *identifier),
                 field("new_oids_count", new_oids.size()));
  // Held to the end: a deletion request that reads the identifier waits for
  // the whole pass, or the pass for it.
  nostr::lifecycle::PromotionMark under_way;
  if (env.hooks) under_way = co_await env.hooks->begin_promotion(*identifier, env.start);

  // Announcements go first because the pull request step reads its repository data from the
  // database, where an announcement saved here can then be found.
  auto announcements = co_await process_purgatory_announcements(repo_path, *identifier, env);
  result.merge(std::move(announcements));
  auto states = co_await process_purgatory_state_events(repo_path, *identifier, env);
  result.merge(std::move(states));
  std::vector<ReleasedPr> released;
  auto prs = co_await process_purgatory_pr_events(repo_path, *identifier, env, released);
  result.merge(std::move(prs));

  // With a git root of /data this holds for views below /data/prs; for other views the released
  // list is simply dropped.
  if (!released.empty() && is_below(repo_path, env.git_root / "prs")) {
    for (const auto& pr : released)
      co_await mirror_prs_pr_to_announced_repos(repo_path, pr.event, pr.commit, env.database, env.git_root, result);
  }

  // A pass that only wrote refs or gathered errors logs no summary, since released_any() looks at
  // the three release counts alone.
  if (result.released_any())
    VESK_LOG_INFO(kLogTarget, "Released events from purgatory after git data became available",
                  field("identifier", *identifier), field("announcements_released", result.announcements_released),
                  field("states_released", result.states_released), field("prs_released", result.prs_released),
                  field("repos_synced", result.repos_synced));
  co_return result;
}

}  // namespace vesk::git::sync
