#pragma once
// The run-time shell of the deletion lifecycle: built once with the relay,
// it runs the start-up reconciliation before the server serves and, once
// every other background task runs, the maintenance task: one pass at once
// and one per cleanup interval, each expiring deletion requests and then
// held data.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/base/error.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/lifecycle/holding.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"

namespace vesk::nostr::lifecycle::deletion {

// Logs one line per listing pass of the report that counted something in
// its first two counts.
void log_startup_reconciliation(const StartupReport& report);

// The handle of the maintenance task. Shut down by shutdown(); dropping it
// without doing so closes its stop channel, after which the task runs its
// passes on the timer alone.
class DeletionCleanupTask {
 public:
  struct State;
  explicit DeletionCleanupTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  DeletionCleanupTask(DeletionCleanupTask&&) noexcept = default;
  DeletionCleanupTask& operator=(DeletionCleanupTask&&) noexcept = default;
  ~DeletionCleanupTask();

  // Asks the task to stop and waits for it: a pass in progress ends first.
  static boost::asio::awaitable<void> shutdown(DeletionCleanupTask task);

 private:
  std::shared_ptr<State> state_;
};

// One pass of the maintenance task, for tests and the task itself.
using MaintenancePass = std::function<boost::asio::awaitable<void>(bool first_pass)>;

class DeletionRuntime {
 public:
  DeletionRuntime(std::shared_ptr<DeletionService> service, std::shared_ptr<HoldingStore> holding,
                  std::uint64_t holding_retention_secs, std::uint64_t cleanup_interval_secs);

  // The start-up reconciliation, logged; its error ends the server start.
  boost::asio::awaitable<platform::Result<void>> run_startup_tasks();
  // Starts the maintenance task on `executor`.
  DeletionCleanupTask spawn_cleanup_task(boost::asio::any_io_executor executor);
  // One maintenance pass: request expiry, then holding expiry; a failure of
  // one half never stops the other.
  boost::asio::awaitable<void> run_maintenance_pass(bool first_pass) const;

  const std::shared_ptr<DeletionService>& service() const { return service_; }
  std::chrono::seconds holding_retention() const { return holding_retention_; }
  std::chrono::seconds cleanup_interval() const { return cleanup_interval_; }

  // The task's loop over an arbitrary pass and interval: a pass at once,
  // then one every `interval` counted from the start (missed ticks run at
  // once), until a stop request is read between passes.
  static DeletionCleanupTask spawn_loop(boost::asio::any_io_executor executor,
                                        std::chrono::steady_clock::duration interval, MaintenancePass pass);

 private:
  std::shared_ptr<DeletionService> service_;
  std::shared_ptr<HoldingStore> holding_;
  std::shared_ptr<RepositoryLifecycleLocks> lifecycle_;
  std::chrono::seconds holding_retention_;
  std::chrono::seconds cleanup_interval_;
};

}  // namespace vesk::nostr::lifecycle::deletion
