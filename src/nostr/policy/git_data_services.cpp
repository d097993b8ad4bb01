#include "src/nostr/policy/git_data_services.hpp"

#include <set>
#include <string>
#include <utility>

#include "platform/base/log.hpp"
#include "src/nostr/policy/nostr_promotion_hooks.hpp"
#include "src/promotion/promotion.hpp"

namespace vesk::nostr::policy {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::log::field;

constexpr const char* kTarget = "vesk_quorl::policy";

git::sync::Broadcast broadcaster(platform::relay::RelayHandle relay) {
  if (!relay) return {};
  return [relay = std::move(relay)](const pn::Event& event) { return relay->broadcast(event); };
}

asio::awaitable<void> mirror_pr(std::weak_ptr<Nip34WritePolicy> weak, fs::path git_root,
                                corvex::SharedCorvex database, fs::path source, pn::Event event,
                                std::string commit) {
  if (!weak.lock()) co_return;
  git::sync::ProcessResult result;
  co_await git::sync::mirror_prs_pr_to_announced_repos(source, event, commit, database, git_root, result);
  for (const auto& error : result.errors)
    VESK_LOG_WARN(kTarget, "Failed to mirror /prs/ PR event into announced repositories",
                  field("event_id", event.id.hex()), field("error", error));
}

}  // namespace

asio::awaitable<void> promote_newly_available(std::weak_ptr<Nip34WritePolicy> weak, fs::path git_root,
                                              corvex::SharedCorvex database, purgatory::Purgatory purgatory,
                                              std::vector<fs::path> repos) {
  auto policy = weak.lock();
  if (!policy) co_return;
  auto hooks = git::sync::NostrPurgatoryPromotionHooks::recovery_only(policy, purgatory);
  git::sync::PromotionEnv env{git_root, database, purgatory, broadcaster(policy->context().get_local_relay()),
                              std::move(hooks)};
  for (const auto& repo : repos) {
    auto result = co_await git::sync::process_newly_available_git_data(repo, std::set<std::string>(), env);
    for (const auto& error : result.errors)
      VESK_LOG_WARN(kTarget, "Error processing purgatory announcements for repos populated by state copy",
                    field("error", "Failed to process purgatory announcements for repo " + repo.string() + ": " +
                                       error));
  }
}

void install_git_data_services(Nip34WritePolicy::Dependencies& deps, PolicySlot slot,
                               purgatory::Purgatory purgatory) {
  const fs::path git_root = deps.git_data_path;
  const corvex::SharedCorvex database = deps.database;
  // Plain lambdas that start a coroutine with its own copies: the coroutine
  // never refers to the lambda object.
  deps.newly_available = [slot, git_root, database, purgatory](std::vector<fs::path> repos) {
    return promote_newly_available(*slot, git_root, database, purgatory, std::move(repos));
  };
  deps.mirror_prs_pr_to_announced_repos = [slot, git_root, database](fs::path source, pn::Event event,
                                                                     std::string commit) {
    return mirror_pr(*slot, git_root, database, std::move(source), std::move(event), std::move(commit));
  };
}

}  // namespace vesk::nostr::policy
