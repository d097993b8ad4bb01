// Queries and counts over a small fixture store: the plan chosen, the events
// and their order, and the count, for every query pattern.
#include <gtest/gtest.h>

#include <thread>

#include "varnel/engine_fixture.hpp"

namespace {

using namespace varnel::store::lmdb;
using store_test::id_of;
using store_test::key_of;
using store_test::make_event;
namespace pn = platform::nostr;

const std::string kLong(200, 'L');

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string a_hex = key_of(0xA1).hex();
    std::vector<pn::Event> events = {
        make_event(0x10, 0xA1, 100, 1, {{"t", "a"}, {"e", id_of(0x77).hex()}}),
        make_event(0x11, 0xA1, 200, 1, {{"t", "b"}, {"t", "a"}}),
        make_event(0x12, 0xB2, 200, 1, {{"t", "a"}, {"p", a_hex}}),
        make_event(0x13, 0xA1, 300, 0, {}, "profile"),
        make_event(0x14, 0xA1, 150, 30617, {{"d", "repo1"}, {"t", "a"}}),
        make_event(0x15, 0xA1, 160, 30617, {{"d", "repo2"}}),
        make_event(0x16, 0xB2, 50, 1618, {{"a", "30617:" + a_hex + ":repo1"}, {"p", a_hex}}, "Fix Bug in parser"),
        make_event(0x17, 0xB2, 200, 7, {{"expiration", "10"}}),
        make_event(0x18, 0xA1, 400, 1, {{"t", kLong}}),
        make_event(0x19, 0xB2, 400, 1, {{"t", kLong.substr(0, 182) + "other"}}),
    };
    for (const auto& e : events) ASSERT_TRUE(engine.save(e).is_success());
  }
  store_test::EngineFixture engine;
};

std::vector<pn::EventId> I(std::initializer_list<int> bytes) {
  std::vector<pn::EventId> out;
  for (int b : bytes) out.push_back(id_of(static_cast<std::uint8_t>(b)));
  return out;
}

