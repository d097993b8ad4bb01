// The fail-safe delete path: the one road by which the deletion lifecycle
// removes events from the main database. Each matched event is first held
// in the holding store with its record, each announcement first has its
// repository archived, and only the events whose copies succeeded are then
// deleted, by id. A live repository goes only once no stored announcement
// serves it any more.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/git/repository_folder.hpp"
#include "src/nostr/lifecycle/deletion/policy.hpp"
#include "src/promotion/family_lease.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::archival";
constexpr pn::Kind kAnnouncementKind = 30617;

bool is_pull_request(const pn::Event& event) { return event.kind == 1618 || event.kind == 1619; }

struct RepoScope {
  pn::PublicKey owner;
  std::string identifier;
  friend bool operator<(const RepoScope& a, const RepoScope& b) {
    return std::tie(a.owner, a.identifier) < std::tie(b.owner, b.identifier);
  }
};

}  // namespace

asio::awaitable<DeletionOutcome> DeletionPolicy::archive_and_delete_filter(pn::Filter filter,
                                                                           HoldingMetadata holding_template,
                                                                           ArchivedIds& archived, std::string reason,
                                                                           LiveRepoScopes* defer_repo_removal) {
  DeletionOutcome outcome;
  auto matched = co_await context_.database->query(std::move(filter));
  if (!matched) {
    VESK_LOG_WARN(kTarget, "Failed to query deletion targets", field("error", matched.error().display()),
                  field("op", reason));
    outcome.failures = 1;
    co_return outcome;
  }
  if (matched->empty()) co_return outcome;

  std::set<RepoScope> scopes;
  std::vector<pn::EventId> doomed;
  for (const auto& event : *matched) {
    HoldingMetadata record = holding_template;
    if (is_pull_request(event)) {
      if (auto scope = pr_event_primary_announcement_scope(event)) {
        if (!record.coordinate) record.coordinate = scope->coordinate;
        if (!record.identifier) record.identifier = scope->identifier;
        if (!record.owner_pubkey) record.owner_pubkey = scope->owner_hex;
      }
    }
    if (event.kind == kAnnouncementKind) {
      if (auto identifier = identifier_from_event(event)) {
        record.identifier = *identifier;
        record.owner_pubkey = event.pubkey.hex();
        const auto npub = owner_directory_component(event.pubkey);
        if (!record.archive) {
          std::string archive_owner = npub;
          std::string archive_identifier = *identifier;
          auto made = co_await ensure_repo_archive(std::move(archive_owner), std::move(archive_identifier),
                                                   record.deleted_at);
          record.archive = std::move(made);
        }
        const bool exists = repo_exists_for_owner_and_identifier(npub, *identifier);
        if (exists && !record.archive) {
          VESK_LOG_WARN(kTarget, "Skipping announcement deletion because git archival failed (fail-safe preservation)",
                        field("event_id", event.id.hex()), field("owner", event.pubkey.hex()),
                        field("identifier", *identifier), field("op", reason));
          ++outcome.skipped;
          continue;
        }
        if (record.archive) scopes.insert(RepoScope{event.pubkey, *identifier});
      }
    }
    if (archived.contains(event.id)) {
      doomed.push_back(event.id);
      continue;
    }
    if (!context_.holding) {
      VESK_LOG_WARN(kTarget, "Skipping main-DB deletion because holding archival failed",
                    field("error", "no holding store"), field("event_id", event.id.hex()), field("op", reason));
      ++outcome.skipped;
      continue;
    }
    pn::Event copy = event;
    auto held = co_await context_.holding->archive_event(std::move(copy), std::move(record));
    if (!held) {
      VESK_LOG_WARN(kTarget, "Skipping main-DB deletion because holding archival failed",
                    field("error", held.error().display()), field("event_id", event.id.hex()), field("op", reason));
      ++outcome.skipped;
      continue;
    }
    archived.insert(event.id);
    if (is_pull_request(event)) {
      pn::Event pr = event;
      co_await delete_pr_event_git_refs(std::move(pr));
    }
    doomed.push_back(event.id);
  }
  if (doomed.empty()) co_return outcome;

  pn::Filter by_id;
  for (const auto& id : doomed) by_id.add_id(id);
  auto deleted = co_await context_.database->delete_events(std::move(by_id));
  if (!deleted) {
    VESK_LOG_WARN(kTarget, "Failed to delete events from main DB", field("error", deleted.error().display()),
                  field("op", reason));
    ++outcome.failures;
    co_return outcome;
  }
  for (const auto& scope : scopes) {
    if (defer_repo_removal) {
      defer_repo_removal->emplace(scope.owner, scope.identifier);
      continue;
    }
    std::string identifier = scope.identifier;
    std::string op = reason;
    co_await remove_live_repo_if_announcement_scope_unserved(scope.owner, std::move(identifier), std::move(op));
  }
  // Ids, not events: one id may have matched twice.
  DeletionOutcome counted;
  counted.main_db_deleted = std::set<pn::EventId>(doomed.begin(), doomed.end()).size();
  outcome += counted;
  co_return outcome;
}

