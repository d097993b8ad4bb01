// Held (purgatory) targets of a deletion request: announcements, state
// events and pull-request events that wait for their git data. A request
// removes the held entries it names so that no later promotion publishes
// them; a held announcement takes its bare repository with it, unless a
// stored announcement still serves that repository.
#include <algorithm>
#include <utility>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/git/repository_folder.hpp"
#include "src/git/storage/family_key.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/nostr/lifecycle/deletion/policy.hpp"
#include "src/promotion/family_lease.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

// Matches a deletion request against the held entries, gathers the repositories to lock for it,
// takes those locks and removes the entries. purgatory_target_would_be_removed and held_targets
// only read the purgatory, write_after_promotions turns scopes and identifiers into locks, and
// remove_purgatory_targets walks the request's tags and hands announcements to
// evict_purgatory_entry, which also deals with the folder on disk. An entry named by event id goes
// whatever its time, while one named by coordinate goes only if it is no newer than the request.
// The purgatory can change while a coroutine is suspended, so eviction looks its entry up again
// after waiting.
constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::purgatory";

// "a:b:rest" in at most three parts.
std::vector<std::string_view> split3(std::string_view text) {
  // Only the first two colons split, so an identifier may hold colons itself: "30617:ab12:my:repo"
  // gives "30617", "ab12" and "my:repo". Text with fewer colons gives fewer parts, so callers
  // check the count before they read parts[2]. The parts are views into the caller's text and must
  // not outlive it.
  std::vector<std::string_view> parts;
  for (int i = 0; i < 2; ++i) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) break;
    parts.push_back(text.substr(0, colon));
    text.remove_prefix(colon + 1);
  }
  parts.push_back(text);
  return parts;
}

std::optional<pn::EventId> parse_id(std::string_view value) {
  if (value.size() != 64) return std::nullopt;
  auto id = pn::EventId::from_hex(value);
  if (!id) return std::nullopt;
  return *id;
}

}  // namespace

// A dry run for held announcements and states: it changes nothing and stops at the first match.
// Without a purgatory the answer is false.
bool DeletionPolicy::purgatory_target_would_be_removed(const pn::Event& request) const {
  const auto& held = context_.purgatory;
  if (!held) return false;
  const auto author_hex = request.pubkey.hex();
  for (const auto& id : e_tag_ids(request)) {
    for (const auto& coordinate : held->announcement_coordinates()) {
      // The middle part of the coordinate is the owner's key in hex, so entries of other owners
      // are passed over before the lookup. The entry's id must still match, since the coordinate
      // outlives any one version of the announcement.
      auto parts = split3(coordinate);
      if (parts.size() != 3 || parts[1] != author_hex) continue;
      auto entry = held->find_announcement(request.pubkey, parts[2]);
      if (entry && entry->event.id == id) return true;
    }
    for (const auto& identifier : held->state_identifiers())
      for (const auto& state : held->state_events(identifier))
        if (state.pubkey == request.pubkey && state.id == id) return true;
  }
  for (const auto& value : a_tag_coordinates(request)) {
    auto c = parse_coordinate(value);
    if (!c || c->author != request.pubkey) continue;
    if (c->kind == 30618) {
      // A coordinate covers versions up to and including the request's own time: for a request
      // made at 1000, a state from 1000 matches and one from 1001 does not. The author is compared
      // again because states of several authors can share one identifier.
      for (const auto& state : held->state_events(c->identifier))
        if (state.pubkey == request.pubkey && state.created_at <= request.created_at) return true;
    } else if (c->kind == 30617) {
      auto entry = held->find_announcement(request.pubkey, c->identifier);
      if (entry && entry->event.created_at <= request.created_at) return true;
    }
  }
  return false;
}

