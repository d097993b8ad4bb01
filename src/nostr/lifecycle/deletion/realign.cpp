// After a deletion changed which state event of an identifier is active
// (a deleted state, a rolled-back one), the refs of the live repositories
// are aligned with the newest state of each owner's authorised maintainers.
#include <algorithm>
#include <map>
#include <set>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/authorization/fetch.hpp"
#include "src/authorization/latest_state.hpp"
#include "src/authorization/membership.hpp"
#include "src/git/commands.hpp"
#include "src/nostr/events/state.hpp"
#include "src/nostr/lifecycle/deletion/policy.hpp"
#include "src/promotion/family_lease.hpp"
#include "src/promotion/process.hpp"
#include "src/promotion/repository_sync.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

// Brings repositories back in line once a deletion has removed states. realign_identifier_state
// reloads the stored data and takes each owner in turn: with an authorised state left it aligns
// the refs, without one it either moves the announcement to purgatory or clears the refs that only
// removed held states named. Owners known only through a held announcement follow in a second
// pass. Git work runs under the family lease of the repository, and most failures are logged and
// leave the remaining owners to be handled. The deletion must be done before this runs, because
// the stored states read here decide the outcome.
constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::policy";

}  // namespace

namespace {

using NamedRefs = std::set<std::pair<std::string, std::string>>;  // (ref, commit)

// The branches and tags `event` names, with their commits; none for an
// event that is no state.
NamedRefs refs_named_by(const pn::Event& event) {
  NamedRefs named;
  auto state = events::RepositoryState::from_event(event);
  if (!state) return named;
  // Ref and commit are kept as a pair, so a branch main at c1 becomes ("refs/heads/main", c1), and
  // the same branch at c2 is a different entry.
  for (const auto& b : state->branches) named.emplace("refs/heads/" + b.name, b.commit);
  for (const auto& t : state->tags) named.emplace("refs/tags/" + t.name, t.commit);
  return named;
}

// Blocking: in `repo`, the branches and tags still at what one of `states`
// named for them, but those that `kept` (the states that remain) name at
// the same commit: nothing else authorises the rest once those states are
// gone.
std::uint64_t delete_refs_named_only_by(const fs::path& repo, const std::vector<pn::Event>& states,
                                        const NamedRefs& kept) {
  std::uint64_t deleted = 0;
  for (const auto& event : states) {
    for (const auto& named : refs_named_by(event)) {
      const auto& [ref, commit] = named;
      // Compares the whole pair. If a removed state names main at c1 and a remaining one names
      // main at c2, this check doesn't spare main; the next one does if the ref already stands at
      // c2, and if it is still at c1 it is deleted.
      if (kept.contains(named)) continue;
      if (git::get_ref_commit(repo, ref) != commit) continue;
      // Only successful deletions count. When two removed states name the same ref and commit, the
      // second finds the ref gone and adds nothing.
      if (git::delete_ref(repo, ref)) ++deleted;
    }
  }
  return deleted;
}

}  // namespace

// Works out which refs the remaining states still name, then deletes the others that the removed
// states named. repo and removed are references held across waits, so callers must await this
// directly.
asio::awaitable<void> DeletionPolicy::clear_refs_of_removed_states(const fs::path& repo, std::string identifier,
                                                                   const std::vector<pn::Event>& removed) {
  if (removed.empty()) co_return;
  // What the states that remain, stored or held, name stays.
  std::set<pn::EventId> gone;
  // A removed event may still turn up in what is read below; filtering by id stops it from
  // protecting its own refs.
  for (const auto& event : removed) gone.insert(event.id);
  NamedRefs kept;
  auto keep = [&](const pn::Event& event) {
    if (!gone.contains(event.id)) kept.merge(refs_named_by(event));
  };
  pn::Filter stored;
  // There is no author filter: a state of any author with this identifier protects the refs it
  // names, which errs on the side of keeping them.
  stored.add_kind(30618).add_tag('d', identifier);
  auto found = co_await context_.database->query(std::move(stored));
  if (!found) {
    // Unsure what remains: every ref stays.
    VESK_LOG_WARN(kTarget, "Failed to read remaining state events; refs of deleted held state events left unchanged",
                  field("identifier", identifier), field("error", found.error().display()));
    co_return;
  }
  for (const auto& event : *found) keep(event);
  if (context_.purgatory)
    for (const auto& event : context_.purgatory->state_events(identifier)) keep(event);
  // The job gets its own copies, and the set of kept refs is moved in, as it isn't needed here
  // afterwards.
  auto clear = [repo, removed, kept = std::move(kept)] { return delete_refs_named_only_by(repo, removed, kept); };
  auto deleted = co_await git::sync::run_under_family_lease(repo, std::move(clear));
  if (!deleted) {
    VESK_LOG_WARN(kTarget, "Failed to remove refs of deleted held state events", field("identifier", identifier),
                  field("repo", repo.string()), field("error", deleted.error().display()));
  } else if (*deleted > 0) {
    VESK_LOG_INFO(kTarget, "Removed refs only deleted held state events named", field("identifier", identifier),
                  field("repo", repo.string()), field("refs_deleted", *deleted));
  }
}

