// `vesk-quorl cleanup-empty-repos` run as a process on prepared data
// directories: an LMDB store filled here and git repositories made with
// stock git.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/purgatory/snapshot_format.hpp"
#include "tests/support/binary_run.hpp"
#include "tests/support/git_work.hpp"
#include "varnel/src/store/varnel.hpp"

namespace {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::must_git;

using vesk::testing::BinaryRun;
using vesk::testing::run_binary;

// getline drops the line ends, so a final newline does not produce an extra empty entry.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Compares whole lines, indentation included. A count such as "(orphans)        : 1" therefore
// cannot be satisfied by a line that reads 12, as a plain substring search would allow.
bool has_line(const std::string& text, const std::string& line) {
  auto all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

// Gives each test its own directory with the relay data and the git data side by side. A test
// first fills both through store() and the repository helpers, then runs the command with
// cleanup(), then looks at the output, the directories and stored_ids(). The store is opened by
// one party at a time: the helpers close it before they return, and the command runs as a process
// of its own in between.
class Cleanup : public ::testing::Test {
 protected:
  static constexpr const char* kPairMark = "00112233445566778899aabbccddeeff\n";

  void SetUp() override {
    // Process id and test name together keep tests that run at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("vesk-cleanup-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, since old events or
    // repositories would change the counts.
    fs::remove_all(dir_);
    // What every server start leaves in its git data directory, and the
    // mark of its pair, which store() gives the relay data directory.
    fs::create_directories(git_root() / ".quorl");
    std::ofstream(git_root() / ".quorl" / "storage-version") << "1\n";
    std::ofstream(git_root() / ".quorl" / "data-pair") << kPairMark;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Not created by SetUp, unlike git_root(). A test has to call store(), if only with an empty
  // list, before the command can find a store here.
  fs::path relay() const { return dir_ / "relay"; }
  fs::path git_root() const { return dir_ / "git"; }

  // Saves the events in a store at relay(), closed again before returning so
  // that the command opens it alone.
  void store(const std::vector<pn::Event>& events) {
    // Declared before db so that it is destroyed after it: locals go in reverse order, and the
    // store is closed while its runtime still exists.
    platform::async::Runtime rt(2);
    auto db = rt.block_on(varnel::store::Varnel::build(varnel::store::VarnelBuilder(relay())));
    // ASSERT in a helper leaves only the helper; the test that called it carries on, already
    // marked as failed.
    ASSERT_TRUE(db) << db.error().display();
    // Written after the build because an ofstream does not create directories, and SetUp did not
    // make this one.
    std::ofstream(relay() / "data-pair") << kPairMark;
    for (const auto& e : events) {
      auto saved = rt.block_on((*db)->save_event(e));
      // Two things can go wrong: the call itself may fail, or it may return a status that is not a
      // success. Either would leave the test with fewer events than it counts on.
      ASSERT_TRUE(saved && saved->is_success()) << e.id.hex();
    }
  }

  // The ids of the kinds-30617/30618 events still stored.
  std::set<std::string> stored_ids() {
    // Opens the store anew, so the result is what the finished command left on disk and not
    // something kept in memory.
    platform::async::Runtime rt(2);
    auto db = rt.block_on(varnel::store::Varnel::build(varnel::store::VarnelBuilder(relay())));
    EXPECT_TRUE(db);
    pn::Filter f;
    // Both kinds in one filter match events of either kind. The result is a set, so comparisons do
    // not depend on the order of the query.
    f.add_kind(30617).add_kind(30618);
    auto events = rt.block_on((*db)->query(f));
    EXPECT_TRUE(events);
    std::set<std::string> ids;
    for (const auto& e : *events) ids.insert(e.id.hex());
    return ids;
  }

  // The timestamp is passed in and not taken from the clock, because the order of the report is
  // part of what the tests compare. The event is signed with the given keys, so its author is the
  // owner under whose npub the repository is expected.
  pn::Event event(const pn::Keys& keys, pn::Kind kind, pn::Tags tags, pn::Timestamp at) {
    auto e = pn::EventBuilder(kind, "").tags(std::move(tags)).created_at(at).sign(keys);
    EXPECT_TRUE(e);
    return *e;
  }
  // The d tag carries the identifier, and with the author it leads to the repository: owner a and
  // identifier "live" belong to <npub of a>/live.git below the git directory.
  pn::Event announcement(const pn::Keys& keys, const std::string& identifier, pn::Timestamp at) {
    return event(keys, 30617, {{"d", identifier}, {"clone", "https://relay.test/x.git"}}, at);
  }
  // Has the same d tag as the announcement it goes with; author and identifier are the only link
  // between the two.
  pn::Event state(const pn::Keys& keys, const std::string& identifier, pn::Timestamp at) {
    return event(keys, 30618, {{"d", identifier}, {"HEAD", "ref: refs/heads/main"}}, at);
  }

  // A repository without any ref, which is what the command reports as empty. The parent has to
  // exist first because git is run from there.
  fs::path bare(const fs::path& path) {
    fs::create_directories(path.parent_path());
    must_git(path.parent_path(), {"init", "--quiet", "--bare", path.string()});
    return path;
  }
  // Builds a commit with low-level git commands, which need neither a work tree nor an index.
  fs::path bare_with_commit(const fs::path& path) {
    bare(path);
    auto g = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--git-dir", path.string()});
      return must_git(path.parent_path(), std::move(args));
    };
    // Hashing the empty /dev/null as a tree writes the empty tree, so the commit needs no files.
    auto tree = g({"hash-object", "-w", "-t", "tree", "/dev/null"});
    auto commit = g({"commit-tree", tree, "-m", "c"});
    // The ref is what makes the repository count as non-empty: the command looks at refs, and a
    // commit that no ref names would still leave it "empty (no refs)".
    g({"update-ref", "refs/heads/main", commit});
    return path;
  }
  // A repository git refuses to read: its HEAD is garbage.
  fs::path damaged(const fs::path& path) {
    bare_with_commit(path);
    // HEAD is overwritten last, since the git commands that make the commit need a repository they
    // can read. The commit and its ref are still there, so deleting it would lose data.
    std::ofstream(path / "HEAD") << "garbage\n";
    return path;
  }

  // A run that succeeds ends its report with how long it took; the rest is
  // returned without that line.
  BinaryRun cleanup(std::vector<std::string> extra = {}) {
    // Runs the command on the fixture's two directories; extra flags go at the end. Without any,
    // the command makes a dry run.
    std::vector<std::string> args{"cleanup-empty-repos", "--relay-data-path", relay().string(), "--git-data-path",
                                  git_root().string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto run = run_binary(dir_, std::move(args));
    // A failed run has no closing time line to look for, so its output is returned untouched.
    if (run.status != 0) return run;
    // The elapsed time changes from run to run, and removing it allows the rest to be compared as
    // exact text. "Finished in 0.1s." matches: digits, a point and exactly one digit.
    static const std::regex finished("Finished in [0-9]+\\.[0-9]s\\.\n$");
    std::smatch last;
    EXPECT_TRUE(std::regex_search(run.out, last, finished)) << run.out;
    // Without a match there is no position to cut at. The output then stays whole and the failure
    // recorded above tells why.
    if (!last.empty()) run.out.erase(static_cast<std::size_t>(last.position(0)));
    return run;
  }

  fs::path dir_;
};

// Five runs on the same data, each starting from what the previous one left: two dry runs, an
// execution, an execution with purging and a last dry run. The order matters, because the dry runs
// must leave everything in place for the first execution to print the same plan.
TEST_F(Cleanup, DryRunPrintsThePlanAndExecuteCarriesItOut) {
  auto a = pn::Keys::generate();
  auto b = pn::Keys::generate();
  auto npub_a = pn::encode_npub(a.public_key());
  auto npub_b = pn::encode_npub(b.public_key());

  // The three stale announcements carry falling timestamps, 1700000300, 1700000200 and 1700000050,
  // and the expected report numbers them in that order, newest first.
  auto missing = announcement(a, "stale-missing", 1700000300);
  auto missing_state = state(a, "stale-missing", 1700000301);
  auto empty = announcement(a, "stale-empty", 1700000200);
  auto live = announcement(a, "live", 1700000100);
  auto live_state = state(a, "live", 1700000101);
  // The same identifier by another owner does not protect a's directory.
  auto other_owner = announcement(b, "orphan-full", 1700000050);
  // Six events, of which four are announcements and two are states; the report counts the four.
  store({missing, missing_state, empty, live, live_state, other_owner});

  bare(git_root() / npub_a / "stale-empty.git");
  bare_with_commit(git_root() / npub_a / "live.git");
  bare_with_commit(git_root() / npub_a / "orphan-full.git");
  // Neither this directory, whose name lacks the .git ending, nor the plain file below may appear
  // as an orphan or cause a warning.
  fs::create_directories(git_root() / npub_a / "not-a-repo");
  std::ofstream(git_root() / "README") << "not a directory\n";
  // Contributor repositories are another endpoint's business, even empty.
  auto prs = bare(git_root() / "prs" / std::string(64, 'a') / "contrib.git");

  const std::string root = git_root().string();
  // The plan is printed alike in both modes, so one text serves the dry run and the execution. The
  // two plain {} take the first two arguments in order and the named ones are looked up by name,
  // which is why the plain arguments must come first.
  const std::string head = fmt::format(
      "\nRelay data path : {}\nGit data path   : {}\n\nOpening LMDB database...\nDatabase opened.\n\n"
      "Found 4 kind 30617 announcement(s) in database.\n\n"
      "Scanning git data directory for orphan repos (no matching 30617 event)...\n"
      "Found 1 orphan repo(s) on disk with no matching 30617 event.\n\n"
      "Found 3 repository/repositories with empty or missing git data:\n\n"
      "  [  1] {a}/stale-missing \u2014 git repo missing from disk\n"
      "         30617 event : {m}\n"
      "         30618 event : {ms}\n"
      "         repo path   : {root}/{a}/stale-missing.git\n"
      "  [  2] {a}/stale-empty \u2014 git repo exists but empty (no refs)\n"
      "         30617 event : {e}\n"
      "         30618 events: none in local DB\n"
      "         repo path   : {root}/{a}/stale-empty.git\n"
      "  [  3] {b}/orphan-full \u2014 git repo missing from disk\n"
      "         30617 event : {o}\n"
      "         30618 events: none in local DB\n"
      "         repo path   : {root}/{b}/orphan-full.git\n"
      "Found 1 orphan repo(s) on disk with no matching 30617 event:\n\n"
      "  [  1] {a}/orphan-full \u2014 NON-EMPTY (has git data)\n"
      "         repo path: {root}/{a}/orphan-full.git\n\n"
      "  NOTE: 1 non-empty orphan repo(s) will NOT be deleted unless --purge-orphans is passed.\n\n",
      relay().string(), root, fmt::arg("a", npub_a), fmt::arg("b", npub_b), fmt::arg("root", root),
      fmt::arg("m", missing.id.hex()), fmt::arg("ms", missing_state.id.hex()), fmt::arg("e", empty.id.hex()),
      fmt::arg("o", other_owner.id.hex()));

  auto dry = cleanup();
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.err, "");
  // The three items are the stale announcements; the orphan with data is listed in the plan but
  // not counted. The whole output is compared, so a changed word or blank line fails here.
  EXPECT_EQ(dry.out, "=== cleanup-empty-repos (DRY-RUN MODE) ===\n"
                     "Pass --execute to actually delete. Stop the relay first.\n" +
                         head +
                         "DRY-RUN: 3 item(s) would be cleaned up.\n"
                         "  (non-empty orphan repos flagged above would be skipped; add --purge-orphans to include "
                         "them)\n"
                         "Run with --execute to perform the cleanup (stop the relay first).\n");
  EXPECT_TRUE(fs::exists(git_root() / npub_a / "stale-empty.git"));
  // All six events are still stored: a dry run removes nothing.
  EXPECT_EQ(stored_ids().size(), 6u);

  // With --purge-orphans the non-empty orphan counts and the hint goes.
  auto dry_purge = cleanup({"--purge-orphans"});
  // The three stale announcements plus the one non-empty orphan.
  EXPECT_TRUE(has_line(dry_purge.out, "DRY-RUN: 4 item(s) would be cleaned up.")) << dry_purge.out;
  EXPECT_EQ(dry_purge.out.find("(non-empty orphan repos flagged above"), std::string::npos);

  auto exec = cleanup({"--execute"});
  EXPECT_EQ(exec.status, 0) << exec.err;
  EXPECT_EQ(exec.err, "");
  // The totals follow from the plan: three announcements go, but only stale-empty had a directory
  // to delete, hence one git repository, and only stale-missing had a state event, hence one 30618
  // event. The orphan is skipped and counted separately.
  EXPECT_EQ(exec.out,
            "=== cleanup-empty-repos (EXECUTE MODE) ===\n"
            "WARNING: This will permanently delete data. The relay should be stopped.\n" +
                head +
                fmt::format("Executing cleanup...\n\n"
                            "Cleaning up {a}/stale-missing...\n"
                            "  Deleted 30617 event: {m}\n"
                            "  Deleted 30618 event: {ms}\n"
                            "Cleaning up {a}/stale-empty...\n"
                            "  Deleted git repo: {root}/{a}/stale-empty.git\n"
                            "  Deleted 30617 event: {e}\n"
                            "Cleaning up {b}/orphan-full...\n"
                            "  Deleted 30617 event: {o}\n"
                            "SKIP (non-empty, --purge-orphans not set): {a}/orphan-full \u2014 "
                            "{root}/{a}/orphan-full.git\n"
                            "\n=== Cleanup complete ===\n"
                            "  Git repos deleted (stale events)  : 1\n"
                            "  Git repos deleted (orphans)        : 0\n"
                            "  Non-empty orphans skipped          : 1 (re-run with --purge-orphans to delete)\n"
                            "  30617 events removed               : 3\n"
                            "  30618 events removed               : 1\n",
                            fmt::arg("a", npub_a), fmt::arg("b", npub_b), fmt::arg("root", root),
                            fmt::arg("m", missing.id.hex()), fmt::arg("ms", missing_state.id.hex()),
                            fmt::arg("e", empty.id.hex()), fmt::arg("o", other_owner.id.hex())));

  EXPECT_FALSE(fs::exists(git_root() / npub_a / "stale-empty.git"));
  EXPECT_TRUE(fs::exists(git_root() / npub_a / "live.git"));
  EXPECT_TRUE(fs::exists(git_root() / npub_a / "orphan-full.git"));
  // Directories and repositories that were not in the plan have to be there afterwards.
  EXPECT_TRUE(fs::exists(git_root() / npub_a / "not-a-repo"));
  EXPECT_TRUE(fs::exists(prs));
  // Only the live pair remains. The events of b are gone too, although a has a full repository
  // with the same identifier, since the owner is part of the match.
  EXPECT_EQ(stored_ids(), (std::set<std::string>{live.id.hex(), live_state.id.hex()}));

  // Only the orphan is left; purging it takes its owner's directory along
  // when that is left empty, and a's still holds live.git.
  auto purge = cleanup({"--execute", "--purge-orphans"});
  EXPECT_EQ(purge.status, 0) << purge.err;
  EXPECT_TRUE(has_line(purge.out, fmt::format("Deleting orphan repo {}/orphan-full (non-empty)...", npub_a)));
  EXPECT_TRUE(has_line(purge.out, "  Git repos deleted (orphans)        : 1"));
  EXPECT_EQ(purge.out.find("Removed empty npub dir"), std::string::npos);
  EXPECT_FALSE(fs::exists(git_root() / npub_a / "orphan-full.git"));
  EXPECT_TRUE(fs::exists(git_root() / npub_a / "live.git"));

  // With the stale entries and the orphan gone, what is left, live.git among it, gives no work:
  // cleaning up twice changes nothing more.
  auto again = cleanup();
  EXPECT_TRUE(has_line(again.out, "Nothing to do.")) << again.out;
}

// A failure to read refs must not be taken for "no refs". The run uses both flags, under which an
// empty repository would be deleted, so only the failed reading keeps these three in place.
TEST_F(Cleanup, RepositoriesGitCannotReadAreSkippedNotDeleted) {
  auto a = pn::Keys::generate();
  auto b = pn::Keys::generate();
  auto npub_a = pn::encode_npub(a.public_key());
  auto npub_b = pn::encode_npub(b.public_key());
  auto broken = announcement(a, "broken", 1700000100);
  // An announcement without a d tag has no identifier, so no repository can be named for it. It is
  // skipped with a warning and does not stop the run.
  auto no_d = event(a, 30617, {{"clone", "https://relay.test/x.git"}}, 1700000090);
  store({broken, no_d});

  damaged(git_root() / npub_a / "broken.git");
  // No announcement belongs to this owner directory, so the two entries in it reach the orphan
  // scan, while broken.git is checked through its announcement.
  damaged(git_root() / "npub1other" / "damaged.git");
  fs::create_directories(git_root() / "npub1other" / "plain.git");  // a directory, no repository
  bare(git_root() / npub_b / "orphan-empty.git");

  auto r = cleanup({"--execute", "--purge-orphans"});
  // Skipped repositories are warnings on the error output; the exit status stays 0.
  EXPECT_EQ(r.status, 0) << r.err;
  for (auto p : {git_root() / npub_a / "broken.git", git_root() / "npub1other" / "damaged.git",
                 git_root() / "npub1other" / "plain.git"}) {
    EXPECT_TRUE(fs::exists(p)) << p;
    // One warning for each path, whether it was reached through an announcement or through the
    // orphan scan.
    EXPECT_NE(r.err.find("  WARN: Could not list refs of " + p.string() + " (skipping): git for-each-ref failed"),
              std::string::npos)
        << r.err;
  }
  EXPECT_NE(r.err.find("  WARN: Could not parse announcement " + no_d.id.hex() + " (skipping): "), std::string::npos)
      << r.err;
  // The unreadable announced repository keeps its announcement too.
  EXPECT_TRUE(stored_ids().contains(broken.id.hex()));
  // The unreadable repository is not even in the plan, as opposed to being planned and then
  // spared.
  EXPECT_TRUE(has_line(r.out, "Found 0 repository/repositories with empty or missing git data:")) << r.out;

  // The one readable orphan goes, and with it b's then empty directory.
  EXPECT_TRUE(has_line(r.out, fmt::format("Deleting orphan repo {}/orphan-empty (empty)...", npub_b))) << r.out;
  // The owner directory is removed only once its last entry is gone. Here orphan-empty.git was the
  // only one, so the directory goes with it.
  EXPECT_TRUE(has_line(r.out, "  Removed empty npub dir: " + (git_root() / npub_b).string())) << r.out;
  EXPECT_FALSE(fs::exists(git_root() / npub_b));
}

// The identifier in an announcement is text chosen by its author and becomes part of a path.
// Deleting must stay below the owner's directory, whatever that text or a link on disk points to.
TEST_F(Cleanup, NothingOutsideTheOwnersDirectoryIsRemoved) {
  auto a = pn::Keys::generate();
  auto npub_a = pn::encode_npub(a.public_key());
  // Joined to the owner directory, "../x" would lead to git/x.git and "../../outside" to
  // outside.git next to the git directory. Both are created below as empty repositories, the state
  // in which the command would otherwise delete them.
  auto up_one = announcement(a, "../x", 1700000300);
  auto up_two = announcement(a, "../../outside", 1700000200);
  auto linked = announcement(a, "linked", 1700000100);
  store({up_one, up_two, linked});

  // Where the identifiers would lead, empty repositories that must survive.
  auto inside_root = bare(git_root() / "x.git");
  auto outside_root = bare(dir_ / "outside.git");
  // An announced repository that is a symbolic link to an empty one elsewhere.
  auto target = bare(dir_ / "elsewhere" / "target.git");
  fs::create_directories(git_root() / npub_a);
  fs::create_directory_symlink(target, git_root() / npub_a / "linked.git");

  auto r = cleanup({"--execute", "--purge-orphans"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Looks for HEAD and not just the directory, so a removal that emptied the repository but left
  // its folder would be noticed.
  EXPECT_TRUE(fs::exists(inside_root / "HEAD"));
  EXPECT_TRUE(fs::exists(outside_root / "HEAD"));
  EXPECT_TRUE(fs::exists(target / "HEAD"));
  EXPECT_NE(r.err.find("  WARN: Announcement " + up_one.id.hex() + " has an invalid repository identifier \"../x\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  WARN: Announcement " + up_two.id.hex() + " has an invalid repository identifier"),
            std::string::npos);
  // The link is planned (its target is empty) but not followed: the removal
  // fails, is counted, and the events still go.
  EXPECT_NE(r.err.find("  ERROR: Failed to delete git repo " + (git_root() / npub_a / "linked.git").string() + ": "),
            std::string::npos)
      << r.err;
  // A failed removal shows up in the totals and on the error output, yet the run goes on and ends
  // with status 0.
  EXPECT_TRUE(has_line(r.out, "  Git repos failed                   : 1 (see errors above)")) << r.out;
  // The two announcements with invalid identifiers are skipped and stay stored; only the event of
  // the link is gone.
  EXPECT_EQ(stored_ids(), (std::set<std::string>{up_one.id.hex(), up_two.id.hex()}));
}

// The steps build on each other: the git path is first absent, then a plain file, then absent
// again, now with an announcement in the store. Whether an absent directory is accepted depends on
// that last difference.
TEST_F(Cleanup, FatalErrorsExitOneWithTheirContext) {
  // A missing git data directory is no error while there is no announcement:
  // no orphans.
  store({});
  // SetUp created this directory, so it has to be removed to get the case of a missing one.
  fs::remove_all(git_root());
  auto fresh = cleanup();
  EXPECT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_TRUE(has_line(fresh.out, "Found 0 kind 30617 announcement(s) in database.")) << fresh.out;
  // Works as an exact ending because cleanup() has already cut off the line with the elapsed time.
  EXPECT_TRUE(fresh.out.ends_with("Nothing to do.\n")) << fresh.out;

  // The path now exists but cannot be listed as a directory, which is an error even without
  // announcements.
  std::ofstream(git_root()) << "a file\n";
  auto not_dir = cleanup();
  EXPECT_EQ(not_dir.status, 1);
  EXPECT_TRUE(not_dir.err.starts_with("Error: Failed to read git data directory " + git_root().string() + ": "))
      << not_dir.err;

  std::ofstream(dir_ / "relay-file") << "x";
  // Called directly because cleanup() always passes relay(). The git path is still the plain file
  // from the step before, so the error about the store also shows that the store is opened before
  // the git directory is read.
  auto bad_store = run_binary(dir_, {"cleanup-empty-repos", "--relay-data-path", (dir_ / "relay-file").string(),
                                     "--git-data-path", git_root().string()});
  EXPECT_EQ(bad_store.status, 1);
  EXPECT_TRUE(bad_store.err.starts_with("Error: Failed to open LMDB at " + (dir_ / "relay-file").string()))
      << bad_store.err;
  // The failure has to come before the line that announces the opening is printed.
  EXPECT_EQ(bad_store.out.find("Opening LMDB database..."), std::string::npos) << bad_store.out;

  // With announcements, a missing git data directory would make every one of
  // them "missing from disk": refused, and the store keeps them.
  fs::remove(git_root());
  auto keys = pn::Keys::generate();
  auto kept = announcement(keys, "kept", 1700000100);
  // Opens the store left by the earlier steps and adds the first announcement to it.
  store({kept});
  // The refusal is the same with and without --execute, so a dry run does not show a plan that an
  // execution would then reject.
  for (std::vector<std::string> flags : {std::vector<std::string>{}, {"--execute"}}) {
    auto r = cleanup(flags);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.err, "Error: Git data directory " + git_root().string() +
                         " does not exist; the repositories of 1 announcement(s) are not counted as missing (check "
                         "--git-data-path)\n");
  }
  EXPECT_EQ(stored_ids(), std::set<std::string>{kept.id.hex()});
  // The command must not create the missing directory either; with an empty one in place, the next
  // run would count the repository as missing.
  EXPECT_FALSE(fs::exists(git_root()));
}

// A held announcement is one waiting for its first push and is recorded in a file in the git
// directory, not in the store. Without reading that file the command would see these empty
// repositories as stale or orphaned. Hence the second half: if the file cannot be read, the run
// stops.
TEST_F(Cleanup, HeldAnnouncementsKeepTheirFoldersAndAnUnreadableRecordStopsTheRun) {
  auto a = pn::Keys::generate();
  auto npub_a = pn::encode_npub(a.public_key());
  // Stored and empty, but a newer announcement of it is held: kept whole.
  auto stored = announcement(a, "renewed", 1700000100);
  store({stored});
  auto renewed = bare(git_root() / npub_a / "renewed.git");
  auto waiting = bare(git_root() / npub_a / "waiting.git");
  // Same name, other owner: not what the held announcement describes.
  auto other = bare(git_root() / pn::encode_npub(pn::Keys::generate().public_key()) / "waiting.git");
  // The file as the server writes it.
  namespace snap = vesk::purgatory::snapshot;
  // Built with the snapshot types and written by write_document, so the test follows the file
  // format without spelling it out.
  snap::Document doc;
  doc.saved_at = std::chrono::system_clock::now();
  // Each record is stored under the owner's key in hex, a colon and the identifier, and names the
  // full path of its repository.
  for (const std::string identifier : {"renewed", "waiting"})
    doc.announcement_purgatory.emplace(
        a.public_key().hex() + ":" + identifier,
        snap::AnnouncementRecord{announcement(a, identifier, 1700000200), identifier, a.public_key(),
                                 (git_root() / npub_a / (identifier + ".git")).string(), {}, 0, 1800});
  auto text = snap::write_document(doc);
  ASSERT_TRUE(text) << text.error().display();
  const auto state_file = git_root() / "purgatory-state.json";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the command starts.
  std::ofstream(state_file) << *text;

  auto r = cleanup({"--execute", "--purge-orphans"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Exactly two are kept: the repository of the other owner, also called waiting.git, is not in
  // this list.
  EXPECT_NE(r.out.find(fmt::format("Keeping 2 repo(s) whose announcement is held until its first push:\n\n"
                                   "  [  1] {a}/renewed \u2014 announcement held, waiting for git data\n"
                                   "         repo path: {r}\n"
                                   "  [  2] {a}/waiting \u2014 announcement held, waiting for git data\n"
                                   "         repo path: {w}\n\n",
                                   fmt::arg("a", npub_a), fmt::arg("r", renewed.string()),
                                   fmt::arg("w", waiting.string()))),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(has_line(r.out, "Found 0 repository/repositories with empty or missing git data:")) << r.out;
  EXPECT_TRUE(fs::exists(renewed / "HEAD"));
  EXPECT_TRUE(fs::exists(waiting / "HEAD"));
  EXPECT_FALSE(fs::exists(other));
  // The older stored announcement survives as well; protection covers the event and not only the
  // directory.
  EXPECT_EQ(stored_ids(), std::set<std::string>{stored.id.hex()});

  // What it holds cannot be known: nothing is judged.
  std::ofstream(state_file) << "{\"version\": 1,";
  auto unreadable = cleanup({"--execute", "--purge-orphans"});
  // An unreadable record is fatal and not treated as an empty one. Taken as empty, it would leave
  // waiting.git as an orphan, and with these flags it would be deleted.
  EXPECT_EQ(unreadable.status, 1) << unreadable.out;
  EXPECT_TRUE(unreadable.err.starts_with("Error: Failed to read the held announcements in " + state_file.string() +
                                         "\n\nCaused by:\n"))
      << unreadable.err;
  EXPECT_TRUE(fs::exists(waiting / "HEAD"));
}

}  // namespace