TEST_F(QueryTest, PatternsResultsOrderAndCounts) {
  const std::string a_hex = key_of(0xA1).hex();
  auto F = [] { return pn::Filter(); };
  struct Case {
    const char* name;
    pn::Filter filter;
    QueryFilterPattern pattern;
    std::vector<pn::EventId> expected;
  };
  pn::Filter all_ids;
  for (int b = 0x10; b <= 0x19; ++b) all_ids.add_id(id_of(static_cast<std::uint8_t>(b)));
  all_ids.with_limit(2);
  pn::Filter present_empty_ids;
  present_empty_ids.ids.emplace();

  std::vector<Case> cases = {
      {"empty filter: everything, newest first", F(), QueryFilterPattern::Scraping,
       I({0x18, 0x19, 0x13, 0x11, 0x12, 0x17, 0x15, 0x14, 0x10, 0x16})},
      {"limit only: the newest", F().with_limit(3), QueryFilterPattern::Scraping, I({0x18, 0x19, 0x13})},
      {"since == until", F().with_since(200).with_until(200), QueryFilterPattern::Scraping, I({0x11, 0x12, 0x17})},
      {"since > until", F().with_since(300).with_until(200), QueryFilterPattern::Scraping, {}},
      {"limit 0", F().with_limit(0), QueryFilterPattern::Scraping, {}},
      {"since only", F().with_since(160), QueryFilterPattern::Scraping,
       I({0x18, 0x19, 0x13, 0x11, 0x12, 0x17, 0x15})},
      {"until and limit", F().with_until(150).with_limit(2), QueryFilterPattern::Scraping, I({0x14, 0x10})},
      {"ids, one absent", F().add_id(id_of(0x10)).add_id(id_of(0x16)).add_id(id_of(0x99)), QueryFilterPattern::Ids,
       I({0x10, 0x16})},
      {"ids and authors", F().add_id(id_of(0x10)).add_id(id_of(0x12)).add_author(key_of(0xA1)),
       QueryFilterPattern::Ids, I({0x10})},
      {"ids beyond the limit give the newest", all_ids, QueryFilterPattern::Ids, I({0x18, 0x19})},
      {"present but empty ids plan as none", present_empty_ids, QueryFilterPattern::Scraping,
       I({0x18, 0x19, 0x13, 0x11, 0x12, 0x17, 0x15, 0x14, 0x10, 0x16})},
      {"replaceable author+kind gives one", F().add_author(key_of(0xA1)).add_kind(0).with_limit(10),
       QueryFilterPattern::AuthorsAndKinds, I({0x13})},
      {"addressable author+kind gives all", F().add_author(key_of(0xA1)).add_kind(30617),
       QueryFilterPattern::AuthorsAndKinds, I({0x15, 0x14})},
      {"author", F().add_author(key_of(0xA1)), QueryFilterPattern::Authors,
       I({0x18, 0x13, 0x11, 0x15, 0x14, 0x10})},
      {"kind", F().add_kind(1), QueryFilterPattern::Kinds, I({0x18, 0x19, 0x11, 0x12, 0x10})},
      {"#t a", F().add_tag('t', "a"), QueryFilterPattern::Tags, I({0x11, 0x12, 0x14, 0x10})},
      {"#t a or b: each event once", F().add_tag('t', "a").add_tag('t', "b"), QueryFilterPattern::Tags,
       I({0x11, 0x12, 0x14, 0x10})},
      {"#t a or b, limit 2: the newest across both ranges", F().add_tag('t', "a").add_tag('t', "b").with_limit(2),
       QueryFilterPattern::Tags, I({0x11, 0x12})},
      {"two authors, one kind, limit 3: merged newest first",
       F().add_author(key_of(0xA1)).add_author(key_of(0xB2)).add_kind(1).with_limit(3),
       QueryFilterPattern::AuthorsAndKinds, I({0x18, 0x19, 0x11})},
      {"kind and #t", F().add_kind(1).add_tag('t', "a"), QueryFilterPattern::KindsAndTags, I({0x11, 0x12, 0x10})},
      {"author and #t", F().add_author(key_of(0xA1)).add_tag('t', "a"), QueryFilterPattern::AuthorsAndTags,
       I({0x11, 0x14, 0x10})},
      {"author, kind and #t, limit 1: newest, not lowest id",
       F().add_author(key_of(0xA1)).add_kind(1).add_tag('t', "a").with_limit(1), QueryFilterPattern::AuthorKindsAndTags,
       I({0x11})},
      {"#p", F().add_tag('p', a_hex), QueryFilterPattern::Tags, I({0x12, 0x16})},
      {"#a coordinate", F().add_tag('a', "30617:" + a_hex + ":repo1"), QueryFilterPattern::Tags, I({0x16})},
      {"long tag value is confirmed whole", F().add_tag('t', kLong), QueryFilterPattern::Tags, I({0x18})},
      {"search", F().with_search("BUG"), QueryFilterPattern::Scraping, I({0x16})},
      {"expired events are still returned", F().add_kind(7), QueryFilterPattern::Kinds, I({0x17})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_pattern(c.filter), c.pattern) << c.name;
    EXPECT_EQ(store_test::ids(engine.query(c.filter)), c.expected) << c.name;
    EXPECT_EQ(engine.count(c.filter), c.expected.size()) << c.name;
    auto txn = Txn::begin(engine.db().raw_env(), true);
    auto owned = engine.db().query_events(txn->get(), c.filter);
    ASSERT_TRUE(owned) << c.name;
    EXPECT_EQ(store_test::ids(*owned), c.expected) << c.name << " (owned)";
  }
}

TEST_F(QueryTest, CountWithoutConditionsUsesTheIndexSize) {
  EXPECT_EQ(engine.count(pn::Filter()), 10u);
  EXPECT_EQ(engine.count(pn::Filter().with_limit(4)), 4u);
  EXPECT_EQ(engine.count(pn::Filter().with_limit(40)), 10u);
  EXPECT_EQ(engine.count(pn::Filter().with_limit(0)), 0u);
}