// transitionable_owners holds public keys in hex. cutoff is only passed on to the move to
// purgatory, and removed_held lists the held states this deletion removed; when it is empty, no
// refs are cleared.
asio::awaitable<void> DeletionPolicy::realign_identifier_state(std::string identifier,
                                                               const std::set<std::string>& transitionable_owners,
                                                               std::uint64_t cutoff,
                                                               const std::vector<pn::Event>& removed_held) {
  std::string wanted = identifier;
  auto data = co_await git::authorization::fetch_repository_data_excluding_purgatory(*context_.database,
                                                                                     std::move(wanted));
  // Without the data there is no telling which state is active, so nothing is touched, neither
  // refs nor announcements.
  if (!data) {
    VESK_LOG_WARN(kTarget, "Failed to reload repository data for post-deletion state alignment",
                  field("identifier", identifier), field("error", data.error()));
    co_return;
  }
  const auto maintainers = git::authorization::collect_state_maintainers_by_coordinate(data->announcements);
  for (const auto& announcement : data->announcements) {
    const auto owner = announcement.event.pubkey.hex();
    auto keys = maintainers.find(owner);
    // Null in two cases: the owner has no entry among the maintainers, or none of those
    // maintainers has a stored state that applies.
    const auto* state =
        keys == maintainers.end() ? nullptr : git::authorization::latest_authorized_state(data->states, keys->second);
    if (!state) {
      // Only the request's own repositories whose state it deleted go back
      // to purgatory; another owner's repository is never touched by it.
      if (!transitionable_owners.contains(owner)) {
        VESK_LOG_INFO(kTarget,
                      removed_held.empty()
                          ? "No active authorized state remains after deletion; refs left unchanged"
                          : "No active authorized state remains after deletion; removing refs only deleted held states named",
                      field("identifier", identifier), field("owner", owner));
        // The announcement of such an owner stays stored and its repository stays in place; only
        // refs named by nothing but the removed held states go. With no removed held states the
        // call returns at once.
        if (auto repo = repo_path_for_owner_and_identifier(owner_directory_component(announcement.event.pubkey),
                                                           identifier))
          co_await clear_refs_of_removed_states(*repo, identifier, removed_held);
        continue;
      }
      co_await transition_announcement_scope_to_purgatory(announcement, cutoff);
      continue;
    }
    auto repo = repo_path_for_owner_and_identifier(owner_directory_component(announcement.event.pubkey), identifier);
    if (!repo) continue;
    // state points into data, so the job takes copies of both and depends on nothing in this
    // frame. The data is copied for each owner, since the next round needs it too.
    auto align = [state = *state, source = *repo, data = *data, root = git_root_] {
      return git::process::process_state_with_git_data(state, source, data, root, git::sync::make_repository_sync());
    };
    auto aligned = co_await git::sync::run_under_family_lease(*repo, std::move(align));
    if (!aligned) {
      VESK_LOG_WARN(kTarget, "Failed to realign git refs after state deletion/rollback", field("identifier", identifier),
                    field("owner", owner), field("error", aligned.error().display()));
      // A failure concerns this owner's repository alone; the loop goes on to the next
      // announcement.
      continue;
    }
    VESK_LOG_INFO(kTarget, "Realigned git refs after state deletion/rollback", field("identifier", identifier),
                  field("owner", owner), field("state_event_id", state->event.id.hex()),
                  field("repos_synced", aligned->repos_synced), field("refs_created", aligned->refs_created),
                  field("refs_updated", aligned->refs_updated), field("refs_deleted", aligned->refs_deleted));
  }
  // A held announcement's view has no stored state to follow: a push that
  // a removed held state authorised is all that moved its refs.
  if (removed_held.empty() || !context_.purgatory) co_return;
  for (const auto& held : context_.purgatory->announcements_for_identifier(identifier)) {
    auto same_owner = [&](const events::RepositoryAnnouncement& a) { return a.event.pubkey == held.pubkey; };
    // Stored owners were dealt with in the loop above. data was read before that loop, so it still
    // lists owners just moved to purgatory, and they are skipped here as well.
    const bool stored = std::any_of(data->announcements.begin(), data->announcements.end(), same_owner);
    if (stored) continue;
    if (auto repo = repo_path_for_owner_and_identifier(owner_directory_component(held.pubkey), identifier))
      co_await clear_refs_of_removed_states(*repo, identifier, removed_held);
  }
}

