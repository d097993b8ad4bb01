/*
 * Checks how the relay health tracker turns recorded failures, refusals and successes into states,
 * waiting times and log lines. Time comes from a manual clock, so a test records something,
 * advances the clock to just before a limit and then onto it, and asks again. States and pauses
 * follow the clock by themselves, while the exit and promote passes clear what has run out and
 * name the relays concerned.
 */
#include "src/sync/support/health.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/src/sync/test_clock.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using vesk::sync::HealthState;
using vesk::sync::MonoTime;
using vesk::sync::NaughtyListTracker;
using vesk::sync::RelayHealthTracker;
using vesk::sync::testing::ManualClock;
using namespace std::chrono_literals;

const std::string kRelay = "wss://relay.example.org";

class HealthTest : public ::testing::Test {
 protected:
  // Trackers made in one test share the clock and the naughty list but keep separate failure
  // streaks.
  std::shared_ptr<RelayHealthTracker> tracker(std::uint64_t base = 5, std::uint64_t max = 3600) {
    return std::make_shared<RelayHealthTracker>(base, max, naughty, clock.fn());
  }
  // How far ahead the next attempt lies.
  std::chrono::seconds next_attempt_in(const RelayHealthTracker& t) {
    auto h = t.get(kRelay);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and can't be used in
    // a function that returns one. The -1 then fails the caller's comparison without reading an
    // empty optional.
    EXPECT_TRUE(h && h->next_attempt_at);
    if (!h || !h->next_attempt_at) return std::chrono::seconds(-1);
    return std::chrono::duration_cast<std::chrono::seconds>(*h->next_attempt_at - clock.now());
  }

  // Has to be declared before `naughty`: members are initialised in declaration order, and the
  // naughty list takes its time source from this clock.
  ManualClock clock;
  std::shared_ptr<NaughtyListTracker> naughty = std::make_shared<NaughtyListTracker>(12, clock.fn());
  vesk::testing::LogCapture logs;
};

