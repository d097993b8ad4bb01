// The tombstone store's batch reads: every stored request with its record,
// and the requests that could cover an incoming event.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/nostr/lifecycle/tombstones.hpp"
#include "tests/src/nostr/lifecycle/lifecycle_fixture.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::nostr::lifecycle::RequestClassification;
using vesk::nostr::lifecycle::RequestLifecycleRecord;
using vesk::nostr::lifecycle::Tombstones;
using vesk::testing::Backend;
constexpr auto LA = RequestClassification::LocallyActionable;
constexpr auto NT = RequestClassification::NonTargetingNip62;
constexpr auto DR = RequestClassification::Disrespector;

// Puts a Tombstones over the fixture's FaultyStore. Both share the one store, so hooks set on
// `store` act on the queries that `tombstones` makes.
class TombstoneQueriesTest : public vesk::testing::LifecycleStoreTest {
 protected:
  void SetUp() override {
    LifecycleStoreTest::SetUp();
    // Has to follow the base SetUp, which creates the store; the optional allows construction this
    // late.
    tombstones.emplace(store);
  }
  // Signs a request and records it as first seen at 1. record_request_locked leaves the locking to
  // its caller, so the guard is held until the function returns.
  pn::Event recorded(const pn::Keys& by, pn::Kind kind, pn::Tags tags, pn::Timestamp at,
                     RequestClassification c = LA) {
    auto r = sign(by, kind, std::move(tags), at);
    auto guard = rt.block_on(tombstones->lock_lifecycle());
    auto saved = rt.block_on(tombstones->record_request_locked(r, 1, c));
    EXPECT_TRUE(saved.has_value()) << saved.error().display();
    return r;
  }
  // Keeps the order of the answer, so the tests check that too. A failed read fails the test and
  // gives an empty list.
  static std::vector<pn::EventId> ids(const platform::Result<Tombstones::Records>& records) {
    EXPECT_TRUE(records.has_value()) << records.error().display();
    std::vector<pn::EventId> out;
    if (records)
      for (const auto& r : *records) out.push_back(r.request.id);
    return out;
  }
  // Applied to the expected ids and not to the answers: the batch reads are expected to list
  // requests by ascending id.
  static std::vector<pn::EventId> sorted(std::vector<pn::EventId> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  pn::Keys alice = pn::Keys::generate();
  pn::Keys bob = pn::Keys::generate();
  std::optional<Tombstones> tombstones;
};

TEST_P(TombstoneQueriesTest, CandidatesAreTheLocallyActionableRequestsThatCoverTheEvent) {
  const auto target = pn::EventId::from_hex(std::string(64, 'a')).value();
  // The same id in capitals. A request that spells it this way is expected to match nothing, as
  // ids are compared in lower-case hex.
  const std::string upper = std::string(64, 'A');
  const std::string coordinate = "30617:" + alice.public_key().hex() + ":repo";

  // One vanish request per classification for alice. Just the locally actionable one is a
  // candidate for her events; bob's covers his own.
  auto vanish = recorded(alice, 62, {{"relay", "ALL_RELAYS"}}, 100);
  auto vanish_elsewhere = recorded(alice, 62, {{"relay", "wss://other.example"}}, 101, NT);
  auto vanish_archived = recorded(alice, 62, {}, 102, DR);
  auto bob_vanish = recorded(bob, 62, {}, 103);

  auto by_id = recorded(alice, 5, {{"e", target.hex()}}, 200);
  auto by_upper_id = recorded(alice, 5, {{"e", upper}}, 201);
  // Names the right event but has another author, so it must not show up among alice's deletions.
  auto by_bob = recorded(bob, 5, {{"e", target.hex()}}, 202);
  auto id_archived = recorded(alice, 5, {{"e", target.hex()}}, 203, DR);

  // A coordinate deletion reaches versions up to its own time. For an event at 500, the request at
  // 499 is too early while those at 500 and 600 count; for one at 601 none does. Bob's is out
  // because the coordinate names alice's key.
  auto coord_before = recorded(alice, 5, {{"a", coordinate}}, 499);
  auto coord_same_second = recorded(alice, 5, {{"a", coordinate}}, 500);
  auto coord_later = recorded(alice, 5, {{"a", coordinate}}, 600);
  auto coord_by_bob = recorded(bob, 5, {{"a", coordinate}}, 600);

  // Each store is also asked with its filters widened to every request, as
  // a store that over-approximates a filter would answer: the predicates
  // must still sort out what does not cover the event.
  for (bool widened : {false, true}) {
    SCOPED_TRACE(widened ? "widened" : "exact");
    if (widened)
      store->on_query = [](pn::Filter& f) {
        // Filters for kind 9907 stay as they are, so the lookup of the records still works and
        // just the choice of requests is loosened.
        if (f.kinds && !f.kinds->contains(9907)) f = pn::Filter().add_kind(5).add_kind(62);
      };
    EXPECT_EQ(ids(rt.block_on(tombstones->vanish_candidates(alice.public_key()))), std::vector{vanish.id});
    EXPECT_EQ(ids(rt.block_on(tombstones->vanish_candidates(bob.public_key()))), std::vector{bob_vanish.id});
    EXPECT_EQ(ids(rt.block_on(tombstones->event_deletion_candidates(target, alice.public_key()))),
              std::vector{by_id.id});
    // A key that signed no request has no candidates, although the target is named by several.
    EXPECT_TRUE(ids(rt.block_on(tombstones->event_deletion_candidates(target, pn::Keys::generate().public_key())))
                    .empty());
    EXPECT_EQ(ids(rt.block_on(tombstones->coordinate_deletion_candidates(coordinate, 500))),
              sorted({coord_same_second.id, coord_later.id}));
    EXPECT_EQ(ids(rt.block_on(tombstones->coordinate_deletion_candidates(coordinate, 601))),
              std::vector<pn::EventId>{});
    // No key field: nothing can match.
    EXPECT_TRUE(ids(rt.block_on(tombstones->coordinate_deletion_candidates("30617", 0))).empty());
  }
}

TEST_P(TombstoneQueriesTest, SixHundredMatchingPayloadsTakeThreeMetadataQueries) {
  const auto target = pn::EventId::from_hex(std::string(64, 'b')).value();
  std::vector<pn::Event> requests;
  // A different time for each request gives each its own id; otherwise they would be one event.
  for (int i = 0; i < 600; ++i) requests.push_back(recorded(alice, 5, {{"e", target.hex()}}, 1000 + i));
  std::vector<std::size_t> metadata_queries;
  store->on_query = [&](pn::Filter& f) {
    // The hook sees each query the store gets. Those for kind 9907 are the metadata lookups, and
    // their `e` values are the request ids asked for at once.
    if (f.kinds && f.kinds->contains(9907)) metadata_queries.push_back(f.tags.at('e').size());
  };
  auto found = ids(rt.block_on(tombstones->event_deletion_candidates(target, alice.public_key())));
  // 600 ids go out in batches of at most 256: 256 + 256 + 88.
  EXPECT_EQ(metadata_queries, (std::vector<std::size_t>{256, 256, 88}));
  std::vector<pn::EventId> want;
  for (const auto& r : requests) want.push_back(r.id);
  // The batches come back as one list in id order, not batch after batch.
  EXPECT_EQ(found, sorted(want));
}

TEST_P(TombstoneQueriesTest, ListingsGiveEveryRequestOnceWithItsRecord) {
  auto keys = pn::Keys::generate();
  std::vector<pn::Event> requests;
  // Even numbers are bob's kind 62, odd ones alice's kind 5: three and two requests, so both kinds
  // are in each listing.
  for (int i = 0; i < 5; ++i) requests.push_back(recorded(i % 2 ? alice : bob, i % 2 ? 5 : 62, {}, 100 + i));
  // A payload without metadata has no record; metadata naming something
  // unreadable is passed over by both batch readers.
  auto bare = sign(alice, 5, {{"e", std::string(64, 'c')}}, 300);
  put(bare);
  put(sign(keys, 9907, {{"e", "zz"}, {"tombstone-first-seen-at", "1"},
                        {"tombstone-request-classification", "locally-actionable"}}));
  // Duplicate answers from the store are listed once.
  store->on_query = [](pn::Filter& f) {
    // The query for kind 62 alone now returns the kind-5 requests too, which the listing also gets
    // as kind 5.
    if (f.kinds && *f.kinds == std::set<pn::Kind>{62}) f.kinds = std::set<pn::Kind>{5, 62};
  };
  std::vector<pn::EventId> all_ids;
  for (const auto& r : requests) all_ids.push_back(r.id);
  auto payloads = rt.block_on(tombstones->request_payloads());
  ASSERT_TRUE(payloads.has_value());
  std::vector<pn::EventId> payload_ids;
  for (const auto& p : *payloads) payload_ids.push_back(p.id);
  auto with_bare = all_ids;
  with_bare.push_back(bare.id);
  // The listing of payloads has six entries, `bare` included; the listings of records have the
  // five that have metadata.
  EXPECT_EQ(payload_ids, sorted(with_bare));

  auto records = rt.block_on(tombstones->lifecycle_records_result());
  EXPECT_EQ(ids(records), sorted(all_ids));
  auto matched = rt.block_on(tombstones->lifecycle_records_for_matched_payloads_result(*payloads));
  EXPECT_EQ(ids(matched), sorted(all_ids));
  ASSERT_TRUE(records && matched);
  // Reading everything and reading for given payloads must agree on whole records, not just on the
  // ids.
  EXPECT_EQ(*records, *matched);

  // A payload listed twice gets its record once.
  std::vector<pn::Event> twice{requests[0], requests[0]};
  EXPECT_EQ(ids(rt.block_on(tombstones->lifecycle_records_for_payloads_result(twice))), std::vector{requests[0].id});

  store->fail_queries = true;
  auto failed = rt.block_on(tombstones->vanish_candidates(alice.public_key()));
  ASSERT_FALSE(failed.has_value());
  // The prefix tells which operation failed; the rest is the store's own error.
  EXPECT_EQ(failed.error().message(), "Failed to query tombstone candidates: disk gone");
  auto failed_list = rt.block_on(tombstones->request_payloads());
  ASSERT_FALSE(failed_list.has_value());
  EXPECT_EQ(failed_list.error().message(), "Failed to list tombstone request payloads: disk gone");
}

INSTANTIATE_TEST_SUITE_P(Backends, TombstoneQueriesTest, ::testing::Values(Backend::Lmdb, Backend::Memory),
                         vesk::testing::backend_name);

}  // namespace