// Collects what the request's held targets touch, without removing anything: the states by
// identifier, the pull requests, and the repository scopes to lock. A scope is an owner and an
// identifier, and both lists are kept free of duplicates, so an entry named by an "e" and an "a"
// tag appears once.
asio::awaitable<DeletionPolicy::HeldTargets> DeletionPolicy::held_targets(const pn::Event& request) const {
  HeldTargets out;
  const auto& held = context_.purgatory;
  if (!held) co_return out;
  const auto author_hex = request.pubkey.hex();
  auto add_scope = [&](std::string owner_hex, std::string identifier) {
    RepositoryScope scope{std::move(owner_hex), std::move(identifier)};
    if (std::find(out.scopes.begin(), out.scopes.end(), scope) == out.scopes.end()) out.scopes.push_back(scope);
  };
  auto add_state = [&](const std::string& identifier, const pn::Event& state) {
    auto& list = out.states[identifier];
    if (std::none_of(list.begin(), list.end(), [&](const pn::Event& e) { return e.id == state.id; }))
      list.push_back(state);
  };
  // Identifiers whose repositories a push that a held target authorised
  // may be moving.
  std::set<std::string> identifiers;
  for (const auto& id : e_tag_ids(request)) {
    if (auto pr = held->find_pr(id)) {
      // An entry without its event has no author to compare with, so it is passed over just like
      // one signed by somebody else.
      if (!pr->event || pr->event->pubkey != request.pubkey) continue;
      // A pull request's own "a" tags tell which repositories its push may touch. Their
      // identifiers are widened to scopes of every known owner at the end, not just the owner the
      // tag names.
      for (const auto& value : a_tag_coordinates(*pr->event))
        if (auto c = parse_coordinate(value); c && c->kind == 30617) identifiers.insert(c->identifier);
      out.pull_requests.push_back(*pr->event);
      continue;
    }
    for (const auto& coordinate : held->announcement_coordinates()) {
      auto parts = split3(coordinate);
      if (parts.size() != 3 || parts[1] != author_hex) continue;
      auto entry = held->find_announcement(request.pubkey, parts[2]);
      if (entry && entry->event.id == id) add_scope(author_hex, std::string(parts[2]));
    }
    for (const auto& identifier : held->state_identifiers())
      for (const auto& state : held->state_events(identifier))
        if (state.pubkey == request.pubkey && state.id == id) add_state(identifier, state);
  }
  for (const auto& value : a_tag_coordinates(request)) {
    auto c = parse_coordinate(value);
    // Only state coordinates count in this loop; a 30617 coordinate adds no scope here.
    if (!c || c->author != request.pubkey || c->kind != 30618) continue;
    for (const auto& state : held->state_events(c->identifier))
      if (state.pubkey == request.pubkey && state.created_at <= request.created_at) add_state(c->identifier, state);
  }
  // A state is tied to an identifier rather than to one repository, so its identifier is widened
  // in the same way as those of pull requests.
  for (const auto& [identifier, states] : out.states) identifiers.insert(identifier);
  // Any repository of the identifier.
  for (const auto& identifier : identifiers) co_await add_identifier_scopes(identifier, out.scopes);
  co_return out;
}

// Appends a scope for each owner known to announce the identifier, held ones first and then stored
// ones, and leaves out those already in the list. The parameters are references, so the caller has
// to keep both alive until the co_await ends.
asio::awaitable<void> DeletionPolicy::add_identifier_scopes(const std::string& identifier,
                                                            std::vector<RepositoryScope>& scopes) const {
  auto add_scope = [&](std::string owner_hex) {
    RepositoryScope scope{std::move(owner_hex), identifier};
    if (std::find(scopes.begin(), scopes.end(), scope) == scopes.end()) scopes.push_back(std::move(scope));
  };
  if (context_.purgatory)
    for (const auto& announcement : context_.purgatory->announcements_for_identifier(identifier))
      add_scope(announcement.pubkey.hex());
  pn::Filter stored;
  stored.add_kind(30617).add_tag('d', identifier);
  auto found = co_await context_.database->query(std::move(stored));
  if (!found) co_return;  // the held owners' are locked at least
  for (const auto& announcement : *found) add_scope(announcement.pubkey.hex());
}

// Returns holding the place in line and the write locks together; both last as long as the
// returned RequestLocks. With identifiers given, it returns only once no promotion of them is
// under way while the locks are held. The lifecycle locks in the context must be set, as they are
// used here without a check.
asio::awaitable<DeletionPolicy::RequestLocks> DeletionPolicy::write_after_promotions(
    std::vector<RepositoryScope> scopes, std::set<std::string> identifiers, std::set<std::string> cascaded,
    Tombstones::Application* application) const {
  const auto& locks = context_.repository_lifecycle;
  RequestLocks held;
  // Nothing here can be moved by a promotion under way, so the cascaded identifiers are only put
  // in line and the scopes locked, without waiting for promotions.
  if (identifiers.empty()) {
    held.line = locks->line_up(std::move(cascaded));
    held.guards = co_await locks->write_repositories(std::move(scopes));
    co_return held;
  }
  // From here on the cascaded identifiers are treated like the others: lined up, widened to scopes
  // and waited for.
  identifiers.merge(cascaded);
  // Waits for the saves under way from here on, so they wait for it no more.
  if (application) application->aside();
  // In line first: a promotion or push of the identifiers that begins from
  // here on waits for this request, so the wait below ends.
  held.line = locks->line_up(identifiers);
  // Scopes are widened after lining up, so owners are read when new promotions of these
  // identifiers already queue behind this request.
  for (const auto& identifier : identifiers) co_await add_identifier_scopes(identifier, scopes);
  for (bool logged = false;;) {
    // The call consumes its list and the loop may need it again, so each round locks a fresh copy.
    std::vector<RepositoryScope> wanted = scopes;
    held.guards = co_await locks->write_repositories(std::move(wanted));
    // Asked with the locks held, so that a "no" still stands when the caller starts to write.
    // Otherwise the guards are dropped before the wait, so that a promotion needing one of these
    // repositories can finish, and the next round locks and asks again.
    if (!locks->promotion_under_way(identifiers)) co_return held;
    held.guards.clear();
    // True only in the first round, so a request that goes round several times logs its wait once.
    if (!std::exchange(logged, true)) {
      std::string names;
      for (const auto& identifier : identifiers) names += (names.empty() ? "" : ",") + identifier;
      VESK_LOG_INFO(kTarget, "Deletion waits for a promotion under way of its repository", field("identifiers", names));
    }
    std::set<std::string> awaited = identifiers;
    co_await locks->promotions_ended(std::move(awaited));
  }
}

