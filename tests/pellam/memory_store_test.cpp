// The in-memory store on its own: bounded capacity, query plans, expiry in
// reconciliation items and what delete-by-filter forgets.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "pellam/memory_store.hpp"
#include "store_support/events.hpp"

namespace {

using namespace pellam;
using namespace store_test;
using corvex::RejectedReason;
namespace pn = platform::nostr;

std::vector<pn::EventId> I(std::initializer_list<int> bytes) {
  std::vector<pn::EventId> out;
  for (int x : bytes) out.push_back(id_of(static_cast<std::uint8_t>(x)));
  return out;
}

TEST(MemoryStore, FullStoreEvictsTheOldestOrRefusesAnOlderEvent) {
  MemoryStore s(3, MemoryOptions{});
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(s.index_event(make_event(i, 0xA1, 100 + i, 1)).is_success());
  // Newer than the oldest: stored, the oldest leaves every index.
  EXPECT_TRUE(s.index_event(make_event(9, 0xA1, 200, 1)).is_success());
  EXPECT_EQ(ids(s.query(pn::Filter())), I({9, 3, 2}));
  EXPECT_EQ(s.check_id(id_of(1)), corvex::DatabaseEventStatus::Absent);
  EXPECT_EQ(ids(s.query(pn::Filter().add_author(key_of(0xA1)))), I({9, 3, 2}));
  EXPECT_EQ(ids(s.query(pn::Filter().add_author(key_of(0xA1)).add_kind(1))), I({9, 3, 2}));
  // Same time as the oldest with a smaller id sorts before it: stored.
  EXPECT_TRUE(s.index_event(make_event(1, 0xA1, 102, 1)).is_success());
  EXPECT_EQ(ids(s.query(pn::Filter())), I({9, 3, 1}));
  // Older than everything kept: refused, not answered Success and dropped.
  auto old = s.index_event(make_event(7, 0xA1, 50, 1));
  EXPECT_EQ(old.rejected_reason(), RejectedReason::Other);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.check_id(id_of(7)), corvex::DatabaseEventStatus::Absent);
}

TEST(MemoryStore, FullStoreRefusesAnOldDeletionRequestBeforeApplyingIt) {
  MemoryOptions o;
  o.process_nip09 = true;
  MemoryStore s(2, o);
  ASSERT_TRUE(s.index_event(make_event(1, 0xA1, 100, 1)).is_success());
  ASSERT_TRUE(s.index_event(make_event(2, 0xA1, 110, 1)).is_success());
  auto del = make_event(3, 0xA1, 50, 5, {{"e", id_of(1).hex()}});
  EXPECT_EQ(s.index_event(del).rejected_reason(), RejectedReason::Other);
  EXPECT_EQ(s.check_id(id_of(1)), corvex::DatabaseEventStatus::Stored);
}

TEST(MemoryStore, CoordinateQueriesReturnCurrentVersions) {
  MemoryStore s = MemoryStore::make_default();
  ASSERT_TRUE(s.index_event(make_event(1, 0xA1, 10, 30617, {{"d", "x"}, {"t", "git"}})).is_success());
  ASSERT_TRUE(s.index_event(make_event(2, 0xA1, 20, 30617, {{"d", "x"}})).is_success());
  ASSERT_TRUE(s.index_event(make_event(3, 0xA1, 15, 30617, {{"d", "y"}, {"t", "git"}})).is_success());
  auto base = [] { return pn::Filter().add_author(key_of(0xA1)).add_kind(30617); };
  auto one = base().add_tag('d', "x");
  EXPECT_EQ(query_pattern(one), QueryPattern::ByCoordinate);
  EXPECT_EQ(ids(s.query(one)), I({2}));
  auto two = base().add_tag('d', "x").add_tag('d', "y");
  EXPECT_EQ(query_pattern(two), QueryPattern::Scan);
  EXPECT_EQ(ids(s.query(two)), I({2, 3}));
  auto extra = base().add_tag('d', "y").add_tag('t', "git");
  EXPECT_EQ(query_pattern(extra), QueryPattern::Scan);
  EXPECT_EQ(ids(s.query(extra)), I({3}));
  EXPECT_TRUE(s.query(base().add_tag('d', "x").add_tag('t', "git")).empty());
  EXPECT_EQ(query_pattern(base()), QueryPattern::ByKindAndAuthor);
  EXPECT_EQ(query_pattern(pn::Filter().add_author(key_of(0xA1))), QueryPattern::ByAuthor);
  EXPECT_TRUE(s.query(pn::Filter().with_since(30).with_until(20)).empty());
  EXPECT_TRUE(s.query(pn::Filter().with_limit(0)).empty());
  EXPECT_EQ(s.count(pn::Filter().with_limit(1)), 1u);
}

TEST(MemoryStore, ExpiredEventsStayInQueriesButNotInReconciliation) {
  MemoryStore s = MemoryStore::make_default();
  auto now = static_cast<std::uint64_t>(std::time(nullptr));
  // Accepted: expiration in the future (it passes while stored).
  ASSERT_TRUE(s.index_event(make_event(1, 0xA1, 10, 1, {{"expiration", std::to_string(now + 1)}})).is_success());
  ASSERT_TRUE(s.index_event(make_event(2, 0xA1, 20, 1)).is_success());
  EXPECT_EQ(s.index_event(make_event(3, 0xA1, 30, 1, {{"expiration", std::to_string(now - 1)}})).rejected_reason(),
            RejectedReason::Expired);
  // Wait until the stored event's expiration is strictly in the past.
  while (static_cast<std::uint64_t>(std::time(nullptr)) <= now + 1) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ids(s.query(pn::Filter())), I({2, 1}));
  auto items = s.negentropy_items(pn::Filter());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, id_of(2));
}

TEST(MemoryStore, DeleteByEmptyFilterAlsoForgetsDeletions) {
  MemoryOptions o;
  o.process_nip09 = true;
  MemoryStore s(std::nullopt, o);
  ASSERT_TRUE(s.index_event(make_event(1, 0xA1, 10, 1)).is_success());
  ASSERT_TRUE(s.index_event(make_event(2, 0xA1, 20, 5, {{"e", id_of(1).hex()}})).is_success());
  ASSERT_TRUE(s.index_event(make_event(3, 0xA1, 30, 1)).is_success());
  // A filter with a limit deletes the newest matches only, and records nothing.
  s.delete_events(pn::Filter().add_kind(1).with_limit(1));
  EXPECT_EQ(ids(s.query(pn::Filter())), I({2}));
  EXPECT_TRUE(s.index_event(make_event(3, 0xA1, 30, 1)).is_success());
  EXPECT_EQ(s.check_id(id_of(1)), corvex::DatabaseEventStatus::Deleted);
  s.delete_events(pn::Filter());
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(s.index_event(make_event(1, 0xA1, 10, 1)).is_success());
}

}  // namespace
