#pragma once
// The console reporter of the Google Benchmark programs, keeping each run's
// time so that a program can print its figures as ratios to a reference
// measured in the same run.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.error_occurred && r.iterations > 0) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // The run's time, the median of its repetitions when it has some; 0 for a
  // run that did not happen.
  double ns(const std::string& name) const {
    auto it = times_.find(name + "_median");
    if (it == times_.end()) it = times_.find(name);
    return it == times_.end() ? 0 : it->second;
  }
  double ratio(const std::string& a, const std::string& b) const {
    const double x = ns(a), y = ns(b);
    return y == 0 ? 0 : x / y;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace bench
