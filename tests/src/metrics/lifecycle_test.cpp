#include "src/metrics/lifecycle.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "src/metrics/registry.hpp"
#include "src/metrics/text_format.hpp"

using namespace vesk::metrics;

namespace {
std::string rendered() { return encode_text(registry().gather()); }
bool has_line(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}
}  // namespace

TEST(LifecycleMetrics, TheProcessRegistryCarriesTheProcessFigures) {
  auto text = rendered();
  for (const char* name : {"process_cpu_seconds_total ", "process_open_fds ", "process_resident_memory_bytes ",
                           "process_start_time_seconds ", "process_threads "})
    EXPECT_NE(text.find(std::string("\n") + name), std::string::npos) << name << "\n" << text;
}

// These families are process-wide, so each test uses families the others do not touch.
TEST(LifecycleMetrics, RecoveryCountsOnlyTheOutcomesSeen) {
  EXPECT_EQ(rendered().find("vesk_recovery_total"), std::string::npos);  // absent before first use
  record_recovery_attempt();
  record_recovery_attempt();
  auto text = rendered();
  EXPECT_TRUE(has_line(text, "vesk_recovery_total{result=\"attempted\"} 2")) << text;
  EXPECT_EQ(text.find("result=\"failed\""), std::string::npos);
}

TEST(LifecycleMetrics, EjectionAndCleanupCountsIncludingZeros) {
  record_manual_ejection(0, 3, 1);
  record_holding_cleanup_run(5, 0, 1);
  record_holding_cleanup_run(2, 2, 0);
  auto text = rendered();
  for (const char* line : {"vesk_manual_ejections_total 1", "vesk_manual_ejection_deleted_total{type=\"metadata\"} 0",
                           "vesk_manual_ejection_deleted_total{type=\"payload\"} 3",
                           "vesk_manual_ejection_deleted_total{type=\"archive_file\"} 1",
                           "vesk_holding_cleanup_runs_total 2", "vesk_holding_cleanup_deleted_total{type=\"metadata\"} 7",
                           "vesk_holding_cleanup_deleted_total{type=\"payload\"} 2",
                           "vesk_holding_cleanup_deleted_total{type=\"archive_file\"} 1",
                           "vesk_holding_cleanup_last_run_deleted{type=\"metadata\"} 2",
                           "vesk_holding_cleanup_last_run_deleted{type=\"payload\"} 2",
                           "vesk_holding_cleanup_last_run_deleted{type=\"archive_file\"} 0"})
    EXPECT_TRUE(has_line(text, line)) << line;
}

TEST(LifecycleMetrics, RestoreFamiliesUseReasonNoneExceptForSkips) {
  record_whitelist_startup_restore_attempt();
  record_whitelist_startup_restore_skipped("not_whitelisted");
  auto text = rendered();
  EXPECT_TRUE(has_line(text, "vesk_whitelist_startup_restore_total{result=\"attempted\",reason=\"none\"} 1"));
  EXPECT_TRUE(has_line(text, "vesk_whitelist_startup_restore_total{result=\"skipped\",reason=\"not_whitelisted\"} 1"));
}

TEST(LifecycleMetrics, SubprocessGuardsCountWhileAliveAndRecordTheirOutcome) {
  {
    auto a = start_purgatory_git_subprocess("fetch", "primary");
    auto b = start_purgatory_git_subprocess("fetch", "primary");
    EXPECT_TRUE(has_line(rendered(), "vesk_purgatory_git_subprocess_active{operation=\"fetch\",role=\"primary\"} 2"));
    b.set_outcome("success");
    std::thread([g = std::move(b)] {}).join();  // dropped on another thread
  }
  auto text = rendered();
  EXPECT_TRUE(has_line(text, "vesk_purgatory_git_subprocess_active{operation=\"fetch\",role=\"primary\"} 0"));
  EXPECT_TRUE(has_line(
      text, "vesk_purgatory_git_subprocess_total{operation=\"fetch\",role=\"primary\",outcome=\"cancelled\"} 1"));
  EXPECT_TRUE(has_line(
      text, "vesk_purgatory_git_subprocess_total{operation=\"fetch\",role=\"primary\",outcome=\"success\"} 1"));
  EXPECT_TRUE(has_line(text, "vesk_purgatory_git_subprocess_duration_seconds_count{operation=\"fetch\",role=\"primary\"} 2"));
}