asio::awaitable<void> DeletionPolicy::remove_live_repo_if_announcement_scope_unserved(pn::PublicKey owner,
                                                                                      std::string identifier,
                                                                                      std::string op) const {
  const auto owner_hex = owner.hex();
  pn::Filter served;
  served.add_kind(kAnnouncementKind).add_author(owner).add_tag('d', identifier);
  auto remaining = co_await context_.database->query(std::move(served));
  if (!remaining) {
    VESK_LOG_WARN(kTarget, "Could not verify announcement scope deletion; preserving live git repository",
                  field("owner", owner_hex), field("identifier", identifier),
                  field("error", remaining.error().display()), field("op", op));
    co_return;
  }
  if (!remaining->empty()) {
    VESK_LOG_DEBUG(kTarget, "Preserving live git repository because announcement scope is still served",
                   field("owner", owner_hex), field("identifier", identifier), field("remaining", remaining->size()),
                   field("op", op));
    co_return;
  }
  auto repo = repo_path_for_owner_and_identifier(owner_directory_component(owner), identifier);
  if (!repo) co_return;

  struct Removal {
    bool existed = false;
    std::string error;         // removing the repository
    std::string parent_error;  // removing the emptied owner directory
  };
  auto job = [root = git_root_, repo = *repo]() -> Removal {
    Removal r;
    auto gone = git::remove_repository_folder(root, repo);
    if (!gone) {
      r.existed = true;
      r.error = gone.error().display();
      return r;
    }
    r.existed = *gone;
    if (!r.existed) return r;
    if (::rmdir(repo.parent_path().c_str()) != 0 && errno != ENOENT && errno != ENOTEMPTY && errno != EEXIST)
      r.parent_error = std::strerror(errno);
    return r;
  };
  // The view goes under its family's lease, so that no object copy or
  // compaction is halfway through it.
  auto removed = co_await git::sync::run_under_family_lease(*repo, std::move(job));
  if (!removed) {
    VESK_LOG_WARN(kTarget, "Failed to remove live git repository after announcement deletion",
                  field("owner", owner_hex), field("identifier", identifier), field("repo", repo->string()),
                  field("error", removed.error().display()), field("op", op));
    co_return;
  }
  if (!removed->existed) co_return;
  if (!removed->error.empty()) {
    VESK_LOG_WARN(kTarget, "Failed to remove live git repository after announcement deletion",
                  field("owner", owner_hex), field("identifier", identifier), field("repo", repo->string()),
                  field("error", removed->error), field("op", op));
    co_return;
  }
  if (!removed->parent_error.empty())
    VESK_LOG_DEBUG(kTarget, "Could not remove empty repository owner directory", field("owner", owner_hex),
                   field("identifier", identifier), field("parent", repo->parent_path().string()),
                   field("error", removed->parent_error), field("op", op));
  VESK_LOG_INFO(kTarget, "Removed live git repository after announcement deletion", field("owner", owner_hex),
                field("identifier", identifier), field("repo", repo->string()), field("op", op));
}

}  // namespace vesk::nostr::lifecycle::deletion
