/*
 * Decides whether a repository state event is refused, applied to the git repositories or held
 * until its commits arrive. A new event is validated, then checked against the announcements of
 * its identifier and their maintainers, then looked up in the database. If a repository already
 * has the commits, the state is applied under the family's write lease after its data is read
 * again; otherwise the event goes to purgatory. An acceptance carries a hold that keeps the
 * event's place before deletion requests until it is saved. Blocking git work is handed to
 * run_blocking.
 */
#include "src/nostr/policy/state_policy.hpp"

#include <algorithm>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/nostr/tags.hpp"
#include "src/authorization/fetch.hpp"
#include "src/authorization/latest_state.hpp"
#include "src/git/commands.hpp"
#include "src/git/history.hpp"
#include "src/git/staging/promote.hpp"
#include "src/nostr/events/validate.hpp"
#include "src/nostr/policy/held_duplicate.hpp"
#include "src/promotion/family_lease.hpp"
#include "src/promotion/process.hpp"
#include "src/util/test_seams.hpp"

namespace vesk::nostr::policy {

namespace {

namespace pn = platform::nostr;
using platform::relay::PolicyResult;

constexpr const char* kTarget = "vesk_quorl::policy::state";
// Thirty minutes: the least time a held announcement has left once a state that relies on it
// arrives.
constexpr std::chrono::seconds kHeldExtension{1800};

void log_parse_fail(const pn::Event& event, const std::string& reason) {
  // The event may have failed validation for lack of an identifier, so the log line must cope with
  // none.
  auto repo = pn::identifier(event);
  VESK_LOG_WARN(kTarget, "[PARSE_FAIL] kind=" + std::to_string(event.kind) + " event_id=" + event.id.hex().substr(0, 12) +
                             "... reason=\"" + reason + "\" repo=" + (repo ? std::string(*repo) : "unknown") +
                             " npub=" + pn::encode_npub(event.pubkey));
}

// A branch and a tag at the same commit give one entry, so history is not checked twice for it.
std::vector<std::string> required_commits(const events::RepositoryState& state) {
  std::vector<std::string> commits;
  for (const auto& b : state.branches) commits.push_back(b.commit);
  for (const auto& t : state.tags) commits.push_back(t.commit);
  std::sort(commits.begin(), commits.end());
  // unique drops only equal neighbours, so the sort has to come first.
  commits.erase(std::unique(commits.begin(), commits.end()), commits.end());
  return commits;
}

constexpr const char* kNotApplied = "State could not be applied to the repositories";

// Blocking, under the family's lease: the stored states, and beside them
// every held state newer than `state` whose commits have landed in one of the
// repositories. Such a state came with a push that already moved the refs,
// or is being promoted and will be stored in a moment; either way it, not
// `state`, is what those repositories follow.
git::authorization::RepositoryData with_landed_states(const git::authorization::RepositoryData& data,
                                                      const events::RepositoryState& state,
                                                      const std::vector<pn::Event>& held,
                                                      const std::filesystem::path& root) {
  // Works on a copy: the caller still uses its own data after the refs have been applied.
  git::authorization::RepositoryData out = data;
  for (const auto& event : held) {
    auto parsed = events::RepositoryState::from_event(event);
    // Held states that do not parse, or are not newer than the one being applied, have no say in
    // what the repositories follow.
    if (!parsed || !git::authorization::state_is_newer(*parsed, state)) continue;
    // A newer held state whose commits are in none of the repositories is left out, so it does not
    // stop an older state that can be applied now.
    if (StatePolicy::find_repo_with_git_data(root, state.identifier, data.announcements, required_commits(*parsed)))
      out.states.push_back(std::move(*parsed));
  }
  return out;
}

}  // namespace

std::expected<void, std::string> StatePolicy::validate(const pn::Event& event) { return events::validate_state(event); }

// Returns the first repository, in the order of the announcements, that has the complete history
// of the commits; the owner need not be the state's author. Nothing is returned when no single
// repository has it all, even if two of them would together. It touches the disk and runs git
// checks, so coroutines call it through run_blocking.
std::optional<std::filesystem::path> StatePolicy::find_repo_with_git_data(
    const std::filesystem::path& git_data_path, const std::string& identifier,
    const std::vector<events::RepositoryAnnouncement>& announcements, const std::vector<std::string>& commits) {
  for (const auto& a : announcements) {
    // For the identifier "tool" this is the root, then the owner's npub, then "tool.git".
    auto path = git_data_path / a.owner_npub() / (identifier + ".git");
    std::error_code ec;
    // With the error code a path that can't be examined counts as missing instead of throwing.
    if (!std::filesystem::exists(path, ec)) continue;
    if (git::history_complete(path, commits)) return path;
  }
  return std::nullopt;
}

// Joins stored and held announcements, so a state can be judged while the announcement it depends
// on is itself still held.
boost::asio::awaitable<std::expected<git::authorization::RepositoryData, std::string>> StatePolicy::repository_data(
    const std::string& identifier) const {
  auto data = co_await git::authorization::fetch_repository_data_excluding_purgatory(*deps_.database, identifier);
  if (!data) co_return data;
  // Held announcements count too, unless that owner already has a stored one.
  for (auto& held : deps_.purgatory->announcements_for_identifier(identifier)) {
    // The list grows inside this loop, so of several held announcements by one owner only the
    // first that parses is added.
    const bool stored = std::any_of(data->announcements.begin(), data->announcements.end(),
                                    [&](const events::RepositoryAnnouncement& a) { return a.event.pubkey == held.pubkey; });
    if (stored) continue;
    // Held announcements that do not parse are left out without failing the read.
    if (auto parsed = events::RepositoryAnnouncement::from_event(std::move(held))) data->announcements.push_back(*parsed);
  }
  co_return data;
}

// Looks for a repository whose owner accepts this author but whose refs differ from the state,
// then for one that can supply the commits. If the repositories of A and B both follow the author
// and only B's lacks the branch, B's makes the search go on and A's path may be returned. Nothing
// is returned when no repository is behind, or none has the commits.
std::optional<std::filesystem::path> StatePolicy::source_for_pending_maintainer(
    const std::filesystem::path& git_data_path, const events::RepositoryState& state,
    const git::authorization::RepositoryData& data, const std::vector<std::string>& commits,
    const git::sync::RepositorySync& sync) {
  const std::string author = state.event.pubkey.hex();
  const auto maintainers = git::authorization::collect_state_maintainers_by_coordinate(data.announcements);
  bool lacking = false;
  for (const auto& a : data.announcements) {
    // An owner without a maintainer set, or whose set lacks the author, does not follow this
    // state, so that repository is not compared.
    auto keys = maintainers.find(a.event.pubkey.hex());
    if (keys == maintainers.end() || std::find(keys->second.begin(), keys->second.end(), author) == keys->second.end())
      continue;
    // Only the newest state of an owner's maintainers is that owner's truth.
    if (sync.is_latest_authorized_state && !sync.is_latest_authorized_state(state, keys->second, data.states)) continue;
    const auto repo = git_data_path / a.owner_npub() / (state.identifier + ".git");
    std::error_code ec;
    // A repository that has not been created yet does not count as behind.
    if (!std::filesystem::is_directory(repo, ec)) continue;
    // One repository that is behind is enough; the caller then applies the state through the usual
    // path, not to this one alone.
    if (!refs_match(repo, state)) {
      lacking = true;
      break;
    }
  }
  // Ends the common case of a repeated event before the history checks are made.
  if (!lacking) return std::nullopt;
  return find_repo_with_git_data(git_data_path, state.identifier, data.announcements, commits);
}

// Checks only the refs the state lists. With main listed at commit X, a repository with main at X
// and a further branch matches; one with main at Y, or without main, does not.
bool StatePolicy::refs_match(const std::filesystem::path& repo, const events::RepositoryState& state) {
  auto at = [&](const std::string& ref, const std::string& value) {
    if (value.starts_with("ref: ")) return true;  // symbolic values are not applied
    auto current = git::get_ref_commit(repo, ref);
    return current && *current == value;
  };
  for (const auto& b : state.branches)
    if (!at("refs/heads/" + b.name, b.commit)) return false;
  for (const auto& t : state.tags)
    if (!at("refs/tags/" + t.name, t.commit)) return false;
  return true;
}

// Applies a state whose commits are in `source`. The order matters: take the place beside deletion
// requests, store the history, take the lease, read the data again, move the refs, release the
// lease, and only then tell others. `state` is held by reference across the waits, so the caller
// must keep it alive. An error is the refusal to send; success returns the hold for the save.
boost::asio::awaitable<std::expected<std::shared_ptr<JudgedHold>, PolicyResult>> StatePolicy::apply_with_git_data(
    const events::RepositoryState& state, std::filesystem::path source, bool only_while_held,
    lifecycle::PromotionStart start, lifecycle::RequestTicket ticket) const {
  const std::string id_hex = state.event.id.hex();
  // A deletion request that reads the identifier's stored states waits for
  // this place (held until the event is saved), or this road for it.
  auto hold = std::make_shared<JudgedHold>();
  // Carries the moment before the first read along with the hold, so that requests recorded since
  // then can be recognised at the save.
  hold->ticket = ticket;
  // Without a deletion service there are no requests to be ordered against, and the hold has no
  // place.
  if (deps_.deletion) hold->place = co_await deps_.deletion->begin_promotion(state.identifier, start);
  // Done before the lease is taken and before refs move, so a failure here leaves the refs as they
  // were.
  if (auto promoted = co_await git::staging::promote_state(source, state); !promoted)
    co_return std::unexpected(platform::relay::policy_refuse("error", "State history could not be stored durably"));
  co_await test_seams::pause_point_async("state_policy_before_lease");

  // What was read when the event arrived may be stale by now: a push, or
  // another state, may have moved the refs since. Which state is the newest
  // is decided again under the family's write lease, where no push and no
  // promotion of the family can run. The lease comes after any repository
  // lock and before git's ref locks, as for a push; this path takes no
  // repository lock, so nothing here waits for one while holding the lease.
  auto lease = co_await git::sync::lease_family_of(source);
  if (!lease) {
    VESK_LOG_WARN(kTarget, "Could not take the family write lease to apply a state event",
                  platform::log::field("event_id", id_hex), platform::log::field("error", lease.error().display()));
    // The cause goes to the log; the sender gets only the general text.
    co_return std::unexpected(platform::relay::policy_refuse("error", kNotApplied));
  }
  co_await test_seams::pause_point_async("state_policy_under_lease");
  // A held entry that left purgatory meanwhile (a deletion took it out, or
  // a promotion released it) is no longer this road's to apply.
  if (only_while_held && !deps_.purgatory->has_state(state.identifier, state.event.id)) {
    VESK_LOG_DEBUG(kTarget, "Held state event left purgatory before it was applied",
                   platform::log::field("event_id", id_hex), platform::log::field("identifier", state.identifier));
    co_return std::unexpected(platform::relay::policy_refuse("invalid", "no longer held in purgatory"));
  }
  auto data = co_await repository_data(state.identifier);
  if (!data) {
    VESK_LOG_WARN(kTarget, "Could not read the repository data to apply a state event",
                  platform::log::field("event_id", id_hex), platform::log::field("error", data.error()));
    co_return std::unexpected(platform::relay::policy_refuse("error", kNotApplied));
  }
  // Read under the lease like the stored data, so a state held since this event arrived is taken
  // into account.
  auto held = deps_.purgatory->state_events(state.identifier);
  // `state`, `data` and the sync settings are captured by reference. They stay valid because this
  // coroutine waits for the blocking work to end before it goes on.
  auto apply = [&state, source, &data, held = std::move(held), root = deps_.git_data_path, &sync = deps_.sync] {
    return git::process::process_state_with_git_data(state, source, with_landed_states(*data, state, held, root),
                                                     root, sync);
  };
  auto applied = co_await platform::async::run_blocking(std::move(apply));
  // Given back before the callback below, which would otherwise keep pushes and promotions of the
  // family waiting.
  lease->reset();
  if (applied.errors.empty())
    VESK_LOG_INFO(kTarget, "Processed state event with git data already available",
                  platform::log::field("identifier", state.identifier), platform::log::field("event_id", id_hex),
                  platform::log::field("repos_synced", applied.repos_synced),
                  platform::log::field("refs_created", applied.refs_created),
                  platform::log::field("refs_updated", applied.refs_updated),
                  platform::log::field("refs_deleted", applied.refs_deleted));
  else
    for (const auto& error : applied.errors)
      VESK_LOG_WARN(kTarget, "Error processing state event", platform::log::field("event_id", id_hex),
                    platform::log::field("error", error));
  // Nothing is announced when no repository was changed. Otherwise the list names the repository
  // of each announcement, not just those that were synced.
  if (deps_.newly_available && applied.repos_synced > 0) {
    std::vector<std::filesystem::path> repos;
    for (const auto& a : data->announcements)
      repos.push_back(deps_.git_data_path / a.owner_npub() / (state.identifier + ".git"));
    co_await deps_.newly_available(std::move(repos));
  }
  // The place in line lasts as long as someone keeps this pointer, so dropping it before the save
  // would let a deletion request in between.
  co_return hold;
}

boost::asio::awaitable<PolicyResult> StatePolicy::admit(pn::Event event, bool synced,
                                                       lifecycle::PromotionStart start) const {
  if (auto ok = validate(event); !ok) {
    log_parse_fail(event, ok.error());
    co_return platform::relay::policy_refuse("invalid", ok.error());
  }
  // A fresh arrival is neither a re-judged entry nor quiet: an event that is already held is
  // answered as a duplicate, and refusals are logged as warnings.
  auto result = co_await process_state_event(event, Options{synced, false, false, start});
  if (!result) {
    log_parse_fail(event, result.error());
    co_return platform::relay::policy_refuse("invalid", result.error());
  }
  co_return std::move(*result);
}

// The event is taken by value because it is needed after many suspensions. The checks run from
// cheap to costly: purgatory, announcements and author, database, git history.
boost::asio::awaitable<std::expected<PolicyResult, std::string>> StatePolicy::process_state_event(
    pn::Event event, Options options) const {
  auto parsed = events::RepositoryState::from_event(event);
  if (!parsed) co_return std::unexpected(std::string("Failed to parse state event"));
  const auto& state = *parsed;
  const std::string identifier = state.identifier;
  const std::string id_hex = event.id.hex();
  auto& purgatory = *deps_.purgatory;
  // Before anything is read: a request recorded from here on is looked at
  // again right before the save.
  const auto ticket = deps_.deletion ? deps_.deletion->request_ticket() : lifecycle::RequestTicket{};

  // A repeat of a held event is answered here without a database read. Re-judging has to skip
  // this, since its event is expected to be held.
  if (!options.rejudging_held && purgatory.has_state(identifier, event.id))
    co_return held_duplicate(kTarget, "state event", event.id);

  auto data = co_await repository_data(identifier);
  if (!data) co_return std::unexpected(data.error());
  const auto level = options.quiet ? platform::log::Level::Debug : platform::log::Level::Warn;
  // Held announcements are counted as well, so this refusal means that none is stored or held for
  // the identifier.
  if (data->announcements.empty()) {
    VESK_LOG(level, kTarget, "Rejecting state event: no announcement exists for this repository",
             platform::log::field("event_id", id_hex), platform::log::field("identifier", identifier),
             platform::log::field("author", event.pubkey.hex()));
    co_return platform::relay::policy_refuse("invalid", "no announcement exists for this repository");
  }
  // One announcement that accepts the author is enough; the others do not have to.
  auto coordinates = git::authorization::repository_coordinates_authorized_by(event.pubkey.hex(), data->announcements);
  if (coordinates.empty()) {
    VESK_LOG(level, kTarget, "Rejecting state event: author not in maintainer set of any announcement",
             platform::log::field("event_id", id_hex), platform::log::field("identifier", identifier),
             platform::log::field("author", event.pubkey.hex()),
             platform::log::field("announcements_count", data->announcements.size()));
    co_return platform::relay::policy_refuse("restricted", "author not authorized for this repository");
  }
  VESK_LOG_DEBUG(kTarget, "State event author authorized via maintainer set",
                 platform::log::field("authorized_coordinates", coordinates.size()));
  // Only held announcements that accept this author get more time. It happens before the database
  // lookup, so a state that turns out to be stored extends them too.
  for (const auto& c : coordinates) {
    auto owner = pn::parse_public_key(c.owner);
    if (owner && purgatory.has_purgatory_announcement(*owner, identifier)) {
      purgatory.extend_announcement_expiry(*owner, identifier, kHeldExtension);
      VESK_LOG_DEBUG(kTarget, "Extended purgatory announcement expiry due to state event arrival",
                     platform::log::field("selected_pubkey", owner->hex()));
    }
  }

  auto stored = co_await deps_.database->check_id(event.id);
  if (!stored) co_return std::unexpected("Database query failed: " + stored.error().display());
  const auto commits = required_commits(state);
  // A stored state can still have work to do: an owner announced later may accept its author while
  // that repository lacks the refs.
  if (*stored == corvex::DatabaseEventStatus::Stored) {
    VESK_LOG_DEBUG(kTarget, "processed state event duplicate (in db): " + id_hex);
    auto pending = [&state, &data, &commits, root = deps_.git_data_path, &sync = deps_.sync] {
      return source_for_pending_maintainer(root, state, *data, commits, sync);
    };
    auto source = co_await platform::async::run_blocking(std::move(pending));
    if (source) {
      VESK_LOG_INFO(kTarget, "Reapplying stored state to a new maintainer repository",
                    platform::log::field("identifier", identifier), platform::log::field("event_id", id_hex));
      // Passes false because a stored state does not have to be in purgatory. No save follows, so
      // the hold is simply dropped on return.
      auto applied = co_await apply_with_git_data(state, *source, false, options.start, ticket);
      if (!applied) co_return std::move(applied).error();
      co_return platform::relay::policy_duplicate("already stored; reapplied to pending maintainer repository");
    }
    co_return platform::relay::policy_duplicate("already have this event");
  }

  // The announcements and commits are borrowed from this coroutine, which stays suspended until
  // the search has ended.
  auto find = [root = deps_.git_data_path, identifier, &data, &commits] {
    return find_repo_with_git_data(root, identifier, data->announcements, commits);
  };
  auto source = co_await platform::async::run_blocking(std::move(find));

  if (source) {
    VESK_LOG_DEBUG(kTarget, "processing state event as git data already available: " + id_hex);
    // When re-judging, the entry must still be held once the lease is taken; otherwise the answer
    // is a refusal and no refs are moved.
    auto applied = co_await apply_with_git_data(state, *source, options.rejudging_held, options.start, ticket);
    if (!applied) co_return std::move(applied).error();
    // The hold travels with the acceptance, so the event keeps its place until it has been saved.
    co_return PolicyResult(platform::relay::PolicyAccept{std::move(*applied)});
  }

  // Re-judging an entry that is already held: it stays as it is.
  if (options.rejudging_held && purgatory.has_state(identifier, event.id))
    co_return platform::relay::policy_hold("won't be served until git data arrives");
  // Comes after the search for git data, so an expired event whose commits have arrived since is
  // still accepted. The same event sent directly is held again; only the synced road is refused,
  // because it would fetch the event anew after each expiry.
  if (options.synced && purgatory.is_expired(event.id)) {
    VESK_LOG_DEBUG(kTarget, "State event previously expired from purgatory (synced), rejecting to prevent re-sync loop");
    co_return platform::relay::policy_refuse("invalid", "previously expired from purgatory without git data");
  }
  purgatory.add_state(event, identifier, event.pubkey,
                      options.synced ? HeldEventSource::Synced : HeldEventSource::Direct);
  VESK_LOG_INFO(kTarget, "state event added to purgatory: eventid: " + id_hex + ", identifier: " + identifier);
  co_return platform::relay::policy_hold("won't be served until git data arrives");
}

}  // namespace vesk::nostr::policy
