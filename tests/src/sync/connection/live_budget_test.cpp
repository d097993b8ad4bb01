// The learned subscription budget of a relay connection and the live tail
// planner: what CLOSED texts teach, the slot and byte checks, the
// filters-per-REQ cap, and the planner's worked cases and properties.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/nostr/message.hpp"
#include "src/sync/planning/filters.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace {

using namespace connection_rig;
using vesk::sync::LiveGroup;
using vesk::sync::plan_live_tail_extension;
using vesk::sync::req_size;

// Makes a live subscription exist without a relay: it takes a real slot and registers the filters
// under `id`, so both slot and byte accounting see it. It returns void because ASSERT_TRUE needs
// that; a failure ends only this helper, not the calling test.
void hold_live(const RelayConnection& conn, const std::string& id, std::vector<pn::Filter> filters) {
  auto slot = conn.try_acquire_subscription_slot();
  ASSERT_TRUE(slot) << slot.error().display();
  // The slot moves into the held subscription, so it stays taken after this helper returns.
  conn.hold_live_req_permit(id, vesk::sync::HeldLiveSubscription{std::move(filters), std::move(*slot)});
}

// The steps run on one connection and build on each other, so their order matters.
TEST(LiveBudget, ByteLimitIsLearnedFromClosedTextsAndOutlivesSessions) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto conn = offline(ex);
    EXPECT_FALSE(conn.remote_subscription_byte_limit());
    struct Step {
      std::string text;
      // `found` is what the call returns for this text, `known` what the connection remembers
      // afterwards. They differ when a text names no limit (nothing returned, 200000 kept) and
      // when it names 0 (0 returned, the memory cleared).
      std::optional<std::uint64_t> found;
      std::optional<std::uint64_t> known;
    };
    const std::vector<Step> steps = {
        {"error: active subscriptions exceed max size 200000", 200000, 200000},
        {"rate-limited: slow down", std::nullopt, 200000},
        {"ERROR: Active Subscriptions Exceed Max Size 150000 bytes", 150000, 150000},  // smaller replaces
        {"active subscriptions exceed max size 900000", 900000, 900000},               // larger too
        {"active subscriptions exceed max size 0", 0, std::nullopt},                   // unknown again
        {"active subscriptions exceed max size 123", 123, 123},
    };
    for (const auto& s : steps) {
      EXPECT_EQ(conn.record_subscription_byte_limit(s.text), s.found) << s.text;
      EXPECT_EQ(conn.remote_subscription_byte_limit(), s.known) << s.text;
    }
    // A new session keeps the limit but restores the filter cap.
    EXPECT_EQ(conn.reduce_max_filters_per_req(10), 5u);
    // The cap was just halved from 10 to 5. The reset must bring back 10 but leave the 123 from
    // the last step, because the byte limit belongs to the relay and not to one session.
    conn.reset_subscription_budget(std::nullopt);
    EXPECT_EQ(conn.remote_subscription_byte_limit(), 123u);
    EXPECT_EQ(conn.max_filters_per_req(), 10u);
    co_return;
  });
}

// `paused` is the relay's rate-limit state in the health tracker, `paced` whether query starts get
// an interval. Only "rate-limited: too many queries" sets both.
TEST(LiveBudget, OnlyPlainRateLimitsPauseTheRelayAndOnlyTooManyQueriesPacesStarts) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    struct Case {
      std::string text;
      bool paused;
      bool paced;
    };
    // Wording about subscription size or filter count overrides the rest: the second text starts
    // with "rate limited" and the fifth contains "too many queries", yet neither has any effect
    // here.
    const std::vector<Case> cases = {
        {"rate-limited: slow down", true, false},
        {"rate limited: active subscriptions exceed max size 5000", false, false},
        {"too many filters: invalid number of filters", false, false},
        {"rate-limited: too many queries", true, true},
        {"error: too many queries (max filter count 3)", false, false},
        {"blocked: not allowed", false, false},
    };
    for (const auto& c : cases) {
      // A fresh connection for each text, since a pause or pacing interval would carry over into
      // the next case.
      auto conn = offline(ex);
      conn.record_subscription_rate_limit(c.text);
      EXPECT_EQ(conn.health_tracker()->is_rate_limited(conn.relay_url()), c.paused) << c.text;
      EXPECT_EQ(conn.query_pacing_state().interval.has_value(), c.paced) << c.text;
    }
    co_return;
  });
}

