/*
 * Checks progress reporting with a clock that moves only when the test moves it, so the
 * five-second spacing is exact and nothing sleeps. The tracker reads that clock and hands finished
 * lines to a callback that stores them.
 */
#include "src/util/progress.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using vesk::progress::Tracker;

struct FakeClock {
  std::chrono::steady_clock::time_point at{};
  // The returned function reads this object through its pointer, so the FakeClock must outlive the
  // tracker and stay where it is.
  vesk::progress::Clock clock() {
    return [this] { return at; };
  }
};

}  // namespace

// A line at most every five seconds while items remain, counted from the
// last line; nothing once the pass is done (its completion line follows).
TEST(Progress, ReportsAtMostEveryFiveSecondsWhileItemsRemain) {
  FakeClock time;
  std::vector<std::string> lines;
  Tracker t("Storage pass", 5000, "repositories", [&](const std::string& l) { lines.push_back(l); }, time.clock());

  t.advance(1199);
  time.at += 4900ms;
  t.advance();
  EXPECT_TRUE(lines.empty());
  time.at += 100ms;
  // Five seconds after the start: 1199 + 1 + 1 gives the 1,201 in the line.
  t.advance();
  EXPECT_EQ(lines, std::vector<std::string>{"Storage pass: 1,201 of 5,000 repositories"});
  time.at += 4s;
  t.advance();
  EXPECT_EQ(lines.size(), 1u);
  time.at += 1s;
  t.advance();
  EXPECT_EQ(lines.back(), "Storage pass: 1,203 of 5,000 repositories");
  time.at += 10s;
  // Finishes the remaining 3,797 items. Ten seconds have passed, but with nothing left no line is
  // due.
  t.advance(5000 - t.done());
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(vesk::progress::duration_text(t.elapsed()), "20.0s");
  EXPECT_EQ(t.elapsed_field().name, "duration_secs");
  EXPECT_EQ(t.elapsed_field().value, "20.0");
}

TEST(Progress, GroupsThousands) {
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {1234567, "1,234,567"}};
  for (const auto& [n, text] : cases) EXPECT_EQ(vesk::progress::grouped(n), text);
}
