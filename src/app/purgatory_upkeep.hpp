#pragma once
// The purgatory operations that the start-up, the maintenance loops and the
// shutdown call, as functions over the one shared Purgatory. An operation
// the purgatory does not offer yet is left empty, and the step that calls it
// does not run.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/base/error.hpp"
#include "src/nostr/lifecycle/deletion_gate.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/purgatory/upload_placeholder_recovery.hpp"

namespace vesk::server {

struct PurgatoryCleanupCounts {
  std::size_t announcements = 0;
  std::size_t states = 0;
  std::size_t prs = 0;
};

struct PurgatoryUpkeep {
  // purgatory::snapshot::restore_admitted: the file's held events that the
  // gate (when given) refuses stay out.
  std::function<boost::asio::awaitable<platform::Result<void>>(const std::filesystem::path&,
                                                               nostr::lifecycle::DeletionGate*)>
      restore_from_disk;
  // Purgatory::save_to_disk (blocking).
  std::function<platform::Result<void>(const std::filesystem::path&)> save_to_disk;
  // Purgatory::get_all_identifiers and Purgatory::enqueue_sync_immediate.
  std::function<std::vector<std::string>()> get_all_identifiers;
  std::function<void(const std::string&)> enqueue_sync_immediate;
  // Purgatory::cleanup_standard_pr_refs: pull-request refs whose events are
  // gone; the number removed.
  std::function<boost::asio::awaitable<std::size_t>()> cleanup_standard_pr_refs;
  // Expiry of the git-domain naughty list, run with every cleanup pass.
  std::function<void()> expire_git_naughty_domains;
  // Purgatory::cleanup: expired held entries. Blocking (it removes
  // directories and may run git).
  std::function<PurgatoryCleanupCounts()> cleanup;
  // Purgatory::cleanup_expired_events: remembered expiries older than `keep`.
  std::function<std::size_t(std::chrono::seconds keep)> cleanup_expired_events;
  // Purgatory::recover_upload_placeholder, for the staged-upload recovery.
  std::shared_ptr<purgatory::UploadPlaceholderRecovery> upload_placeholders;
};

// What the purgatory offers of the operations above.
PurgatoryUpkeep purgatory_upkeep(std::shared_ptr<purgatory::Purgatory> purgatory);

// Binds the ref clean-up of expired early-push placeholders, which needs the
// relay's repository locks and main database (they exist only once the
// relay is created).
void bind_standard_pr_refs_cleanup(PurgatoryUpkeep& upkeep, std::shared_ptr<purgatory::Purgatory> purgatory,
                                   std::shared_ptr<nostr::lifecycle::RepositoryLifecycleLocks> locks,
                                   corvex::SharedCorvex database);

}  // namespace vesk::server
