#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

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
