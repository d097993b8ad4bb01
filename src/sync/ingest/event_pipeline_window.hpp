#pragma once
// Throughput of one relay session's event processor, reported every 30 s
// of activity: how many events went where, how long they queued and how
// long ingestion took.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "src/util/clock.hpp"

namespace vesk::sync {

// Where ingestion put one synced event (every refusal category counts as
// Rejected).
enum class PipelineOutcome : std::uint8_t { Saved, Duplicate, Purgatory, Tombstoned, Rejected, PersistenceError };

// The capacity of a session's event channel, reported beside its depth.
inline constexpr std::size_t kSessionEventQueueCapacity = 1000;

class EventPipelineWindow {
 public:
  // The window starts now; `clock` empty means the steady clock.
  explicit EventPipelineWindow(MonoClock clock = {});

  void record(PipelineOutcome outcome, MonoDuration queue_delay, MonoDuration processing);
  // Logs the window and starts a new one once 30 whole seconds have passed
  // and at least one event was recorded; otherwise changes nothing.
  // Returns whether it reported.
  bool report_if_due(std::string_view relay, std::size_t queue_depth);

  std::uint64_t delivered() const { return delivered_; }

 private:
  void reset(MonoTime now);

  MonoClock clock_;
  std::uint64_t delivered_ = 0;
  std::uint64_t saved_ = 0, duplicate_ = 0, purgatory_ = 0, tombstoned_ = 0, rejected_ = 0, persistence_error_ = 0;
  MonoTime started_;
  MonoDuration total_queue_delay_{}, max_queue_delay_{};
  MonoDuration total_processing_{}, max_processing_{};
};

}  // namespace vesk::sync
