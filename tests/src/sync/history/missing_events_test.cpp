// The missing-event recovery index: round-robin attempts of 300 ids, the
// backoff in both modes, expiry, the recorded batches and the bounds one
// relay's answers cannot pass.
#include <gtest/gtest.h>

#include <cstdlib>

#include "src/sync/history/missing_events.hpp"

namespace vesk::sync {
namespace {

namespace pn = platform::nostr;
using namespace std::chrono_literals;

pn::EventId id(std::uint32_t n) {
  pn::EventId e;
  e.bytes[0] = static_cast<std::uint8_t>(n >> 24);
  e.bytes[1] = static_cast<std::uint8_t>(n >> 16);
  e.bytes[2] = static_cast<std::uint8_t>(n >> 8);
  e.bytes[3] = static_cast<std::uint8_t>(n);
  return e;
}

std::vector<pn::EventId> ids(std::uint32_t from, std::uint32_t count) {
  std::vector<pn::EventId> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(id(from + i));
  return out;
}

class TestMode {
 public:
  explicit TestMode(const char* value) {
    if (const char* old = std::getenv("VESK_TEST")) saved_ = old;
    if (value) ::setenv("VESK_TEST", value, 1);
    else ::unsetenv("VESK_TEST");
  }
  ~TestMode() {
    if (saved_) ::setenv("VESK_TEST", saved_->c_str(), 1);
    else ::unsetenv("VESK_TEST");
  }

