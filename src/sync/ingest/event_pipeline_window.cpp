/*
 * Sums up what became of a relay session's events and how long they queued and ran, and logs the
 * sums once per window. record() adds one event; report_if_due() reads the clock, logs when the
 * window is old enough and not empty, then restarts it through reset(). No lock is taken here, so
 * calls on one window must not overlap.
 */
#include "src/sync/ingest/event_pipeline_window.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/base/log.hpp"

namespace vesk::sync {

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::uint64_t kWindowSeconds = 30;

// Durations are summed exactly; a sum past the clock's range is a bug.
MonoDuration add_exact(MonoDuration a, MonoDuration b) {
  // The builtin reports an overflow instead of performing it; a plain signed addition past the
  // range would be undefined.
  MonoDuration::rep out;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) {
    VESK_LOG_ERROR(kTarget, "overflow when adding durations");
    std::abort();
  }
  return MonoDuration(out);
}

double millis(MonoDuration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

// `started_` reads the member `clock_`, not the moved-from parameter, which relies on `clock_`
// being declared before it.
EventPipelineWindow::EventPipelineWindow(MonoClock clock) : clock_(std::move(clock)), started_(read_clock(clock_)) {}

void EventPipelineWindow::reset(MonoTime now) {
  delivered_ = saved_ = duplicate_ = purgatory_ = tombstoned_ = rejected_ = persistence_error_ = 0;
  total_queue_delay_ = max_queue_delay_ = total_processing_ = max_processing_ = MonoDuration::zero();
  started_ = now;
}

void EventPipelineWindow::record(PipelineOutcome outcome, MonoDuration queue_delay, MonoDuration processing) {
  ++delivered_;
  switch (outcome) {
    case PipelineOutcome::Saved: ++saved_; break;
    case PipelineOutcome::Duplicate: ++duplicate_; break;
    case PipelineOutcome::Purgatory: ++purgatory_; break;
    case PipelineOutcome::Tombstoned: ++tombstoned_; break;
    case PipelineOutcome::Rejected: ++rejected_; break;
    case PipelineOutcome::PersistenceError: ++persistence_error_; break;
  }
  total_queue_delay_ = add_exact(total_queue_delay_, queue_delay);
  max_queue_delay_ = std::max(max_queue_delay_, queue_delay);
  total_processing_ = add_exact(total_processing_, processing);
  max_processing_ = std::max(max_processing_, processing);
}

bool EventPipelineWindow::report_if_due(std::string_view relay, std::size_t queue_depth) {
  const MonoTime now = read_clock(clock_);
  // An empty window keeps its start: after 100 quiet seconds, one recorded event is reported at
  // the next call as 0.01 events per second. The zero check also keeps the averages below from
  // dividing by zero.
  if (whole_seconds_since(now, started_) < kWindowSeconds || delivered_ == 0) return false;
  namespace lg = platform::log;
  const double window_seconds = std::chrono::duration<double>(now - started_).count();
  const double n = static_cast<double>(delivered_);
  VESK_LOG_INFO(kTarget, "Relay sync event-pipeline window", lg::field("relay", relay),
                lg::field("window_seconds", window_seconds), lg::field("delivered", delivered_),
                lg::field("saved", saved_), lg::field("duplicate", duplicate_), lg::field("purgatory", purgatory_),
                lg::field("tombstoned", tombstoned_), lg::field("rejected", rejected_),
                lg::field("persistence_error", persistence_error_), lg::field("events_per_second", n / window_seconds),
                lg::field("average_queue_delay_ms", millis(total_queue_delay_) / n),
                lg::field("max_queue_delay_ms", millis(max_queue_delay_)),
                lg::field("average_processing_ms", millis(total_processing_) / n),
                lg::field("max_processing_ms", millis(max_processing_)), lg::field("queue_depth", queue_depth),
                lg::field("queue_capacity", kSessionEventQueueCapacity));
  // The same `now` ends this window and starts the next, so the time spent logging counts towards
  // the new one.
  reset(now);
  return true;
}

}  // namespace vesk::sync
