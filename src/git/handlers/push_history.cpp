#include "src/git/handlers/push_history.hpp"

#include <algorithm>
#include <exception>
#include <set>

#include "platform/async/runtime.hpp"
#include "platform/base/log.hpp"
#include "src/git/commands.hpp"
#include "src/git/staging/promote.hpp"
#include "src/git/staging/stage.hpp"
#include "src/git/staging/view.hpp"
#include "src/git/staging/worker.hpp"

namespace vesk::git::handlers {

namespace asio = boost::asio;
namespace pa = platform::async;
using platform::log::field;

namespace {

constexpr const char* kTarget = "vesk_quorl::git";

bool all_zeros(std::string_view oid) {
  return std::all_of(oid.begin(), oid.end(), [](char c) { return c == '0'; });
}

}  // namespace

asio::awaitable<std::expected<bool, std::string>> stage_push(std::filesystem::path view,
                                                            std::vector<RefUpdate> commands,
                                                            std::vector<std::string> pending) {
  auto job = [view = std::move(view), commands = std::move(commands),
              pending = std::move(pending)]() mutable -> std::expected<bool, std::string> {
    // Only pull-request refs can wait as pending uploads. A branch or tag
    // that a held state event authorises is not one: the promotion right
    // after git accepts that state, so its history needs no staging.
    std::erase_if(pending, [](const std::string& ref) { return !ref.starts_with("refs/nostr/"); });
    if (pending.empty() && !staging::is_staged(view)) return false;
    const std::set<std::string> pending_refs(pending.begin(), pending.end());
    std::vector<staging::Tip> owed, held;
    for (const auto& c : commands) {
      if (pending_refs.contains(c.ref_name)) held.push_back(staging::Tip::make(c.ref_name, c.new_oid));
      else if (!all_zeros(c.new_oid)) owed.push_back(staging::Tip::make(c.ref_name, c.new_oid));
    }
    auto staged = staging::stage_upload(view, owed, held);
    if (!staged) return std::unexpected("cannot stage push: " + staged.error().display());
    return *staged;
  };
  try {
    auto r = co_await pa::run_blocking(std::move(job));
    co_return r;
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("staging task failed: ") + e.what());
  }
}

asio::awaitable<void> settle_staged_push(std::filesystem::path view) {
  auto settle = [](const std::filesystem::path& view) {
    auto resolved = staging::View::resolve(view);
    if (!resolved) {
      VESK_LOG_ERROR(kTarget, "Failed to promote signed history of a staged push", field("view", view.string()),
                     field("error", resolved.error().display()));
      return;
    }
    if (!*resolved) return;
    auto owed = staging::settle_resolved(**resolved);
    if (!owed) {
      VESK_LOG_ERROR(kTarget, "Failed to promote signed history of a staged push", field("view", view.string()),
                     field("error", owed.error().display()));
    } else if (*owed > 0) {
      VESK_LOG_WARN(kTarget, "Signed history of a staged push is not yet in the family", field("view", view.string()),
                    field("reason", std::to_string(*owed) + " signed tip(s) still owed"));
    }
  };
  auto job = [view, settle]() {
    settle(view);
    staging::worker::request_maintenance(view);
  };
  bool failed = false;
  try {
    co_await pa::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    VESK_LOG_ERROR(kTarget, "Staged push promotion panicked", field("view", view.string()), field("error", e.what()));
    failed = true;
  }
  if (failed) {
    auto retry = [view]() { staging::worker::request_maintenance(view); };
    co_await pa::run_blocking(std::move(retry));
  }
}

void retain_accepted_tips(const storage::LocalGitStorage& storage, const storage::FamilyKey& family,
                          const std::filesystem::path& view, const std::vector<RefUpdate>& commands) {
  for (const auto& c : commands) {
    if (all_zeros(c.new_oid)) continue;
    auto landed = get_ref_commit(view, c.ref_name);
    if (!landed || *landed != c.new_oid) continue;
    if (auto r = storage.update_internal_tip(family, storage::kRetainedPrefix, c.ref_name, c.new_oid); !r) {
      VESK_LOG_WARN(kTarget, "Failed to install family retention root", field("family", family.identifier()),
                    field("ref", c.ref_name), field("oid", c.new_oid), field("error", r.error().display()));
    }
    if (auto r = storage.update_internal_tip(family, storage::kBasesPrefix, c.ref_name, c.new_oid); !r) {
      VESK_LOG_WARN(kTarget, "Failed to install family negotiation root", field("family", family.identifier()),
                    field("ref", c.ref_name), field("oid", c.new_oid), field("error", r.error().display()));
    }
  }
}

}  // namespace vesk::git::handlers
