#include "src/git/history.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "git_fixture.hpp"
#include "src/git/commands.hpp"

using namespace vesk::git;
using vesk::testing::git;
using vesk::testing::SampleRepo;
using vesk::testing::TempDir;

namespace {

std::string commit_text(const std::string& tree, const std::string& parent = {}) {
  std::string text = "tree " + tree + "\n";
  if (!parent.empty()) text += "parent " + parent + "\n";
  return text + "author t <t@example.invalid> 1700000000 +0000\ncommitter t <t@example.invalid> 1700000000 +0000\n\nc\n";
}

// Writes an object as it is, whether or not what it names is here.
std::string write_literally(const std::filesystem::path& repo, const std::string& type, const std::string& body) {
  return git(repo, {"hash-object", "-t", type, "-w", "--literally", "--stdin"}, body);
}

}  // namespace

// A commit is complete only with every tree and blob it reaches, and its
// parents' too; a present tip says nothing of them.
TEST(GitHistory, ACommitIsCompleteOnlyWithEverythingItReaches) {
  SampleRepo s;
  const std::string absent(40, 'e');
  const std::string blob_missing_tree = git(s.repo, {"mktree", "--missing"}, "100644 blob " + absent + "\tgone.txt\n");
  const std::string missing_blob = write_literally(s.repo, "commit", commit_text(blob_missing_tree));
  const std::string missing_tree = write_literally(s.repo, "commit", commit_text(absent));
  const std::string missing_parent = write_literally(s.repo, "commit", commit_text(s.tree, absent));
  const std::string on_missing_blob = write_literally(s.repo, "commit", commit_text(s.tree, missing_blob));

  struct Case {
    const char* name;
    std::string oid;
    bool complete;
  } cases[] = {
      {"whole commit", s.commit, true},
      {"annotated tag", s.tag, true},
      {"tree", s.tree, true},
      {"blob", s.blob, true},
      {"commit whose tree lacks a blob", missing_blob, false},
      {"commit whose tree is missing", missing_tree, false},
      {"commit whose parent is missing", missing_parent, false},
      {"child of a commit with a missing blob", on_missing_blob, false},
      {"absent object", absent, false},
      {"not an object id", "HEAD", false},
      {"an option", "--all", false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(oid_exists(s.repo, c.oid) || !c.complete) << c.name;
    EXPECT_EQ(history_complete(s.repo, c.oid), c.complete) << c.name;
  }
  const std::vector<std::string> both{s.commit, missing_blob};
  EXPECT_FALSE(history_complete(s.repo, both));
  EXPECT_TRUE(history_complete(s.repo, std::vector<std::string>{s.commit, s.tag}));
  EXPECT_TRUE(commit_history_complete(s.repo, s.commit));
  EXPECT_FALSE(commit_history_complete(s.repo, s.tag));
  EXPECT_FALSE(commit_history_complete(s.repo, missing_blob));
  TempDir nowhere;
  EXPECT_FALSE(history_complete(nowhere.path / "missing", s.commit));
}

// The walk stops at what refs reach, here and in the family a thin view
// borrows from, only where the family vouches for its refs; elsewhere (an
// install an earlier version wrote into, before its check) it goes to the
// roots.
TEST(GitHistory, RefsAreTrustedOnlyWhereTheFamilyVouchesForThem) {
  TempDir dir;
  const auto family = dir.path / "family.git";
  const auto other = dir.path / "other.git";
  const auto view = dir.path / "view.git";
  const auto both = dir.path / "both.git";
  for (const auto& repo : {family, other, view, both}) git(dir.path, {"init", "--bare", "--quiet", repo.string()});
  std::ofstream(view / "objects" / "info" / "alternates") << (family / "objects").string() << "\n";
  std::ofstream(both / "objects" / "info" / "alternates")
      << (family / "objects").string() << "\n../../other.git/objects\n";

  const std::string blob = git(family, {"hash-object", "-w", "--stdin"}, std::string("kept\n"));
  const std::string tree = git(family, {"mktree"}, "100644 blob " + blob + "\tkept.txt\n");
  const std::string absent(40, 'd');
  const std::string broken_tree = git(family, {"mktree", "--missing"}, "100644 blob " + absent + "\tgone.txt\n");
  const std::string broken = write_literally(family, "commit", commit_text(broken_tree));
  const std::string child = write_literally(family, "commit", commit_text(tree, broken));
  // A family ref at the broken commit, as an earlier version's fetch cut
  // short could leave.
  git(family, {"update-ref", "refs/quorl/retained/x", broken});

  // Not vouched for: the walk reaches the missing blob.
  EXPECT_FALSE(history_checked(family));
  EXPECT_FALSE(history_complete(view, child));
  EXPECT_FALSE(history_complete(family, child));

  // Vouched for: git's own rule takes what the ref reaches as here.
  ASSERT_TRUE(mark_history_checked(family, true));
  EXPECT_TRUE(mark_history_checked(family, true));  // writing twice is fine
  EXPECT_TRUE(history_checked(family));
  EXPECT_TRUE(history_checked(view));
  EXPECT_TRUE(history_complete(view, child));
  EXPECT_TRUE(history_complete(family, child));
  // A view's own file counts for nothing; every lender must vouch.
  EXPECT_FALSE(history_checked(both));
  ASSERT_TRUE(mark_history_checked(both, true));
  EXPECT_FALSE(history_checked(both));
  ASSERT_TRUE(mark_history_checked(other, true));
  EXPECT_TRUE(history_checked(both));

  ASSERT_TRUE(mark_history_checked(family, false));
  EXPECT_FALSE(history_checked(view));
  EXPECT_FALSE(history_checked(both));
  EXPECT_FALSE(history_complete(view, child));
  EXPECT_TRUE(mark_history_checked(family, false));  // removing twice is fine

  // Trusted refs at an object that is not there leave nothing decidable;
  // untrusted, they are not read.
  git(family, {"update-ref", "-d", "refs/quorl/retained/x"});
  const std::string whole = write_literally(family, "commit", commit_text(tree));
  std::ofstream(view / "refs" / "heads" / "dangling") << absent << "\n";
  EXPECT_TRUE(history_complete(view, whole));
  ASSERT_TRUE(mark_history_checked(family, true));
  EXPECT_FALSE(history_complete(view, whole));
}
