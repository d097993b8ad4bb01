// Held data leaving for good: expiry after the retention window and an
// operator's ejection of one repository, with their archive files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "src/nostr/lifecycle/holding.hpp"
#include "src/nostr/lifecycle/repository_lifecycle_locks.hpp"
#include "tests/src/nostr/lifecycle/lifecycle_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using vesk::nostr::lifecycle::HoldingCleanupReport;
using vesk::nostr::lifecycle::HoldingMetadata;
using vesk::nostr::lifecycle::HoldingStore;
using vesk::nostr::lifecycle::ManualEjectionReport;
using vesk::nostr::lifecycle::RepositoryLifecycleLocks;
using vesk::testing::Backend;
using vesk::testing::LogCapture;

const std::string kOwner(64, 'a');
const std::string kOther(64, 'b');

class HoldingExpiryTest : public vesk::testing::LifecycleStoreTest {
 protected:
  void SetUp() override {
    LifecycleStoreTest::SetUp();
    archive_root = dir.path / ".archive";
    holding.emplace(store, pn::Keys::generate(), archive_root);
  }
  // Holds one event of `owner`'s repository "repo", deleted at `deleted_at`,
  // naming `archive` (relative) when given.
  pn::Event hold(std::uint64_t deleted_at, std::optional<std::string> archive = std::nullopt,
                 const std::string& owner = kOwner) {
    HoldingMetadata m;
    m.coordinate = "30617:" + owner + ":repo";
    m.identifier = "repo";
    m.owner_pubkey = owner;
    m.deleted_at = deleted_at;
    if (archive) m.archive = std::make_pair(*archive, deleted_at);
    auto event = sign(user, 1, {}, next_time++);
    auto held = rt.block_on(holding->archive_event(event, m));
    EXPECT_TRUE(held.has_value()) << held.error().display();
    return event;
  }
  fs::path archive_file(const std::string& relative, bool create = true) {
    auto path = archive_root / relative;
    if (create) {
      fs::create_directories(path.parent_path());
      std::ofstream(path) << "archive";
    }
    return path;
  }
  std::size_t records() { return rt.block_on(holding->records())->size(); }
  HoldingCleanupReport expire(std::chrono::seconds retention, std::uint64_t now) {
    auto r = rt.block_on(holding->cleanup_expired_inner(retention, now, locks.get()));
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r.value_or(HoldingCleanupReport{});
  }

  pn::Keys user = pn::Keys::generate();
  pn::Timestamp next_time = 1000;
  fs::path archive_root;
  std::optional<HoldingStore> holding;
  std::shared_ptr<RepositoryLifecycleLocks> locks = RepositoryLifecycleLocks::in_memory();
};

TEST_P(HoldingExpiryTest, RecordsExpireAtTheCutoffWithTheirHeldEventAndArchive) {
  // Nothing held: all zeros, and still a run.
  EXPECT_EQ(expire(3600s, 10000), HoldingCleanupReport{});

  auto at_cutoff = hold(6400, "npub1x/repo-6400.tar.gz");
  const auto file = archive_file("npub1x/repo-6400.tar.gz");
  auto after_cutoff = hold(6401);
  auto at_zero = hold(0);
  // 10000 - 3600 = 6400: deleted at the cutoff is expired, a second later
  // is not; a retention beyond the clock leaves a cutoff of 0.
  EXPECT_EQ(expire(3600s, 10000), (HoldingCleanupReport{3, 2, 2, 2, 1}));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(stored(at_cutoff.id));
  EXPECT_FALSE(stored(at_zero.id));
  EXPECT_TRUE(stored(after_cutoff.id));
  EXPECT_EQ(records(), 1u);
  EXPECT_EQ(expire(20000s, 10000), (HoldingCleanupReport{1, 0, 0, 0, 0}));
  EXPECT_EQ(records(), 1u);
}

TEST_P(HoldingExpiryTest, AMissingArchiveOrHeldEventStillLetsTheRecordGo) {
  LogCapture log;
  auto gone = hold(100, "npub1x/missing.tar.gz");
  pn::Filter copy;
  copy.add_id(gone.id);
  ASSERT_TRUE(rt.block_on(store->delete_events(std::move(copy))).has_value());
  EXPECT_EQ(expire(0s, 200), (HoldingCleanupReport{1, 1, 1, 0, 0}));
  EXPECT_EQ(log.count("Holding cleanup archive file missing; continuing"), 1u);
  EXPECT_EQ(records(), 0u);

  // A failed read deletes nothing and says so.
  hold(100);
  store->fail_queries = true;
  auto failed = rt.block_on(holding->cleanup_expired_inner(0s, 200, locks.get()));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().display().starts_with("Failed to query holding metadata for cleanup: "))
      << failed.error().display();
  store->fail_queries = false;
  EXPECT_EQ(records(), 1u);
}

TEST_P(HoldingExpiryTest, EjectionTakesOneRepositoryWhateverItsAgeAndIsIdempotent) {
  LogCapture log;
  auto first = hold(100, "npub1x/repo-100.tar.gz");
  auto second = hold(900000, "npub1x/repo-100.tar.gz");
  auto climbing = hold(100, "../outside.tar.gz");
  auto other = hold(100, "npub1y/repo-100.tar.gz", kOther);
  const auto shared = archive_file("npub1x/repo-100.tar.gz");
  const auto others = archive_file("npub1y/repo-100.tar.gz");
  std::ofstream(dir.path / "outside.tar.gz") << "not ours";

  auto ejected = rt.block_on(holding->manual_eject_repository_inner(kOwner, "repo", locks.get()));
  ASSERT_TRUE(ejected.has_value()) << ejected.error().display();
  // Two records share one file: it goes once. The climbing path is refused
  // but its record and held event still go.
  EXPECT_EQ(*ejected, (ManualEjectionReport{3, 3, 3, 1}));
  EXPECT_FALSE(fs::exists(shared));
  EXPECT_TRUE(fs::exists(dir.path / "outside.tar.gz"));
  EXPECT_EQ(log.count("Manual ejection skipped invalid archive path"), 1u);
  EXPECT_EQ(log.count("Manual holding ejection completed"), 1u);
  for (const auto& e : {first, second, climbing}) EXPECT_FALSE(stored(e.id));
  EXPECT_TRUE(stored(other.id));
  EXPECT_TRUE(fs::exists(others));

  auto again = rt.block_on(holding->manual_eject_repository_inner(kOwner, "repo", locks.get()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, ManualEjectionReport{});
}

// An archive that cannot be removed keeps the records that name it, and
// the ejection fails: the operator is never told it is all gone.
TEST_P(HoldingExpiryTest, AnArchiveThatCannotBeRemovedKeepsItsRecordsAndFailsTheEjection) {
  auto stuck = hold(100, "npub1x/stuck.tar.gz");
  auto plain = hold(100);
  // A non-empty directory where the file should be: unlink refuses it.
  fs::create_directories(archive_root / "npub1x/stuck.tar.gz/inside");
  auto ejected = rt.block_on(holding->manual_eject_repository_inner(kOwner, "repo", locks.get()));
  ASSERT_FALSE(ejected.has_value());
  EXPECT_NE(ejected.error().display().find("Manual ejection incomplete: 1 archive file(s) could not be deleted"),
            std::string::npos)
      << ejected.error().display();
  EXPECT_TRUE(stored(stuck.id));
  EXPECT_FALSE(stored(plain.id));
  EXPECT_EQ(records(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, HoldingExpiryTest, ::testing::Values(Backend::Lmdb, Backend::Memory),
                         vesk::testing::backend_name);

}  // namespace