// Moves one stored announcement back to the held ones: delete it, check that it is gone, replace
// its repository with an empty one, then hold it again. The announcement is taken by value, so the
// references into it below stay valid across the waits.
asio::awaitable<void> DeletionPolicy::transition_announcement_scope_to_purgatory(
    events::RepositoryAnnouncement announcement, std::uint64_t cutoff) {
  const auto& event = announcement.event;
  const auto owner = event.pubkey.hex();
  const auto& identifier = announcement.identifier;
  std::string coordinate = "30617:" + owner + ":" + identifier;
  // The announcement itself goes whatever the request's time.
  const std::uint64_t until = std::max<std::uint64_t>(cutoff, static_cast<std::uint64_t>(event.created_at));
  ArchivedIds archived;
  co_await cascade_delete_announcement(std::move(coordinate), event.pubkey, until, HoldingSource::Nip09, archived);
  // Reading the event back decides whether the live repository may be replaced. If the read fails
  // or the event is still stored, the function ends here, as a stored announcement must not lose
  // its repository.
  auto still = co_await context_.database->event_by_id(event.id);
  if (!still) {
    VESK_LOG_WARN(kTarget, "No-active-state transition could not verify announcement deletion", field("owner", owner),
                  field("identifier", identifier), field("event_id", event.id.hex()),
                  field("error", still.error().display()));
    co_return;
  }
  if (*still) {
    VESK_LOG_WARN(kTarget, "No-active-state transition left announcement in main DB; preserving live repository",
                  field("owner", owner), field("identifier", identifier), field("event_id", event.id.hex()));
    co_return;
  }
  auto repo = repo_path_for_owner_and_identifier(owner_directory_component(event.pubkey), identifier);
  if (!repo) co_return;
  std::string family = identifier;
  auto replaced = co_await replace_live_repo_with_empty_purgatory_repo(*repo, std::move(family));
  // Logged only: the announcement is still offered to the purgatory below.
  if (!replaced)
    VESK_LOG_WARN(kTarget, "No-active-state transition could not create empty purgatory repository",
                  field("owner", owner), field("identifier", identifier), field("repo", repo->string()),
                  field("error", replaced.error().display()));
  // A newer version the owner sent meanwhile, held for its git data, stays
  // what the purgatory holds for the repository.
  auto held = context_.purgatory ? context_.purgatory->find_announcement(event.pubkey, identifier) : std::nullopt;
  // Only a strictly newer held version wins. With this event from 1200, a held one from 1201
  // stays, while one from 1200 or earlier does not stop this event from being added.
  if (context_.purgatory && !(held && held->event.created_at > event.created_at)) {
    const std::set<std::string> relays(announcement.relays.begin(), announcement.relays.end());
    context_.purgatory->add_announcement(event, identifier, event.pubkey, *repo, relays);
  }
  VESK_LOG_INFO(kTarget, "No active authorized state remains; moved announcement scope to purgatory",
                field("owner", owner), field("identifier", identifier));
}

}  // namespace vesk::nostr::lifecycle::deletion
