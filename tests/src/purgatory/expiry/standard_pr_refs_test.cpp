/*
 * Runs cleanup_standard_pr_refs against real bare repositories. A test creates a repository, holds
 * a placeholder under a random id with a chosen expiry, points refs/nostr/<id> at a commit and
 * runs one pass. It then checks the ref, the placeholder and the returned count, which here
 * follows the placeholders dropped and not the refs deleted. The purgatory, the lifecycle locks
 * and the repositories must all share the fixture's one root.
 */
#include "src/purgatory/expiry/standard_pr_refs.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "platform/async/runtime.hpp"
#include "platform/base/encoding.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/commands.hpp"
#include "src/git/names.hpp"
#include "src/git/staging/maintenance_request.hpp"
#include "tests/platform/relay/test_store.hpp"
#include "tests/src/git/git_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::purgatory::expiry {
namespace {

namespace pn = platform::nostr;
using namespace std::chrono_literals;
using vesk::testing::git;

// Members are built in declaration order, so root has to stay first: purgatory and lifecycle are
// constructed from its path.
struct Fixture {
  vesk::testing::TempDir root;
  Purgatory purgatory{root.path.string()};
  std::shared_ptr<relay_test::TestStore> store = std::make_shared<relay_test::TestStore>();
  std::shared_ptr<nostr::lifecycle::RepositoryLifecycleLocks> lifecycle =
      nostr::lifecycle::RepositoryLifecycleLocks::for_git_data_path(root.path);
  std::vector<std::filesystem::path> maintenance;

  Fixture() {
    // The handler captures this but is installed outside the fixture, so the destructor has to
    // clear it; otherwise a later request would write into a dead vector.
    git::staging::worker::set_maintenance_handler([this](const std::filesystem::path& p) { maintenance.push_back(p); });
  }
  ~Fixture() { git::staging::worker::set_maintenance_handler({}); }

  // An owner repository with two commits; returns (path, first, second).
  struct Repo {
    std::filesystem::path path;
    pn::PublicKey owner;
    std::string a, b;
  };
  // Every call generates a new owner, so two calls with the same identifier give two separate
  // repositories.
  Repo make_repo(std::string identifier = "demo") {
    Repo r;
    r.owner = pn::Keys::generate().public_key();
    r.path = *git::resolve_repo_path(root.path, pn::encode_npub(r.owner), identifier);
    std::filesystem::create_directories(r.path.parent_path());
    git(root.path, {"init", "--bare", "--quiet", r.path.string()});
    // Empty input to mktree writes the empty tree. Both commits use it and have no parent; their
    // differing messages give them different ids.
    std::string tree = git(r.path, {"mktree"}, std::string());
    r.a = git(r.path, {"commit-tree", tree, "-m", "a"});
    r.b = git(r.path, {"commit-tree", tree, "-m", "b"});
    return r;
  }

  // Holds an entry without an event, which makes it a placeholder. The id is 32 random bytes as 64
  // hex digits, so it also parses as an event id.
  std::string hold(const std::vector<StandardPrRef>& refs, MonoTime expires,
                   std::optional<PrsPlaceholderScope> scope = std::nullopt) {
    std::array<std::uint8_t, 32> raw{};
    platform::random_bytes(raw);
    std::string id = platform::hex_encode(raw);
    PrPurgatoryEntry e;
    e.commit = refs.empty() ? std::string() : refs.front().commit;
    // Worked out backwards from the expiry, so the entry looks as if it had lived exactly its
    // normal lifetime.
    e.created_at = expires - kEntryLifetime;
    e.expires_at = expires;
    e.standard_refs = refs;
    e.prs_scope = std::move(scope);
    purgatory.hold_pr(id, std::move(e));
    return id;
  }

