/*
 * Counts the finished items of a long pass and hands a line to a callback once enough time has
 * gone by since the last one. The start time stays fixed for the elapsed time, while the time of
 * the last report moves with each line. The duration helpers share one format.
 */
#include "src/util/progress.hpp"

#include <fmt/format.h>

namespace vesk::progress {

std::string grouped(std::uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in when the digits left, this one included, are a multiple of three: 1200 has
    // three left at i = 1, giving "1,200".
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

Tracker::Tracker(std::string what, std::uint64_t total, std::string unit, Report report, Clock clock)
    : what_(std::move(what)),
      total_(total),
      unit_(std::move(unit)),
      report_(std::move(report)),
      clock_(std::move(clock)),
      started_(now()),
      last_(started_) {}

std::chrono::steady_clock::time_point Tracker::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

void Tracker::advance(std::uint64_t n) {
  done_ += n;
  // The item that completes the total reports nothing.
  if (done_ >= total_ || !report_) return;
  const auto at = now();
  if (at - last_ < kInterval) return;
  last_ = at;
  report_(fmt::format("{}: {} of {} {}", what_, grouped(done_), grouped(total_), unit_));
}

std::chrono::steady_clock::duration Tracker::elapsed() const { return now() - started_; }

platform::log::Field Tracker::elapsed_field() const { return duration_field(elapsed()); }

namespace {

std::string seconds(std::chrono::steady_clock::duration elapsed) {
  return fmt::format("{:.1f}", std::chrono::duration<double>(elapsed).count());
}

}  // namespace

std::string duration_text(std::chrono::steady_clock::duration elapsed) { return seconds(elapsed) + "s"; }

platform::log::Field duration_field(std::chrono::steady_clock::duration elapsed) {
  return platform::log::Field{"duration_secs", seconds(elapsed), false};
}

Tracker logged(std::string_view target, std::string what, std::uint64_t total, std::string unit) {
  // The callback outlives this call, so it owns a copy of the target.
  Report report = [target = std::string(target)](const std::string& line) { VESK_LOG_INFO(target, line); };
  return Tracker(std::move(what), total, std::move(unit), std::move(report));
}

}  // namespace vesk::progress
