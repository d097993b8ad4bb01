/*
 * Checks the functions that sort the free text of relay replies into rate limits, filter-count
 * refusals, authentication demands, byte limits and policy refusal categories. Each test walks a
 * table of texts with their expected answers and prints the text when a row fails. Rows do not
 * depend on each other, so they can be added in any order. Most of them pin letter case, matching
 * inside longer words, and which class wins when a text fits several.
 */
#include "src/sync/support/message_classifiers.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vesk::sync::PolicyRefusalCategory;

TEST(RelayMessageClassifiers, RateLimitsAndFilterCountRefusals) {
  struct Case {
    std::string text;
    bool rate_limit;
    bool filter_count;
  };
  // Matching ignores ASCII case and looks inside words, so "unthrottling soon" counts just as
  // "Throttled" does. The two answers are independent: the row that names both a filter count and
  // a rate limit expects true twice.
  const std::vector<Case> cases = {
      {"rate-limited: slow it", true, false},
      {"RATE LIMIT exceeded", true, false},
      // U+0130 lowers to "i" and a combining dot, so "LİMİT" never reads
      // as "limit" (whatever lowering is used).
      {"RATE L\xC4\xB0M\xC4\xB0T", false, false},
      {"limit reached", false, false},
      {"Too Many requests", true, false},
      {"please SLOW DOWN", true, false},
      {"Throttled", true, false},
      {"unthrottling soon", true, false},
      {"error: Max Filter Count is 10", false, true},
      {"invalid number of filters", false, true},
      {"max filter count, rate limit too", true, true},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesk::sync::is_rate_limit_message(c.text), c.rate_limit) << c.text;
    EXPECT_EQ(vesk::sync::is_filter_count_refusal(c.text), c.filter_count) << c.text;
  }
}

TEST(RelayMessageClassifiers, SubscriptionStateByteLimit) {
  const std::string phrase = "active subscriptions exceed max size ";
  struct Case {
    std::string text;
    std::optional<std::uint64_t> limit;
  };
  // White space before the number may be a run and may be Unicode, and one plus sign is accepted.
  // The digits must end at white space or at the end of the text, so "12ab" and "65536." give
  // nothing. 18446744073709551615 is the largest 64-bit unsigned value; one more yields no limit
  // rather than a wrapped one.
  const std::vector<Case> cases = {
      {phrase + "65536", 65536},
      {"error: " + phrase + "+65536 bytes", 65536},
      {"ACTIVE SUBSCRIPTIONS EXCEED MAX SIZE 10 please", 10},
      {phrase + " \t\n 42", 42},
      {phrase + "\xE2\x80\x83\xC2\xA0" "7", 7},  // em space and no-break space
      {phrase + "7\xC2\xA0more", 7},
      {phrase + "18446744073709551615", 18446744073709551615ull},
      {phrase + "18446744073709551616", std::nullopt},
      {phrase, std::nullopt},
      {phrase + "   ", std::nullopt},
      {phrase + "-1", std::nullopt},
      {phrase + "+", std::nullopt},
      {phrase + "12ab", std::nullopt},
      {phrase + "65536.", std::nullopt},
      // Only the first occurrence counts.
      {phrase + "x, " + phrase + "5", std::nullopt},
      {"active subscriptions exceed max size:5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vesk::sync::subscription_state_byte_limit(c.text), c.limit) << c.text;
}

TEST(RelayMessageClassifiers, PolicyRefusals) {
  struct Case {
    std::string text;
    std::optional<PolicyRefusalCategory> category;
  };
  // The rows fix an order of precedence. A filter count beats a rate limit, a rate limit cancels
  // the "blocked:" prefix, and filter wording beats both "blocked:" and "unsupported:". A
  // "restricted:" text becomes MembershipRequired only when it also speaks of members.
  const std::vector<Case> cases = {
      {"max filter count exceeded, rate limit", PolicyRefusalCategory::FilterIncompatible},
      {"blocked: rate limit", std::nullopt},
      {"blocked: you are banned", PolicyRefusalCategory::Blocked},
      {"Request Rejected", PolicyRefusalCategory::Blocked},
      {"restricted: paid relay", PolicyRefusalCategory::Restricted},
      {"restricted: not a member", PolicyRefusalCategory::MembershipRequired},
      {"membership required", PolicyRefusalCategory::MembershipRequired},
      {"restricted: membership needed", PolicyRefusalCategory::MembershipRequired},
      {"Unsupported Filter", PolicyRefusalCategory::FilterIncompatible},
      {"filter item too large", PolicyRefusalCategory::FilterIncompatible},
      {"blocked: filter validation failed", PolicyRefusalCategory::FilterIncompatible},
      {"unsupported: invalid filters", PolicyRefusalCategory::FilterIncompatible},
      {"filter 'limit' must be a positive integer", PolicyRefusalCategory::FilterIncompatible},
      {"auth-required: log in", std::nullopt},
      {"error: shutting down", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(vesk::sync::policy_refusal(c.text), c.category) << c.text;

  // AuthenticationRequired has a label although policy_refusal gives no category for
  // "auth-required: log in" above.
  EXPECT_EQ(vesk::sync::policy_refusal_category_label(PolicyRefusalCategory::AuthenticationRequired),
            "authentication_required");
  EXPECT_EQ(vesk::sync::policy_refusal_category_label(PolicyRefusalCategory::MembershipRequired),
            "membership_required");
  EXPECT_EQ(vesk::sync::policy_refusal_category_label(PolicyRefusalCategory::FilterIncompatible),
            "filter_incompatible");
}

}  // namespace

namespace {

TEST(RelayMessageClassifiers, AuthRequiredAndQueryRateLimits) {
  struct Case {
    std::string text;
    bool auth_required;
    bool query_rate_limit;
  };
  // The hyphenated marker may stand anywhere in the text, but "auth required" with a space is no
  // match. A filter-count refusal suppresses the query rate limit even when "too many queries" is
  // present.
  const std::vector<Case> cases = {
      {"auth-required: we only serve members", true, false},
      {"restricted: AUTH-Required first", true, false},
      {"please do Authentication Required", true, false},
      {"auth required", false, false},
      {"error: Too Many Queries, wait", false, true},
      {"too many queries and invalid number of filters", false, false},
      {"TOO MANY QUERIES: max filter count is 3", false, false},
      {"too many requests", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vesk::sync::is_auth_required_message(c.text), c.auth_required) << c.text;
    EXPECT_EQ(vesk::sync::is_query_rate_limit_message(c.text), c.query_rate_limit) << c.text;
  }
}

}  // namespace
