#pragma once
// What every deletion operation works on: the main database, the lifecycle
// stores and locks, purgatory, the git data directory and the contributor
// endpoint's lock table.
#include <filesystem>
#include <memory>
#include <optional>

#include "corvex/corvex.hpp"
#include "src/config/config.hpp"
#include "src/nostr/lifecycle/history.hpp"
#include "src/nostr/lifecycle/holding.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"
#include "src/nostr/lifecycle/tombstones.hpp"
#include "src/nostr/policy/held_events.hpp"
#include "src/quorl06/locks.hpp"

namespace vesk::nostr::lifecycle::deletion {

struct DeletionContext {
  config::Config config;            // the service address names this relay
  corvex::SharedCorvex database;    // the main event database
  std::shared_ptr<policy::HeldEvents> purgatory;  // optional
  // The lifecycle stores and the repository locks the relay opened. Without
  // a holding store nothing can be held, so nothing is deleted.
  std::shared_ptr<Tombstones> tombstones;
  std::shared_ptr<HoldingStore> holding;
  std::shared_ptr<RepositoryLifecycleLocks> repository_lifecycle;
  std::shared_ptr<ReplaceableHistoryStore> history;  // optional: no capture, no rollback
  // Root of the live repositories, of ".archive" and of "prs"; empty: the
  // configuration's effective git data path.
  std::filesystem::path git_data_path;
  // The contributor endpoint's per-path locks (optional: emptied
  // contributor repositories then stay).
  std::shared_ptr<quorl06::PrsRepoLocks> prs_locks;
  // The relay owner's public key, when its key could be loaded. Only the
  // public half: nothing here signs as the relay.
  std::optional<platform::nostr::PublicKey> relay_owner;

  std::filesystem::path git_root() const {
    return git_data_path.empty() ? std::filesystem::path(config.effective_git_data_path()) : git_data_path;
  }
};

}  // namespace vesk::nostr::lifecycle::deletion