// Handles the tags in their order. Announcements and states that fail the author or time check are
// skipped, and the rest of the tags still count.
asio::awaitable<DeletionOutcome> DeletionPolicy::remove_purgatory_targets(pn::Event request) {
  DeletionOutcome total;
  const auto& held = context_.purgatory;
  if (!held) co_return total;
  // Shared by all tags and by the evictions, so an entry is counted once however often it is
  // named: a state listed by id and also covered by a coordinate adds 1 to the total, not 2.
  ArchivedIds removed;
  const auto author_hex = request.pubkey.hex();
  auto count_new = [&](const pn::EventId& id) {
    if (removed.insert(id).second) ++total.purgatory_removed;
  };
  for (const auto& tag : request.tags) {
    if (tag.size() < 2 || (tag[0] != "a" && tag[0] != "e")) continue;
    const std::string& value = tag[1];
    if (tag[0] == "a") {
      auto parts = split3(value);
      if (parts.size() < 3) continue;
      // The owner named in the coordinate must be the request's author; this is what keeps one
      // author from deleting another's held entries by coordinate.
      if (parts[1].size() != 64 || parts[1] != author_hex) {
        VESK_LOG_DEBUG(kTarget, "Ignoring deletion: coordinate pubkey does not match deletion author",
                       field("coord_pubkey", std::string(parts[1])), field("deletion_author", author_hex));
        continue;
      }
      const std::string identifier(parts[2]);
      if (parts[0] == "30618") {
        std::uint64_t newly = 0;
        for (const auto& state : held->state_events(identifier)) {
          if (state.pubkey != request.pubkey || state.created_at > request.created_at) continue;
          held->remove_state(identifier, state.id);
          if (removed.insert(state.id).second) ++newly;
        }
        if (newly > 0) {
          total.purgatory_removed += newly;
          VESK_LOG_INFO(kTarget, "Deletion request: removed purgatory state event(s) by coordinate",
                        field("identifier", identifier), field("author", author_hex), field("removed", newly));
        }
      } else if (parts[0] == "30617") {
        auto entry = held->find_announcement(request.pubkey, identifier);
        if (!entry) continue;
        if (entry->event.created_at > request.created_at) {
          VESK_LOG_DEBUG(kTarget, "Ignoring deletion: purgatory announcement is newer than deletion request",
                         field("identifier", identifier), field("author", author_hex));
          continue;
        }
        VESK_LOG_INFO(kTarget, "Deletion request: removing purgatory announcement by coordinate",
                      field("identifier", identifier), field("author", author_hex));
        auto step = co_await evict_purgatory_entry(request.pubkey, identifier, removed);
        total += step;
      }
      continue;
    }

    // An event id.
    auto id = parse_id(value);
    // A value that is no event id just falls through: the searches below compare it with full hex
    // ids and find nothing.
    if (id) {
      if (auto pr = held->find_pr(*id)) {
        if (pr->event && pr->event->pubkey == request.pubkey) {
          VESK_LOG_INFO(kTarget, "Deletion request: removing purgatory PR event by event ID", field("event_id", value),
                        field("author", author_hex));
          held->remove_pr(*id);
          count_new(*id);
        }
        // An id held as a pull request is settled here even when nothing was removed, because its
        // event is absent or has another author.
        continue;
      }
    }
    bool done = false;
    for (const auto& coordinate : held->announcement_coordinates()) {
      auto parts = split3(coordinate);
      if (parts.size() != 3 || parts[1] != author_hex) continue;
      const std::string identifier(parts[2]);
      auto entry = held->find_announcement(request.pubkey, identifier);
      if (!entry || entry->event.id.hex() != value) continue;
      VESK_LOG_INFO(kTarget, "Deletion request: removing purgatory announcement by event ID", field("event_id", value),
                    field("identifier", identifier), field("author", author_hex));
      auto step = co_await evict_purgatory_entry(request.pubkey, identifier, removed);
      total += step;
      done = true;
      break;
    }
    // The states are searched only when no held announcement had this id; an event id names one
    // event, so the first match ends the search.
    if (done) continue;
    for (const auto& identifier : held->state_identifiers()) {
      for (const auto& state : held->state_events(identifier)) {
        if (state.pubkey != request.pubkey || state.id.hex() != value) continue;
        VESK_LOG_INFO(kTarget, "Deletion request: removing purgatory state event by event ID",
                      field("event_id", value), field("identifier", identifier), field("author", author_hex));
        held->remove_state(identifier, state.id);
        count_new(state.id);
        done = true;
        break;
      }
      if (done) break;
    }
  }
  co_return total;
}

