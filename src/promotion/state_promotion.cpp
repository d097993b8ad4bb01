// The state step of a promotion pass: held state events of the identifier
// whose objects are now in the view, oldest first, under maintainer
// authorization, with staged history made durable and every authorised
// repository aligned; then held announcements of the other owners.
#include <fmt/format.h>

#include <algorithm>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/authorization/fetch_with_purgatory.hpp"
#include "src/authorization/latest_state.hpp"
#include "src/git/names.hpp"
#include "src/git/repo_paths.hpp"
#include "src/git/staging/promote.hpp"
#include "src/promotion/family_lease.hpp"
#include "src/promotion/log_target.hpp"
#include "src/promotion/process.hpp"
#include "src/promotion/promotion.hpp"
#include "src/promotion/repository_sync.hpp"
#include "src/purgatory/helpers.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::git::sync {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
namespace ev = vesk::nostr::events;
namespace asio = boost::asio;
using platform::log::field;

namespace {

// Oldest first; equal times by id.
bool processed_before(const purgatory::StatePurgatoryEntry& a, const purgatory::StatePurgatoryEntry& b) {
  // Each saved state becomes input for the ones after it, so the order must be the same on every
  // pass: with times 200, 100, 100 the two at 100 go first, the smaller id leading.
  if (a.event.created_at != b.event.created_at) return a.event.created_at < b.event.created_at;
  return a.event.id < b.event.id;
}

// After a state was saved: the held announcements of the identifier's other
// owners, whose repositories the alignment may just have filled.
asio::awaitable<void> promote_other_announcements(const fs::path& repo_path, const std::string& identifier,
                                                  const std::vector<ev::RepositoryAnnouncement>& announcements,
                                                  const PromotionEnv& env, nostr::lifecycle::RequestTicket ticket,
                                                  ProcessResult& result) {
  // env is const here, so the changes go through a copy of the handle.
  auto purgatory = env.purgatory;
  for (const auto& a : announcements) {
    // The key is the signer of the announcement, since held announcements are stored per owner and
    // identifier.
    const auto owner = a.event.pubkey;
    auto path = resolve_repo_path(env.git_root, pn::encode_npub(owner), a.identifier);
    // An owner whose coordinate yields no path is not skipped here; the lookup below decides
    // whether anything is held for it.
    if (path && same_path(*path, repo_path)) continue;  // the driver's own announcement step

    auto held = purgatory.find_announcement(owner, a.identifier);
    if (env.hooks && held) co_await env.hooks->before_announcement_promote(held->event, a.identifier);
    // Looked up again because the hook may suspend, and the entry can be removed or replaced in
    // that time. The save must use what is held now, not the copy the hook was given.
    held = purgatory.find_announcement(owner, a.identifier);
    if (!held) continue;

    const std::string event_id = held->event.id.hex();
    co_await test_seams::pause_point_async("announcement_promotion_before_save");
    auto saved = co_await save_promoted_event(env.hooks, env.database, held->event, PromotionContext::Announcement,
                                              ticket);
    // A failed save leaves this announcement held, so a later pass can try it again, and the loop
    // goes on with the next owner.
    if (!saved) {
      VESK_LOG_WARN(kLogTarget, "Failed to save promoted announcement to database", field("identifier", identifier),
                    field("owner", owner.hex()), field("event_id", event_id), field("error", saved.error()));
      result.errors.push_back(fmt::format("Failed to save promoted announcement for owner {}: {}", owner.hex(), saved.error()));
      continue;
    }
    // Done for both outcomes of a successful save: an announcement that was taken out again also
    // ends its promotion, but it is neither broadcast nor counted as released.
    purgatory.finish_announcement_promotion(held->event, a.identifier);
    if (taken_out(*saved)) {
      log_taken_out("announcement", identifier, held->event);
      continue;
    }
    VESK_LOG_INFO(kLogTarget, "Promoted purgatory announcement for owner whose repo received OIDs via state event copy",
                  field("identifier", identifier), field("owner", owner.hex()), field("event_id", event_id));
    if (env.hooks) co_await env.hooks->after_announcement_saved(held->event);
    if (env.broadcast) env.broadcast(held->event);
    result.announcements_released += 1;
  }
}

}  // namespace

