/*
 * Checks how filters are packed into REQ messages and which of the resulting groups a relay's byte
 * limit leaves room for. Filters are grouped by a maximum count and a byte cap, live groups then
 * get a limit of zero, and a separate pass drops groups that exceed the learned subscription
 * limit. The helpers build filters of an exact JSON size, so the boundaries are tested to the
 * byte. The last test covers the pause before a paced catch-up, which depends on an environment
 * variable that it changes and restores.
 */
#include "src/sync/planning/req_grouping.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/nostr/message.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::sync::FilterGroups;

// A filter whose compact JSON is exactly `bytes` long; `letter` tells
// filters apart.
pn::Filter sized(std::size_t bytes, char letter = 'a') {
  // Measures the JSON with an empty tag value first, then pads the value by the difference. The
  // letter x needs no escaping, so each one adds exactly one byte. The requested size must be at
  // least that of the empty form, since the subtraction is unsigned.
  pn::Filter empty_value;
  empty_value.add_tag(letter, "");
  const std::size_t base = empty_value.to_json().size();
  pn::Filter f;
  f.add_tag(letter, std::string(bytes - base, 'x'));
  return f;
}

// Reduces groups to their sizes: eleven small filters at maximum 3 become {3, 3, 3, 2}.
std::vector<std::size_t> shape(const FilterGroups& groups) {
  std::vector<std::size_t> out;
  for (const auto& g : groups) out.push_back(g.size());
  return out;
}

