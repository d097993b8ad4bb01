// Held events back into the main database during a recovery. Each held
// event passes the deletion gate as an incoming copy would: what a stored
// request still covers stays deleted (a pull request then loses its refs),
// the rest is saved again and a pull request gets refs/nostr/<id> back in
// every repository that holds its commit. Nothing here touches the holding
// store; the caller removes the records reported done.
#include <fmt/format.h>

#include <mutex>
#include <system_error>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/git/commands.hpp"
#include "src/git/history.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/promotion/family_lease.hpp"
#include "src/quorl06/paths.hpp"

namespace vesk::nostr::lifecycle::deletion {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::log::field;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::nostr::lifecycle::deletion::recovery";

bool is_pr_kind(pn::Kind kind) { return kind == 1618 || kind == 1619; }

enum class RefStep { Skipped, Done, Failed };
struct RefAttempt {
  RefStep step = RefStep::Skipped;
  std::string error;
};

// `change` on `repo` when it is a directory (and `needs_commit` is present
// there), under its family's lease and, for a contributor repository, under
// its entry of the contributor lock table, so that no emptied-repository
// removal runs in between.
template <class Change>
asio::awaitable<RefAttempt> change_ref_in(fs::path repo, fs::path git_root, std::shared_ptr<quorl06::PrsRepoLocks> locks,
                                          std::optional<std::string> needs_commit, Change change) {
  auto is_dir = [repo] {
    std::error_code ec;
    return fs::is_directory(repo, ec) && !ec;
  };
  const bool present = co_await platform::async::run_blocking(std::move(is_dir));
  if (!present) co_return RefAttempt{};
  auto job = [repo, git_root, locks, needs_commit, change]() -> RefAttempt {
    std::error_code ec;
    if (!fs::is_directory(repo, ec) || ec) return {};
    std::shared_ptr<quorl06::PrsPathState> state;
    if (locks && quorl06::paths::is_prs_repo_path(repo, git_root)) state = locks->path_state(repo);
    std::unique_lock<std::mutex> held;
    if (state) held = std::unique_lock(state->mu);
    if (needs_commit && !git::commit_history_complete(repo, *needs_commit)) return {};
    auto changed = change(repo);
    if (!changed) return {RefStep::Failed, changed.error()};
    return {RefStep::Done, {}};
  };
  auto attempted = co_await git::sync::run_under_family_lease(repo, std::move(job));
  if (!attempted) co_return RefAttempt{RefStep::Failed, attempted.error().display()};
  co_return std::move(*attempted);
}

}  // namespace

std::optional<std::string> DeletionService::pr_event_commit(const pn::Event& event) {
  for (const auto& tag : event.tags)
    if (tag.size() >= 2 && tag[0] == "c") return tag[1];
  return std::nullopt;
}

std::set<std::pair<pn::PublicKey, std::string>> DeletionService::pr_event_announcement_scopes(const pn::Event& event) {
  std::set<std::pair<pn::PublicKey, std::string>> out;
  for (const auto& value : DeletionPolicy::a_tag_coordinates(event)) {
    if (!value.starts_with("30617:")) continue;
    if (auto c = DeletionPolicy::parse_coordinate(value); c && c->kind == 30617) out.emplace(c->author, c->identifier);
  }
  return out;
}

std::set<std::string> DeletionService::pr_event_identifiers(const pn::Event& event) {
  std::set<std::string> out;
  for (auto& [owner, identifier] : pr_event_announcement_scopes(event)) out.insert(identifier);
  return out;
}

asio::awaitable<std::set<fs::path>> DeletionService::pr_target_repo_paths_for_recovery(const pn::Event& event) {
  // The same places a deletion removes the ref from: the announced owners'
  // repositories, those of every announcement of the identifiers, and this
  // service's contributor repositories the clone tags name.
  pn::Event copy = event;
  auto paths = co_await policy_.collect_normal_repo_paths_for_pr_event(std::move(copy));
  paths.merge(policy_.collect_quorl06_repo_paths_for_pr_event(event));
  co_return paths;
}

asio::awaitable<platform::Result<bool>> DeletionService::restore_pr_git_refs_for_recovered_event(const pn::Event& event) {
  if (!is_pr_kind(event.kind)) co_return true;
  const std::string id_hex = event.id.hex();
  auto commit = pr_event_commit(event);
  if (!commit) {
    VESK_LOG_WARN(kTarget, "Recovery could not restore PR git ref: event missing c-tag", field("event_id", id_hex));
    co_return false;
  }
  const std::string ref_name = "refs/nostr/" + id_hex;
  auto candidates = co_await pr_target_repo_paths_for_recovery(event);
  bool restored = false;
  for (const auto& path : candidates) {
    auto write = [ref_name, oid = *commit](const fs::path& repo) { return git::update_ref(repo, ref_name, oid); };
    fs::path repo = path;
    fs::path root = context_.git_root();
    std::optional<std::string> needs = *commit;
    auto locks = context_.prs_locks;
    auto attempt = co_await change_ref_in(std::move(repo), std::move(root), std::move(locks), std::move(needs),
                                          std::move(write));
    if (attempt.step == RefStep::Failed)
      co_return platform::fail(
          fmt::format("failed to restore PR ref {} -> {} in {}: {}", ref_name, *commit, path.string(), attempt.error));
    if (attempt.step == RefStep::Done) restored = true;
  }
  if (!restored)
    VESK_LOG_WARN(kTarget, "Recovery did not find a repository with commit needed to restore PR ref",
                  field("event_id", id_hex), field("ref_name", ref_name), field("commit", *commit));
  co_return restored;
}

