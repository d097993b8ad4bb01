/*
 * Runs the whole promotion of held events over real git repositories: events wait in purgatory
 * until the repository has what they name, then they are saved, broadcast and taken out of it. One
 * helper object ties together the data root, the database, the purgatory and the list of broadcast
 * ids. Tests put events in, make or fetch commits where needed, run a pass for a repository path
 * and then look at the places an event may have reached. Several run a further pass, to show that
 * a retry works or that nothing is done twice.
 */
#include "src/promotion/promotion.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "sync_fixture.hpp"
#include "tests/support/faulty_store.hpp"

using namespace sync_test;
namespace gs = vesk::git::sync;
namespace pg = vesk::purgatory;
namespace asio = boost::asio;
// Saves into a memory database, or fails every save while `fail_saves`.
using Store = vesk::testing::FaultyStore;

namespace {

template <class T>
T block_on(asio::awaitable<T> task) {
  platform::async::Runtime rt(2);
  return rt.block_on(std::move(task));
}


// A git data root with thin views, a store, a purgatory and a recorded
// broadcast.
struct World {
  TempDir dir;
  // Members are initialized in this order: root needs dir, and storage and purgatory need root.
  // Keep it when adding fields.
  fs::path root = dir.path;
  vesk::git::storage::LocalGitStorage storage{root};
  std::shared_ptr<Store> store = std::make_shared<Store>();
  pg::Purgatory purgatory{root.string()};
  std::mutex mu;
  std::vector<pn::EventId> broadcast;  // guarded by mu

  // The family key comes from the id alone, not the owner, so views of several owners or
  // submitters with one id belong to the same family.
  fs::path view(const pn::Keys& owner, const std::string& id = "repo") {
    auto path = owner_repo(root, owner, id);
    fs::create_directories(path.parent_path());
    auto key = *vesk::git::storage::FamilyKey::sha1(id);
    EXPECT_TRUE(storage.create_thin_view(key, path));
    return path;
  }
  fs::path prs_view(const pn::Keys& submitter, const std::string& id = "repo") {
    auto path = root / "prs" / submitter.public_key().hex() / (id + ".git");
    fs::create_directories(path.parent_path());
    auto key = *vesk::git::storage::FamilyKey::sha1(id);
    EXPECT_TRUE(storage.create_thin_view(key, path));
    return path;
  }
  gs::PromotionEnv env() {
    // Takes the lock because the call may come from a runtime thread. Tests read the vector
    // without it, but only after pass() has returned.
    auto record = [this](const pn::Event& ev) {
      std::lock_guard lock(mu);
      broadcast.push_back(ev.id);
      return true;
    };
    return gs::PromotionEnv{root, store, purgatory, record, nullptr};
  }
  gs::ProcessResult pass(const fs::path& repo) { return block_on(gs::process_newly_available_git_data(repo, {}, env())); }
  // Asks the inner database, past the layer that can fail saves. A failed lookup counts as not
  // stored.
  bool stored(const pn::Event& e) {
    auto r = block_on(store->inner->check_id(e.id));
    return r && *r == corvex::DatabaseEventStatus::Stored;
  }
  // Puts an event straight into the database, without holding or broadcasting it. ASSERT_TRUE
  // leaves only this method on failure, so the calling test goes on.
  void accept(const pn::Event& e) { ASSERT_TRUE(block_on(store->inner->save_event(e))); }
  bool state_held(const pn::Event& e, const std::string& id = "repo") {
    for (const auto& s : purgatory.find_state(id))
      if (s.event.id == e.id) return true;
    return false;
  }
};

pn::Event pr_event(const pn::Keys& author, const pn::Keys& owner, const std::string& commit,
                   const std::string& id = "repo") {
  return signed_event(author, 1618,
                      {{"a", "30617:" + owner.public_key().hex() + ":" + id}, {"c", commit}, {"subject", "fix"}});
}

}  // namespace