TEST_F(HealthTest, BackoffDoublesUpToTheMaximumAndHoldsOff) {
  auto t = tracker();
  // 5 s doubled per failure: the 10th gives 5 * 2^9 = 2560, and the 11th would give 5120 but is
  // capped at 3600. All the waits add up to 12315 s, well under a day, so the relay stays Degraded
  // and doesn't turn Dead on the way.
  const std::vector<long> expected = {5, 10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    t->record_failure(kRelay);
    EXPECT_EQ(next_attempt_in(*t).count(), expected[i]) << "failure " << i + 1;
    EXPECT_EQ(t->get_state(kRelay), HealthState::Degraded);
    EXPECT_FALSE(t->should_attempt_connection(kRelay));
    // Advancing by exactly the backoff is enough: the moment the wait ends already allows an
    // attempt.
    clock.advance(std::chrono::seconds(expected[i]));
    EXPECT_TRUE(t->should_attempt_connection(kRelay));
  }
  EXPECT_EQ(t->get_failure_count(kRelay), expected.size());
  // The first failure of a streak is a warning; the later ones are logged at debug level, so a
  // relay that stays down doesn't flood the log.
  EXPECT_EQ(logs.matching("WARN Relay wss://relay.example.org degraded, backoff 5s").size(), 1u);
  EXPECT_EQ(logs.matching("DEBUG Relay wss://relay.example.org failure #2, backoff 10s").size(), 1u);
  EXPECT_EQ(logs.matching("DEBUG Relay wss://relay.example.org failure #12, backoff 3600s").size(), 1u);

  // Long streaks and huge limits saturate instead of overflowing.
  EXPECT_EQ(t->backoff_secs(70), 3600u);
  EXPECT_EQ(t->backoff_secs(std::numeric_limits<std::uint32_t>::max()), 3600u);
  auto unbounded = tracker(5, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(unbounded->backoff_secs(3), 20u);
  // 5 * 2^63 doesn't fit in 64 bits, so the result stays at the largest value and doesn't wrap
  // round to a short wait.
  EXPECT_EQ(unbounded->backoff_secs(64), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(unbounded->backoff_secs(std::numeric_limits<std::uint32_t>::max()),
            std::numeric_limits<std::uint64_t>::max());
  for (int i = 0; i < 70; ++i) unbounded->record_failure(kRelay);
  // Adding such a backoff to the current time must saturate too; a wrapped time would lie in the
  // past and allow an attempt at once.
  EXPECT_EQ(unbounded->get(kRelay)->next_attempt_at, MonoTime::max());
  EXPECT_FALSE(unbounded->should_attempt_connection(kRelay));
}

TEST_F(HealthTest, AFailureKeepsALaterRateLimitEnd) {
  auto t = tracker();
  t->record_rate_limit(kRelay);  // 65 s
  clock.advance(10s);
  t->record_failure(kRelay);  // 5 s backoff
  // At 10 s the new backoff would end at 15 s, but the rate limit runs to 65 s. The later end
  // wins, leaving 55 s.
  EXPECT_EQ(next_attempt_in(*t).count(), 55);
  EXPECT_EQ(t->get_state(kRelay), HealthState::RateLimited);
}

TEST_F(HealthTest, ADayOfFailuresIsDeadWithOneAttemptADay) {
  auto t = tracker();
  t->record_failure(kRelay);
  clock.advance(86399s);
  EXPECT_EQ(t->get_state(kRelay), HealthState::Degraded);
  clock.advance(1s);
  // Dead is derived from the time since the streak began, at exactly 86400 s, without a further
  // failure being recorded.
  EXPECT_EQ(t->get_state(kRelay), HealthState::Dead);
  EXPECT_TRUE(t->should_attempt_connection(kRelay));  // the old backoff has passed

  t->record_failure(kRelay);
  // By doubling alone the second failure would wait 10 s; for a dead relay the wait is a full day.
  EXPECT_EQ(next_attempt_in(*t).count(), 86400);
  EXPECT_EQ(t->get_state(kRelay), HealthState::Dead);
  EXPECT_EQ(logs.count("Relay wss://relay.example.org marked dead after 24h failures (2 consecutive failures)"), 1u);
  clock.advance(86399s);
  EXPECT_FALSE(t->should_attempt_connection(kRelay));
  clock.advance(1s);
  EXPECT_TRUE(t->should_attempt_connection(kRelay));
  t->record_failure(kRelay);
  EXPECT_EQ(next_attempt_in(*t).count(), 86400);
  // The third failure must not log the change again: the relay was already marked dead.
  EXPECT_EQ(logs.count("Relay wss://relay.example.org marked dead"), 1u);
}

TEST_F(HealthTest, PausesDoubleWhileTheyRecurWithin300Seconds) {
  auto t = tracker();
  // Lets both kinds of pause run through the same steps, as they follow the same doubling rule but
  // are kept and logged apart.
  struct Kind {
    std::string name;
    std::function<void()> record;
    std::function<bool()> running;
    std::string log;
  };
  const std::vector<Kind> kinds = {
      {"rate limit", [&] { t->record_rate_limit(kRelay); }, [&] { return t->is_rate_limited(kRelay); },
       "WARN Relay rate limited, pausing new subscriptions relay=wss://relay.example.org cooldown_secs="},
      {"request", [&] { t->record_request_failure(kRelay); },
       [&] {
         auto h = t->get(kRelay);
         return h && h->request_pause_until && clock.now() < *h->request_pause_until;
       },
       "WARN Incomplete request; pausing new subscriptions relay=wss://relay.example.org cooldown_secs="},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Drops the remembered pauses, so each kind starts again at 65 s.
    t->forget_relay(kRelay);
    logs.take_messages();
    // Each pause starts the moment the previous one ends.
    for (long secs : {65, 130, 260, 520, 1040, 2080, 3600, 3600}) {
      kind.record();
      EXPECT_TRUE(kind.running());
      EXPECT_TRUE(t->is_subscription_paused(kRelay));
      EXPECT_EQ(logs.matching(kind.log + std::to_string(secs)).size(), 1u) << secs;
      // Reported again while running: nothing changes, nothing is logged.
      clock.advance(std::chrono::seconds(secs) - 1s);
      // Recorded one second before the end. If this extended the pause, it would still be running
      // after the next advance.
      kind.record();
      EXPECT_EQ(logs.matching(kind.log + std::to_string(secs)).size(), 1u) << secs;
      clock.advance(1s);
      EXPECT_FALSE(kind.running());
      EXPECT_FALSE(t->is_subscription_paused(kRelay));  // before any exit pass
      logs.take_messages();
    }
    t->forget_relay(kRelay);
    kind.record();  // 65
    // The next pause starts 200 s after the last one ended, inside the 300 s window, so 65 doubles
    // to 130. The following gap is 400 s, which starts over at 65. The window counts from the end
    // of a pause: above, pauses far longer than 300 s still doubled.
    clock.advance(65s + 200s);
    kind.record();
    EXPECT_EQ(logs.matching(kind.log + "130").size(), 1u);
    clock.advance(130s + 400s);
    kind.record();
    EXPECT_EQ(logs.matching(kind.log + "65").size(), 2u);
    clock.advance(65s);
  }

  // The exit passes clear what has run out and report it.
  t->forget_relay(kRelay);
  t->record_rate_limit(kRelay);
  t->record_request_failure(kRelay);
  // Nothing is reported while the pause runs, and after the expiry each pass names the relay just
  // once.
  EXPECT_TRUE(t->exit_expired_rate_limits().empty());
  clock.advance(65s);
  EXPECT_EQ(t->exit_expired_rate_limits(), std::vector<std::string>{kRelay});
  EXPECT_EQ(t->exit_expired_request_pauses(), std::vector<std::string>{kRelay});
  EXPECT_TRUE(t->exit_expired_rate_limits().empty());
  auto h = t->get(kRelay);
  EXPECT_FALSE(h->rate_limited);
  // The exit pass also clears the next attempt time, so no leftover wait holds the relay back.
  EXPECT_FALSE(h->next_attempt_at);
  EXPECT_FALSE(h->request_pause_until);
  EXPECT_EQ(logs.count("Rate limit cooldown expired, relay ready for new subscriptions relay=" + kRelay), 1u);
}

TEST_F(HealthTest, AStreakIsForgivenOnlyAfterTheConnectionHeld) {
  auto t = tracker();
  t->record_failure(kRelay);
  t->record_failure(kRelay);
  clock.advance(10s);
  // Connecting doesn't end the streak. A relay that accepts connections and soon drops them would
  // otherwise restart at the shortest backoff each time.
  t->record_success(kRelay);
  EXPECT_EQ(t->get_state(kRelay), HealthState::Degraded);
  EXPECT_EQ(logs.count("Relay connected; preserving failure streak until stable relay=" + kRelay +
                       " consecutive_failures=2 stability_secs=300"),
            1u);
  // Stability is measured from the success, not from the last failure: 299 s is too early, 300 s
  // is enough.
  clock.advance(299s);
  EXPECT_TRUE(t->promote_stable_connections().empty());
  clock.advance(1s);
  EXPECT_EQ(t->promote_stable_connections(), std::vector<std::string>{kRelay});
  EXPECT_EQ(t->get_state(kRelay), HealthState::Healthy);
  EXPECT_EQ(t->get_failure_count(kRelay), 0u);
  EXPECT_FALSE(t->get(kRelay)->next_attempt_at);
  EXPECT_EQ(logs.count("Relay connection proved stable; failure streak reset relay=" + kRelay + " stability_secs=300"),
            1u);

  // A relay without a streak logs its state change.
  const std::string other = "wss://other.example.org";
  // An attempt alone creates an entry in state Disconnected. With no failures to forgive, the
  // first success makes it Healthy at once.
  t->record_attempt(other);
  EXPECT_EQ(t->get_state(other), HealthState::Disconnected);
  t->record_success(other);
  EXPECT_EQ(t->get_state(other), HealthState::Healthy);
  EXPECT_EQ(logs.count("Relay wss://other.example.org connection recovered (Disconnected -> Healthy)"), 1u);
}

TEST_F(HealthTest, APolicyPauseOutranksEverything) {
  auto t = tracker();
  t->record_success(kRelay);
  t->record_rate_limit(kRelay);
  t->record_policy_refusal(kRelay);
  // The relay is connected and rate limited as well, yet the policy pause decides the state.
  EXPECT_EQ(t->get_state(kRelay), HealthState::PolicyLimited);
  EXPECT_FALSE(t->should_attempt_connection(kRelay));
  clock.advance(86399s);
  // If this second refusal restarted the day, the relay would still be paused one second later.
  t->record_policy_refusal(kRelay);  // a running pause is not extended
  EXPECT_FALSE(t->should_attempt_connection(kRelay));
  EXPECT_TRUE(t->is_subscription_paused(kRelay));
  EXPECT_TRUE(t->exit_expired_policy_refusals().empty());
  clock.advance(1s);
  EXPECT_FALSE(t->is_subscription_paused(kRelay));
  EXPECT_TRUE(t->should_attempt_connection(kRelay));
  EXPECT_EQ(t->exit_expired_policy_refusals(), std::vector<std::string>{kRelay});
  // The 65 s rate limit ran out long ago, so the connection recorded at the start is what counts
  // again.
  EXPECT_EQ(t->get_state(kRelay), HealthState::Healthy);
}

TEST_F(HealthTest, UnknownRelaysAndTheNaughtyList) {
  auto t = tracker();
  EXPECT_EQ(t->get_state(kRelay), HealthState::Healthy);
  EXPECT_EQ(t->get_failure_count(kRelay), 0u);
  EXPECT_FALSE(t->is_rate_limited(kRelay));
  EXPECT_FALSE(t->is_subscription_paused(kRelay));
  EXPECT_TRUE(t->should_attempt_connection(kRelay));
  naughty->record(kRelay, vesk::sync::NaughtyCategory::DnsLookupFailed, "dns error");
  EXPECT_FALSE(t->should_attempt_connection(kRelay));
  // Neither the queries above nor the naughty entry creates a health record; the attempt is
  // refused by the naughty list alone.
  EXPECT_FALSE(t->get(kRelay).has_value());
  // Matches the 12 hours given to the list in the fixture, after which the relay may be tried
  // again.
  clock.advance(12h);
  EXPECT_TRUE(t->should_attempt_connection(kRelay));

  EXPECT_EQ(vesk::sync::health_state_text(HealthState::RateLimited), "rate_limited");
  EXPECT_EQ(vesk::sync::health_state_text(HealthState::PolicyLimited), "policy_limited");
  auto defaults = RelayHealthTracker::with_defaults();
  EXPECT_EQ(defaults->base_backoff_secs(), 5u);
  EXPECT_EQ(defaults->max_backoff_secs(), 3600u);
  EXPECT_EQ(defaults->naughty_list()->expiration_hours(), 12u);
}

}  // namespace