// Each held state ends in one of three ways: it stays held (objects missing, or a step failed), it
// is removed without being kept (author not authorised, superseded, or taken out again), or it is
// saved and released. Failures are gathered in the result's errors and do not end the loop, so the
// caller must read errors as well as the counts.
asio::awaitable<ProcessResult> process_purgatory_state_events(const fs::path& repo_path, const std::string& identifier,
                                                              const PromotionEnv& env) {
  ProcessResult result;
  // Copies of a Purgatory share its maps.
  auto purgatory = env.purgatory;
  // Before the entries and the repository data are read.
  const auto ticket = requests_seen(env);
  auto held = purgatory.find_state(identifier);
  // With nothing held, the pass also skips the removal of unreconstructable states at the end.
  if (held.empty()) co_return result;
  std::stable_sort(held.begin(), held.end(), processed_before);
  VESK_LOG_DEBUG(kLogTarget, "Checking purgatory state events for available git data (processing oldest first)",
                 field("identifier", identifier), field("purgatory_states_count", held.size()));

  auto fetched = co_await authorization::fetch_repository_data_with_purgatory(*env.database, purgatory, identifier);
  // Without the announcements no author can be authorised, so the whole pass stops here and every
  // entry stays held.
  if (!fetched) {
    VESK_LOG_WARN(kLogTarget, "Failed to fetch repository data for purgatory state events", field("identifier", identifier),
                  field("error", fetched.error()));
    result.errors.push_back("Failed to fetch repo data: " + fetched.error());
    co_return result;
  }
  auto data = std::move(*fetched);
  std::vector<pn::Event> saved_states;

  // Entries are judged independently. With states at 100, 200 and 300 where only 200 lacks
  // objects, 100 is handled, 200 stays held, and 300 is still tried.
  for (const auto& entry : held) {
    const pn::Event& event = entry.event;
    const std::string event_id = event.id.hex();

    // The event is captured by reference, which holds because this coroutine waits for the job and
    // the held vector outlives it.
    auto check = [&event, repo_path] { return purgatory::helpers::can_apply_state(event, repo_path); };
    bool applicable = co_await platform::async::run_blocking(std::move(check));
    if (!applicable) {
      VESK_LOG_DEBUG(kLogTarget, "State event cannot be applied - missing git OIDs in source repo",
                     field("identifier", identifier), field("event_id", event_id));
      continue;
    }
    auto parsed = ev::RepositoryState::from_event(event);
    if (!parsed) {
      VESK_LOG_WARN(kLogTarget, "Failed to parse state event from purgatory", field("identifier", identifier),
                    field("event_id", event_id), field("error", parsed.error()));
      result.errors.push_back("Failed to parse state event: " + parsed.error());
      continue;
    }
    const std::string author = event.pubkey.hex();
    // Authorisation rests on the announcements fetched once before the loop. An empty answer means
    // that none of them lets this author set the state.
    auto coordinates = authorization::repository_coordinates_authorized_by(author, data.announcements);
    if (coordinates.empty()) {
      VESK_LOG_WARN(kLogTarget, "Rejecting state event from purgatory: author not in maintainer set",
                    field("identifier", identifier), field("event_id", event_id), field("author", author));
      // Unlike a failed parse or missing objects, a refused author costs the event its place: it
      // is removed and will not be tried again by later passes unless it is added anew.
      purgatory.remove_state_event(identifier, event.id);
      result.errors.push_back(fmt::format("State event {} rejected: author {} not in maintainer set", event_id, author));
      continue;
    }
    std::string listed;
    for (const auto& c : coordinates) listed += (listed.empty() ? "" : ",") + c.owner;
    VESK_LOG_DEBUG(kLogTarget, "State event author authorized via maintainer set", field("identifier", identifier),
                   field("event_id", event_id), field("author", author), field("authorized_coordinates", listed));

    // This comes before the alignment, so a failure here means no repository is touched for this
    // state and the event stays held.
    auto durable = co_await staging::promote_state(repo_path, *parsed);
    if (!durable) {
      result.errors.push_back(
          fmt::format("State {} history could not be stored durably: {}", event_id, durable.error().display()));
      continue;
    }

    // Copies and alignment write into the family: under its lease.
    auto apply = [&parsed, repo_path, &data, root = env.git_root] {
      return process::process_state_with_git_data(*parsed, repo_path, data, root, make_repository_sync());
    };
    auto applied = co_await run_under_family_lease(repo_path, std::move(apply));
    if (!applied) {
      result.errors.push_back(fmt::format("State {} could not be applied: {}", event_id, applied.error().message()));
      continue;
    }
    // The counts are added before the save, so they include alignment work for states that later
    // turn out superseded or fail to be saved.
    result.repos_synced += applied->repos_synced;
    result.refs_created += applied->refs_created;
    result.refs_updated += applied->refs_updated;
    result.refs_deleted += applied->refs_deleted;
    // Errors reported by a completed alignment are passed on but do not block the save; only a
    // failure to run it at all does, above.
    for (auto& e : applied->errors) result.errors.push_back(std::move(e));

    // Only another event by the same author can supersede this one; a newer state from a different
    // maintainer does not. For example, a held state at 100 with the same author's state at 200 in
    // the data is dropped without being saved, yet it counts as released.
    bool superseded = std::any_of(data.states.begin(), data.states.end(), [&](const ev::RepositoryState& s) {
      return s.event.pubkey == event.pubkey && s.event.id != event.id && authorization::event_is_newer(s.event, event);
    });
    if (superseded) {
      purgatory.remove_state_event(identifier, event.id);
      result.states_released += 1;
      VESK_LOG_DEBUG(kLogTarget, "Removed superseded state event from purgatory - preferred event from same author exists in DB",
                     field("identifier", identifier), field("event_id", event_id));
      continue;
    }

    // Aligned but not stored yet: a state applied meanwhile must see this
    // one, still held, as the newer.
    co_await test_seams::pause_point_async("state_promotion_before_save");
    // The ticket was drawn before any data was read, and the same one serves every save of this
    // pass, including those of the other owners' announcements.
    auto saved = co_await save_promoted_event(env.hooks, env.database, event, PromotionContext::State, ticket);
    // The refs are aligned by now, but the event stays held, so the next pass repeats the
    // alignment and the save.
    if (!saved) {
      VESK_LOG_WARN(kLogTarget, "Failed to save state event to database", field("identifier", identifier),
                    field("event_id", event_id), field("error", saved.error()));
      result.errors.push_back("Failed to save state event: " + saved.error());
      continue;
    }
    // Taken out again: the request's second application saw to its refs as
    // to a stored state's.
    if (taken_out(*saved)) {
      purgatory.remove_state_event(identifier, event.id);
      log_taken_out("state event", identifier, event);
      continue;
    }
    VESK_LOG_INFO(kLogTarget, "Saved purgatory state event to database", field("identifier", identifier),
                  field("event_id", event_id), field("repos_synced", applied->repos_synced));
    if (env.hooks) co_await env.hooks->after_state_saved(event);
    if (env.broadcast && env.broadcast(event))
      VESK_LOG_DEBUG(kLogTarget, "Broadcast state event to WebSocket listeners", field("identifier", identifier),
                     field("event_id", event_id));
    // Removed only after the save succeeded, so there is no moment at which the state is neither
    // held nor stored.
    purgatory.remove_state_event(identifier, event.id);
    result.states_released += 1;
    // The final cleanup receives only events whose save reports success, while any saved outcome
    // that gets this far is released.
    if (saved->is_success()) saved_states.push_back(event);
    // Later entries of this loop see the state just saved, both in their alignment and in the
    // superseded check, without a second fetch.
    data.states.push_back(*parsed);
    VESK_LOG_INFO(kLogTarget, "Released state event from purgatory", field("identifier", identifier),
                  field("event_id", event_id));

    // Runs after every saved state, because each alignment may fill further repositories. Errors
    // and releases go into the same result.
    co_await promote_other_announcements(repo_path, identifier, data.announcements, env, ticket, result);
  }

  // Runs once after the loop, even if nothing was saved, when the list of saved states is
  // complete. The references stay valid because the job is awaited below.
  auto cleanup = [&purgatory, identifier, &saved_states, repo_path] {
    return purgatory.remove_unreconstructable_state_replacements(identifier, saved_states, repo_path);
  };
  std::size_t removed = co_await platform::async::run_blocking(std::move(cleanup));
  // States dropped by this cleanup count as released too, so the total can exceed the number of
  // states saved.
  result.states_released += removed;
  if (removed > 0)
    VESK_LOG_INFO(kLogTarget, "Removed unreconstructable superseded state events from purgatory",
                  field("identifier", identifier), field("removed", removed));
  co_return result;
}

}  // namespace vesk::git::sync
