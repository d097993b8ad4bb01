#pragma once
// An LMDB engine in a temporary directory, written and read directly through
// transactions (no writer thread, no runtime).
#include <gtest/gtest.h>

#include "store_support/events.hpp"
#include "varnel/src/store/lmdb/lmdb.hpp"

namespace store_test {

class EngineFixture {
 public:
  explicit EngineFixture(bool nip09 = true, bool nip62 = true) {
    varnel::store::lmdb::VarnelBuilder b(dir_.path() / "db");
    b.process_nip09 = nip09;
    b.process_nip62 = nip62;
    b.map_size = std::size_t{1} << 28;
    std::filesystem::create_directories(b.path);
    auto db = varnel::store::lmdb::Lmdb::from_builder(b);
    if (!db) throw std::runtime_error(db.error().display());
    db_.emplace(std::move(*db));
  }

  const varnel::store::lmdb::Lmdb& db() const { return *db_; }

  corvex::SaveEventStatus save(const pn::Event& e) {
    auto txn = varnel::store::lmdb::Txn::begin(db_->raw_env(), false);
    EXPECT_TRUE(txn);
    flatbuffers::FlatBufferBuilder fbb(1024);
    auto r = db_->save_event_with_txn(txn->get(), fbb, e);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    EXPECT_TRUE(txn->commit());
    return r ? *r : corvex::SaveEventStatus::rejected(corvex::RejectedReason::Other);
  }

  std::vector<pn::Event> query(pn::Filter f) {
    auto txn = varnel::store::lmdb::Txn::begin(db_->raw_env(), true);
    std::vector<pn::Event> out;
    auto r = db_->query(txn->get(), std::move(f), [&](const varnel::store::lmdb::DatabaseEvent& e) {
      out.push_back(e.into_owned());
    });
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return out;
  }

  std::size_t count(pn::Filter f) {
    auto txn = varnel::store::lmdb::Txn::begin(db_->raw_env(), true);
    auto r = db_->count(txn->get(), std::move(f));
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    return r ? *r : 0;
  }

  std::size_t entries(MDB_dbi dbi) {
    auto txn = varnel::store::lmdb::Txn::begin(db_->raw_env(), true);
    MDB_stat st{};
    mdb_stat(txn->get(), dbi, &st);
    return st.ms_entries;
  }

 private:
  TempDir dir_;
  std::optional<varnel::store::lmdb::Lmdb> db_;
};

}  // namespace store_test