  // Blocks until the pass has finished, so the assertions that follow see its final result.
  std::size_t run() {
    platform::async::Runtime rt(2);
    return rt.block_on(cleanup_standard_pr_refs(purgatory, *lifecycle, store));
  }
};

// Taken once at program start; the steady clock never runs backwards, so it stays in the past for
// every test.
const MonoTime kPast = std::chrono::steady_clock::now() - 1s;

TEST(StandardPrRefExpiryTest, DeletesTheRefAndThePlaceholder) {
  Fixture f;
  auto repo = f.make_repo();
  std::string id = f.hold({{repo.owner, "demo", repo.a}}, kPast);
  git(repo.path, {"update-ref", "refs/nostr/" + id, repo.a});
  EXPECT_EQ(f.run(), 1u);
  EXPECT_FALSE(git::get_ref_commit(repo.path, "refs/nostr/" + id).has_value());
  EXPECT_FALSE(f.purgatory.find_pr(id).has_value());
  // Exactly one maintenance request is expected, for the repository that lost the ref.
  EXPECT_EQ(f.maintenance, std::vector<std::filesystem::path>{repo.path});
}

TEST(StandardPrRefExpiryTest, AcceptedEventKeepsItsRef) {
  Fixture f;
  auto repo = f.make_repo();
  std::string id = f.hold({{repo.owner, "demo", repo.a}}, kPast);
  git(repo.path, {"update-ref", "refs/nostr/" + id, repo.a});
  // An event stored under the placeholder's id means the ref now belongs to accepted data: the
  // placeholder goes and the ref stays.
  pn::Event stored;
  stored.id = *pn::EventId::from_hex(id);
  stored.kind = 1618;
  platform::async::Runtime rt(1);
  ASSERT_TRUE(rt.block_on(f.store->save_event(stored)).has_value());
  EXPECT_EQ(f.run(), 1u);
  EXPECT_FALSE(f.purgatory.find_pr(id).has_value());
  EXPECT_EQ(git::get_ref_commit(repo.path, "refs/nostr/" + id), repo.a);
}

TEST(StandardPrRefExpiryTest, MissingRepositoryOnlyDropsThePlaceholder) {
  Fixture f;
  // The owner is new and no repository is created for it, so there is no ref to delete and nothing
  // to hold the placeholder back.
  std::string id = f.hold({{pn::Keys::generate().public_key(), "gone", std::string(40, 'a')}}, kPast);
  EXPECT_EQ(f.run(), 1u);
  EXPECT_FALSE(f.purgatory.find_pr(id).has_value());
  EXPECT_TRUE(f.maintenance.empty());
}

TEST(StandardPrRefExpiryTest, MovedRefStaysAndSoDoesThePlaceholder) {
  vesk::testing::LogCapture log;
  Fixture f;
  auto repo = f.make_repo();
  std::string id = f.hold({{repo.owner, "demo", repo.a}}, kPast);
  // The placeholder recorded commit a but the ref now points at b. The pass must not delete a ref
  // whose value it did not expect, so it counts 0 and keeps the entry with its ref list.
  git(repo.path, {"update-ref", "refs/nostr/" + id, repo.b});
  EXPECT_EQ(f.run(), 0u);
  EXPECT_EQ(git::get_ref_commit(repo.path, "refs/nostr/" + id), repo.b);
  auto kept = f.purgatory.find_pr(id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->standard_refs.size(), 1u);
  EXPECT_TRUE(log.has_message("Failed to expire normal PR ref; retaining placeholder for retry"));
}

TEST(StandardPrRefExpiryTest, PlaceholdersNotDueAreLeftAlone) {
  Fixture f;
  auto repo = f.make_repo();
  std::string later = f.hold({{repo.owner, "demo", repo.a}}, std::chrono::steady_clock::now() + 600s);
  git(repo.path, {"update-ref", "refs/nostr/" + later, repo.a});
  // Overdue but without standard refs, so this pass has to skip it; the entry above is skipped
  // because it is not yet due.
  std::string no_refs = f.hold({}, kPast);
  EXPECT_EQ(f.run(), 0u);
  EXPECT_EQ(git::get_ref_commit(repo.path, "refs/nostr/" + later), repo.a);
  EXPECT_TRUE(f.purgatory.find_pr(later).has_value());
  EXPECT_TRUE(f.purgatory.find_pr(no_refs).has_value());
}

TEST(StandardPrRefExpiryTest, ContributorPlaceholderKeepsItsEntryWithoutRefs) {
  Fixture f;
  auto repo = f.make_repo();
  // With prs_scope set, the entry also serves as a contributor placeholder. The pass deletes the
  // standard ref and empties standard_refs, but the entry remains and the count is 0.
  std::string id = f.hold({{repo.owner, "demo", repo.a}}, kPast, PrsPlaceholderScope{repo.owner, "demo"});
  git(repo.path, {"update-ref", "refs/nostr/" + id, repo.a});
  EXPECT_EQ(f.run(), 0u);
  EXPECT_FALSE(git::get_ref_commit(repo.path, "refs/nostr/" + id).has_value());
  auto kept = f.purgatory.find_pr(id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->standard_refs.empty());
  EXPECT_TRUE(kept->prs_scope.has_value());
}

TEST(StandardPrRefExpiryTest, RefsInTwoRepositoriesOfDifferentOwnersAreBothExpired) {
  Fixture f;
  auto one = f.make_repo("demo");
  auto two = f.make_repo("demo");
  // The third item repeats the first. It must not make the pass fail, and three listed refs under
  // one id still count as one placeholder.
  std::string id = f.hold({{one.owner, "demo", one.a}, {two.owner, "demo", two.a}, {one.owner, "demo", one.a}}, kPast);
  git(one.path, {"update-ref", "refs/nostr/" + id, one.a});
  git(two.path, {"update-ref", "refs/nostr/" + id, two.a});
  EXPECT_EQ(f.run(), 1u);
  EXPECT_FALSE(git::get_ref_commit(one.path, "refs/nostr/" + id).has_value());
  EXPECT_FALSE(git::get_ref_commit(two.path, "refs/nostr/" + id).has_value());
}

}  // namespace
}  // namespace vesk::purgatory::expiry
