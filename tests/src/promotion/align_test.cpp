/*
 * Checks how the newest repository state is picked among authorized keys, and how a bare
 * repository's refs are then made to match a state. The first test compares generated events in
 * memory. The others run the alignment on disk and look at the repository itself besides the
 * returned counts, so a count that disagrees with the refs shows up. The fixture builds the same
 * starting refs for each test that uses it, and the expected counts are derived from that list.
 */
#include "src/promotion/align.hpp"

#include <gtest/gtest.h>

#include "src/git/commands.hpp"
#include "sync_fixture.hpp"

using namespace sync_test;
namespace gs = vesk::git::sync;

namespace {

ev::RepositoryState at(const pn::Keys& k, pn::Timestamp t) { return state(k, "repo", {}, t); }

}  // namespace

TEST(LatestAuthorizedState, NewnessAmongAuthorizedKeys) {
  auto m = pn::Keys::generate(), n = pn::Keys::generate(), outsider = pn::Keys::generate();
  std::vector<std::string> keys{m.public_key().hex(), n.public_key().hex()};
  // The outsider's state has the highest time here, 9999, so it would win if the key check were
  // left out or made after the time comparison.
  auto s100 = at(m, 100), s200 = at(n, 200), far_newer = at(outsider, 9999);
  // Two states at one time: the smaller id is the newer.
  auto t1 = at(m, 300), t2 = at(n, 300);
  // Both keys are random, so which id comes out smaller changes from run to run. The swap fixes
  // the roles: t1 has the smaller id.
  if (t2.event.id < t1.event.id) std::swap(t1, t2);

  EXPECT_EQ(gs::latest_authorized_state({}, keys), nullptr);
  EXPECT_EQ(gs::latest_authorized_state({far_newer}, keys), nullptr);
  std::vector<ev::RepositoryState> stored{s100, far_newer, s200};
  EXPECT_EQ(gs::latest_authorized_state(stored, keys)->event.id, s200.event.id);
  std::vector<ev::RepositoryState> tied{t2, s200, t1};
  EXPECT_EQ(gs::latest_authorized_state(tied, keys)->event.id, t1.event.id);

  struct Case {
    const char* name;
    const ev::RepositoryState& state;
    const std::vector<ev::RepositoryState>& stored;
    bool latest;
  } cases[] = {
      {"older than the latest", s100, stored, false},
      {"the latest itself", s200, stored, true},
      {"newer than every authorized", t1, stored, true},
      {"equal time, smaller id", t1, tied, true},
      {"equal time, greater id", t2, tied, false},
  };
  // The state asked about need not be stored: t1 at 300 is not in the first list, whose newest
  // authorized time is 200, and still counts as the latest.
  for (const auto& c : cases) EXPECT_EQ(gs::is_latest_authorized_state(c.state, keys, c.stored), c.latest) << c.name;
  // Nothing authorized: anything is the latest, even an outsider's old state.
  EXPECT_TRUE(gs::is_latest_authorized_state(at(outsider, 1), keys, {far_newer}));
}

struct AlignFixture : ::testing::Test {
  TempDir dir;
  fs::path repo = dir.path / "repo.git";
  std::string c1, c2, c3;
  std::string pr_ref = "refs/nostr/" + std::string(64, 'e');
  pn::Keys author = pn::Keys::generate();
  void SetUp() override {
    init_bare(repo);
    c1 = make_commit(repo, "one");
    c2 = make_commit(repo, "two", c1);
    c3 = make_commit(repo, "three", c2);
    // Four branches and two tags are open to alignment, the seventh ref is not. No ref points at
    // c3, yet its object is in the repository, which is what lets a state move main to it.
    for (auto [ref, oid] : std::vector<std::pair<std::string, std::string>>{
             {"refs/heads/main", c1},
             {"refs/heads/stale", c1},
             {"refs/heads/keep-old", c1},
             {"refs/heads/sym", c1},
             {"refs/tags/v1", c2},
             {"refs/tags/gone", c1},
             {pr_ref, c1}})
      git(repo, {"update-ref", ref, oid});
  }
  std::size_t ref_count() { return vesk::git::list_refs(repo)->size(); }
};

