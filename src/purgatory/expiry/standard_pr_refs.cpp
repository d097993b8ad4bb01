#include "src/purgatory/expiry/standard_pr_refs.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/git/commands.hpp"
#include "src/git/git_command.hpp"
#include "src/git/ids.hpp"
#include "src/git/names.hpp"
#include "src/git/staging/maintenance_request.hpp"

namespace vesk::purgatory::expiry {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace fs = std::filesystem;
using platform::async::run_blocking;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::purgatory";

struct Item {
  std::string event_id;
  std::vector<StandardPrRef> refs;
};

// Still the placeholder the snapshot saw, and still due.
bool still_due(const PrPurgatoryEntry& e, const std::vector<StandardPrRef>& refs, MonoTime now) {
  return !e.event && e.expires_at <= now && e.standard_refs == refs;
}

enum class RefOutcome { Done, Failed };

// Deletes one ref if it still points at the recorded commit. Blocking.
RefOutcome expire_ref(const fs::path& git_root, const std::string& event_id, const StandardPrRef& ref) {
  std::string npub = platform::nostr::encode_npub(ref.owner);
  auto repo = git::resolve_repo_path(git_root, npub, ref.identifier);
  if (!repo) {
    // No repository can exist under a coordinate the path rules refuse.
    return RefOutcome::Done;
  }
  std::error_code ec;
  bool exists = fs::exists(*repo, ec);
  if (ec) {
    VESK_LOG_WARN(kTarget, "Cannot inspect PR repository; deferring expiry", lg::field("repo", repo->string()),
                  lg::field("error", ec.message()));
    return RefOutcome::Failed;
  }
  if (!exists) return RefOutcome::Done;
  auto refs = git::list_refs(*repo);
  if (!refs) {
    VESK_LOG_WARN(kTarget, "Cannot inspect PR refs; deferring expiry", lg::field("repo", repo->string()),
                  lg::field("error", refs.error()));
    return RefOutcome::Failed;
  }
  const std::string name = "refs/nostr/" + event_id;
  bool listed = std::any_of(refs->begin(), refs->end(), [&](const auto& r) { return r.first == name; });
  if (!listed) return RefOutcome::Done;
  bool deleted = false;
  if (git::is_object_id(ref.commit)) {
    // git refuses when the ref has moved on since the push.
    platform::process::Command cmd = vesk::git::git_command({"update-ref", "-d", name, ref.commit});
    cmd.cwd = *repo;
    auto r = platform::process::run_capture(cmd);
    deleted = r && r->status.success();
  }
  if (!deleted) {
    VESK_LOG_WARN(kTarget, "Failed to expire normal PR ref; retaining placeholder for retry",
                  lg::field("repo", repo->string()), lg::field("reference", name));
    return RefOutcome::Failed;
  }
  git::staging::worker::request_maintenance(*repo);
  return RefOutcome::Done;
}

}  // namespace

asio::awaitable<std::size_t> cleanup_standard_pr_refs(const Purgatory& purgatory,
                                                      nostr::lifecycle::RepositoryLifecycleLocks& lifecycle,
                                                      corvex::SharedCorvex database) {
  // 1. The due placeholders, copied out; no shard lock is held after this.
  std::vector<Item> items;
  {
    auto now = std::chrono::steady_clock::now();
    for (auto& [id, entry] : purgatory.prs().snapshot())
      if (!entry.event && !entry.standard_refs.empty() && entry.expires_at <= now)
        items.push_back(Item{id, std::move(entry.standard_refs)});
  }

  std::size_t removed = 0;
  const fs::path git_root = purgatory.git_data_path();
  for (const auto& item : items) {
    // 2.1-2.2 The lifecycle write locks of every repository the refs are in
    // (the lock store sorts the scopes and drops repeats).
    std::vector<nostr::lifecycle::RepositoryScope> scopes;
    for (const auto& r : item.refs) scopes.push_back({r.owner.hex(), r.identifier});
    auto locks = co_await lifecycle.write_repositories(std::move(scopes));

    // 2.3-2.4 Was the event accepted meanwhile?
    auto id = platform::nostr::EventId::from_hex(item.event_id);
    if (!id) continue;
    auto stored = co_await database->event_by_id(*id);
    if (!stored) {
      VESK_LOG_WARN(kTarget, "Cannot check PR acceptance; deferring ref expiry", lg::field("id", item.event_id),
                    lg::field("error", stored.error().display()));
      continue;
    }

    // 2.5 The entry must still be the one the snapshot saw.
    auto current = purgatory.prs().get(item.event_id);
    if (!current || !still_due(*current, item.refs, std::chrono::steady_clock::now())) continue;

    // 2.6 Accepted: the ref is authorised now, only the entry goes.
    if (stored->has_value()) {
      auto now = std::chrono::steady_clock::now();
      if (purgatory.prs().erase_when(item.event_id,
                                     [&](const PrPurgatoryEntry& e) { return still_due(e, item.refs, now); }))
        ++removed;
      continue;
    }

    // 2.7 Delete the refs. git runs without any shard lock held; the entry is
    // checked again afterwards.
    auto refs_job = [git_root, event_id = item.event_id, refs = item.refs] {
      bool all_done = true;
      for (const auto& r : refs)
        if (expire_ref(git_root, event_id, r) == RefOutcome::Failed) all_done = false;
      return all_done;
    };
    bool all_done = co_await run_blocking(std::move(refs_job));
    if (!all_done) continue;

    // 2.8 Drop the placeholder, or only its refs when a contributor
    // repository still holds its ref.
    auto now = std::chrono::steady_clock::now();
    bool erased = false;
    purgatory.prs().modify_or_erase(item.event_id, [&](PrPurgatoryEntry& e) {
      if (!still_due(e, item.refs, now)) return false;
      if (e.prs_scope) {
        e.standard_refs.clear();
        return false;
      }
      erased = true;
      return true;
    });
    if (erased) ++removed;
    // 2.9 The lifecycle locks go with `locks` here.
  }
  co_return removed;
}

}  // namespace vesk::purgatory::expiry