TEST(Promotion, HeldAnnouncementAndStatesArePromotedOnceObjectsArrive) {
  World w;
  auto owner = pn::Keys::generate();
  auto repo = w.view(owner);
  auto announcement = announcement_event(owner, "repo");
  w.purgatory.add_announcement(announcement, "repo", owner.public_key(), repo, {});
  auto c1 = make_commit(repo, "one");
  auto c2 = make_commit(repo, "two", c1);
  auto newer = state_event(owner, "repo", {{"refs/heads/main", c2}, {"refs/tags/v1", c1}}, 200, "ref: refs/heads/main");
  auto older = state_event(owner, "repo", {{"refs/heads/main", c1}, {"refs/heads/old", c1}}, 100);
  // The newest of the three, but its commit is absent. It must neither be applied nor hold back
  // the two older ones.
  auto waiting = state_event(owner, "repo", {{"refs/heads/main", std::string(40, 'a')}}, 300);
  // Held in another order than they were made.
  for (const auto* s : {&newer, &waiting, &older}) w.purgatory.add_state(*s, "repo", owner.public_key(), pg::EventSource::Direct);

  auto r = w.pass(repo);
  // The message after << is built only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.announcements_released, 1u);
  EXPECT_EQ(r.states_released, 2u);
  EXPECT_EQ(r.prs_released, 0u);
  // Held as 200, 300, 100 but sent as 100, 200: the announcement goes first, then the states by
  // time, whatever the order of adding.
  EXPECT_EQ(w.broadcast, (std::vector<pn::EventId>{announcement.id, older.id, newer.id}));
  EXPECT_TRUE(w.stored(announcement));
  EXPECT_TRUE(w.stored(newer));
  EXPECT_FALSE(w.purgatory.find_announcement(owner.public_key(), "repo"));
  EXPECT_FALSE(w.state_held(older));
  EXPECT_FALSE(w.state_held(newer));
  // The state naming a missing commit stays held, without an error.
  EXPECT_TRUE(w.state_held(waiting));

  EXPECT_EQ(ref_of(repo, "refs/heads/main"), c2);
  EXPECT_EQ(ref_of(repo, "refs/tags/v1"), c1);
  // Only the older state lists this branch, so its absence shows that the repository ends at the
  // newer one.
  EXPECT_EQ(ref_of(repo, "refs/heads/old"), "");
  EXPECT_EQ(git(repo, {"symbolic-ref", "HEAD"}), "refs/heads/main");

  // Nothing left to do: a second pass changes nothing.
  auto again = w.pass(repo);
  EXPECT_EQ(again.announcements_released + again.states_released + again.prs_released, 0u);
  EXPECT_TRUE(w.state_held(waiting));
}

TEST(Promotion, StateByAnOutsiderIsDroppedWithAnError) {
  World w;
  auto owner = pn::Keys::generate(), outsider = pn::Keys::generate();
  auto repo = w.view(owner);
  w.accept(announcement_event(owner, "repo"));
  // The commit is present, so the state is not merely waiting; the author's missing place in the
  // maintainer set is the one reason left to refuse it.
  auto c = make_commit(repo, "one");
  auto s = state_event(outsider, "repo", {{"refs/heads/main", c}});
  w.purgatory.add_state(s, "repo", outsider.public_key(), pg::EventSource::Direct);

  auto r = w.pass(repo);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_EQ(r.errors[0], "State event " + s.id.hex() + " rejected: author " + outsider.public_key().hex() +
                             " not in maintainer set");
  EXPECT_EQ(r.states_released, 0u);
  EXPECT_FALSE(w.state_held(s));
  EXPECT_FALSE(w.stored(s));
  EXPECT_EQ(ref_of(repo, "refs/heads/main"), "");
}

TEST(Promotion, FailedSavesKeepEventsHeld) {
  World w;
  auto owner = pn::Keys::generate();
  auto repo = w.view(owner);
  auto announcement = announcement_event(owner, "repo");
  w.purgatory.add_announcement(announcement, "repo", owner.public_key(), repo, {});
  // No commit was made in the repository: an announcement does not wait for one, so the save is
  // reached and fails.
  w.store->fail_saves = true;

  auto r = w.pass(repo);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("Failed to save announcement: Failed to save promoted event " +
                                      announcement.id.hex() + ": "))
      << r.errors[0];
  EXPECT_EQ(r.announcements_released, 0u);
  EXPECT_TRUE(w.purgatory.find_announcement(owner.public_key(), "repo"));
  EXPECT_TRUE(w.broadcast.empty());

  // Once the store works again, the next pass promotes it.
  w.store->fail_saves = false;
  EXPECT_EQ(w.pass(repo).announcements_released, 1u);
}

