// Paging of historic subscriptions: when a page continues, how its until
// moves back, and what the relay's page-limit record learns on the way.
#include <gtest/gtest.h>

#include "src/sync/history/pagination.hpp"
#include "support/log_capture.hpp"

namespace vesk::sync {
namespace {

namespace pn = platform::nostr;

// The number fills the first four id bytes from the high end, so distinct numbers give distinct
// ids, and reusing one plays a relay that sends the same event again. 300, for example, becomes 0,
// 0, 1, 44.
pn::Event event(std::uint32_t n, pn::Timestamp created_at, pn::Kind kind = 1) {
  pn::Event e;
  e.kind = kind;
  e.created_at = created_at;
  e.id.bytes[0] = static_cast<std::uint8_t>(n >> 24);
  e.id.bytes[1] = static_cast<std::uint8_t>(n >> 16);
  e.id.bytes[2] = static_cast<std::uint8_t>(n >> 8);
  e.id.bytes[3] = static_cast<std::uint8_t>(n);
  return e;
}

pn::Filter kind1() {
  pn::Filter f;
  f.add_kind(1);
  return f;
}

// Delivers `count` events numbered from `first`, created one second apart
// going back from `newest` (or all at `newest`).
void deliver(PaginationState& state, std::uint32_t first, std::uint32_t count, pn::Timestamp newest,
             bool same_second = false) {
  // With first 0, count 300 and newest 10'000, the last event is number 299 at 9'701.
  for (std::uint32_t i = 0; i < count; ++i) state.record_event(event(first + i, same_second ? newest : newest - i));
}

TEST(Pagination, NextPageByPageSizeAndLimitState) {
  struct Case {
    const char* name;
    RelayPageLimit limit;
    std::uint32_t received;
    bool continues;
    PageLimitState state_after;
    TransientRequestClass next_class;
  };
  // A page counts as full at nine tenths of the limit, and never below 90: 450 of 500 continues as
  // an ordinary page. 300 of 500 falls short but still leads to a verification page, while 80
  // simply ends. The empty class in the ending rows is not compared, as there is no next page.
  const Case cases[] = {
      {"unknown limit, 90 is full", RelayPageLimit::unknown(), 90, true, PageLimitState::Unknown,
       TransientRequestClass::PaginationPage},
      {"unknown limit, 89 ends", RelayPageLimit::unknown(), 89, false, PageLimitState::Unknown, {}},
      {"advertised 500, 450 is full", RelayPageLimit::advertised(500), 450, true, PageLimitState::Advertised,
       TransientRequestClass::PaginationPage},
      {"advertised 500, 300 verifies", RelayPageLimit::advertised(500), 300, true, PageLimitState::Verifying,
       TransientRequestClass::PaginationVerification},
      {"advertised 500, 80 ends", RelayPageLimit::advertised(500), 80, false, PageLimitState::Advertised, {}},
      {"unreliable with a large page seen, 300 ends", {PageLimitState::Unreliable, 0, 400}, 300, false,
       PageLimitState::Unreliable, {}},
  };
  for (const auto& c : cases) {
    RelayPageLimit limit = c.limit;
    auto state = PaginationState::create({kind1()});
    // For 90 events the oldest is at 10'000 - 89 = 9'911, the until expected of the next page, so
    // others from that second can still arrive.
    deliver(state, 0, c.received, 10'000);
    auto next = PaginationState::next_page(std::move(state), limit);
    EXPECT_EQ(next.has_value(), c.continues) << c.name;
    EXPECT_EQ(limit.state, c.state_after) << c.name;
    // The record is kept even when paging ends. The check is not for equality because the last row
    // starts with 400 and receives 300.
    EXPECT_GE(limit.largest_page, c.received) << c.name;
    if (!next) continue;
    EXPECT_EQ(next->request_class(), c.next_class) << c.name;
    ASSERT_EQ(next->filters().size(), 1u) << c.name;
    // The same second as the oldest event, not one before it.
    EXPECT_EQ(next->filters()[0].until, pn::Timestamp(10'000 - c.received + 1)) << c.name;
    EXPECT_FALSE(next->stepped_past_second) << c.name;
  }
}

TEST(Pagination, VerificationPageSettlesTheLimit) {
  struct Case {
    const char* name;
    std::uint32_t unseen;  // new events after the repeated oldest one
    bool continues;
    PageLimitState state_after;
  };
  const Case cases[] = {
      {"only the known oldest event: confirmed, finished", 0, false, PageLimitState::Confirmed},
      {"unseen events on a short page: unreliable, finished", 119, false, PageLimitState::Unreliable},
      {"unseen events on a full page: unreliable, continues", 299, true, PageLimitState::Unreliable},
  };
  for (const auto& c : cases) {
    RelayPageLimit limit = RelayPageLimit::advertised(500);
    auto first = PaginationState::create({kind1()});
    deliver(first, 0, 300, 10'000);
    auto verify = PaginationState::next_page(std::move(first), limit);
    ASSERT_TRUE(verify) << c.name;
    ASSERT_EQ(limit.state, PageLimitState::Verifying) << c.name;
    // The relay answers from the oldest second again: the last event of the
    // first page comes back, then any older ones.
    verify->record_event(event(299, 9'701));
    // Numbers from 1'000 cannot collide with the first page's 0 to 299. With the repeated event
    // the pages hold 1, 120 and 300 events; the last one continues although an advertised 500
    // would require 450, so an unreliable limit no longer sets the threshold.
    deliver(*verify, 1'000, c.unseen, 9'700);
    auto next = PaginationState::next_page(std::move(*verify), limit);
    EXPECT_EQ(next.has_value(), c.continues) << c.name;
    EXPECT_EQ(limit.state, c.state_after) << c.name;
    if (next) EXPECT_EQ(next->request_class(), TransientRequestClass::PaginationPage) << c.name;
  }
  // A confirmed limit turns unreliable at a later verification that sees
  // something new, and never goes back.
  RelayPageLimit limit{PageLimitState::Confirmed, 500, 300};
  auto page = PaginationState::create({kind1()});
  // An empty set of known ids puts this filter on a verification page where nothing is expected,
  // so the ten events delivered next all count as unseen. Ten are also too few for a full page,
  // hence no next one.
  page.filters_state[0].verification_ids.emplace();
  deliver(page, 0, 10, 100);
  EXPECT_FALSE(PaginationState::next_page(std::move(page), limit));
  EXPECT_EQ(limit.state, PageLimitState::Unreliable);
}

TEST(Pagination, FullPageInOneSecondStepsPastIt) {
  testing::LogCapture logs;
  RelayPageLimit limit = RelayPageLimit::unknown();
  auto first = PaginationState::create({kind1()});
  deliver(first, 0, 100, 5'000, true);
  auto second = PaginationState::next_page(std::move(first), limit);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filters()[0].until, pn::Timestamp(5'000));
  EXPECT_FALSE(second->stepped_past_second);
  // The relay has more than a page in that second: the same page again.
  deliver(*second, 0, 100, 5'000, true);
  auto third = PaginationState::next_page(std::move(*second), limit, "wss://r", 7);
  ASSERT_TRUE(third);
  // The repeated page is full yet brings until no lower, so asking again could go on forever.
  // Moving to 4'999 ends that, at the cost of whatever else second 5'000 holds.
  EXPECT_EQ(third->filters()[0].until, pn::Timestamp(4'999));
  EXPECT_TRUE(third->stepped_past_second);
  EXPECT_EQ(logs.matching("WARN Page did not advance; stepping past one second").size(), 1u);
  // The mark stays with the later pages.
  deliver(*third, 200, 95, 4'999);
  // 95 events reach the threshold of 90 and run back from 4'999, so this page advances normally
  // and the mark can only have been carried over.
  auto fourth = PaginationState::next_page(std::move(*third), limit);
  ASSERT_TRUE(fourth);
  EXPECT_TRUE(fourth->stepped_past_second);
}

TEST(Pagination, RecordsPerFilterAndKeepsFinishedFiltersOut) {
  pn::Filter kind2;
  kind2.add_kind(2);
  auto state = PaginationState::create({kind1(), kind2});
  deliver(state, 0, 95, 1'000);
  state.record_event(event(500, 10, 2));
  state.record_event(event(500, 10, 3));  // matches neither
  // These checks must come before next_page, which takes the state by move.
  EXPECT_EQ(state.filters_state[0].received, 95u);
  EXPECT_EQ(state.filters_state[1].received, 1u);
  EXPECT_EQ(state.filters_state[1].oldest_seen, pn::Timestamp(10));
  RelayPageLimit limit;
  auto next = PaginationState::next_page(std::move(state), limit);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->filters().size(), 1u);
  EXPECT_EQ(next->filters()[0].kinds, kind1().kinds);
  EXPECT_EQ(next->filters_state[0].received, 0u);
  EXPECT_TRUE(next->filters_state[0].seen_ids.empty());
  // The largest count of a single filter, not the 96 events matched in total.
  EXPECT_EQ(limit.largest_page, 95u);
}

TEST(Pagination, ThresholdSaturates) {
  // At the top of the range the threshold is the maximum itself, not a wrapped product that would
  // make small pages look full.
  RelayPageLimit huge{PageLimitState::Advertised, std::numeric_limits<std::uint64_t>::max(), 0};
  EXPECT_EQ(huge.full_page_threshold(), std::numeric_limits<std::uint64_t>::max());
  RelayPageLimit small{PageLimitState::Advertised, 50, 0};
  EXPECT_EQ(small.full_page_threshold(), 90u);
  RelayPageLimit seen{PageLimitState::Unknown, 0, 1'000};
  EXPECT_EQ(seen.full_page_threshold(), 900u);
}

}  // namespace
}  // namespace vesk::sync
