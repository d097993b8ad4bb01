#pragma once
// The two git-data services the write policy calls after it wrote objects
// or refs itself, over the promotion pass (src/promotion):
//   - newly_available: repositories that received a state's commits by copy
//     get a promotion pass, so announcements and events held for them are
//     promoted, saved and broadcast;
//   - mirror_prs_pr_to_announced_repos: a pull request accepted from a
//     contributor repository is copied into the announced repositories.
// The policy is made after these services and holds them, so they reach it
// through a slot filled once it exists (and do nothing before, or after
// it is gone).
#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "corvex/corvex.hpp"
#include "src/nostr/policy/nip34_write_policy.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::nostr::policy {

using PolicySlot = std::shared_ptr<std::weak_ptr<Nip34WritePolicy>>;

// Fills deps.newly_available and deps.mirror_prs_pr_to_announced_repos.
void install_git_data_services(Nip34WritePolicy::Dependencies& deps, PolicySlot policy,
                               purgatory::Purgatory purgatory);

// One promotion pass per repository, hooks and broadcast from the policy.
boost::asio::awaitable<void> promote_newly_available(std::weak_ptr<Nip34WritePolicy> policy,
                                                     std::filesystem::path git_root, corvex::SharedCorvex database,
                                                     purgatory::Purgatory purgatory,
                                                     std::vector<std::filesystem::path> repos);

}  // namespace vesk::nostr::policy