TEST(ReqGrouping, GroupsByCountAndBytes) {
  // Checks the helper before relying on it, because every byte boundary below assumes exact sizes.
  ASSERT_EQ(sized(60'000).to_json().size(), 60'000u);
  const pn::Filter small = sized(40);
  struct Case {
    const char* name;
    std::vector<pn::Filter> filters;
    std::size_t max;
    std::vector<std::size_t> groups;
  };
  // 60,000 and 38,304 add up to 98,304, which still shares a group; one byte more starts a second.
  // The 200,000-byte filter exceeds that on its own, yet it is sent alone and not dropped, and the
  // small filter after it opens a new group.
  const std::vector<Case> cases = {
      {"empty", {}, 10, {}},
      {"exactly the byte cap shares a group", {sized(60'000, 'a'), sized(38'304, 'b')}, 10, {2}},
      {"one byte more splits", {sized(60'000, 'a'), sized(38'305, 'b')}, 10, {1, 1}},
      {"an oversized filter stands alone", {small, sized(200'000, 'b'), small}, 10, {1, 1, 1}},
      {"eleven at maximum 10", std::vector<pn::Filter>(11, small), 10, {10, 1}},
      {"eleven at maximum 3", std::vector<pn::Filter>(11, small), 3, {3, 3, 3, 2}},
      {"maximum 1", std::vector<pn::Filter>(3, small), 1, {1, 1, 1}},
      {"maximum 0 acts as 1", std::vector<pn::Filter>(3, small), 0, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto groups = vesk::sync::group_filters_for_req_with_max(c.filters, c.max);
    EXPECT_EQ(shape(groups), c.groups);
    // Order is kept across groups.
    std::vector<pn::Filter> flat;
    // Joining the groups again must give back the input, which also rules out lost and repeated
    // filters.
    for (const auto& g : groups) flat.insert(flat.end(), g.begin(), g.end());
    EXPECT_EQ(flat, c.filters);
    // The variants without a maximum group by 10, so they can be compared only in cases that use
    // that value.
    if (c.max == 10) {
      EXPECT_EQ(shape(vesk::sync::group_filters_for_req(c.filters)), c.groups);
      EXPECT_EQ(vesk::sync::grouped_subscription_count(c.filters), c.groups.size());
    }
  }
  // The default count ignores a lower maximum a caller would pass.
  EXPECT_EQ(vesk::sync::grouped_subscription_count(std::vector<pn::Filter>(11, small)), 2u);
}

TEST(ReqGrouping, LiveGroupsAskForNewEventsOnlyAndGroupBySizesAsGiven) {
  // Without a limit these fill a group exactly; with "limit":0 added they
  // would not, so grouping after setting the limit would split them.
  auto first = sized(60'000, 'a');
  // Together with the first filter this makes exactly 98,304 bytes, so the third has to go into a
  // group of its own.
  auto second = sized(38'304, 'b');
  auto third = sized(100, 'c').with_limit(500);
  const auto groups = vesk::sync::live_filter_groups({first, second, third}, 10);
  ASSERT_EQ(shape(groups), (std::vector<std::size_t>{2, 1}));
  for (const auto& g : groups) {
    // A limit of zero asks the relay for no stored events. The third filter came with a limit of
    // 500, so an existing limit is overwritten too.
    for (const auto& f : g) EXPECT_EQ(f.limit, std::optional<std::uint64_t>(0));
  }
  // Apart from the limit the filters must be unchanged; comparing tags also shows which filter
  // landed in which group.
  EXPECT_EQ(groups[0][0].tags, first.tags);
  EXPECT_EQ(groups[1][0].tags, third.tags);
  EXPECT_TRUE(vesk::sync::live_filter_groups({}, 10).empty());
}

TEST(ReqGrouping, KeepsGroupsWithinTheLearnedByteLimit) {
  // The large group sits between two small ones, so a walk that stopped at the first misfit would
  // give a different result from one that skips it.
  const FilterGroups groups = {{sized(100, 'a')}, {sized(50'000, 'b')}, {sized(200, 'c')}};
  // The cost of a group is its whole REQ message with a 32-character subscription id, not just the
  // JSON of its filters. The exact-fit cases hold only if the code under test counts the same way.
  auto req = [](const std::vector<pn::Filter>& g) {
    return static_cast<std::uint64_t>(pn::client_req(std::string(32, '0'), g).size());
  };
  const std::uint64_t head = vesk::sync::kSubscriptionByteHeadroom;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::uint64_t used;
    std::vector<std::size_t> kept;  // indices into groups
    std::size_t left_out;
  };
  // In the "bytes in use" case the used amount equals the first group's REQ, which leaves room for
  // one REQ the size of the third. The first group takes its share, and the 100 bytes left over
  // are too few for the third. In the last case only 10 bytes lie between use and limit, and
  // adding the headroom to the used amount must not wrap round to a small number.
  const std::vector<Case> cases = {
      {"no limit keeps all whatever is used", std::nullopt, max, {0, 1, 2}, 0},
      {"limit of the headroom keeps none", head, 0, {}, 3},
      {"limit below the headroom keeps none", 1000, 0, {}, 3},
      {"exact fit keeps all", head + req(groups[0]) + req(groups[1]) + req(groups[2]), 0, {0, 1, 2}, 0},
      {"one byte short drops the last", head + req(groups[0]) + req(groups[1]) + req(groups[2]) - 1, 0, {0, 1}, 1},
      {"a skipped group does not stop the walk", head + req(groups[0]) + req(groups[2]) + 1000, 0, {0, 2}, 1},
      {"bytes in use count", head + req(groups[0]) + req(groups[2]), req(groups[0]), {0}, 2},
      {"used near the maximum never wraps", max, max - 10, {}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [kept, left_out] = vesk::sync::groups_within_subscription_byte_limit(groups, c.limit, c.used);
    FilterGroups expected;
    for (auto i : c.kept) expected.push_back(groups[i]);
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(left_out, c.left_out);
  }
}

TEST(ReqGrouping, CatchupIntervalIsShortOnlyForTestModeExactlyOne) {
  const char* old = std::getenv("VESK_TEST");
  // Copied into a string, because the pointer from getenv may stop being valid once the variable
  // is changed. An empty optional records that the variable was not set.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    std::optional<std::string> value;
    std::chrono::seconds expected;
  };
  // Only the exact text "1" shortens the interval; "01" and "true" do not, so the value is
  // compared as text and not parsed as a number or a flag.
  const std::vector<Case> cases = {{"1", std::chrono::seconds(2)},
                                   {"01", std::chrono::seconds(300)},
                                   {"true", std::chrono::seconds(300)},
                                   {"0", std::chrono::seconds(300)},
                                   {std::nullopt, std::chrono::seconds(300)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    if (c.value) {
      ::setenv("VESK_TEST", c.value->c_str(), 1);
    } else {
      ::unsetenv("VESK_TEST");
    }
    // Checked after each change, so the function has to read the environment on every call. A
    // failed EXPECT does not leave the test, so the restore below is still reached.
    EXPECT_EQ(vesk::sync::byte_limited_catchup_interval(), c.expected);
  }
  if (saved) {
    ::setenv("VESK_TEST", saved->c_str(), 1);
  } else {
    ::unsetenv("VESK_TEST");
  }
}

}  // namespace
