#include "src/git/commands.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "git_fixture.hpp"
#include "src/git/staging/maintenance_request.hpp"

using namespace vesk::git;
using vesk::testing::git;
using vesk::testing::SampleRepo;
using vesk::testing::TempDir;

TEST(GitCommands, ObjectPresence) {
  SampleRepo s;
  TempDir not_repo;
  const std::string absent(40, '0');
  EXPECT_TRUE(oid_exists(s.repo, s.blob));
  EXPECT_TRUE(oid_exists(s.repo, s.commit));
  EXPECT_FALSE(oid_exists(s.repo, absent));
  EXPECT_FALSE(oid_exists(s.repo, "not-an-oid"));
  EXPECT_FALSE(oid_exists(s.repo, "HEAD"));       // a revision, not an object id
  EXPECT_FALSE(oid_exists(s.repo, "--batch"));    // never an option
  EXPECT_FALSE(oid_exists(not_repo.path, s.blob));
  EXPECT_FALSE(oid_exists(not_repo.path / "missing", s.blob));  // start failure

  EXPECT_TRUE(commit_exists(s.repo, s.commit));
  for (const auto& other : {s.tree, s.blob, s.tag, absent}) EXPECT_FALSE(commit_exists(s.repo, other)) << other;
  EXPECT_FALSE(commit_exists(not_repo.path / "missing", s.commit));
}

TEST(GitCommands, RefReadWriteAndHead) {
  SampleRepo s;
  EXPECT_EQ(get_ref_commit(s.repo, "refs/heads/main"), std::nullopt);
  ASSERT_TRUE(update_ref(s.repo, "refs/heads/main", s.commit));
  EXPECT_EQ(get_ref_commit(s.repo, "refs/heads/main"), s.commit);
  EXPECT_EQ(get_ref_commit(s.repo, "refs/tags/v1"), s.tag);
  // Names that git would read as revisions or options are refused up front.
  EXPECT_EQ(get_ref_commit(s.repo, "HEAD"), std::nullopt);
  EXPECT_EQ(get_ref_commit(s.repo, "--git-dir"), std::nullopt);
  EXPECT_EQ(get_ref_commit(s.repo, "refs/heads/main~0"), std::nullopt);

  auto bad_oid = update_ref(s.repo, "refs/heads/x", "HEAD");
  ASSERT_FALSE(bad_oid);
  EXPECT_EQ(bad_oid.error(), "Invalid object id: HEAD");
  EXPECT_FALSE(update_ref(s.repo, "-d", s.commit));

  // git's own refusal carries its standard error as captured, newline included.
  auto missing = update_ref(s.repo, "refs/heads/y", std::string(40, '1'));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("git update-ref failed: fatal:")) << missing.error();
  EXPECT_TRUE(missing.error().ends_with("\n"));

  auto refs = list_refs(s.repo);
  ASSERT_TRUE(refs);
  EXPECT_EQ(*refs, (RefList{{"refs/heads/main", s.commit}, {"refs/tags/v1", s.tag}}));

  for (std::string bad : {"main", "HEAD", "refs/tags/release", "refs/heads"}) {
    auto r = set_repository_head(s.repo, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid HEAD ref: " + bad + " (must start with refs/heads/)");
  }
  ASSERT_TRUE(set_repository_head(s.repo, "refs/heads/dev"));
  EXPECT_EQ(git(s.repo, {"symbolic-ref", "HEAD"}), "refs/heads/dev");
}

TEST(GitCommands, DeleteRefRequestsMaintenanceOnlyAfterSuccess) {
  SampleRepo s;
  std::atomic<int> requests{0};
  staging::worker::set_maintenance_handler([&](const std::filesystem::path& p) {
    EXPECT_EQ(p, s.repo);
    ++requests;
  });
  ASSERT_TRUE(update_ref(s.repo, "refs/heads/gone", s.commit));
  ASSERT_TRUE(delete_ref(s.repo, "refs/heads/gone"));
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(get_ref_commit(s.repo, "refs/heads/gone"), std::nullopt);

  TempDir not_repo;
  auto failed = delete_ref(not_repo.path, "refs/heads/gone");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("git update-ref -d failed: ")) << failed.error();
  auto no_dir = delete_ref(not_repo.path / "missing", "refs/heads/gone");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error(), "Failed to execute git update-ref: No such file or directory");
  EXPECT_EQ(requests.load(), 1);
  staging::worker::set_maintenance_handler(nullptr);
}

TEST(GitCommands, TrySetHeadIfAvailable) {
  SampleRepo s;
  TempDir t;
  EXPECT_EQ(try_set_head_if_available(t.path / "missing", "refs/heads/main", s.commit), false);
  EXPECT_EQ(try_set_head_if_available(s.repo, "refs/heads/dev", std::string(40, '2')), false);
  EXPECT_EQ(git(s.repo, {"symbolic-ref", "HEAD"}), "refs/heads/main");
  auto refused = try_set_head_if_available(s.repo, "refs/tags/v1", s.commit);
  ASSERT_FALSE(refused);  // an error, not a skip
  EXPECT_EQ(refused.error(), "Invalid HEAD ref: refs/tags/v1 (must start with refs/heads/)");
  EXPECT_EQ(try_set_head_if_available(s.repo, "refs/heads/dev", s.commit), true);
  EXPECT_EQ(git(s.repo, {"symbolic-ref", "HEAD"}), "refs/heads/dev");
}

TEST(GitCommands, ListRefsOfMissingAndNonRepositories) {
  TempDir t;
  auto none = list_refs(t.path / "missing");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto not_repo = list_refs(t.path);
  ASSERT_FALSE(not_repo);
  EXPECT_TRUE(not_repo.error().starts_with("git for-each-ref failed: fatal: not a git repository"))
      << not_repo.error();
  EXPECT_TRUE(not_repo.error().ends_with("\n"));
}

TEST(GitCommands, ValidateNostrRef) {
  SampleRepo s;
  TempDir t;
  const std::string id(64, 'e');
  EXPECT_EQ(validate_nostr_ref(t.path / "missing", id, s.commit), false);
  EXPECT_EQ(validate_nostr_ref(s.repo, id, s.commit), false);  // no such ref
  ASSERT_TRUE(update_ref(s.repo, "refs/nostr/" + id, s.commit));
  EXPECT_EQ(validate_nostr_ref(s.repo, id, s.commit), false);  // matches
  EXPECT_TRUE(get_ref_commit(s.repo, "refs/nostr/" + id));
  std::string upper = s.commit;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(validate_nostr_ref(s.repo, id, upper), true);  // case differs: a mismatch
  EXPECT_EQ(get_ref_commit(s.repo, "refs/nostr/" + id), std::nullopt);
}

TEST(GitCommands, Sha256Repositories) {
  SampleRepo s("sha256");
  ASSERT_EQ(s.commit.size(), 64u);
  EXPECT_TRUE(commit_exists(s.repo, s.commit));
  ASSERT_TRUE(update_ref(s.repo, "refs/heads/main", s.commit));
  EXPECT_EQ(get_ref_commit(s.repo, "refs/heads/main"), s.commit);
}