// The cap becomes half of the refused filter count, and only if that is lower than the present
// cap.
TEST(LiveBudget, FilterCapOnlyHalvesDownward) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto conn = offline(ex);
    struct Step {
      std::size_t refused;
      // The new cap if the call lowered it, otherwise nullopt.
      std::optional<std::uint32_t> result;
      std::uint32_t cap;
    };
    // 10 gives 5. A second 10 gives 5 again, which is no reduction. 1 and 0 change nothing, 5
    // gives 2 by integer division, and 200 would give 100, above the cap of 2. The steps share one
    // connection.
    const std::vector<Step> steps = {{10, 5, 5}, {10, std::nullopt, 5}, {1, std::nullopt, 5},
                                     {0, std::nullopt, 5}, {5, 2, 2},   {200, std::nullopt, 2}};
    for (const auto& s : steps) {
      EXPECT_EQ(conn.reduce_max_filters_per_req(s.refused), s.result) << s.refused;
      EXPECT_EQ(conn.max_filters_per_req(), s.cap) << s.refused;
    }
    co_return;
  });
}

// An empty REQ is 8 characters up to the id, 32 for the id and 2 to close, 42 in all. Each filter
// adds its JSON length and one comma, so a 13-character filter gives 42 + 14 = 56.
TEST(LiveBudget, ReqSizeIsTheLengthOfTheReqText) {
  EXPECT_EQ(req_size({}), 42u);
  const auto one = kinds(1);
  ASSERT_EQ(one[0].to_json().size(), 13u);
  EXPECT_EQ(req_size(one), 56u);
  std::vector<pn::Filter> three = {filter_of_json_size(100), one[0], filter_of_json_size(5000)};
  EXPECT_EQ(req_size(three), 42u + 101 + 14 + 5001);
  // Checks the arithmetic against the text really sent. The id must be 32 characters long, the
  // length that req_size counts with.
  EXPECT_EQ(req_size(three), pn::client_req(std::string(32, 'a'), three).size());
}

// Three checks with different margins: auxiliary groups must leave a slot over, live slots may use
// the last one, and a complete live set is measured against the whole budget.
TEST(LiveBudget, SlotChecksLeaveRoomAsEachCallerNeeds) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto conn = offline(ex);
    conn.reset_subscription_budget(20);  // 18 usable
    for (int i = 0; i < 10; ++i) hold_live(conn, "live-" + std::to_string(i), kinds(i));
    const std::vector<pn::Filter> g = kinds(7);
    // 10 of 18 slots are held, so 8 are free. Seven auxiliary groups leave one over; eight would
    // leave none and are refused, although can_admit_live_slots accepts 8.
    EXPECT_TRUE(conn.can_admit_auxiliary_live_groups(std::vector<std::vector<pn::Filter>>(7, g)));
    EXPECT_FALSE(conn.can_admit_auxiliary_live_groups(std::vector<std::vector<pn::Filter>>(8, g)));
    EXPECT_TRUE(conn.can_admit_live_slots(8));
    EXPECT_FALSE(conn.can_admit_live_slots(9));
    // Adding the 10 held slots to this count would wrap around to a small number and wrongly pass.
    EXPECT_FALSE(conn.can_admit_live_slots(std::numeric_limits<std::size_t>::max()));
    EXPECT_TRUE(conn.complete_live_set_fits(18));
    EXPECT_FALSE(conn.complete_live_set_fits(19));
    EXPECT_FALSE(conn.historic_capacity_consumed_by_live());
    for (int i = 10; i < 18; ++i) hold_live(conn, "live-" + std::to_string(i), kinds(i));
    EXPECT_TRUE(conn.historic_capacity_consumed_by_live());
    // Still true with all 18 slots held: the question is whether a set of 18 fits in total, not
    // whether 18 more do.
    EXPECT_TRUE(conn.complete_live_set_fits(18));
    co_return;
  });
}