 private:
  std::optional<std::string> saved_;
};

const MonoTime t0 = MonoTime{} + 1000h;
const std::string kRelay = "wss://r";

TEST(MissingEvents, BackoffByLargestCountInBothModes) {
  struct Case {
    const char* test_value;
    std::uint32_t m;
    std::chrono::nanoseconds expected;
  };
  const Case cases[] = {
      {nullptr, 0, 30s}, {nullptr, 1, 60s}, {nullptr, 2, 120s}, {nullptr, 3, 240s}, {nullptr, 4, 480s},
      {nullptr, 5, 900s}, {nullptr, 40, 900s}, {"1", 0, 500ms}, {"1", 1, 1s}, {"1", 2, 2s}, {"1", 3, 4s},
      {"1", 4, 5s}, {"1", 16, 5s}, {"01", 1, 60s}, {"true", 0, 30s},
  };
  for (const auto& c : cases) {
    TestMode mode(c.test_value);
    EXPECT_EQ(missing_events::backoff_for(c.m), c.expected) << (c.test_value ? c.test_value : "unset") << " m=" << c.m;
  }
}

// The first attempt is due a backoff after registration wherever the
// instant lies: before the clock's epoch (now() - 1h on a machine up for less
// than an hour) as anywhere else, and never past the clock's end.
TEST(MissingEvents, AttemptsAreDueForInstantsAtEitherEndOfTheClock) {
  TestMode mode(nullptr);
  const MonoTime early = MonoTime{} - 1h;
  MissingEventRecoveryIndex index;
  index.register_ids(kRelay, 1, ids(0, 2), false, early);
  EXPECT_EQ(index.find(kRelay)->next_attempt, early + 30s);
  EXPECT_FALSE(index.begin_attempt(kRelay, early + 30s - 1ns));
  ASSERT_TRUE(index.begin_attempt(kRelay, MonoTime{}));
  // Nothing recovered: the next attempt backs off from there.
  ASSERT_TRUE(index.complete_attempt(kRelay, {}, MonoTime{}));
  EXPECT_EQ(index.find(kRelay)->next_attempt, MonoTime{} + 60s);

  MissingEventRecoveryIndex late;
  late.register_ids(kRelay, 1, ids(0, 1), false, MonoTime::max() - 1s);
  EXPECT_EQ(late.find(kRelay)->next_attempt, MonoTime::max());
  late.defer_attempt(kRelay, MonoTime::min());
  EXPECT_EQ(late.find(kRelay)->next_attempt, MonoTime::min() + 30s);
}

TEST(MissingEvents, AttemptsRotateThroughTheQueue) {
  TestMode mode(nullptr);
  MissingEventRecoveryIndex index;
  auto reg = index.register_ids(kRelay, 1, ids(0, 301), false, t0);
  EXPECT_EQ(reg.added, 301u);
  EXPECT_EQ(reg.pending, 301u);
  // Again, for another batch: one entry per id, nothing added.
  EXPECT_EQ(index.register_ids(kRelay, 2, ids(0, 5), false, t0 + 10s).added, 0u);
  EXPECT_EQ(index.find(kRelay)->next_attempt, t0 + 30s);

  EXPECT_FALSE(index.begin_attempt(kRelay, t0 + 30s - 1ns));
  auto first = index.begin_attempt(kRelay, t0 + 30s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, 1u);
  EXPECT_EQ(first->first, ids(0, 300));
  EXPECT_FALSE(index.begin_attempt(kRelay, t0 + 30s));
  EXPECT_TRUE(index.idle_relays().empty());
  EXPECT_FALSE(index.pending_ids(kRelay));

  // Nothing recovered: a fresh relay backs off 60 s.
  auto none = index.complete_attempt(kRelay, {id(9'999)}, t0 + 31s);
  ASSERT_TRUE(none);
  auto* np = std::get_if<RecoveryOutcome::NoProgress>(&none->value);
  ASSERT_TRUE(np);
  EXPECT_EQ(np->attempt, 1u);
  EXPECT_EQ(np->remaining, 301u);
  EXPECT_EQ(np->next_attempt_in, 60s);

  auto second = index.begin_attempt(kRelay, t0 + 91s);
  ASSERT_TRUE(second);
  std::vector<pn::EventId> expected{id(300)};
  auto rest = ids(0, 299);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(second->first, expected);

  // All asked for recovered: the one left has count 1 (it was asked for in
  // the first attempt only).
  std::unordered_set<pn::EventId> got(second->first.begin(), second->first.end());
  auto partial = index.complete_attempt(kRelay, got, t0 + 92s);
  auto* p = std::get_if<RecoveryOutcome::Partial>(&partial->value);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->recovered, 300u);
  EXPECT_EQ(p->remaining, 1u);
  EXPECT_EQ(p->next_attempt_in, 60s);
}

TEST(MissingEvents, AnIdExpiresAtItsTwelfthAttempt) {
  TestMode mode("1");
  MissingEventRecoveryIndex index;
  index.register_ids(kRelay, 1, ids(0, 2), false, t0);
  MonoTime now = t0;
  std::optional<RecoveryOutcome> last;
  // Both are asked for and missed eleven times, then a twelfth.
  for (int attempt = 1; attempt <= 11; ++attempt) {
    now += 10s;
    ASSERT_TRUE(index.begin_attempt(kRelay, now)) << attempt;
    last = index.complete_attempt(kRelay, {}, now);
    ASSERT_TRUE(std::holds_alternative<RecoveryOutcome::NoProgress>(last->value)) << attempt;
  }
  EXPECT_TRUE(index.find(kRelay)->can_restore_health);
  now += 10s;
  ASSERT_TRUE(index.begin_attempt(kRelay, now));
  last = index.complete_attempt(kRelay, {}, now);
  auto* gone = std::get_if<RecoveryOutcome::Expired>(&last->value);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->attempts, 12u);
  EXPECT_EQ(gone->remaining, 2u);
  EXPECT_EQ(index.find(kRelay), nullptr);

  // One expiring while another, newer id remains.
  index.register_ids(kRelay, 1, ids(0, 1), false, t0);
  now = t0;
  for (int attempt = 1; attempt <= 11; ++attempt) {
    now += 10s;
    ASSERT_TRUE(index.begin_attempt(kRelay, now));
    index.complete_attempt(kRelay, {}, now);
  }
  index.register_ids(kRelay, 2, ids(50, 1), false, now);
  now += 10s;
  ASSERT_TRUE(index.begin_attempt(kRelay, now));
  last = index.complete_attempt(kRelay, {}, now);
  auto* some = std::get_if<RecoveryOutcome::SomeExpired>(&last->value);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->expired, 1u);
  EXPECT_EQ(some->remaining, 1u);
  EXPECT_EQ(some->next_attempt_in, 1s);
  EXPECT_FALSE(index.find(kRelay)->can_restore_health);
  EXPECT_EQ(index.find(kRelay)->queue.size(), 1u);
}

TEST(MissingEvents, RecordedBatchesDecideWhatAFailedBatchCosts) {
  MissingEventRecoveryIndex index;
  for (std::uint64_t b = 1; b <= 17; ++b) index.register_ids(kRelay, b, {}, false, t0);
  EXPECT_EQ(index.find(kRelay)->batch_ids.size(), 16u);
  index.note_failed_batch(kRelay, 16);
  EXPECT_TRUE(index.find(kRelay)->can_restore_health);
  index.note_failed_batch(kRelay, 17);
  EXPECT_FALSE(index.find(kRelay)->can_restore_health);
  // An entry without ids never begins an attempt.
  EXPECT_FALSE(index.begin_attempt(kRelay, t0 + 1h));
  // A later registration with failures cannot be undone by one without.
  MissingEventRecoveryIndex other;
  other.register_ids(kRelay, 1, ids(0, 1), true, t0);
  other.register_ids(kRelay, 2, ids(1, 1), false, t0);
  EXPECT_FALSE(other.find(kRelay)->can_restore_health);
  EXPECT_EQ(other.clear_relay(kRelay), 2u);
  EXPECT_EQ(other.clear_relay(kRelay), 0u);
}

TEST(MissingEvents, ClearSatisfiedMidAttemptEndsTheEntry) {
  MissingEventRecoveryIndex index;
  index.register_ids(kRelay, 1, ids(0, 3), false, t0);
  ASSERT_TRUE(index.begin_attempt(kRelay, t0 + 1h));
  EXPECT_FALSE(index.clear_satisfied(kRelay, ids(0, 2)));
  auto all = index.clear_satisfied(kRelay, {id(2), id(77)});
  ASSERT_TRUE(all);
  auto* done = std::get_if<RecoveryOutcome::AllRecovered>(&all->value);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->recovered, 1u);
  EXPECT_EQ(done->total_recovered, 3u);
  EXPECT_TRUE(done->can_restore_health);
  // The attempt that was running finds nothing to complete.
  EXPECT_FALSE(index.complete_attempt(kRelay, {id(0)}, t0 + 1h));
}

TEST(MissingEvents, OneRelayKeepsAtMostItsQuota) {
  MissingEventRecoveryIndex index;
  auto first = index.register_ids(kRelay, 1, ids(0, 9'990), false, t0);
  EXPECT_EQ(first.dropped, 0u);
  EXPECT_TRUE(index.find(kRelay)->can_restore_health);
  auto second = index.register_ids(kRelay, 2, ids(9'980, 40), false, t0);
  EXPECT_EQ(second.added, 10u);
  EXPECT_EQ(second.dropped, 20u);
  EXPECT_EQ(second.pending, missing_events::kMaxPendingPerRelay);
  EXPECT_EQ(index.find(kRelay)->queue.size(), missing_events::kMaxPendingPerRelay);
  // Ids given up can never be recovered, so the relay cannot heal by them.
  EXPECT_FALSE(index.find(kRelay)->can_restore_health);
  // Another relay has its own quota.
  EXPECT_EQ(index.register_ids("wss://other", 1, ids(0, 10), false, t0).added, 10u);
}

}  // namespace
}  // namespace vesk::sync