// Large queries lend their records to helper threads. However the helpers
// behave (none, at once on the query's thread, on threads of their own, or
// only after a write has moved the store to a newer snapshot), the events and
// counts are those of one thread reading alone.
TEST(CollectedQuery, HelpersReturnWhatOneThreadReturns) {
  store_test::EngineFixture engine;
  const std::string x = key_of(0xC3).hex();
  for (int n = 0; n < 700; ++n) {
    pn::Event e;
    e.id.bytes.fill(0x11);
    e.id.bytes[0] = static_cast<std::uint8_t>(n >> 8);
    e.id.bytes[1] = static_cast<std::uint8_t>(n & 0xFF);
    e.pubkey = key_of(n % 2 ? 0xA1 : 0xB2);
    e.created_at = 1000 + static_cast<std::uint64_t>(n / 3);  // three events per second
    e.kind = n % 50 == 0 ? 0 : (n % 5 == 0 ? 1617 : 1);
    e.tags = {{"p", x}, {"t", n % 2 ? "a" : "b"}};
    if (n % 7 == 0) e.tags.push_back({"t", n % 2 ? "b" : "a"});  // listed by both #t ranges
    if (n % 3 == 0) e.content = "a Needle in it";
    e.sig.bytes.fill(0x5A);
    engine.save(e);
  }
  const auto& db = engine.db();
  std::vector<std::thread> threads;
  auto in_own_txn = [&db](const std::function<void(MDB_txn*)>& job) {
    auto txn = Txn::begin(db.raw_env(), true);
    ASSERT_TRUE(txn);
    job(txn->get());
  };
  std::optional<pn::EventId> to_delete;
  int deletions = 0;
  struct Helper {
    const char* name;
    std::optional<ReadHelper> help;
  };
  std::vector<Helper> helpers = {
      {"no helper", std::nullopt},
      {"a helper that never runs", ReadHelper([](std::function<void(MDB_txn*)>) {})},
      {"helpers at once", ReadHelper([&](std::function<void(MDB_txn*)> job) { in_own_txn(job); })},
      {"helper threads",
       ReadHelper([&](std::function<void(MDB_txn*)> job) { threads.emplace_back([&, job] { in_own_txn(job); }); })},
      // Deletes the query's newest event first: a helper that read the newer
      // snapshot would not find it and fail the query.
      {"helpers in a newer snapshot", ReadHelper([&](std::function<void(MDB_txn*)> job) {
         if (to_delete) {
           std::thread writer([&] {
             auto w = Txn::begin(db.raw_env(), false);
             ASSERT_TRUE(w);
             ASSERT_TRUE(db.delete_by_filter(w->get(), pn::Filter().add_id(*to_delete)));
             ASSERT_TRUE(w->commit());
           });
           writer.join();
           to_delete.reset();
           ++deletions;
         }
         in_own_txn(job);
       })},
  };
  auto F = [] { return pn::Filter(); };
  const std::vector<std::pair<const char*, pn::Filter>> filters = {
      {"#p, limit 500", F().add_tag('p', x).with_limit(500)},
      {"#p, no limit", F().add_tag('p', x)},
      {"#t a or b, limit 300", F().add_tag('t', "a").add_tag('t', "b").with_limit(300)},
      {"two authors, kind 1, limit 400", F().add_author(key_of(0xA1)).add_author(key_of(0xB2)).add_kind(1).with_limit(400)},
      {"kind 1617 and #t a", F().add_kind(1617).add_tag('t', "a")},
      {"author, kind and #t", F().add_author(key_of(0xA1)).add_kind(1).add_tag('t', "b").with_limit(200)},
      {"#p in a window", F().add_tag('p', x).with_since(1050).with_until(1180)},
      {"replaceable kind of two authors", F().add_author(key_of(0xA1)).add_author(key_of(0xB2)).add_kind(0)},
      {"everything, limit 300", F().with_limit(300)},
      {"everything in a window", F().with_since(1050).with_until(1180)},
      {"search", F().with_search("NEEDLE")},
      {"search, limit 100: windows grow while matches are sparse", F().with_search("NEEDLE").with_limit(100)},
  };
  for (auto& h : helpers) {
    for (const auto& [name, filter] : filters) {
      auto expected = store_test::ids(engine.query(filter));
      ASSERT_FALSE(expected.empty()) << name;
      if (std::string_view(h.name) == "helpers in a newer snapshot") to_delete = expected.front();
      auto txn = Txn::begin(db.raw_env(), true);
      ASSERT_TRUE(txn);
      const ReadHelper* help = h.help ? &*h.help : nullptr;
      auto got = db.query_events(txn->get(), filter, help);
      auto counted = db.count(txn->get(), filter, help);
      txn->abort();
      for (auto& t : threads) t.join();
      threads.clear();
      ASSERT_TRUE(got) << h.name << ", " << name << ": " << got.error().display();
      EXPECT_EQ(store_test::ids(*got), expected) << h.name << ", " << name;
      ASSERT_TRUE(counted) << h.name << ", " << name;
      EXPECT_EQ(*counted, expected.size()) << h.name << ", " << name;
    }
  }
  // The filters whose windows reach 128 candidates were shared: eight at
  // once, the limited search once its windows had grown.
  EXPECT_EQ(deletions, 9);
}

}  // namespace