TEST(Promotion, PathsOutsideTheLayoutDoNothing) {
  World w;
  auto owner = pn::Keys::generate();
  auto repo = w.view(owner);
  w.purgatory.add_announcement(announcement_event(owner, "repo"), "repo", owner.public_key(), repo, {});
  // None fits the layout: the first lies outside the root, the second lacks the .git ending, and
  // the third has four parts below the root where pull request repositories have three.
  for (const fs::path& p : {w.dir.path.parent_path() / "elsewhere" / "x" / "repo.git", w.root / "npub1x" / "repo",
                            w.root / "a" / "b" / "c" / "repo.git"}) {
    auto r = w.pass(p);
    EXPECT_TRUE(r.errors.empty()) << p;
    EXPECT_EQ(r.announcements_released, 0u) << p;
  }
  // An owner directory that is no key: one error, and the other steps run.
  auto odd = w.root / "not-a-key" / "repo.git";
  fs::create_directories(odd);
  auto r = w.pass(odd);
  ASSERT_EQ(r.errors.size(), 1u);
  EXPECT_TRUE(r.errors[0].starts_with("Failed to parse owner pubkey: ")) << r.errors[0];
  EXPECT_TRUE(w.purgatory.find_announcement(owner.public_key(), "repo"));
}

TEST(Promotion, PullRequestWaitsForItsCommitAndReachesEveryTaggedOwner) {
  World w;
  // The owner lists m as a maintainer, and m's own announcement lists the
  // owner: both repositories serve pull requests that tag the owner.
  auto owner = pn::Keys::generate(), m = pn::Keys::generate(), contributor = pn::Keys::generate();
  auto owner_repo_path = w.view(owner);
  auto m_repo = w.view(m);
  w.accept(announcement_event(owner, "repo", {m.public_key().hex()}));
  w.accept(announcement_event(m, "repo", {owner.public_key().hex()}));
  auto prs = w.prs_view(contributor);

  // The commit is made in a scratch repository first, so its id is known
  // before the contributor pushes it.
  TempDir scratch;
  // This repository has its own directory outside the data root. Were the commit made in a view,
  // it would be in the shared family and the early pass could already find it.
  init_bare(scratch.path / "s.git");
  auto commit = make_commit(scratch.path / "s.git", "proposed change");
  auto pr = pr_event(contributor, owner, commit);
  w.purgatory.add_pr(pr, pr.id.hex(), commit, pg::EventSource::Direct);
  const std::string ref = "refs/nostr/" + pr.id.hex();

  auto early = w.pass(prs);
  EXPECT_EQ(early.prs_released, 0u);
  EXPECT_TRUE(early.errors.empty());
  EXPECT_TRUE(w.purgatory.find_pr(pr.id.hex()));

  // The contributor's push brings the commit.
  git(prs, {"fetch", "--quiet", (scratch.path / "s.git").string(), commit});
  auto r = w.pass(prs);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(r.prs_released, 1u);
  EXPECT_FALSE(w.purgatory.find_pr(pr.id.hex()));
  EXPECT_TRUE(w.stored(pr));
  EXPECT_EQ(w.broadcast, std::vector<pn::EventId>{pr.id});
  for (const auto& repo : {owner_repo_path, m_repo, prs}) EXPECT_EQ(ref_of(repo, ref), commit) << repo;
  // Both tagged owners through the ref sync, the source, and the mirror
  // into the owner's announced repository.
  EXPECT_EQ(r.refs_created, 4u);
  // The ref sync reports two repositories and the mirror one more; the source is not counted. So
  // four refs are counted over three repositories, the owner's twice.
  EXPECT_EQ(r.repos_synced, 3u);
}
