#include "src/sync/planning/descendant_frontier.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "support/faulty_store.hpp"
#include "support/log_capture.hpp"

namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using vesk::sync::DescendantFrontier;
using vesk::sync::RootEventIds;

pn::Event make(const pn::Keys& keys, pn::Kind kind, pn::Tags tags, pn::Timestamp at) {
  pn::EventBuilder builder(kind, "");
  builder.tags(std::move(tags));
  builder.created_at(at);
  auto event = builder.sign(keys);
  EXPECT_TRUE(event);
  return *event;
}

pn::Tags e_tag(const pn::Event& target) { return pn::Tags{pn::Tag{"e", target.id.hex()}}; }

// A memory store behind the faulty store, which can fail or reorder
// queries.
struct Store {
  std::shared_ptr<vesk::testing::FaultyStore> db = std::make_shared<vesk::testing::FaultyStore>();

  void save(const std::vector<pn::Event>& events) {
    platform::async::Runtime rt(1);
    auto db_ = db;
    rt.block_on([db_, &events]() -> asio::awaitable<void> {
      for (const auto& e : events) {
        auto saved = co_await db_->save_event(e);
        EXPECT_TRUE(saved);
      }
    }());
  }

  DescendantFrontier frontier(const RootEventIds& roots, std::uint64_t depth, std::uint64_t limit) {
    DescendantFrontier out;
    platform::async::Runtime rt(1);
    corvex::SharedCorvex store = db;
    rt.block_on([store, &roots, depth, limit, &out]() -> asio::awaitable<void> {
      co_await vesk::sync::recursive_descendant_frontier_with_limits(store, roots, depth, limit, out);
    }());
    return out;
  }
};

RootEventIds ids(const std::vector<pn::Event>& events) {
  RootEventIds out;
  for (const auto& e : events) out.insert(e.id);
  return out;
}

