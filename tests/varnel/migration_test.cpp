// Opening a store directory: creation, upgrade of an older schema built by
// the test itself, refusal of a newer one, and wiping.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sys/stat.h>

#include "platform/base/log.hpp"
#include "varnel/engine_fixture.hpp"

namespace {

using namespace varnel::store;
using namespace varnel::store::lmdb;
using store_test::make_event;
using store_test::TempDir;
namespace pn = platform::nostr;

class CaptureSink : public platform::log::Sink {
 public:
  bool enabled(platform::log::Level, std::string_view target) const override { return target == kLogTarget; }
  void write(platform::log::Level, std::string_view, std::string_view message,
             std::span<const platform::log::Field>) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<CaptureSink>();
    platform::log::install(sink_);
  }
  void TearDown() override { platform::log::install(nullptr); }

  // An environment laid out like an older store: the named databases of
  // that version, the given records, and the given version (none: absent).
  void write_old_store(const std::filesystem::path& dir, std::optional<std::uint64_t> version,
                       const std::vector<std::string>& records, bool with_kind_index = false) {
    std::filesystem::create_directories(dir);
    MDB_env* env = nullptr;
    ASSERT_EQ(mdb_env_create(&env), 0);
    mdb_env_set_maxdbs(env, 12);
    mdb_env_set_mapsize(env, std::size_t{1} << 26);
    ASSERT_EQ(mdb_env_open(env, dir.c_str(), 0, 0600), 0);
    MDB_txn* txn = nullptr;
    ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
    MDB_dbi main = 0, meta = 0, dbi = 0;
    ASSERT_EQ(mdb_dbi_open(txn, nullptr, MDB_CREATE, &main), 0);
    for (const char* name : {"ci", "tci", "aci", "akci", "atci", "ktci", "deleted-ids", "deleted-coordinates",
                             "vanished-public-keys"})
      ASSERT_EQ(mdb_dbi_open(txn, name, MDB_CREATE, &dbi), 0);
    if (with_kind_index) ASSERT_EQ(mdb_dbi_open(txn, "kci", MDB_CREATE, &dbi), 0);
    ASSERT_EQ(mdb_dbi_open(txn, "metadata", MDB_CREATE, &meta), 0);
    std::uint8_t n = 0;
    for (const auto& rec : records) {
      std::string key(32, static_cast<char>(++n));
      MDB_val k{key.size(), key.data()}, v{rec.size(), const_cast<char*>(rec.data())};
      ASSERT_EQ(mdb_put(txn, main, &k, &v, 0), 0);
    }
    if (version) {
      std::string key(kDbVersionKey);
      MDB_val k{key.size(), key.data()}, v{8, &*version};
      ASSERT_EQ(mdb_put(txn, meta, &k, &v, 0), 0);
    }
    ASSERT_EQ(mdb_txn_commit(txn), 0);
    mdb_env_close(env);
  }

  static std::string record_of(const pn::Event& e) {
    flatbuffers::FlatBufferBuilder b;
    auto s = DatabaseEvent::from(e).encode_flatbuf(b);
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
  }

  static std::uint64_t stored_version(const Lmdb& db) {
    auto txn = Txn::begin(db.raw_env(), true);
    auto v = db.read_version(txn->get());
    return v ? *v : 999;
  }

  std::shared_ptr<CaptureSink> sink_;
};

TEST_F(MigrationTest, NewDirectoryIsCreatedAtTheCurrentVersionWithOwnerOnlyFiles) {
  TempDir dir;
  VarnelBuilder b(dir.path() / "db");
  std::filesystem::create_directories(b.path);
  {
    auto db = Lmdb::from_builder(b);
    ASSERT_TRUE(db) << db.error().display();
    EXPECT_EQ(stored_version(*db), 2u);
  }
  EXPECT_EQ(sink_->lines(), (std::vector<std::string>{
                                "Migrating database from version 0 to 2", "Building kc_index for existing events...",
                                "Processing 0 events", "kc_index built successfully",
                                "Migration completed successfully"}));
  struct stat st {};
  ASSERT_EQ(::stat((b.path / "data.mdb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second open finds everything in place and logs nothing.
  auto before = sink_->lines().size();
  auto again = Lmdb::from_builder(b);
  ASSERT_TRUE(again);
  EXPECT_EQ(sink_->lines().size(), before);
}

TEST_F(MigrationTest, VersionOneGainsTheKindIndexAndSkipsDamagedRecords) {
  TempDir dir;
  auto path = dir.path() / "v1";
  write_old_store(path, 1,
                  {record_of(make_event(1, 2, 100, 30617)), "not a flatbuffer at all",
                   record_of(make_event(3, 2, 200, 1618))});
  VarnelBuilder b(path);
  auto db = Lmdb::from_builder(b);
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(stored_version(*db), 2u);
  auto lines = sink_->lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Processing 3 events"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Migrating database from version 1 to 2"), lines.end());

  auto txn = Txn::begin(db->raw_env(), true);
  MDB_stat st{};
  ASSERT_EQ(mdb_stat(txn->get(), db->kc_index, &st), 0);
  EXPECT_EQ(st.ms_entries, 2u);
}

TEST_F(MigrationTest, NewerVersionIsRefusedAndLeavesTheFilesAlone) {
  TempDir dir;
  auto path = dir.path() / "v3";
  write_old_store(path, 3, {}, /*with_kind_index=*/true);
  auto read_all = [&] {
    std::ifstream in(path / "data.mdb", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto before = read_all();
  VarnelBuilder b(path);
  auto db = Lmdb::from_builder(b);
  ASSERT_FALSE(db);
  auto err = db.error().into_error();
  EXPECT_EQ(err.kind(), corvex::ErrorKind::Migration);
  EXPECT_EQ(err.display(), "Database version 3 is newer than supported version 2.");
  // Compared as a whole without printing the binary contents on failure.
  EXPECT_TRUE(read_all() == before) << "data.mdb changed";
}

TEST_F(MigrationTest, WipeKeepsTheSchemaVersionAndTheNamedDatabases) {
  store_test::EngineFixture engine;
  ASSERT_TRUE(engine.save(make_event(1, 2, 10, 1, {{"t", "x"}})).is_success());
  auto del = make_event(2, 2, 20, 5, {{"e", store_test::id_of(1).hex()}});
  ASSERT_TRUE(engine.save(del).is_success());
  ASSERT_EQ(engine.entries(engine.db().deleted_ids), 1u);
  {
    auto txn = Txn::begin(engine.db().raw_env(), false);
    ASSERT_TRUE(engine.db().wipe(txn->get()));
    ASSERT_TRUE(txn->commit());
  }
  const auto& db = engine.db();
  for (MDB_dbi dbi : {db.ci_index, db.tc_index, db.ac_index, db.akc_index, db.atc_index, db.kc_index, db.ktc_index,
                      db.deleted_ids, db.deleted_coordinates, db.vanished_public_keys})
    EXPECT_EQ(engine.entries(dbi), 0u);
  EXPECT_EQ(engine.query(pn::Filter()).size(), 0u);
  EXPECT_EQ(stored_version(db), 2u);
  // The store stays usable, and a previously deleted id may come back.
  EXPECT_TRUE(engine.save(make_event(1, 2, 10, 1)).is_success());
  EXPECT_EQ(engine.count(pn::Filter()), 1u);
}

}  // namespace
