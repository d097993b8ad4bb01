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
  std::optional<std::string> pending = std::nullopt;  // the relay's data-pair.pending
  bool served = false;  // the git data's deletion-request watermark: a start got past its marking
};

void make_relay(const fs::path& dir, const Side& side) {
  fs::create_directories(dir);
  if (side.store) std::ofstream(dir / "data.mdb") << "x";
  if (side.mark) std::ofstream(vesk::git::relay_pair_mark(dir)) << *side.mark << "\n";
  if (side.pending) std::ofstream(vesk::git::pending_relay_pair_mark(dir)) << *side.pending << "\n";
}

std::string read_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

void make_git(const fs::path& dir, const Side& side) {
  fs::create_directories(dir / ".quorl");
  if (side.store) std::ofstream(dir / ".quorl" / "storage-version") << "1\n";
  if (side.mark) std::ofstream(vesk::git::git_pair_mark(dir)) << *side.mark << "\n";
  if (side.served) std::ofstream(vesk::git::deletion_requests_watermark(dir)) << "{}\n";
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
      {"one pair", {true, kMine}, {true, kMine, {}, true}, true, true},
      {"crossed", {true, kMine}, {true, kOther, {}, true}, false, false},
      {"an earlier version's pair", {true, {}}, {true, {}}, true, false},
      {"a fresh install", {false, {}}, {false, {}}, true, false},
      {"a new relay beside marked git data", {false, {}}, {true, kMine, {}, true}, true, false},
      {"a relay restored without its mark", {true, {}}, {true, kMine, {}, true}, false, false},
      {"marked events beside a new git directory", {true, kMine}, {false, {}}, false, false},
      {"marked events beside unmarked git data", {true, kMine}, {true, {}}, false, false},
      {"marked events beside unmarked git data that served", {true, kMine}, {true, {}, {}, true}, false, false},
      {"a start cut off before either store", {false, kMine}, {false, {}}, true, false},
      {"a marked empty relay beside other git data", {false, kOther}, {true, kMine, {}, true}, false, false},
      // A first marking cut off: before the git mark, and after it.
      {"a marking cut off before the git mark", {true, {}, kMine}, {true, {}}, true, false},
      {"a marking cut off after the git mark", {true, {}, kMine}, {true, kMine}, true, true},
      {"a fresh install cut off after the git mark", {false, {}, kMine}, {false, kMine}, true, true},
      {"another marking's pending mark beside marked git data", {true, {}, kOther}, {true, kMine, {}, true}, false,
       false},
      {"a pending mark beside a new relay's git data", {false, {}, kOther}, {true, kMine, {}, true}, true, false},
      // The same cut off by a version that marked without the pending mark
      // (the git mark first): no start got past the marking on the git data.
      {"a marking without a pending mark cut off after the git mark", {true, {}}, {true, kMine}, true, true},
      {"a new relay beside git data marked by a cut-off start", {false, {}}, {true, kMine}, true, false},
      {"another marking's pending mark beside a cut-off git mark", {true, {}, kOther}, {true, kMine}, false, false},
      {"marked events beside git data marked by a cut-off start", {true, kOther}, {true, kMine}, false, false},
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
    // What serve accepts it marks, as one pair with the mark already there,
    // and with no pending mark left.
    ASSERT_TRUE(vesk::git::mark_data_pair(relay, git)) << c.name;
    EXPECT_TRUE(vesk::git::check_data_pair(relay, git, DataUse::Command)) << c.name;
    const auto mark = read_line(vesk::git::git_pair_mark(git));
    EXPECT_EQ(read_line(vesk::git::relay_pair_mark(relay)), mark) << c.name;
    EXPECT_EQ(mark.size(), 32u) << c.name;
    EXPECT_FALSE(fs::exists(vesk::git::pending_relay_pair_mark(relay))) << c.name;
    if (c.git.mark) {
      EXPECT_EQ(mark, *c.git.mark) << c.name;
    }
    if (c.relay.mark) {
      EXPECT_EQ(mark, *c.relay.mark) << c.name;
    }
    if (!c.git.mark && c.relay.pending) {
      EXPECT_EQ(mark, *c.relay.pending) << c.name;
    }
  }
}

