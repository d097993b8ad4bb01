#include "src/git/data_pair.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "git_fixture.hpp"

namespace fs = std::filesystem;
using vesk::git::DataUse;
using vesk::testing::TempDir;

namespace {

constexpr const char* kMine = "00000000000000000000000000000001";
constexpr const char* kOther = "00000000000000000000000000000002";

struct Side {
  bool store = false;  // data.mdb, or .quorl/storage-version
  std::optional<std::string> mark;
};

void make_relay(const fs::path& dir, const Side& side) {
  fs::create_directories(dir);
  if (side.store) std::ofstream(dir / "data.mdb") << "x";
  if (side.mark) std::ofstream(vesk::git::relay_pair_mark(dir)) << *side.mark << "\n";
}

void make_git(const fs::path& dir, const Side& side) {
  fs::create_directories(dir / ".quorl");
  if (side.store) std::ofstream(dir / ".quorl" / "storage-version") << "1\n";
  if (side.mark) std::ofstream(vesk::git::git_pair_mark(dir)) << *side.mark << "\n";
}

}  // namespace

// Which pairs each use takes: a command only one marked pair; serve also what
// it may mark (nothing marked, or a relay directory without events beside
// marked git data), never a relay store that belongs to other git data.
TEST(DataPair, EachUseTakesOnlyItsPairs) {
  struct Case {
    const char* name;
    Side relay, git;
    bool serve, command;
  } cases[] = {
      {"one pair", {true, kMine}, {true, kMine}, true, true},
      {"crossed", {true, kMine}, {true, kOther}, false, false},
      {"an earlier version's pair", {true, {}}, {true, {}}, true, false},
      {"a fresh install", {false, {}}, {false, {}}, true, false},
      {"a new relay beside marked git data", {false, {}}, {true, kMine}, true, false},
      {"a relay restored without its mark", {true, {}}, {true, kMine}, false, false},
      {"marked events beside a new git directory", {true, kMine}, {false, {}}, false, false},
      {"marked events beside unmarked git data", {true, kMine}, {true, {}}, false, false},
      {"a start cut off before either store", {false, kMine}, {false, {}}, true, false},
      {"a marked empty relay beside other git data", {false, kOther}, {true, kMine}, false, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    const auto relay = root.path / "relay";
    const auto git = root.path / "git";
    make_relay(relay, c.relay);
    make_git(git, c.git);
    for (const auto use : {DataUse::Serve, DataUse::Command}) {
      auto checked = vesk::git::check_data_pair(relay, git, use);
      EXPECT_EQ(checked.has_value(), use == DataUse::Serve ? c.serve : c.command)
          << c.name << (use == DataUse::Serve ? " (serve)" : " (command)");
    }
    if (!c.serve) continue;
    // What serve accepts it marks, as one pair with the mark already there.
    ASSERT_TRUE(vesk::git::mark_data_pair(relay, git)) << c.name;
    EXPECT_TRUE(vesk::git::check_data_pair(relay, git, DataUse::Command)) << c.name;
    std::ifstream in(vesk::git::git_pair_mark(git));
    std::string mark;
    std::getline(in, mark);
    if (c.git.mark) EXPECT_EQ(mark, *c.git.mark) << c.name;
    if (c.relay.mark) EXPECT_EQ(mark, *c.relay.mark) << c.name;
  }
}

TEST(DataPair, ADamagedMarkIsAnErrorNotAnotherPair) {
  TempDir root;
  make_relay(root.path / "relay", {true, "not a mark"});
  make_git(root.path / "git", {true, kMine});
  auto checked = vesk::git::check_data_pair(root.path / "relay", root.path / "git", DataUse::Serve);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().display(),
            "The pair mark " + (root.path / "relay" / "data-pair").string() + " is damaged: it holds no mark");
}

// A path of the wrong kind, with what it is told; nothing is created.
TEST(DataPair, APathOfTheWrongKindIsRefused) {
  TempDir root;
  const auto relay = root.path / "relay";
  const auto git = root.path / "git";
  make_relay(relay, {true, kMine});
  fs::create_directories(relay / "holding");
  std::ofstream(relay / "holding" / "data.mdb") << "x";
  make_git(git, {true, kMine});
  const auto fresh = root.path / "fresh";
  struct Case {
    std::optional<fs::path> relay;
    fs::path git;
    std::string error;  // empty: accepted
  } cases[] = {
      {relay, git, ""},
      {relay / "", git / ".", ""},
      {std::nullopt, git, ""},
      {fresh / "relay", fresh / "git", ""},
      {relay / "holding", git,
       "Relay data directory " + (relay / "holding").string() + " lies inside the relay data directory " +
           relay.string() + ": give a relay data directory itself (check --relay-data-path)"},
      {git, relay,
       "Relay data directory " + git.string() +
           " holds a git data directory (it has .quorl/storage-version) (check --relay-data-path)"},
      {std::nullopt, relay / "holding",
       "Git data directory " + (relay / "holding").string() + " lies inside the relay data directory " +
           relay.string() + " (check --git-data-path)"},
      {relay, relay / ".",
       "Relay data directory " + relay.string() + " and git data directory " + (relay / ".").string() +
           " are one directory: each needs its own (check --relay-data-path and --git-data-path)"},
      {fresh, fresh / "git",
       "Git data directory " + (fresh / "git").string() + " lies inside the relay data directory " + fresh.string() +
           " (check --git-data-path)"},
      {fresh / "git" / "relay", fresh / "git",
       "Relay data directory " + (fresh / "git" / "relay").string() + " lies inside the git data directory " +
           (fresh / "git").string() + ": give a relay data directory itself (check --relay-data-path)"},
  };
  for (const auto& c : cases) {
    auto checked = vesk::git::check_data_layout(c.relay, c.git, DataUse::Serve);
    const std::string label = (c.relay ? c.relay->string() : "-") + " " + c.git.string();
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << label << ": " << checked.error().display();
      continue;
    }
    ASSERT_FALSE(checked) << label;
    EXPECT_EQ(checked.error().display(), c.error) << label;
  }
  EXPECT_FALSE(fs::exists(fresh));
}