// Asks the database for an announcement by this owner with this identifier. Any version counts,
// whatever its id or time.
asio::awaitable<bool> DeletionPolicy::stored_announcement_serves(const pn::PublicKey& owner,
                                                                 const std::string& identifier) const {
  pn::Filter served;
  served.add_kind(30617).add_author(owner).add_tag('d', identifier);
  auto found = co_await context_.database->query(std::move(served));
  // Unsure counts as served: the repository stays.
  co_return !found || !found->empty();
}

// Deletes the folder if no stored announcement needs it, then drops the held announcement, and
// with the last one of the identifier its held states too. Ids already in removed are not counted
// again, and since that set is a reference the caller must await this call directly.
asio::awaitable<DeletionOutcome> DeletionPolicy::evict_purgatory_entry(pn::PublicKey owner, std::string identifier,
                                                                       ArchivedIds& removed) {
  DeletionOutcome outcome;
  const auto& held = context_.purgatory;
  if (!held) co_return outcome;
  if (auto entry = held->find_announcement(owner, identifier)) {
    // The held announcement may be a newer version of a repository the
    // relay serves: that repository stays.
    const bool served = co_await stored_announcement_serves(owner, identifier);
    const auto path = entry->view_path;
    if (served) {
      VESK_LOG_INFO(kTarget, "Kept repository of deletion-requested purgatory announcement: a stored announcement serves it",
                    field("path", path.string()));
    } else {
      // The folder work blocks, so it runs through run_blocking with its own copies of root and
      // path. A failure is counted in the outcome but does not stop the eviction: the held entry
      // still goes, so it can't be promoted later.
      auto job = [root = git_root_, path] { return git::remove_repository_folder(root, path); };
      auto result = co_await platform::async::run_blocking(std::move(job));
      if (!result) {
        VESK_LOG_WARN(kTarget, "Failed to delete bare repository during deletion request processing",
                      field("path", path.string()), field("error", result.error().display()));
        outcome.failures = 1;
      } else if (*result) {
        VESK_LOG_INFO(kTarget, "Deleted bare repository for deletion-requested purgatory announcement",
                      field("path", path.string()));
      }
    }
  }
  // Looked up afresh because the entry may have gone or been replaced during the waits above; the
  // id counted is that of the entry removed now.
  if (auto again = held->find_announcement(owner, identifier))
    if (removed.insert(again->event.id).second) ++outcome.purgatory_removed;
  held->remove_announcement(owner, identifier);
  // Held states belong to the identifier, not to one owner. While another owner's announcement of
  // it is still held they stay, since they may be meant for that repository.
  if (!held->announcements_for_identifier(identifier).empty()) co_return outcome;
  for (const auto& state : held->state_events(identifier))
    if (removed.insert(state.id).second) ++outcome.purgatory_removed;
  held->remove_state_events(identifier);
  co_return outcome;
}

asio::awaitable<platform::Result<void>> DeletionPolicy::replace_live_repo_with_empty_purgatory_repo(
    fs::path path, std::string identifier) const {
  // Removal and creation form one job under one family lease, so nothing that takes the same lease
  // sees the path between the two steps. If the removal fails the job ends there, and no view is
  // created over the old folder.
  auto job = [path, identifier, root = git_root_]() -> platform::Result<void> {
    if (auto removed = git::remove_repository_folder(root, path); !removed)
      return platform::fail(
          std::move(removed).error().context("failed to remove live bare repository " + path.string()));
    git::storage::LocalGitStorage storage(root);
    VESK_TRY(auto key, git::storage::FamilyKey::sha1(identifier));
    return storage.create_thin_view(key, path);
  };
  auto replaced = co_await git::sync::run_under_family_lease(path, std::move(job));
  // Two results are nested: the outer one tells whether the job ran under its lease, the inner one
  // whether the job itself succeeded. Both errors reach the caller.
  if (!replaced) co_return platform::fail(std::move(replaced).error());
  co_return std::move(*replaced);
}

}  // namespace vesk::nostr::lifecycle::deletion
