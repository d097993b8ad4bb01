// The descendant rotation: one request in flight, cursors walked in order
// with a resume overlap, a pause after a failure and after a full pass,
// and refreshes that keep what unchanged groups learned.
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/sync/planning/descendant_rotation.hpp"

namespace vesk::sync {
namespace {

namespace pn = platform::nostr;
using namespace std::chrono_literals;

std::vector<pn::Filter> tagged(char letter, int count) {
  std::vector<pn::Filter> out;
  for (int i = 0; i < count; ++i) {
    pn::Filter f;
    f.add_tag(letter, std::string(1, letter) + std::to_string(i));
    out.push_back(f);
  }
  return out;
}

const MonoTime t0 = MonoTime{} + 1000h;

// Sets VESK_TEST for one test and puts back what was there.
class TestMode {
 public:
  explicit TestMode(const char* value) {
    if (const char* old = std::getenv("VESK_TEST")) saved_ = old;
    set(value);
  }
  ~TestMode() { set(saved_ ? saved_->c_str() : nullptr); }
  void set(const char* value) {
    if (value) ::setenv("VESK_TEST", value, 1);
    else ::unsetenv("VESK_TEST");
  }

 private:
  std::optional<std::string> saved_;
};

TEST(DescendantRotation, WalksCursorsOneRequestAtATime) {
  TestMode mode("1");
  DescendantSyncRotation rotation;
  // Three groups at two filters per REQ.
  rotation.refresh(tagged('e', 5), 2);
  ASSERT_EQ(rotation.cursors.size(), 3u);
  EXPECT_EQ(rotation.fingerprints, rotation_fingerprint(tagged('e', 5), 2));

  struct Step {
    std::uint64_t batch;
    bool success;
    std::size_t expected_cursor;  // of the request started before it
    bool delayed_after;
  };
  const Step steps[] = {
      {1, true, 0, false}, {2, false, 1, true}, {3, true, 1, false}, {4, true, 2, true}, {5, true, 0, false},
  };
  MonoTime now = t0;
  pn::Timestamp until = 10'000;
  for (const auto& s : steps) {
    auto request = rotation.next_request(until, now);
    ASSERT_TRUE(request) << s.batch;
    EXPECT_EQ(request->cursor_index, s.expected_cursor) << s.batch;
    for (const auto& f : request->filters) EXPECT_EQ(f.until, until) << s.batch;
    rotation.in_flight = DescendantSyncRotation::InFlight{s.batch, request->cursor_index, request->until};
    EXPECT_FALSE(rotation.next_request(until, now)) << "never two in flight";
    EXPECT_FALSE(rotation.mark_completed(s.batch + 100, true, now)) << "another batch";
    EXPECT_TRUE(rotation.mark_completed(s.batch, s.success, now));
    EXPECT_FALSE(rotation.mark_completed(s.batch, s.success, now)) << "once";
    if (s.delayed_after) {
      EXPECT_FALSE(rotation.next_request(until, now + 999ms)) << s.batch;
      now += 1s;
    }
    until += 100;
  }
  // A repeated request of cursor 1 resumes 900 s before its last until.
  auto again = rotation.next_request(until, now);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cursor_index, 1u);
  for (const auto& f : again->filters) EXPECT_EQ(f.since, pn::Timestamp(10'200 - 900));
}

TEST(DescendantRotation, RefreshForgetsInFlightAndKeepsUnchangedGroups) {
  DescendantSyncRotation rotation;
  auto filters = tagged('e', 4);
  rotation.refresh(filters, 2);
  rotation.in_flight = DescendantSyncRotation::InFlight{7, 0, 5'000};
  ASSERT_TRUE(rotation.mark_completed(7, true, t0));
  rotation.in_flight = DescendantSyncRotation::InFlight{8, 1, 6'000};

  // The second group changes; the first stays.
  auto changed = filters;
  changed[3].add_tag('e', "new");
  rotation.refresh(changed, 2);
  EXPECT_FALSE(rotation.in_flight);
  EXPECT_EQ(rotation.cursor, 0u);
  EXPECT_FALSE(rotation.next_due);
  ASSERT_EQ(rotation.cursors.size(), 2u);
  EXPECT_EQ(rotation.cursors[0].last_until, pn::Timestamp(5'000));
  EXPECT_FALSE(rotation.cursors[1].last_until);
  // The forgotten request's completion matches nothing and moves nothing.
  EXPECT_FALSE(rotation.mark_completed(8, true, t0));
  EXPECT_FALSE(rotation.cursors[1].last_until);
  // Unchanged filters give the same fingerprint, so callers leave it be.
  EXPECT_EQ(rotation_fingerprint(changed, 2), rotation.fingerprints);
  EXPECT_NE(rotation_fingerprint(filters, 2), rotation.fingerprints);
  // Without cursors there is nothing to ask.
  DescendantSyncRotation empty;
  EXPECT_FALSE(empty.next_request(1, t0));
}

TEST(DescendantRotation, DelayIsShortOnlyInTestMode) {
  TestMode mode("1");
  EXPECT_EQ(descendant_rotation_delay(), MonoDuration(1s));
  mode.set("yes");
  EXPECT_EQ(descendant_rotation_delay(), MonoDuration(60s));
}

}  // namespace
}  // namespace vesk::sync