TEST(DescendantFrontier, ABranchThatSpendsItsBudgetLeavesTheFrontier) {
  const auto owner = pn::Keys::generate();
  const auto root = make(owner, 1621, {}, 100);
  const auto a = pn::Keys::generate(), b = pn::Keys::generate();
  // Branch one: a direct member and three replies (two at one time, so the
  // tie goes to the smaller id).
  const auto direct = make(a, 1, e_tag(root), 110);
  std::vector<pn::Keys> reply_keys = {pn::Keys::generate(), pn::Keys::generate(), pn::Keys::generate()};
  std::vector<pn::Event> replies = {make(reply_keys[0], 1, e_tag(direct), 120),
                                    make(reply_keys[1], 1, e_tag(direct), 130),
                                    make(reply_keys[2], 1, e_tag(direct), 130)};
  // Branch two: a direct member with a single reply.
  const auto other = make(b, 1, e_tag(root), 111);
  const auto other_reply = make(b, 1, e_tag(other), 140);
  // The root itself tags another root: still no member.
  const auto second_root = make(owner, 1621, e_tag(root), 105);

  Store store;
  std::vector<pn::Event> all = {root, second_root, direct, other, other_reply};
  all.insert(all.end(), replies.begin(), replies.end());
  store.save(all);
  const RootEventIds roots = ids({root, second_root});

  const auto limited = store.frontier(roots, 8, 2);
  EXPECT_EQ(limited.event_ids, ids({other, other_reply}));
  EXPECT_TRUE(limited.coordinates.empty());
  // Counted: the oldest reply and the smaller-id one of the tie.
  const auto& counted = replies[1].id < replies[2].id ? reply_keys[1] : reply_keys[2];
  const auto& uncounted = replies[1].id < replies[2].id ? reply_keys[2] : reply_keys[1];
  EXPECT_TRUE(limited.author_roots.contains(a.public_key()));
  EXPECT_TRUE(limited.author_roots.contains(reply_keys[0].public_key()));
  EXPECT_TRUE(limited.author_roots.contains(counted.public_key()));
  EXPECT_FALSE(limited.author_roots.contains(uncounted.public_key()));
  EXPECT_EQ(limited.author_roots.at(b.public_key()), ids({root}));

  // Exactly the limit's number of members exhausts a branch; one more of
  // budget keeps it whole.
  struct Case {
    std::uint64_t limit;
    RootEventIds expected;
  };
  std::vector<pn::Event> whole = {direct, other, other_reply};
  whole.insert(whole.end(), replies.begin(), replies.end());
  const std::vector<Case> cases = {{3, ids({other, other_reply})}, {4, ids(whole)}, {1, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(store.frontier(roots, 8, c.limit).event_ids, c.expected);
  }

  // Depth 1: the direct members, no budget applied.
  EXPECT_EQ(store.frontier(roots, 1, 1).event_ids, ids({direct, other}));
  // Nothing to walk.
  EXPECT_EQ(store.frontier({}, 8, 2), DescendantFrontier{});
  EXPECT_EQ(store.frontier(roots, 0, 2), DescendantFrontier{});
}

TEST(DescendantFrontier, FollowsCoordinatesAndStopsAtTheDepthLimit) {
  const auto owner = pn::Keys::generate();
  const auto root = make(owner, 1621, {}, 100);
  // An addressable direct member, answered only through its coordinate.
  const auto listing = make(owner, 30023, pn::Tags{pn::Tag{"d", "notes"}, pn::Tag{"e", root.id.hex()}}, 110);
  const std::string listing_coordinate = "30023:" + owner.public_key().hex() + ":notes";
  const auto by_coordinate = make(pn::Keys::generate(), 1, pn::Tags{pn::Tag{"a", listing_coordinate}}, 120);
  // A chain of replies nine levels deep below the root.
  std::vector<pn::Event> chain = {make(owner, 1, e_tag(root), 101)};
  for (int level = 2; level <= 9; ++level) chain.push_back(make(owner, 1, e_tag(chain.back()), 100 + level));

  Store store;
  std::vector<pn::Event> all = {root, listing, by_coordinate};
  all.insert(all.end(), chain.begin(), chain.end());
  store.save(all);

  vesk::testing::LogCapture logs;
  const auto frontier = store.frontier(ids({root}), 8, 500);
  std::vector<pn::Event> expected = {listing, by_coordinate};
  expected.insert(expected.end(), chain.begin(), chain.begin() + 8);
  EXPECT_EQ(frontier.event_ids, ids(expected));
  EXPECT_EQ(frontier.coordinates, (vesk::sync::RepoCoordinates{listing_coordinate}));
  ASSERT_EQ(logs.count("Derived bounded recursive repository thread frontier"), 1u);
  EXPECT_EQ(logs.matching("DEBUG Derived bounded recursive repository thread frontier").size(), 1u);
  EXPECT_NE(logs.matching("DEBUG Derived bounded").front().find("depth_limit=8 event_count=10 coordinate_count=1 "
                                                                "branch_count=2 exhausted_branch_count=0"),
            std::string::npos)
      << logs.matching("DEBUG Derived bounded").front();

  // Roots nothing tags: an empty frontier and no line.
  const auto lonely = make(owner, 1621, {}, 200);
  store.save({lonely});
  vesk::testing::LogCapture quiet;
  EXPECT_EQ(store.frontier(ids({lonely}), 8, 500), DescendantFrontier{});
  EXPECT_EQ(quiet.count("Derived bounded recursive repository thread frontier"), 0u);
}

TEST(DescendantFrontier, CoordinatesOfReplaceableAndAddressableEventsOnly) {
  const auto keys = pn::Keys::generate();
  const std::string hex = keys.public_key().hex();
  struct Case {
    pn::Kind kind;
    pn::Tags tags;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {0, {}, "0:" + hex + ":"},
      {41, {}, "41:" + hex + ":"},
      {10002, {pn::Tag{"d", "ignored"}}, "10002:" + hex + ":"},
      {1, {pn::Tag{"d", "x"}}, std::nullopt},
      {30617, {pn::Tag{"t", "x"}, pn::Tag{"d", "repo"}, pn::Tag{"d", "other"}}, "30617:" + hex + ":repo"},
      {30617, {pn::Tag{"d"}, pn::Tag{"d", "later"}}, std::nullopt},
      {30617, {}, std::nullopt},
      {40000, {pn::Tag{"d", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(vesk::sync::descendant_event_coordinate(make(keys, c.kind, c.tags, 100)), c.expected);
  }
}

TEST(DescendantFrontier, TheStoresOrderDoesNotChangeTheFrontier) {
  // Many branches sharing replies at equal times: budgets are spent in an
  // order that only the walk's own sort fixes.
  const auto owner = pn::Keys::generate();
  const auto root = make(owner, 1621, {}, 100);
  std::vector<pn::Event> events = {root};
  std::vector<pn::Event> directs;
  for (int i = 0; i < 4; ++i) directs.push_back(make(pn::Keys::generate(), 1, e_tag(root), 110));
  events.insert(events.end(), directs.begin(), directs.end());
  // Joins per branch: 4, 3, 2 and 1; at limit 3 the first two are
  // exhausted and which of the first branch's replies count depends on the
  // order of equal times alone.
  const std::vector<std::vector<int>> joins = {{0, 1}, {1, 2}, {0, 1}, {2}, {0, 3}, {0}};
  for (std::size_t i = 0; i < joins.size(); ++i) {
    pn::Tags tags;
    for (int d : joins[i]) tags.push_back(pn::Tag{"e", directs[d].id.hex()});
    events.push_back(make(pn::Keys::generate(), 1, std::move(tags), 120 + i % 2));
  }
  // And one level deeper below every reply.
  const std::size_t replies_end = events.size();
  for (std::size_t i = 5; i < replies_end; ++i) events.push_back(make(pn::Keys::generate(), 1, e_tag(events[i]), 130));
  Store store;
  store.save(events);
  const auto reference = store.frontier(ids({root}), 8, 3);
  std::mt19937 rng(7);
  store.db->on_result = [&rng](corvex::Events& found) { std::shuffle(found.begin(), found.end(), rng); };
  for (int round = 0; round < 20; ++round) EXPECT_EQ(store.frontier(ids({root}), 8, 3), reference);
  // With the level below counted too, only the last branch keeps budget; a
  // reply joining it and an exhausted one counts in both and stays.
  EXPECT_EQ(reference.event_ids, ids({events[4], events[9], events[15]}));
}

TEST(DescendantFrontier, FailedQueriesLeaveAnEmptyOrAuthorOnlyFrontier) {
  const auto owner = pn::Keys::generate();
  const auto root = make(owner, 1621, {}, 100);
  const auto direct = make(owner, 1, e_tag(root), 110);
  const auto level2 = make(pn::Keys::generate(), 1, e_tag(direct), 120);
  const auto level3 = make(pn::Keys::generate(), 1, e_tag(level2), 130);
  Store store;
  store.save({root, direct, level2, level3});

  // The second root-tag query fails.
  auto queries = std::make_shared<std::atomic<int>>(0);
  // A raw pointer: the store must not own itself through its hook.
  auto* db = store.db.get();
  db->on_query = [queries, db](pn::Filter&) {
    if (++*queries == 2) db->fail_queries = true;
  };
  {
    vesk::testing::LogCapture logs;
    EXPECT_EQ(store.frontier(ids({root}), 8, 500), DescendantFrontier{});
    const auto warned = logs.matching("WARN Failed to derive direct repository thread members");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("root_event_count=1"), std::string::npos) << warned[0];
  }

  // The first query that asks below level 2 fails.
  db->fail_queries = false;
  const std::string level2_hex = level2.id.hex();
  db->on_query = [db, level2_hex](pn::Filter& f) {
    for (const auto& [letter, values] : f.tags) {
      if (values.contains(level2_hex)) db->fail_queries = true;
    }
  };
  {
    vesk::testing::LogCapture logs;
    const auto partial = store.frontier(ids({root}), 8, 500);
    EXPECT_TRUE(partial.event_ids.empty());
    EXPECT_TRUE(partial.coordinates.empty());
    EXPECT_EQ(partial.author_roots.size(), 2u);  // the direct member's and level 2's authors
    EXPECT_TRUE(partial.author_roots.contains(level2.pubkey));
    const auto warned = logs.matching("WARN Failed to derive recursive repository thread members");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("depth=3 event_seed_count=1 coordinate_seed_count=0 direct_event_count=1"),
              std::string::npos)
        << warned[0];
    EXPECT_EQ(logs.count("Derived bounded recursive repository thread frontier"), 0u);
  }
}

}  // namespace
