#pragma once
// What a push to a contributor repository needs from the rest of the
// server: the lock table, this service's address (which clone URLs name the
// endpoint), the event database, purgatory and the promotion pass that the
// owner repositories' pushes use as well.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/authorization/nostr_refs.hpp"
#include "src/metrics/metrics.hpp"
#include "src/nostr/lifecycle/deletion_gate.hpp"
#include "src/promotion/promotion.hpp"
#include "src/quorl06/locks.hpp"

namespace vesk::quorl06::receive {

struct PrsPushServices {
  std::filesystem::path git_root;
  std::shared_ptr<PrsRepoLocks> locks;
  std::string service_address;  // Config::service_address
  // The event database, purgatory, the broadcast and the promotion hooks
  // (NostrPurgatoryPromotionHooks::git_push); copies share purgatory.
  git::sync::PromotionEnv promotion;
  // Absent: pushes are not counted.
  std::optional<metrics::Metrics> metrics;
  // Refuses the refs of deleted pull requests; absent: nothing is.
  std::shared_ptr<nostr::lifecycle::DeletionGate> deletion;
};

// The contributor scope that pull-request events are checked against: the
// submitter, the identifier, and clone URLs of this relay's endpoint for
// exactly that pair.
git::authorization::PrsScope contributor_scope(const PrsPushServices& services,
                                               const platform::nostr::PublicKey& submitter, std::string identifier);

}  // namespace vesk::quorl06::receive
