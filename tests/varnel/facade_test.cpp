// The LMDB facade through Corvex: reads on the pool, constants, expiry in
// reconciliation items, damaged records, and a closed writer.
#include <gtest/gtest.h>

#include "store_support/backends.hpp"

namespace {

using namespace store_test;
using namespace varnel::store;
namespace pn = platform::nostr;

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VarnelBuilder b(dir_.path() / "a" / "b" / "c");  // parents are created
    b.map_size = std::size_t{1} << 28;
    auto db = rt_.run(Varnel::build(std::move(b)));
    ASSERT_TRUE(db) << db.error().display();
    db_ = *db;
  }
  // Writes straight into a database while the writer is idle.
  void put_raw(MDB_dbi dbi, const pn::EventId& id, std::string_view value) {
    auto txn = lmdb::Txn::begin(db_->engine().raw_env(), false);
    ASSERT_TRUE(lmdb::put(txn->get(), dbi, std::string_view(reinterpret_cast<const char*>(id.data()), 32), value));
    ASSERT_TRUE(txn->commit());
  }
  Runner rt_{4};
  TempDir dir_;
  std::shared_ptr<Varnel> db_;
};

TEST_F(FacadeTest, ConstantsOfBothBackends) {
  EXPECT_EQ(db_->backend(), "LMDB");
  EXPECT_EQ(db_->features(), (corvex::FeatureFlags{true, false, true, true}));
  pellam::MemoryDatabase mem(pellam::MemoryStore::make_default());
  EXPECT_EQ(mem.backend(), "in-memory");
  EXPECT_EQ(mem.features(), (corvex::FeatureFlags{false, false, true, true}));
  corvex::SharedCorvex shared = db_;
  EXPECT_EQ(corvex::downcast<Varnel>(shared), db_);
  EXPECT_EQ(corvex::downcast<pellam::MemoryDatabase>(shared), nullptr);
  EXPECT_EQ(shared->type_id(), std::type_index(typeid(Varnel)));
}

TEST_F(FacadeTest, CheckIdReadsDeletedFirstAndRefusesADamagedRecord) {
  auto e = make_event(1, 2, 10, 1);
  ASSERT_TRUE(rt_.run(db_->save_event(e)));
  EXPECT_EQ(*rt_.run(db_->check_id(e.id)), corvex::DatabaseEventStatus::Stored);
  EXPECT_EQ(*rt_.run(db_->check_id(id_of(9))), corvex::DatabaseEventStatus::Absent);
  put_raw(db_->engine().deleted_ids, e.id, "");
  EXPECT_EQ(*rt_.run(db_->check_id(e.id)), corvex::DatabaseEventStatus::Deleted);

  put_raw(db_->engine().events, id_of(7), "garbage");
  auto damaged = rt_.run(db_->check_id(id_of(7)));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind(), corvex::ErrorKind::Storage);
  EXPECT_FALSE(rt_.run(db_->event_by_id(id_of(7))));
}

TEST_F(FacadeTest, ExpiredEventsAreReturnedButNotReconciled) {
  auto expired = make_event(1, 2, 30, 1, {{"expiration", "100"}});
  auto live = make_event(2, 2, 20, 1);
  auto later = make_event(3, 2, 10, 1, {{"expiration", "99999999999"}});
  for (const auto& e : {expired, live, later}) ASSERT_TRUE(rt_.run(db_->save_event(e))->is_success());
  auto byid = rt_.run(db_->event_by_id(expired.id));
  ASSERT_TRUE(byid && *byid);
  EXPECT_EQ(**byid, expired);
  auto q = rt_.run(db_->query(pn::Filter().add_author(key_of(2))));
  ASSERT_TRUE(q);
  EXPECT_EQ(ids(*q), (std::vector<pn::EventId>{expired.id, live.id, later.id}));
  auto items = rt_.run(db_->negentropy_items(pn::Filter().add_author(key_of(2))));
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<corvex::NegentropyItem>{{live.id, 20}, {later.id, 10}}));
  EXPECT_EQ(*rt_.run(db_->count(pn::Filter().add_kind(1))), 3u);
}

TEST_F(FacadeTest, DeleteByFilterAndWipe) {
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(rt_.run(db_->save_event(make_event(i, 2, 10 * i, 1))));
  ASSERT_TRUE(rt_.run(db_->delete_events(pn::Filter().with_limit(2))));
  EXPECT_EQ(ids(*rt_.run(db_->query(pn::Filter()))), (std::vector<pn::EventId>{id_of(2), id_of(1)}));
  // Deleted by filter is not remembered: the event may come back.
  EXPECT_TRUE(rt_.run(db_->save_event(make_event(4, 2, 40, 1)))->is_success());
  ASSERT_TRUE(rt_.run(db_->wipe()));
  EXPECT_EQ(*rt_.run(db_->count(pn::Filter())), 0u);
  EXPECT_TRUE(rt_.run(db_->save_event(make_event(4, 2, 40, 1)))->is_success());
}

TEST_F(FacadeTest, AfterTheWriterEndsWritesFailAndReadsWork) {
  ASSERT_TRUE(rt_.run(db_->save_event(make_event(1, 2, 10, 1))));
  db_->close_writes();
  auto r = rt_.run(db_->save_event(make_event(2, 2, 20, 1)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), corvex::ErrorKind::Storage);
  auto* src = dynamic_cast<const StoreError*>(r.error().source());
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(src->variant(), StoreError::Variant::QueueSend);
  EXPECT_FALSE(rt_.run(db_->wipe()));
  EXPECT_EQ(*rt_.run(db_->count(pn::Filter())), 1u);
}

// More concurrent reads than reader slots wait for a slot instead of failing,
// while large queries also lend their records to helpers competing for the
// same slots.
TEST(FacadeReaders, ABurstBeyondTheReaderTableWaits) {
  Runner rt(8);
  TempDir dir;
  VarnelBuilder b(dir.path());
  b.map_size = std::size_t{1} << 28;
  b.max_readers = 4;
  auto opened = rt.run(Varnel::build(std::move(b)));
  ASSERT_TRUE(opened);
  auto db = *opened;
  for (int i = 1; i <= 250; ++i) ASSERT_TRUE(rt.run(db->save_event(make_event(i, 2, i, 1))));
  std::vector<std::future<corvex::Result<corvex::Events>>> burst;
  for (int i = 0; i < 200; ++i)
    burst.push_back(boost::asio::co_spawn(rt.context(), db->query(pn::Filter().add_kind(1)), boost::asio::use_future));
  for (auto& f : burst) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->size(), 250u);
    for (std::size_t k = 0; k < r->size(); ++k) ASSERT_EQ((*r)[k].created_at, 250 - k);
  }
}

}  // namespace