asio::awaitable<void> DeletionService::cleanup_pr_git_refs_for_tombstoned_event(const pn::Event& event) {
  if (!is_pr_kind(event.kind)) co_return;
  const std::string id_hex = event.id.hex();
  const std::string ref_name = "refs/nostr/" + id_hex;
  auto candidates = co_await pr_target_repo_paths_for_recovery(event);
  for (const auto& path : candidates) {
    auto remove = [ref_name](const fs::path& repo) { return git::delete_ref(repo, ref_name); };
    fs::path repo = path;
    fs::path root = context_.git_root();
    std::optional<std::string> needs;
    auto locks = context_.prs_locks;
    auto attempt = co_await change_ref_in(std::move(repo), std::move(root), std::move(locks), std::move(needs),
                                          std::move(remove));
    if (attempt.step == RefStep::Failed)
      VESK_LOG_DEBUG(kTarget, "Recovery tombstone cleanup: PR git ref not deleted for this repository",
                     field("event_id", id_hex), field("repo", path.string()), field("ref_name", ref_name),
                     field("error", attempt.error));
  }
}

asio::awaitable<DeletionService::RecordSplit> DeletionService::restore_events_from_holding(
    const std::vector<RecoveryMetadataRecord>& records) {
  RecordSplit split;
  for (const auto& record : records) {
    if (!record.archived_event_id) {
      split.to_clean_up.push_back(record);
      continue;
    }
    const std::string event_id = record.archived_event_id->hex();
    auto loaded = co_await context_.holding->archived_event(*record.archived_event_id);
    if (!loaded) {
      VESK_LOG_ERROR(kTarget, "Recovery failed to load holding payload event", field("error", loaded.error().display()),
                     field("event_id", event_id));
      split.to_keep.push_back(record);
      continue;
    }
    if (!*loaded) {
      VESK_LOG_WARN(kTarget, "Recovery metadata referenced missing holding payload event; cleaning metadata",
                    field("event_id", event_id));
      split.to_clean_up.push_back(record);
      continue;
    }
    const pn::Event event = std::move(**loaded);

    // Exactly as an incoming copy: a request that still covers it keeps it
    // deleted (and records that use of the request).
    auto gated = co_await gate(event);
    if (gated) {
      co_await cleanup_pr_git_refs_for_tombstoned_event(event);
      VESK_LOG_INFO(kTarget, "Recovery skipped event blocked by tombstone semantics", field("event_id", event_id),
                    field("kind", event.kind), field("author", event.pubkey.hex()));
      split.to_clean_up.push_back(record);
      continue;
    }

    auto stored = co_await context_.database->event_by_id(event.id);
    if (!stored) {
      VESK_LOG_ERROR(kTarget, "Recovery failed while checking main DB event existence",
                     field("error", stored.error().display()), field("event_id", event_id));
      split.to_keep.push_back(record);
      continue;
    }
    if (!*stored) {
      // Written straight into the store: it already passed the policy once.
      auto saved = co_await context_.database->save_event(event);
      std::optional<std::string> failure;
      if (!saved) failure = saved.error().display();
      // Only a duplicate means the event is there; any other refusal
      // (replaced, deleted, expired, ...) would lose it with its record.
      else if (saved->is_rejected() && saved->rejected_reason() != corvex::RejectedReason::Duplicate)
        failure = "event refused by the store: " + saved->debug();
      if (failure) {
        VESK_LOG_ERROR(kTarget, "Recovery failed to restore event payload into main DB", field("error", *failure),
                       field("event_id", event_id));
        split.to_keep.push_back(record);
        continue;
      }
    }

    auto refs = co_await restore_pr_git_refs_for_recovered_event(event);
    if (!refs) {
      VESK_LOG_ERROR(kTarget, "Recovery failed restoring PR git refs", field("error", refs.error().message()),
                     field("event_id", event_id));
      split.to_keep.push_back(record);
    } else if (*refs) {
      split.to_clean_up.push_back(record);
    } else {
      split.to_keep.push_back(record);
    }
  }
  co_return split;
}

}  // namespace vesk::nostr::lifecycle::deletion
