// The monotonic clock's saturating arithmetic at every end of its range. An
// instant before the clock's epoch is ordinary: `now() - 1h` on a machine up
// for less than an hour.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "src/util/clock.hpp"

namespace vesk::sync {
namespace {

using namespace std::chrono_literals;

// Time zero of the clock, in the middle of its signed range; kMin lies as far before it as kMax
// lies after it, give or take one tick.
const MonoTime kEpoch{};
constexpr MonoTime kMin = MonoTime::min();
constexpr MonoTime kMax = MonoTime::max();
constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();

// Steps and instants are signed 64-bit nanosecond counts. Adding the largest step to kMin gives
// -2^63 + (2^63 - 1) = -1, so the exact result is one nanosecond before the epoch and must not be
// clamped. Only sums beyond either end are.
TEST(MonoClock, SaturatingAddStaysInRangeForEveryInstantAndStep) {
  struct Case {
    const char* name;
    MonoTime at;
    MonoDuration step;
    MonoTime expected;
  } cases[] = {
      {"ordinary", kEpoch + 5s, 30s, kEpoch + 35s},
      {"before the epoch", kEpoch - 1h, 30s, kEpoch - 1h + 30s},
      {"backwards", kEpoch + 5s, -10s, kEpoch - 5s},
      {"past the end", kMax - 1s, 2s, kMax},
      {"the whole range from the first instant", kMin, MonoDuration::max(), kEpoch - 1ns},
      {"past the beginning", kMin + 1s, -2s, kMin},
      {"the whole range back from the last instant", kMax, MonoDuration::min(), kEpoch - 1ns},
      {"nothing at the end", kMax, 0s, kMax},
      {"exactly to the end", kMax - 1s, 1s, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_add(c.at, c.step), c.expected) << c.name;
}

TEST(MonoClock, AddSecondsSaturatesAtTheLastInstant) {
  // The most whole seconds a MonoDuration can hold, 9,223,372,036. One more no longer fits when
  // converted to nanoseconds, and the case below expects kMax for it even from kMin, where the
  // plain sum would lie near the epoch.
  const std::uint64_t whole_range = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        MonoDuration::max()).count());
  struct Case {
    const char* name;
    MonoTime at;
    std::uint64_t secs;
    MonoTime expected;
  } cases[] = {
      {"ordinary", kEpoch + 1s, 30, kEpoch + 31s},
      {"before the epoch", kEpoch - 1h, 30, kEpoch - 1h + 30s},
      {"from the first instant across the epoch", kMin, whole_range, kMin + std::chrono::seconds(whole_range)},
      {"more seconds than the clock holds", kMin, whole_range + 1, kMax},
      {"the largest count", kEpoch - 1h, kU64Max, kMax},
      {"past the end", kMax - 10s, 11, kMax},
      {"one second short of the end", kMax - 10s, 9, kMax - 1s},
  };
  for (const auto& c : cases) EXPECT_EQ(add_seconds(c.at, c.secs), c.expected) << c.name;
}

// The distance from kMin to kMax is 2^64 - 1 nanoseconds, twice what a signed duration holds, so a
// plain subtraction would overflow; the expected 18,446,744,073 seconds need the unsigned range.
// Fractions are cut, not rounded (1999ms gives 1), and a start later than now gives 0 rather than
// a wrapped huge count.
TEST(MonoClock, WholeSecondsSinceCountsAcrossTheWholeRange) {
  struct Case {
    const char* name;
    MonoTime now;
    MonoTime since;
    std::uint64_t expected;
  } cases[] = {
      {"ordinary, cut to whole seconds", kEpoch + 1999ms, kEpoch, 1},
      {"since before the epoch", kEpoch + 1s, kEpoch - 1h, 3601},
      {"the same instant", kEpoch + 5s, kEpoch + 5s, 0},
      {"since after now", kEpoch, kEpoch + 5s, 0},
      {"the first instant to the last", kMax, kMin, kU64Max / 1'000'000'000},
      {"the last instant to the first", kMin, kMax, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_seconds_since(c.now, c.since), c.expected) << c.name;
}

}  // namespace
}  // namespace vesk::sync
