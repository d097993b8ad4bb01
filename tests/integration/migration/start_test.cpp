#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "support/git_work.hpp"
#include "support/server_fixture.hpp"

using vesk::testing::ChildProcess;
using vesk::testing::ServerProcess;

// The server refuses to start on git storage newer than it understands, and
// says why, before it serves anything.
TEST(StorageMigrationAtStart, NewerStorageVersionStopsTheStart) {
  ServerProcess base;
  auto env = base.default_env();
  std::filesystem::path git_root = env.at("VESK_GIT_DATA_PATH");
  std::filesystem::create_directories(git_root / ".quorl");
  std::ofstream(git_root / ".quorl" / "storage-version") << "2\n";
  ChildProcess child;
  ASSERT_TRUE(child.spawn(VESK_BINARY_PATH, {"serve"}, env, base.dir(), {}));
  int status = child.wait();
  auto out = child.output();
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("Error: upgrade Git repositories to identifier-family storage"), std::string::npos) << out;
  EXPECT_NE(out.find("Git storage version 2 is newer than supported version 1"), std::string::npos) << out;
  EXPECT_EQ(out.find("Starting HTTP server on"), std::string::npos) << out;
}

// A migration killed while git held a family ref's lock: the next start
// removes the stale lock first and completes the migration, and the
// repository is served from its family.
TEST(StorageMigrationAtStart, AStaleFamilyRefLockFromAKilledMigrationDoesNotStopTheNextStart) {
  ServerProcess server;
  const std::filesystem::path git_root = server.default_env().at("VESK_GIT_DATA_PATH");
  const auto npub = platform::nostr::encode_npub(platform::nostr::Keys::generate().public_key());
  // The older layout: one complete repository per served path.
  const auto work = server.dir() / "work";
  vesk::testing::init_work_tree(work);
  const std::string tip = vesk::testing::commit(work, "legacy");
  const auto legacy = git_root / npub / "repo.git";
  std::filesystem::create_directories(legacy.parent_path());
  vesk::testing::must_git(server.dir(), {"init", "--bare", "--quiet", legacy.string()});
  vesk::testing::must_git(work, {"push", "--quiet", legacy.string(), "main"});
  // What the killed run had got to: the family, and the lock of the
  // negotiation root it was writing for main's tip.
  const auto family = git_root / ".quorl" / "families" / "sha1" / "repo.git";
  vesk::testing::must_git(server.dir(), {"init", "--bare", "--quiet", family.string()});
  const auto lock =
      family / (vesk::git::storage::internal_ref_name(vesk::git::storage::kBasesPrefix, "refs/heads/main", tip) +
                ".lock");
  std::filesystem::create_directories(lock.parent_path());
  std::ofstream(lock) << tip << "\n";

  ASSERT_TRUE(server.start()) << server.output();
  EXPECT_NE(server.output().find("Git identifier-family storage migration completed migrated_views=1"),
            std::string::npos)
      << server.output();
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_TRUE(std::filesystem::exists(legacy / "objects" / "info" / "alternates"));
  const std::string url = "http://" + server.address() + "/" + npub + "/repo.git";
  EXPECT_NE(vesk::testing::must_git(work, {"ls-remote", url}).find(tip + "\trefs/heads/main"), std::string::npos)
      << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}
