#pragma once
// History jobs: each fetches the stored events of one historic batch from
// one remote relay, in a task of its own so the sync manager's loop never
// waits on a relay. A job tries a NIP-77 reconciliation first when allowed
// and asks for exactly the missing ids; otherwise it sends the batch's
// filters as REQs ended by EOSE. It only opens the subscriptions and
// registers them in its batch; their events and ends arrive through the
// relay's session. At most 8 jobs run at once, one per relay at a time.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/async/semaphore.hpp"
#include "platform/async/task_group.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "src/sync/manager/manager_channels.hpp"
#include "src/sync/manager/sync_state.hpp"
#include "src/sync/support/health.hpp"

namespace vesk::purgatory {
class Purgatory;
}

namespace vesk::sync {

class RejectedEventsIndex;
template <class T>
struct RwLocked;
using SharedPendingBatches = std::shared_ptr<RwLocked<PendingBatches>>;

inline constexpr std::size_t kHistoryJobConcurrency = 8;
inline constexpr std::size_t kHydrationIdsPerReq = 300;
// A reconciliation that names more ids than this is not believed: the job
// asks with the batch's own filters instead, so one relay's answer cannot
// make us send thousands of id requests.
inline constexpr std::size_t kMaxHydrationIds = 50'000;
// Added to every pause wait, so the wait ends after the pause did.
inline constexpr std::chrono::milliseconds kPauseWaitMargin{10};

struct HistoryGroup {
  std::string subscription_id;
  std::vector<platform::nostr::Filter> filters;
  TransientRequestClass request_class = TransientRequestClass::HistoricPage;
};

struct HistoryJob {
  std::string relay;
  std::string subscription_id;
  RelayConnection connection;
  std::vector<platform::nostr::Filter> filters;
  std::optional<std::vector<HistoryGroup>> groups;
  std::shared_ptr<RelayHealthTracker> health;
  SharedPendingBatches pending_batches;
  std::shared_ptr<purgatory::Purgatory> purgatory;
  std::shared_ptr<RejectedEventsIndex> rejected_index;
  std::uint64_t batch_id = 0;
  bool allow_negentropy = false;
  bool wait_out_pauses = false;

  // The longest of the relay's running pauses, or nothing.
  std::optional<MonoDuration> remaining_pause() const;
  // One run: `error` is empty on success.
  boost::asio::awaitable<void> run(std::optional<std::string>& error) const;
  // Sends the groups in order; on the first refusal retires every group's
  // id and gives its text in `error`.
  boost::asio::awaitable<void> admit(std::vector<HistoryGroup> groups, std::optional<std::string>& error) const;
};

// The pause arithmetic of remaining_pause, from a health record.
std::optional<MonoDuration> remaining_pause_of(const std::optional<RelayHealth>& health, MonoTime now);

// Held while a job sends its REQs: what it still lists is retired in a
// detached task when it goes away (the job was aborted mid-admission).
class AdmissionCleanup {
 public:
  AdmissionCleanup(boost::asio::any_io_executor executor, RelayConnection connection, std::vector<std::string> ids)
      : executor_(std::move(executor)), connection_(std::move(connection)), ids_(std::move(ids)) {}
  AdmissionCleanup(const AdmissionCleanup&) = delete;
  AdmissionCleanup& operator=(const AdmissionCleanup&) = delete;
  ~AdmissionCleanup();
  // Takes the list (to retire it in place, or because all went through).
  std::vector<std::string> take() { return std::exchange(ids_, {}); }

 private:
  boost::asio::any_io_executor executor_;
  RelayConnection connection_;
  std::vector<std::string> ids_;
};

class HistoryTasks {
 public:
  struct Task {
    std::string relay;
    std::shared_ptr<platform::async::Semaphore> relay_semaphore;
    // Destroying the group aborts the job.
    std::unique_ptr<platform::async::TaskGroup> handle;
    std::uint64_t batch_id = 0;
  };

  // Starts the job and registers it under its subscription id.
  void spawn(boost::asio::any_io_executor executor, HistoryJob job, LoopSender<HistoryResult> sender);
  void cancel_relay(const std::string& relay);
  // Aborts every job of the batch; the number aborted.
  std::size_t cancel_batch(const std::string& relay, std::uint64_t batch_id);
  void complete(const std::string& subscription_id);

  std::size_t size() const { return jobs_.size(); }
  bool contains(const std::string& subscription_id) const { return jobs_.contains(subscription_id); }
  const std::shared_ptr<platform::async::Semaphore>& semaphore() const { return semaphore_; }

 private:
  std::map<std::string, Task> jobs_;
  std::shared_ptr<platform::async::Semaphore> semaphore_ =
      std::make_shared<platform::async::Semaphore>(kHistoryJobConcurrency);
};

// The job task itself: permits, pause waits, the run, the result.
boost::asio::awaitable<void> run_history_job(HistoryJob job, std::shared_ptr<platform::async::Semaphore> relay_permit,
                                             std::shared_ptr<platform::async::Semaphore> shared_permits,
                                             LoopSender<HistoryResult> sender);

}  // namespace vesk::sync