// Every refusal names the mark that is missing, differs or is damaged, on
// its path, and what to do.
TEST(DataPair, EachRefusalSaysWhichMarkAndWhatToDo) {
  TempDir root;
  const auto relay = root.path / "relay";
  const auto git = root.path / "git";
  const auto rm = (relay / "data-pair").string();
  const auto gm = (git / ".quorl" / "data-pair").string();
  const std::string both =
      "Relay data directory " + relay.string() + " and git data directory " + git.string();
  const std::string relay_unmarked = "Relay data directory " + relay.string() + " has no pair mark " + rm +
                                     " beside the marked git data directory " + git.string() +
                                     ": if it is that git data's relay data (restored from a copy made before the "
                                     "marks), copy " + gm + " to " + rm + "; otherwise check --relay-data-path";
  const std::string git_unmarked = "Git data directory " + git.string() + " has no pair mark " + gm +
                                   " beside the marked relay data directory " + relay.string() +
                                   ": if it is that relay data's git data (restored from a copy made before the "
                                   "marks), copy " + rm + " to " + gm + "; otherwise check --git-data-path";
  struct Case {
    const char* name;
    Side relay, git;
    std::string serve, command;  // what each is told; empty: taken
  } cases[] = {
      {"crossed", {true, kMine}, {true, kOther},
       both + " are not one server's pair: their pair marks " + rm + " and " + gm +
           " differ (check --relay-data-path and --git-data-path)",
       ""},
      {"a relay restored without its mark", {true, {}}, {true, kMine, {}, true}, relay_unmarked, relay_unmarked},
      {"git data restored without its mark", {true, kMine}, {true, {}}, git_unmarked, git_unmarked},
      {"git data that served restored without its mark", {true, kMine}, {true, {}, {}, true}, git_unmarked,
       git_unmarked},
      {"marked events beside a new git directory", {true, kMine}, {false, {}},
       "Git data directory " + git.string() + " holds no git data (no .quorl/storage-version) beside the relay data "
           "directory " + relay.string() + ", whose mark " + rm + " pairs it with other git data: check "
           "--git-data-path (to start the git data over, delete " + rm + " first)",
       ""},
      {"an earlier version's pair", {true, {}}, {true, {}}, "",
       both + " are not marked as one server's pair yet (neither " + rm + " nor " + gm +
           " exists): a `serve` on both marks them first"},
      {"a damaged relay mark", {true, "not a mark"}, {true, kMine},
       "The pair mark " + rm + " is damaged: it holds no mark (copy " + gm +
           " over it if the two directories are one server's pair)",
       ""},
      {"a damaged git mark beside no relay mark", {true, {}}, {true, "0123"},
       "The pair mark " + gm + " is damaged: it holds no mark (delete it; the next `serve` marks the pair again)", ""},
  };
  for (auto& c : cases) {
    fs::remove_all(root.path);
    make_relay(relay, c.relay);
    make_git(git, c.git);
    if (c.command.empty()) c.command = c.serve;
    for (const auto use : {DataUse::Serve, DataUse::Command}) {
      const auto& said = use == DataUse::Serve ? c.serve : c.command;
      auto checked = vesk::git::check_data_pair(relay, git, use);
      const std::string label = std::string(c.name) + (use == DataUse::Serve ? " (serve)" : " (command)");
      if (said.empty()) {
        EXPECT_TRUE(checked) << label;
        continue;
      }
      ASSERT_FALSE(checked) << label;
      EXPECT_EQ(checked.error().display(), said) << label;
    }
  }
}

// A path of the wrong kind, or where a store keeps its own data, with what
// it is told; a store inside another's directory elsewhere is taken, as
// the relay data in S with the git data in S/git and the other way round.
// Nothing is created.
TEST(DataPair, APathOfTheWrongKindIsRefused) {
  TempDir root;
  const auto relay = root.path / "relay";
  const auto git = root.path / "git";
  make_relay(relay, {true, kMine});
  fs::create_directories(relay / "holding");
  std::ofstream(relay / "holding" / "data.mdb") << "x";
  make_git(git, {true, kMine});
  // Relay data in S, its git data in S/git; git data in T, its relay data in T/relay.
  const auto s_dir = root.path / "s";
  make_relay(s_dir, {true, kMine});
  make_git(s_dir / "git", {true, kMine});
  const auto t_dir = root.path / "t";
  make_git(t_dir, {true, kMine});
  make_relay(t_dir / "relay", {true, kMine});
  const auto fresh = root.path / "fresh";
  const std::string owner = "npub1" + std::string(58, 'q');
  struct Case {
    std::optional<fs::path> relay;
    fs::path git;
    std::string error;  // empty: accepted
  } cases[] = {
      {relay, git, ""},
      {relay / "", git / ".", ""},
      {std::nullopt, git, ""},
      {fresh / "relay", fresh / "git", ""},
      {s_dir, s_dir / "git", ""},
      {t_dir / "relay", t_dir, ""},
      {fresh, fresh / "git", ""},
      {fresh / "git" / "relay", fresh / "git", ""},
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
      // The pair's own paths count as their stores before they hold one.
      {fresh, fresh / "tombstones" / "git",
       "Git data directory " + (fresh / "tombstones" / "git").string() + " lies inside the relay data directory " +
           fresh.string() + " (check --git-data-path)"},
      {fresh / "git" / ".quorl" / "relay", fresh / "git",
       "Relay data directory " + (fresh / "git" / ".quorl" / "relay").string() +
           " lies inside the git data directory " + (fresh / "git").string() +
           ": give a relay data directory itself (check --relay-data-path)"},
      {t_dir / owner, t_dir,
       "Relay data directory " + (t_dir / owner).string() + " lies inside the git data directory " + t_dir.string() +
           ": give a relay data directory itself (check --relay-data-path)"},
      {t_dir / "prs" / "relay", git,
       "Relay data directory " + (t_dir / "prs" / "relay").string() + " lies inside the git data directory " +
           t_dir.string() + ": give a relay data directory itself (check --relay-data-path)"},
      {relay, s_dir / "git" / ".archive" / "git",
       "Git data directory " + (s_dir / "git" / ".archive" / "git").string() +
           " lies inside the git data directory " + (s_dir / "git").string() + " (check --git-data-path)"},
      // The parent of a data directory, given by mistake.
      {root.path, git,
       "Relay data directory " + root.path.string() + " holds the relay data directory " + relay.string() +
           " (check --relay-data-path)"},
      {relay, root.path,
       "Git data directory " + root.path.string() + " holds the git data directory " + git.string() +
           " (check --git-data-path)"},
  };
  for (const auto& c : cases) {
    auto checked = vesk::git::check_data_layout(c.relay, c.git);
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
