#pragma once
// The periodic checkpoint: runs a job on a blocking thread of its own (always
// the same one) one interval after the start and then one interval after
// each job ended, until told to stop. The server's job writes the purgatory
// and refused-events snapshots.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/base/error.hpp"

namespace vesk::checkpoint {

using Job = std::function<void()>;

class CheckpointTask {
 public:
  // Spawns the loop on `executor` (the runtime's).
  static CheckpointTask start(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration interval,
                              Job job);
  // Tells the loop to stop and waits until it has ended; a job running at
  // that moment finishes first.
  static boost::asio::awaitable<void> shutdown(CheckpointTask task);

  CheckpointTask(CheckpointTask&&) noexcept = default;
  CheckpointTask& operator=(CheckpointTask&&) noexcept = default;
  // Dropping the handle also ends the loop at its next wait; nobody waits.
  ~CheckpointTask();

  struct State;

 private:
  explicit CheckpointTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The two snapshot writers, filled in by the purgatory (Purgatory::save_to_disk)
// and the refused-events index (RejectedEventsIndex::save_to_disk).
struct SnapshotWriters {
  std::function<platform::Result<void>(const std::filesystem::path&)> save_purgatory;
  std::function<platform::Result<void>(const std::filesystem::path&)> save_rejected_events;
};

inline constexpr const char* kPurgatorySnapshotFile = "purgatory-state.json";
inline constexpr const char* kRejectedEventsSnapshotFile = "rejected-events-cache.json";

// The server's job: both snapshots into the git data directory, the second
// also when the first fails; failures are logged at warn. Then the free heap
// goes back to the kernel.
Job snapshot_job(std::filesystem::path git_data_path, SnapshotWriters writers);

}  // namespace vesk::checkpoint