TEST_F(AlignFixture, MakesBranchesAndTagsExactlyTheState) {
  const std::string missing(40, 'd');
  auto s = state(author, "repo",
                 {{"refs/heads/main", c3},          // moved
                  {"refs/heads/feature", c2},       // created
                  {"refs/heads/keep-old", missing}, // commit absent: left at c1
                  {"refs/heads/sym", "ref: refs/heads/main"},  // symbolic: neither written nor deleted
                  {"refs/heads/v1", c1},            // a branch named like a tag
                  {"refs/tags/v1", c2}},            // already there: untouched
                 1000, "ref: refs/heads/feature");
  auto r = gs::align_repository_with_state(repo, s);
  // tags/v1 already equals c2 and adds to no count. keep-old and sym add to none either, because
  // being listed is enough to save a branch from deletion even when its value cannot be written.
  EXPECT_EQ(r.refs_created, 2u);  // feature, heads/v1
  EXPECT_EQ(r.refs_updated, 1u);  // main
  EXPECT_EQ(r.refs_deleted, 2u);  // stale, tags/gone
  EXPECT_TRUE(r.head_set);
  EXPECT_EQ(ref_of(repo, "refs/heads/main"), c3);
  EXPECT_EQ(ref_of(repo, "refs/heads/feature"), c2);
  EXPECT_EQ(ref_of(repo, "refs/heads/keep-old"), c1);
  EXPECT_EQ(ref_of(repo, "refs/heads/sym"), c1);
  EXPECT_EQ(ref_of(repo, "refs/heads/v1"), c1);
  EXPECT_EQ(ref_of(repo, "refs/tags/v1"), c2);
  EXPECT_EQ(ref_of(repo, "refs/heads/stale"), "");
  EXPECT_EQ(ref_of(repo, "refs/tags/gone"), "");
  EXPECT_EQ(ref_of(repo, pr_ref), c1);
  EXPECT_EQ(git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/feature");

  // Aligning again changes nothing.
  auto again = gs::align_repository_with_state(repo, s);
  // keep-old and sym still differ from the state at this point, so a ref that is skipped must not
  // be counted as updated.
  EXPECT_EQ(again.refs_created + again.refs_updated + again.refs_deleted, 0u);
}

TEST_F(AlignFixture, EmptyStateDeletesOnlyBranchesAndTags) {
  auto r = gs::align_repository_with_state(repo, state(author, "repo", {}));
  // main, stale, keep-old and sym plus the tags v1 and gone make six; the ref under refs/nostr is
  // the one left.
  EXPECT_EQ(r.refs_deleted, 6u);
  EXPECT_EQ(ref_count(), 1u);
  EXPECT_EQ(ref_of(repo, pr_ref), c1);
}

TEST_F(AlignFixture, HeadOnlyFollowsAListedBranchWithItsCommit) {
  const std::string missing(40, 'd');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> refs;
    std::string head;
    bool head_set;
  } cases[] = {
      {"commit absent", {{"refs/heads/dev", missing}}, "ref: refs/heads/dev", false},
      {"head below tags", {{"refs/heads/main", c1}, {"refs/tags/t", c1}}, "ref: refs/tags/t", false},
      {"head branch not listed", {{"refs/heads/main", c1}}, "ref: refs/heads/other", false},
      {"no head", {{"refs/heads/main", c1}}, "", false},
  };
  for (const auto& c : cases) {
    // HEAD is put back before each case, so a change made by one case cannot carry over into the
    // next. No case lists keep-old, so it may be deleted by then, but symbolic-ref accepts a
    // branch that does not exist.
    git(repo, {"symbolic-ref", "HEAD", "refs/heads/keep-old"});
    auto r = gs::align_repository_with_state(repo, state(author, "repo", c.refs, 1000, c.head));
    EXPECT_EQ(r.head_set, c.head_set) << c.name;
    EXPECT_EQ(git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/keep-old") << c.name;
  }
}

TEST(Align, MissingRepositoryIsLeftAlone) {
  TempDir dir;
  auto r = gs::align_repository_with_state(dir.path / "absent.git",
                                           state(pn::Keys::generate(), "repo", {{"refs/heads/main", std::string(40, 'a')}}));
  EXPECT_EQ(r.refs_created + r.refs_updated + r.refs_deleted, 0u);
  EXPECT_FALSE(r.head_set);
  EXPECT_FALSE(fs::exists(dir.path / "absent.git"));
}
