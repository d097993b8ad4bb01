/*
 * Runs the history store against the LMDB and the in-memory backend. One test archives successive
 * versions of a repository event, then reads the records back through the cutoff lookup and with a
 * raw query on the database. The other signs records by hand, so that each ranking rule decides a
 * lookup in turn. The history store and the checks share the fixture's `store`, so a failure
 * switched on there reaches the lookups too.
 */
#include "src/nostr/lifecycle/history.hpp"

#include <gtest/gtest.h>

#include "tests/src/nostr/lifecycle/lifecycle_fixture.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::nostr::lifecycle::kHistoryMetadataKind;
using vesk::nostr::lifecycle::ReplaceableHistoryStore;
using vesk::nostr::lifecycle::SupersededRecord;
using vesk::testing::Backend;

class HistoryTest : public vesk::testing::LifecycleStoreTest {
 protected:
  void SetUp() override {
    LifecycleStoreTest::SetUp();
    // The override replaces the base SetUp, so that one is called first; the optional lets
    // `history` be built after it.
    history.emplace(store);
  }
  void archive(const pn::Event& superseded, const pn::Event& by) {
    // A failed ASSERT returns from this helper only: the test is marked failed, but its body
    // carries on.
    auto done = rt.block_on(history->archive_superseded_event(superseded, by.id, coordinate));
    ASSERT_TRUE(done.has_value()) << done.error().display();
  }
  std::optional<SupersededRecord> latest(std::uint64_t cutoff) {
    return rt.block_on(history->latest_superseded_before(coordinate, cutoff));
  }
  // A record written by hand, for the ranking rules.
  pn::Event record(pn::Tags tags, pn::Timestamp at) {
    // latest() asks by coordinate, so it is added to each record here and the tests list just the
    // tags that decide the rank.
    tags.insert(tags.begin(), {"a", coordinate});
    auto e = sign(writer, kHistoryMetadataKind, std::move(tags), at);
    put(e);
    return e;
  }

  std::optional<ReplaceableHistoryStore> history;
  pn::Keys alice = pn::Keys::generate();
  pn::Keys writer = pn::Keys::generate();
  // Members initialise in declaration order, so this has to stay below `alice`, whose key it
  // reads.
  std::string coordinate = "30617:" + alice.public_key().hex() + ":repo";
};

TEST_P(HistoryTest, VersionsAreKeptWithRecordsAndTheNewestBeforeACutoffWins) {
  const auto a = sign(alice, 30617, {{"d", "repo"}, {"d", "second"}}, 100);
  const auto b = sign(alice, 30617, {{"d", "repo"}}, 200);
  const auto c = sign(alice, 30617, {{"d", "repo"}}, 300);
  archive(a, b);
  archive(b, c);
  EXPECT_EQ(count_kind(kHistoryMetadataKind), 2u);
  // The database's replaceable rule dropped A.
  EXPECT_FALSE(stored(a.id));
  EXPECT_TRUE(stored(b.id));

  auto newest = latest(200);  // a cutoff equal to superseded_at includes it
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->superseded_event_id, b.id);
  EXPECT_EQ(newest->replaced_by, c.id);
  EXPECT_EQ(newest->superseded_at, 200u);
  EXPECT_EQ(newest->coordinate, coordinate);
  // 150 lies between the two records, at 100 and 200, so A's alone qualifies. The 99 further down
  // lies before both and finds nothing.
  auto older = latest(150);
  ASSERT_TRUE(older);
  EXPECT_EQ(older->superseded_event_id, a.id);
  // Two outcomes are nested here: the outer one says the read worked, the inner one is empty
  // because A is gone although its record still names it.
  auto payload = rt.block_on(history->event_by_id(a.id));
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->has_value());
  EXPECT_FALSE(latest(99));

  // The record's tags, in order; the first `d` only.
  pn::Filter filter;
  filter.add_kind(kHistoryMetadataKind).add_tag('e', a.id.hex());
  auto records = rt.block_on(store->query(std::move(filter)));
  ASSERT_TRUE(records && records->size() == 1);
  const auto& tags = records->front().tags;
  ASSERT_EQ(tags.size(), 8u);
  EXPECT_EQ(tags[0], (pn::Tag{"e", a.id.hex()}));
  EXPECT_EQ(tags[1], (pn::Tag{"a", coordinate}));
  EXPECT_EQ(tags[2], (pn::Tag{"history-superseded-at", "100"}));
  EXPECT_EQ(tags[3], (pn::Tag{"history-captured-at", std::to_string(records->front().created_at)}));
  EXPECT_EQ(tags[4], (pn::Tag{"history-replaced-by", b.id.hex()}));
  EXPECT_EQ(tags[5], (pn::Tag{"history-kind", "30617"}));
  EXPECT_EQ(tags[6], (pn::Tag{"history-author-pubkey", alice.public_key().hex()}));
  EXPECT_EQ(tags[7], (pn::Tag{"d", "repo"}));
  // An event with no `d` tag gets no `d` in its record, so the eight tags become seven.
  EXPECT_EQ(ReplaceableHistoryStore::metadata_tags(sign(alice, 30618, {}, 1), b.id, coordinate, 5).size(), 7u);
}

TEST_P(HistoryTest, RankingFallsBackThroughIdsCaptureTimesAndRecordIds) {
  // 64 hex digits make a well-formed event id, and `low` sorts before `high`.
  const std::string low(64, '1'), high(64, '2');
  // No superseded-at: ranked by its own created_at (500), ahead of 400.
  record({{"e", high}, {"history-superseded-at", "400"}}, 450);
  const auto undated = record({{"e", high}}, 500);
  EXPECT_EQ(latest(1000)->metadata_event_id, undated.id);
  // At equal superseded_at: a valid id before a malformed one, the smaller
  // id first, then the later capture.
  record({{"e", "zz"}, {"history-superseded-at", "600"}, {"history-captured-at", "900"}}, 1);
  // 600 beats 500, so this record leads for now. Its malformed id does not disqualify it; it is
  // returned without a superseded id.
  EXPECT_FALSE(latest(1000)->superseded_event_id);
  record({{"e", high}, {"history-superseded-at", "600"}, {"history-captured-at", "900"}}, 2);
  record({{"e", low}, {"history-superseded-at", "600"}, {"history-captured-at", "700"}}, 3);
  // 800 beats 700 between the two `low` records. The `high` one has 900 and still loses, since ids
  // are compared before capture times.
  const auto later_capture = record({{"e", low}, {"history-superseded-at", "600"}, {"history-captured-at", "800"}}, 4);
  EXPECT_EQ(latest(1000)->metadata_event_id, later_capture.id);

  store->fail_queries = true;
  // A failed query gives the same empty answer as no match, even though records exist.
  EXPECT_FALSE(latest(1000));
}

INSTANTIATE_TEST_SUITE_P(Backends, HistoryTest, ::testing::Values(Backend::Lmdb, Backend::Memory),
                         vesk::testing::backend_name);

}  // namespace
