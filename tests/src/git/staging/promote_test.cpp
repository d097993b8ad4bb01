#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"
#include "src/git/commands.hpp"
#include "src/git/staging/promote.hpp"
#include "src/git/staging/stage.hpp"
#include "src/git/staging/view.hpp"
#include "src/git/storage/write_lease.hpp"
#include "staging_fixture.hpp"

using namespace vesk::git::staging;
using namespace vesk::testing;
namespace fs = std::filesystem;
namespace storage = vesk::git::storage;

namespace {

// A runtime per task: a Runtime runs one top-level task.
template <class T>
T block_on(boost::asio::awaitable<T> task) {
  platform::async::Runtime rt(2);
  return rt.block_on(std::move(task));
}

bool has_ref(const fs::path& repo, const std::string& ref) {
  return vesk::git::get_ref_commit(repo, ref).has_value();
}

// A commit whose parent does not exist anywhere: present, but its history
// can never be copied.
std::string broken_commit(const fs::path& repo) {
  auto blob = git(repo, {"hash-object", "-w", "--stdin"}, std::string("broken\n"));
  auto tree = git(repo, {"mktree"}, "100644 blob " + blob + "\tf\n");
  std::string body = "tree " + tree + "\nparent " + std::string(40, '1') +
                     "\nauthor t <t@x> 1 +0000\ncommitter t <t@x> 1 +0000\n\nbroken\n";
  return git(repo, {"hash-object", "-t", "commit", "-w", "--stdin"}, body);
}

}  // namespace

TEST(StagedPush, ObjectsStayInTheViewUntilTheTipIsAccepted) {
  StagingRoot s;
  std::string ref = "refs/nostr/" + event_id('d');
  ASSERT_TRUE(stage_upload(s.view, {}, {Tip::make(ref, std::string(40, '0'))}));
  // The push itself: objects land in the view, the ref points at them.
  auto base = s.commit_in(s.view, "base");
  auto tip = s.commit_in(s.view, "tip", base);
  ASSERT_TRUE(vesk::git::update_ref(s.view, ref, tip));
  ASSERT_TRUE(stage_upload(s.view, {}, {Tip::make(ref, tip)}));

  EXPECT_FALSE(has_object(s.family, tip));
  EXPECT_TRUE(holds_history(s.view, tip));
  auto kept = compact(s.view);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(*kept, Compaction::Retained);
  EXPECT_FALSE(has_object(s.family, tip));
  EXPECT_FALSE(has_object(s.family, base));
  EXPECT_TRUE(has_object(s.view, tip));

  auto promoted = block_on(promote_accepted(s.view, Tip::make(ref, tip)));
  ASSERT_TRUE(promoted) << promoted.error().display();
  EXPECT_TRUE(has_object(s.family, tip));
  EXPECT_TRUE(has_object(s.family, base));
  EXPECT_TRUE(has_ref(s.family, storage::internal_ref_name(storage::kRetainedPrefix, ref, tip)));
  EXPECT_TRUE(has_ref(s.family, storage::internal_ref_name(storage::kBasesPrefix, ref, tip)));

  auto done = compact(s.view);
  ASSERT_TRUE(done) << done.error().display();
  EXPECT_EQ(*done, Compaction::Complete);
  EXPECT_FALSE(is_staged(s.view));
  auto view = **View::resolve(s.view);
  EXPECT_FALSE(*has_local_objects(view));
  EXPECT_EQ(vesk::git::get_ref_commit(s.view, ref), tip);
  git(s.view, {"fsck", "--no-dangling", "--connectivity-only"});
}

TEST(PromoteResolved, HistoryAlreadyInFamilyRunsNoFetchButInstallsBothRefs) {
  StagingRoot s;
  auto c = s.commit_in(s.family, "in family");
  auto view = **View::resolve(s.view);
  view.view = s.dir.path / "no-such-view";  // a fetch from here would fail
  auto tips = std::vector<Tip>{Tip::make("refs/heads/main", c), Tip::make("refs/tags/v1", c)};
  auto r = promote_resolved(view, tips);
  ASSERT_TRUE(r) << r.error().display();
  for (const auto& t : tips)
    for (auto prefix : {storage::kRetainedPrefix, storage::kBasesPrefix})
      EXPECT_TRUE(has_ref(s.family, storage::internal_ref_name(prefix, t.reference, c))) << t.reference;

  auto bad = promote_resolved(view, {Tip::make("refs/heads/main", "main")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid staged object ID");
  EXPECT_TRUE(promote_resolved(view, {}));
}

TEST(PromoteState, TipsFromBranchesAndTagsWithoutSymbolicTargets) {
  vesk::nostr::events::RepositoryState state;
  state.branches = {{"main", std::string(40, 'a')}, {"alias", "ref: refs/heads/main"}};
  state.tags = {{"v1", std::string(40, 'b')}};
  EXPECT_EQ(state_tips(state), (std::vector<Tip>{Tip::make("refs/heads/main", std::string(40, 'a')),
                                                 Tip::make("refs/tags/v1", std::string(40, 'b'))}));
}

TEST(PromoteAcceptedTips, UnstagedViewSucceedsWithoutTouchingTheFamily) {
  StagingRoot s;
  auto c = s.commit_in(s.view, "not staged");
  auto r = block_on(promote_accepted(s.view, Tip::make("refs/heads/main", c)));
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_FALSE(has_object(s.family, c));
}

TEST(SettleResolved, DropsTipsThatNeverArrivedAndKeepsFailuresOwed) {
  StagingRoot s;
  auto good = s.commit_in(s.view, "good");
  auto broken = broken_commit(s.view);
  auto never = std::string(40, '7');
  std::string pr_ref = "refs/nostr/" + event_id('c');
  ASSERT_TRUE(stage_upload(s.view,
                           {Tip::make("refs/heads/main", good), Tip::make("refs/heads/broken", broken),
                            Tip::make("refs/heads/lost", never)},
                           {Tip::make(pr_ref, good)}));
  auto view = **View::resolve(s.view);
  {
    // A damaged record: an "oid" that git would read as an option.
    auto record = **view.load();
    record.owed.push_back(Tip::make("refs/heads/odd", "--batch-all-objects"));
    ASSERT_TRUE(view.save(record));
  }
  auto left = settle_resolved(view);
  ASSERT_TRUE(left) << left.error().display();
  EXPECT_EQ(*left, 1u);
  EXPECT_TRUE(has_object(s.family, good));
  EXPECT_EQ(view.load()->value().owed, std::vector<Tip>{Tip::make("refs/heads/broken", broken)});

  // The pending upload's ref never existed in the view: compaction drops it
  // before it fails on the owed tip.
  auto c = compact(s.view);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "1 signed tips are still owed to the family");
  auto record = **view.load();
  EXPECT_TRUE(record.pending.empty());
  EXPECT_EQ(record.owed.size(), 1u);
}