// The check is exact to the byte: with 50,000 bytes held and a limit of 150,000, a further REQ of
// 1,440 is admitted and one of 1,441 is not. At the boundary 51,440 bytes are in use and 98,560
// stay free.
TEST(LiveBudget, AuxiliaryGroupsLeaveTheHeadroomUnderAKnownLimit) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto conn = offline(ex);
    // One live REQ of exactly 50,000 bytes.
    std::vector<pn::Filter> live(1, filter_of_json_size(50'000 - 43));
    CO_ASSERT_EQ(req_size(live), 50'000u);
    hold_live(conn, "live", live);
    EXPECT_EQ(conn.live_subscription_bytes(), 50'000u);

    const std::vector<pn::Filter> fits(1, filter_of_json_size(1'440 - 43));
    const std::vector<pn::Filter> over(1, filter_of_json_size(1'441 - 43));
    const std::vector<std::vector<pn::Filter>> fit_groups(1, fits), over_groups(1, over);
    // Without a learned limit only slots count.
    EXPECT_TRUE(conn.can_admit_auxiliary_live_groups(over_groups));
    conn.record_subscription_byte_limit("active subscriptions exceed max size 150000");
    EXPECT_TRUE(conn.can_admit_auxiliary_live_groups(fit_groups));
    EXPECT_FALSE(conn.can_admit_auxiliary_live_groups(over_groups));
    // A limit near the top of the range must not wrap around.
    conn.record_subscription_byte_limit("active subscriptions exceed max size 18446744073709551615");
    // This limit is the largest 64-bit value, so a check that adds to it would overflow and refuse
    // a group that plainly fits.
    EXPECT_TRUE(conn.can_admit_auxiliary_live_groups(over_groups));
    co_return;
  });
}

// ---- the planner

pn::Filter kind_filter(pn::Kind k) { return kinds(k)[0]; }

// `count` filters of kinds first, first+1, ... (three digits, so byte order
// is numeric order).
std::vector<pn::Filter> run_of(pn::Kind first, int count) {
  std::vector<pn::Filter> out;
  for (int i = 0; i < count; ++i) out.push_back(kind_filter(static_cast<pn::Kind>(first + i)));
  return out;
}

std::vector<std::string> ids_of(const std::vector<LiveGroup>& groups) {
  std::vector<std::string> out;
  for (const auto& g : groups) out.push_back(g.subscription_id);
  return out;
}

// The worked cases compare group sizes only; which filters land where is left to the random test
// below.
std::vector<std::size_t> sizes_of(const std::vector<std::vector<pn::Filter>>& groups) {
  std::vector<std::size_t> out;
  for (const auto& g : groups) out.push_back(g.size());
  return out;
}

TEST(LiveTailPlanner, WorkedCases) {
  struct Case {
    std::string name;
    std::vector<LiveGroup> current;
    // Ids of live groups the planner must act as if it could not see: their filters do not count
    // as covered and they are not retired.
    std::set<std::string> excluded;
    std::vector<std::vector<pn::Filter>> desired;
    std::uint32_t cap;
    std::vector<std::string> retired;
    // Sizes in the order the planner returns the groups, so {10, 4} and {4, 10} are different
    // results.
    std::vector<std::size_t> replacement_sizes;
  };
  // In the repacking case 2 + 2 + 3 live filters and 1 new one make 8, within the cap of 10, and
  // the retired ids come back sorted although given as c, a, b. With "nine" and "two", 2 + 12
  // filters make 14, split into 10 and 4; taking in "nine" too would make 23 and still need three
  // groups.
  const std::vector<Case> cases = {
      {"all covered", {{"a", run_of(100, 2)}}, {}, {run_of(100, 2), run_of(101, 1)}, 10, {}, {}},
      {"three small candidates repack into one",
       {{"c", run_of(104, 3)}, {"a", run_of(100, 2)}, {"b", run_of(102, 2)}},
       {},
       {run_of(107, 1)},
       10,
       {"a", "b", "c"},
       {8}},
      {"one candidate merges with the new filter", {{"a", run_of(100, 3)}}, {}, {run_of(103, 1)}, 10, {"a"}, {4}},
      {"only the small group is retired",
       {{"nine", run_of(100, 9)}, {"two", run_of(109, 2)}},
       {},
       {run_of(111, 12)},
       10,
       {"two"},
       {10, 4}},
      {"a full group is never retired", {{"full", run_of(100, 10)}}, {}, {run_of(110, 1)}, 10, {}, {1}},
      {"a cap of 0 acts as 1", {{"one", run_of(100, 1)}}, {}, {run_of(101, 2)}, 0, {}, {1, 1}},
      {"an excluded group is neither coverage nor retired",
       {{"x", run_of(100, 1)}},
       {"x"},
       {run_of(100, 1)},
       10,
       {},
       {1}},
      {"repeated desired filters are taken once", {}, {}, {run_of(100, 2), run_of(100, 2)}, 10, {}, {2}},
  };
  for (const auto& c : cases) {
    auto plan = plan_live_tail_extension(c.current, c.excluded, c.desired, c.cap);
    EXPECT_EQ(ids_of(plan.retired_groups), c.retired) << c.name;
    EXPECT_EQ(sizes_of(plan.replacement_groups), c.replacement_sizes) << c.name;
    EXPECT_EQ(plan.empty(), c.replacement_sizes.empty()) << c.name;
  }
}

// Filters are compared through their JSON text, which can be put into sets and sorted.
std::vector<std::string> texts(const std::vector<pn::Filter>& filters) {
  std::vector<std::string> out;
  for (const auto& f : filters) out.push_back(f.to_json());
  return out;
}

std::vector<std::vector<std::string>> texts(const std::vector<std::vector<pn::Filter>>& groups) {
  std::vector<std::vector<std::string>> out;
  for (const auto& g : groups) out.push_back(texts(g));
  return out;
}

// Random live sets, exclusions, desired groups (overlapping what is live)
// and caps, some filters near the byte bound of a group.
TEST(LiveTailPlanner, PropertiesHoldOverRandomInputs) {
  // A fixed seed repeats the same rounds on each run, so the round number printed with a failure
  // is enough to find it again.
  std::mt19937 rng(20261230);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  // About one filter in ten is 20,000 to 60,000 bytes long, to bring the byte bound into play. The
  // others come from just 61 kinds, so live and desired groups often overlap.
  const auto random_filter = [&]() {
    if (pick(0, 9) == 0) return filter_of_json_size(static_cast<std::size_t>(pick(20'000, 60'000)));
    return kind_filter(static_cast<pn::Kind>(pick(100, 160)));
  };
  for (int round = 0; round < 300; ++round) {
    const auto cap = static_cast<std::uint32_t>(pick(0, 10));
    // The planner treats a cap of 0 as 1, and the expectations below have to do the same.
    const std::size_t effective = std::max<std::uint32_t>(cap, 1);
    std::vector<LiveGroup> current;
    std::set<std::string> excluded;
    const int groups = pick(0, 6);
    for (int g = 0; g < groups; ++g) {
      // The index at the end keeps ids unique even if the random number repeats; the random part
      // makes the order of ids differ from the order of the list.
      LiveGroup lg{"sub-" + std::to_string(pick(0, 1'000'000)) + "-" + std::to_string(g), {}};
      // Live groups may be full but never exceed the cap, whereas desired groups have up to 12
      // filters and may have to be split.
      const int n = pick(1, static_cast<int>(effective));
      for (int i = 0; i < n; ++i) lg.filters.push_back(random_filter());
      if (pick(0, 4) == 0) excluded.insert(lg.subscription_id);
      current.push_back(std::move(lg));
    }
    std::vector<std::vector<pn::Filter>> desired;
    const int wanted = pick(0, 4);
    for (int d = 0; d < wanted; ++d) {
      std::vector<pn::Filter> group;
      const int n = pick(1, 12);
      for (int i = 0; i < n; ++i) group.push_back(random_filter());
      desired.push_back(std::move(group));
    }

    auto plan = plan_live_tail_extension(current, excluded, desired, cap);

    // What the plan must add: the desired texts not covered, each once.
    std::set<std::string> covered;
    // Holds pointers into `current`, which therefore must not change from here on; the shuffling
    // below works on a copy.
    std::map<std::string, const LiveGroup*> by_id;
    for (const auto& g : current) {
      by_id[g.subscription_id] = &g;
      if (!excluded.contains(g.subscription_id))
        for (const auto& t : texts(g.filters)) covered.insert(t);
    }
    // The set insert succeeds only the first time a text is seen, so covered and repeated texts
    // are skipped. A multiset is needed because retired groups added later may bring the same text
    // more than once.
    std::multiset<std::string> expected;
    for (const auto& g : desired)
      for (const auto& t : texts(g))
        if (covered.insert(t).second) expected.insert(t);
    // With nothing to add the plan must be empty, even where small live groups could have been
    // merged.
    if (expected.empty()) {
      EXPECT_TRUE(plan.empty()) << round;
      continue;
    }
    for (const auto& r : plan.retired_groups) {
      ASSERT_TRUE(by_id.contains(r.subscription_id)) << round;
      EXPECT_FALSE(excluded.contains(r.subscription_id)) << round;
      // Strictly fewer than the cap: a full group has no room to gain and must stay.
      EXPECT_LT(by_id[r.subscription_id]->filters.size(), effective) << round;
      EXPECT_EQ(texts(r.filters), texts(by_id[r.subscription_id]->filters)) << round;
      // Retiring a group takes its filters off the relay, so each of them must turn up again in a
      // replacement.
      for (const auto& t : texts(r.filters)) expected.insert(t);
    }
    std::multiset<std::string> placed;
    for (const auto& g : plan.replacement_groups) {
      ASSERT_FALSE(g.empty()) << round;
      EXPECT_LE(g.size(), effective) << round;
      std::size_t bytes = 0;
      for (const auto& t : texts(g)) {
        placed.insert(t);
        bytes += t.size();
      }
      // A single filter may be larger than the bound by itself and then stands alone, so the bound
      // is checked only for groups of two or more.
      if (g.size() > 1) {
        EXPECT_LE(bytes, vesk::sync::kMaxReqGroupJsonBytes) << round;
      }
    }
    // Equality works in both directions: no filter is lost and none is added or placed twice.
    EXPECT_EQ(placed, expected) << round;

    // The order of the live set and of the desired groups does not matter.
    auto shuffled_current = current;
    // Only the order of the groups changes; the filters within each group keep theirs.
    std::shuffle(shuffled_current.begin(), shuffled_current.end(), rng);
    auto shuffled_desired = desired;
    std::shuffle(shuffled_desired.begin(), shuffled_desired.end(), rng);
    auto again = plan_live_tail_extension(shuffled_current, excluded, shuffled_desired, cap);
    // Ids and texts are compared in sequence, so the planner has to order its output by content
    // and not by the order of its input.
    EXPECT_EQ(ids_of(again.retired_groups), ids_of(plan.retired_groups)) << round;
    EXPECT_EQ(texts(again.replacement_groups), texts(plan.replacement_groups)) << round;
  }
}

}  // namespace
