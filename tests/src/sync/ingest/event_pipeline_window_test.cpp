// The event processor's throughput window: reported once 30 whole seconds
// of a window with events have passed, and reset only then.
#include <gtest/gtest.h>

#include "src/sync/ingest/event_pipeline_window.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/test_clock.hpp"

namespace vesk::sync {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

constexpr const char* kLine = "Relay sync event-pipeline window";

TEST(EventPipelineWindow, ReportsOnlyAfterThirtySecondsWithEventsAndThenStartsAfresh) {
  vesk::testing::LogCapture logs;
  ManualClock clock;

  // 40 s without events: nothing to say, nothing reset.
  EventPipelineWindow idle(clock.fn());
  clock.advance(40s);
  EXPECT_FALSE(idle.report_if_due("wss://a", 0));

  EventPipelineWindow window(clock.fn());
  window.record(PipelineOutcome::Saved, 10ms, 2ms);
  window.record(PipelineOutcome::Rejected, 30ms, 4ms);
  window.record(PipelineOutcome::Duplicate, 20ms, 0ms);
  clock.advance(29s + 999ms);
  EXPECT_FALSE(window.report_if_due("wss://a", 5));
  EXPECT_EQ(window.delivered(), 3u);

  clock.advance(1ms);
  EXPECT_TRUE(window.report_if_due("wss://a", 5));
  EXPECT_EQ(window.delivered(), 0u);
  auto lines = logs.matching(std::string("INFO ") + kLine);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], std::string("INFO ") + kLine +
                          " relay=wss://a window_seconds=30 delivered=3 saved=1 duplicate=1 purgatory=0"
                          " tombstoned=0 rejected=1 persistence_error=0 events_per_second=0.1"
                          " average_queue_delay_ms=20 max_queue_delay_ms=30 average_processing_ms=2"
                          " max_processing_ms=4 queue_depth=5 queue_capacity=1000");

  // The new window starts at the report: one more event 29 s later is not due.
  window.record(PipelineOutcome::PersistenceError, 1ms, 1ms);
  clock.advance(29s);
  EXPECT_FALSE(window.report_if_due("wss://a", 0));
  clock.advance(1s);
  EXPECT_TRUE(window.report_if_due("wss://a", 0));
  EXPECT_EQ(logs.count(kLine), 2u);
}

}  // namespace
}  // namespace vesk::sync
