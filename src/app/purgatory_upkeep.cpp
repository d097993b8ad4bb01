/*
 * Wraps one shared Purgatory in a set of std::function objects, so that callers need no direct
 * hold on it. Each closure captures its own shared_ptr, which keeps the purgatory alive as long as
 * any copy of the set exists. purgatory_upkeep fills what needs the purgatory alone, and
 * bind_standard_pr_refs_cleanup adds the one operation that also needs locks and a database.
 */
#include "src/app/purgatory_upkeep.hpp"

#include "src/purgatory/expiry/standard_pr_refs.hpp"
#include "src/purgatory/snapshot.hpp"

namespace vesk::server {

namespace {

// The upload recovery over a purgatory that it keeps alive.
class SharedUploadRecovery final : public purgatory::UploadPlaceholderRecovery {
 public:
  // The pointer is dereferenced for inner_, so p must not be null, and purgatory_ must be
  // initialised first.
  explicit SharedUploadRecovery(std::shared_ptr<purgatory::Purgatory> p) : purgatory_(std::move(p)), inner_(*purgatory_) {}
  platform::Result<void> recover_upload_placeholder(const std::filesystem::path& repository, std::string_view event_id,
                                                    std::string_view commit,
                                                    std::chrono::system_clock::time_point expires_at) override {
    return inner_.recover_upload_placeholder(repository, event_id, commit, expires_at);
  }

 private:
  // Declared before inner_ because members are built in this order and destroyed in reverse:
  // inner_ goes while the purgatory still exists.
  std::shared_ptr<purgatory::Purgatory> purgatory_;
  purgatory::PurgatoryUploadRecovery inner_;
};

}  // namespace

PurgatoryUpkeep purgatory_upkeep(std::shared_ptr<purgatory::Purgatory> purgatory) {
  PurgatoryUpkeep upkeep;
  upkeep.restore_from_disk = [purgatory](const std::filesystem::path& path, nostr::lifecycle::DeletionGate* gate)
      -> boost::asio::awaitable<platform::Result<void>> {
    // The captured pointer lives in the closure and path is a reference, so the std::function and
    // the path must both outlast the awaitable.
    co_return co_await purgatory::snapshot::restore_admitted(*purgatory, path, gate);
  };
  upkeep.save_to_disk = [purgatory](const std::filesystem::path& path) { return purgatory->save_to_disk(path); };
  upkeep.get_all_identifiers = [purgatory] { return purgatory->get_all_identifiers(); };
  upkeep.enqueue_sync_immediate = [purgatory](const std::string& id) { purgatory->enqueue_sync_immediate(id); };
  upkeep.upload_placeholders = std::make_shared<SharedUploadRecovery>(purgatory);
  upkeep.cleanup = [purgatory] {
    auto c = purgatory->cleanup();
    // Filled by position, so the order must match the fields of PurgatoryCleanupCounts:
    // announcements, states, prs.
    return PurgatoryCleanupCounts{c.announcements, c.state_events, c.pr_entries};
  };
  upkeep.cleanup_expired_events = [purgatory](std::chrono::seconds keep) {
    return purgatory->cleanup_expired_events(keep);
  };
  return upkeep;
}

void bind_standard_pr_refs_cleanup(PurgatoryUpkeep& upkeep, std::shared_ptr<purgatory::Purgatory> purgatory,
                                   std::shared_ptr<nostr::lifecycle::RepositoryLifecycleLocks> locks,
                                   corvex::SharedCorvex database) {
  // Changes only the set passed in; copies made earlier keep their empty function and skip this
  // step.
  upkeep.cleanup_standard_pr_refs = [purgatory, locks, database]() -> boost::asio::awaitable<std::size_t> {
    co_return co_await purgatory::expiry::cleanup_standard_pr_refs(*purgatory, *locks, database);
  };
}

}  // namespace vesk::server
