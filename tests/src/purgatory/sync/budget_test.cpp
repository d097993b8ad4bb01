/*
 * Checks the per-domain budget for Git commands, the value that describes a deferred command, and
 * two text helpers. Admissions, pair reservations and cooldowns are recorded per domain against
 * times the tests pass in, so nothing here sleeps. Admitted and reserved slots count together
 * towards 60 in a 60-second window, and speculative work meets tighter limits inside that. A
 * reservation gives back its unused slots when it goes out of scope, so the inner blocks in these
 * tests matter. The deferral, rate-limit and duration checks at the end need no budget.
 */
#include "src/purgatory/sync/budget.hpp"

#include <gtest/gtest.h>

namespace vesk::purgatory::sync {
namespace {

using namespace std::chrono_literals;
// The clock is read once and every other time is an offset from it, which makes the 59 s and 60 s
// edges exact.
const BudgetClock::time_point T0 = BudgetClock::now();

// A failed ASSERT leaves only this helper, not the calling test, which then goes on with a partly
// filled window. The streamed index shows which admission was refused.
void fill(GitCommandBudget& b, std::string_view domain, int n, BudgetClock::time_point at, bool speculative = false) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(b.admit_at(domain, speculative, at).has_value()) << i;
}

TEST(GitCommandBudgetTest, SixtyFirstCommandInAWindowIsRefusedUntilTheOldestAgesOut) {
  GitCommandBudget b;
  fill(b, "a.example", 30, T0);
  fill(b, "a.example", 30, T0 + 10s);
  // The oldest entries are 59 s old and still count, so 30 + 30 fill the window and the 61st is
  // refused.
  EXPECT_EQ(b.admit_at("a.example", false, T0 + 59s).error(), kReasonCommandBudget);
  // Another domain has its own window.
  EXPECT_TRUE(b.admit_at("b.example", false, T0 + 59s).has_value());
  // At 60 s the first 30 leave the window.
  EXPECT_TRUE(b.admit_at("a.example", false, T0 + 60s).has_value());
}

TEST(GitCommandBudgetTest, PairReservationCountsAgainstTheWindow) {
  {
    GitCommandBudget b;
    fill(b, "d", 58, T0);
    // 58 admitted plus 2 reserved make 60, so an ordinary command is refused before either
    // reserved slot is used.
    auto r = b.reserve_pair_at("d", T0 + 1s);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(b.admit_at("d", false, T0 + 1s).error(), kReasonCommandBudget);
    // The reserved slots themselves are not measured again.
    EXPECT_TRUE(r->admit_at(T0 + 2s).has_value());
    EXPECT_TRUE(r->admit_at(T0 + 2s).has_value());
    EXPECT_EQ(r->slots(), 0u);
    // A third use of a spent reservation is an ordinary admission.
    EXPECT_EQ(r->admit_at(T0 + 2s).error(), kReasonCommandBudget);
  }
  {
    GitCommandBudget b;
    fill(b, "d", 59, T0);
    // One slot is free, but a pair needs two (59 + 2 = 61), and it is refused whole instead of
    // being granted by half.
    auto r = b.reserve_pair_at("d", T0 + 1s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().reason, kReasonCommandBudget);
    // This refusal names no retry time, so callers must cope with an empty value.
    EXPECT_FALSE(r.error().retry_after.has_value());
  }
}

TEST(GitCommandBudgetTest, DroppedReservationReturnsItsSlots) {
  GitCommandBudget b;
  fill(b, "d", 57, T0);
  {
    auto r1 = b.reserve_pair_at("d", T0);
    ASSERT_TRUE(r1.has_value());
    ASSERT_TRUE(r1->admit_at(T0).has_value());  // one slot used, one returned on drop
    // Using a slot turns it from reserved to admitted: 58 + 1 is still 59, and another pair would
    // make 61.
    auto r2 = b.reserve_pair_at("d", T0);
    EXPECT_FALSE(r2.has_value());
  }
  // 58 admitted, nothing reserved: two more fit.
  fill(b, "d", 2, T0);
  EXPECT_FALSE(b.admit_at("d", false, T0).has_value());
}

TEST(GitCommandBudgetTest, SpeculativeShare) {
  {
    // 30 admitted plus reserved blocks speculative work, even when none of it is speculative.
    GitCommandBudget b;
    fill(b, "d", 28, T0);
    // 28 + 2 reaches the 30 at which speculative work stops, while ordinary work may go on to 60.
    auto r = b.reserve_pair_at("d", T0);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(b.admit_at("d", true, T0).error(), kReasonSpeculativeBudget);
    EXPECT_TRUE(b.admit_at("d", false, T0).has_value());
  }
  {
    GitCommandBudget b;
    fill(b, "d", 6, T0, true);  // the sixth is still admitted
    // Only 6 commands are in the window, far below 30, so this refusal comes from the separate cap
    // on speculative commands.
    EXPECT_EQ(b.admit_at("d", true, T0).error(), kReasonSpeculativeBudget);
    EXPECT_TRUE(b.admit_at("d", false, T0).has_value());
    EXPECT_TRUE(b.admit_at("d", true, T0 + 60s).has_value());
  }
}

TEST(GitCommandBudgetTest, CooldownRefusesOnlyThatDomainForSixtySeconds) {
  GitCommandBudget b;
  // Taken before the cooldown starts, to show that holding a reservation does not get a command
  // past it.
  auto early = b.reserve_pair_at("d", T0);
  ASSERT_TRUE(early.has_value());
  b.rate_limited_at("d", T0);
  EXPECT_EQ(b.admit_at("d", false, T0 + 59s).error(), kReasonRemoteCooldown);
  EXPECT_EQ(b.reserve_pair_at("d", T0 + 59s).error().reason, kReasonRemoteCooldown);
  EXPECT_EQ(early->admit_at(T0 + 59s).error(), kReasonRemoteCooldown);
  EXPECT_EQ(early->slots(), 2u);  // a refused slot is kept
  EXPECT_TRUE(b.admit_at("other", false, T0 + 1s).has_value());
  // The cooldown ends at exactly 60 s, the same edge as the window, and the kept slot can be used
  // again.
  EXPECT_TRUE(early->admit_at(T0 + 60s).has_value());
  EXPECT_TRUE(b.admit_at("d", false, T0 + 60s).has_value());
}

TEST(GitCommandBudgetTest, RetryAfter) {
  GitCommandBudget b;
  EXPECT_FALSE(b.retry_after_at("d", T0).has_value());
  fill(b, "d", 1, T0);
  EXPECT_EQ(*b.retry_after_at("d", T0 + 30s), 30s);
  // With entries at 0, 10 and 20 s, the second-oldest leaves at 70 s, so 40 s remain when asked at
  // 30 s.
  fill(b, "d", 1, T0 + 10s);
  fill(b, "d", 1, T0 + 20s);
  // Measured from the second-oldest entry.
  EXPECT_EQ(*b.retry_after_at("d", T0 + 30s), 40s);
  // Once that moment has passed the answer is zero, neither negative nor empty.
  EXPECT_EQ(*b.retry_after_at("d", T0 + 200s), 0s);
  // A cooldown begun at 30 s runs to 90 s and outweighs the 40 s the window alone would give.
  b.rate_limited_at("d", T0 + 30s);
  EXPECT_EQ(*b.retry_after_at("d", T0 + 30s), 60s);
}

TEST(GitCommandBudgetTest, IdleDomainsAreForgottenButLiveOnesKept) {
  GitCommandBudget b;
  fill(b, "old", 1, T0);
  b.rate_limited_at("cool", T0);
  auto r = b.reserve_pair_at("held", T0);
  ASSERT_TRUE(r.has_value());
  // This admission also drops idle domains: the entry of "old" is 61 s old by now.
  fill(b, "new", 1, T0 + 61s);
  EXPECT_EQ(b.tracked_domains(), 2u);  // "held" (reservation) and "new"; "cool" passed at 60 s
  EXPECT_TRUE(r->admit_at(T0 + 62s).has_value());
}

TEST(GitCommandBudgetTest, DeferralWaitHasAFloor) {
  // A missing time and a zero time both become the floor, so a caller that loops on deferrals
  // cannot spin.
  EXPECT_EQ((GitBudgetDeferred{std::nullopt, "command_budget"}.wait_time()), kMinimumDeferralWait);
  EXPECT_EQ((GitBudgetDeferred{0s, "command_budget"}.wait_time()), kMinimumDeferralWait);
  EXPECT_EQ((GitBudgetDeferred{5s, "command_budget"}.wait_time()), 5s);
  EXPECT_EQ((GitBudgetDeferred{5s, "remote_cooldown"}.display()), "Git command deferred: remote_cooldown");
  EXPECT_EQ((GitBudgetDeferred{60s, "command_budget"}.debug()),
            "GitBudgetDeferred { retry_after: 60s, reason: \"command_budget\" }");
  EXPECT_EQ((GitBudgetDeferred{std::nullopt, "remote_cooldown"}.debug()),
            "GitBudgetDeferred { retry_after: none, reason: \"remote_cooldown\" }");
}

TEST(RateLimitErrorTest, RecognisesGitAndRemoteAnswers) {
  // The text is judged line by line, ignoring case and surrounding blanks or carriage returns, and
  // one matching line is enough. Git's message must end right after 429, so 4290 fails; the
  // remote's phrases must fill their line.
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"fatal: unable to access 'https://x/': The requested URL returned error: 429", true},
      {"error: THE REQUESTED URL RETURNED ERROR: 429\r\n", true},
      {"warning: x\nfatal: the requested url returned error: 429\nmore", true},
      {"fatal: the requested url returned error: 4290", false},
      {"fatal: the requested url returned error: 429 Too Many", false},
      {"  remote: Too Many Requests  ", true},
      {"remote: rate limit exceeded\r", true},
      {"remote: rate limit exceeded, slow down", false},
      {"fatal: the requested url returned error: 404", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rate_limit_error(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace vesk::purgatory::sync

namespace vesk::purgatory::sync {
namespace {

TEST(DebugDurationTest, ShortestUnitWithTheFractionItNeeds) {
  using namespace std::chrono_literals;
  // The unit is the largest one that gives at least 1, so 250 ms does not become 0.25s. The
  // fraction keeps only the digits it needs: 1500 ms gives 1.5s, while 1 s + 1 ns needs all nine.
  // The microsecond sign is U+00B5, not the Greek letter that looks like it.
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {60s, "60s"},       {1500ms, "1.5s"},  {1s + 1ns, "1.000000001s"}, {250ms, "250ms"},
      {1500us, "1.5ms"},  {3us, "3\u00b5s"}, {999ns, "999ns"},           {0ns, "0ns"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(debug_duration(d), want);
}

}  // namespace
}  // namespace vesk::purgatory::sync