namespace {

// An "akci" entry whose value is not an id is damage: it fails the query
// that reaches it, on every read path, but not one whose range a replaceable
// kind's newest event ended before it.
TEST(QueryDamage, ABadAuthorKindEntryFailsOnlyTheQueriesThatReachIt) {
  store_test::EngineFixture engine;
  const auto& db = engine.db();
  engine.save(make_event(0x10, 0xA1, 300, 0));
  engine.save(make_event(0x11, 0xA1, 300, 1));
  {
    auto w = Txn::begin(db.raw_env(), false);
    ASSERT_TRUE(w);
    for (std::uint16_t kind : {0, 1}) {
      auto key = make_akci_key(key_of(0xA1).data(), kind, 100, id_of(0x55).data());
      ASSERT_TRUE(put(w->get(), db.akc_index, key, "short"));
    }
    ASSERT_TRUE(w->commit());
  }
  auto reads = [&](const pn::Filter& f) {
    auto txn = Txn::begin(db.raw_env(), true);
    std::vector<bool> ok;
    ok.push_back(static_cast<bool>(db.query(txn->get(), f, [](const DatabaseEvent&) {})));
    ok.push_back(static_cast<bool>(db.query_events(txn->get(), f)));
    ok.push_back(static_cast<bool>(db.count(txn->get(), f)));
    return ok;
  };
  EXPECT_EQ(reads(pn::Filter().add_author(key_of(0xA1)).add_kind(1)), std::vector<bool>(3, false));
  EXPECT_EQ(reads(pn::Filter().add_author(key_of(0xA1)).add_kind(1).with_limit(1)), std::vector<bool>(3, true));
  EXPECT_EQ(reads(pn::Filter().add_author(key_of(0xA1)).add_kind(0)), std::vector<bool>(3, true));
  auto txn = Txn::begin(db.raw_env(), true);
  auto newest = db.query_events(txn->get(), pn::Filter().add_author(key_of(0xA1)).add_kind(0));
  ASSERT_TRUE(newest);
  EXPECT_EQ(store_test::ids(*newest), I({0x10}));
}

// The walk over "ci" passes over records that are absent or cannot be
// decoded, also when helpers read them.
TEST(QueryDamage, TheWholeStoreWalkPassesOverBadRecords) {
  store_test::EngineFixture engine;
  const auto& db = engine.db();
  for (int n = 1; n <= 200; ++n) engine.save(make_event(static_cast<std::uint8_t>(n), 0xA1, 1000 + n, 1, {}, "x"));
  {
    auto w = Txn::begin(db.raw_env(), false);
    ASSERT_TRUE(w);
    const auto garbage = id_of(0xEE, 0xEE), absent = id_of(0xEF, 0xEF);
    ASSERT_TRUE(put(w->get(), db.events, std::string_view(reinterpret_cast<const char*>(garbage.data()), 32), "garbage"));
    ASSERT_TRUE(put(w->get(), db.ci_index, make_ci_key(1100, garbage.data()),
                    std::string_view(reinterpret_cast<const char*>(garbage.data()), 32)));
    ASSERT_TRUE(put(w->get(), db.ci_index, make_ci_key(1150, absent.data()),
                    std::string_view(reinterpret_cast<const char*>(absent.data()), 32)));
    ASSERT_TRUE(w->commit());
  }
  std::vector<std::thread> threads;
  ReadHelper helper = [&](std::function<void(MDB_txn*)> job) {
    threads.emplace_back([&db, job] {
      auto txn = Txn::begin(db.raw_env(), true);
      if (txn) job(txn->get());
    });
  };
  const std::vector<const ReadHelper*> helpers = {nullptr, &helper};
  for (const ReadHelper* h : helpers) {
    auto txn = Txn::begin(db.raw_env(), true);
    auto all = db.query_events(txn->get(), pn::Filter(), h);
    auto counted = db.count(txn->get(), pn::Filter().with_search("X"), h);
    txn->abort();
    for (auto& t : threads) t.join();
    threads.clear();
    ASSERT_TRUE(all) << all.error().display();
    ASSERT_EQ(all->size(), 200u);
    EXPECT_EQ(all->front().created_at, 1200u);
    EXPECT_EQ(all->back().created_at, 1001u);
    ASSERT_TRUE(counted);
    EXPECT_EQ(*counted, 200u);
  }
  EXPECT_EQ(engine.query(pn::Filter()).size(), 200u);
}

}  // namespace
