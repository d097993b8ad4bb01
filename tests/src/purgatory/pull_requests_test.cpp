/*
 * Exercises held pull requests, which exist either as a full event or as a placeholder made by a
 * git push that came before its event. Sequences of operations on one id show which fields survive
 * when pushes and events meet and when the expiry starts anew. Further tests cover the fetch
 * queue, which events fill and placeholders do not, and the rebuilding of placeholders after a
 * restart from a wall-clock deadline. The last test does the same through repository paths, which
 * tell an owner's repository from a contributor's.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/nostr/nip19.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/purgatory/upload_placeholder_recovery.hpp"

namespace vesk::purgatory {
namespace {

namespace pn = platform::nostr;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

pn::PublicKey key(char c) { return *pn::PublicKey::from_hex(std::string(64, c)); }
const std::string K = std::string(64, 'e');  // the event id every case works on

// An empty identifier leaves out the a tag, so the event then names no repository. The source that
// the entry records is the one passed to add_pr.
pn::Event pr(EventSource = EventSource::Direct, std::string identifier = "repo") {
  pn::Event e;
  e.id = *pn::EventId::from_hex(K);
  e.kind = 1618;
  if (!identifier.empty()) e.tags = {{"a", "30617:" + std::string(64, '9') + ":" + identifier}};
  return e;
}

// The cast truncates toward zero, so an expiry set to 1800 s ahead reads as 1799 a moment later.
// That is why the tests compare against bounds instead of exact values.
long secs_from_now(MonoTime t) { return std::chrono::duration_cast<seconds>(t - Clock::now()).count(); }

// Each case runs a sequence of operations on one key and checks the entry.
TEST(HeldPullRequestsTest, HoldPlaceholderAndUpgradeSequences) {
  using Op = std::function<void(Purgatory&)>;
  // Both event operations use the same event and commit, so a change of source can come only from
  // the upgrade.
  const Op sync_event = [](Purgatory& p) { p.add_pr(pr(), K, "commit-ev", EventSource::Sync); };
  const Op direct_event = [](Purgatory& p) { p.add_pr(pr(), K, "commit-ev", EventSource::Direct); };
  // The returned operations capture by value because they run after the builder's parameters are
  // gone.
  auto standard = [](char owner, std::string identifier, std::string commit) -> Op {
    return [=](Purgatory& p) { p.add_standard_pr_placeholder(K, commit, key(owner), identifier); };
  };
  auto contributor = [](char submitter, std::string commit) -> Op {
    return [=](Purgatory& p) { p.add_prs_pr_placeholder(K, commit, key(submitter), "repo"); };
  };
  // Ages the entry by 100 s so that a later expiry reset shows.
  const Op age = [](Purgatory& p) { p.prs().modify(K, [](PrPurgatoryEntry& e) { e.expires_at -= seconds(100); }); };

  struct Case {
    const char* name;
    std::vector<Op> ops;
    bool has_event;
    std::string commit;
    EventSource source;
    std::vector<StandardPrRef> refs;
    std::optional<PrsPlaceholderScope> scope;
    bool fresh_expiry;  // expires about 1800 s from now rather than 1700 s
  };
  // The entry's own commit and the commits in its refs move separately. After standard pushes of
  // c1 and c2 to one repository the entry still says c1 while its ref says c2. A contributor push
  // of c2 after a standard c1 does the reverse: the entry says c2 and the ref keeps c1. An event
  // replaces the entry's commit in either case, and drops a contributor scope but not the refs.
  const Case cases[] = {
      {"sync event then direct upgrades", {sync_event, age, direct_event}, true, "commit-ev", EventSource::Direct, {},
       {}, true},
      {"sync event twice stays", {sync_event, age, sync_event}, true, "commit-ev", EventSource::Sync, {}, {}, false},
      {"direct then sync stays", {direct_event, age, sync_event}, true, "commit-ev", EventSource::Direct, {}, {},
       false},
      {"event takes over a placeholder and keeps its pushed refs",
       {standard('1', "repo", "c1"), age, sync_event},
       true, "commit-ev", EventSource::Sync, {{key('1'), "repo", "c1"}}, {}, true},
      {"event takes over a contributor placeholder and drops its scope",
       {contributor('5', "c1"), age, direct_event},
       true, "commit-ev", EventSource::Direct, {}, {}, true},
      {"two pushes to one repository keep the later commit",
       {standard('1', "repo", "c1"), age, standard('1', "repo", "c2")},
       false, "c1", EventSource::Direct, {{key('1'), "repo", "c2"}}, {}, true},
      {"pushes to two repositories in push order",
       {standard('1', "repo", "c1"), standard('2', "repo", "c2"), standard('1', "fork", "c3")},
       false, "c1", EventSource::Direct,
       {{key('1'), "repo", "c1"}, {key('2'), "repo", "c2"}, {key('1'), "fork", "c3"}}, {}, true},
      {"standard push after a contributor push keeps scope and first commit",
       {contributor('5', "c1"), age, standard('1', "repo", "c2")},
       false, "c1", EventSource::Direct, {{key('1'), "repo", "c2"}}, PrsPlaceholderScope{key('5'), "repo"}, true},
      {"contributor push after a standard push keeps the standard ref",
       {standard('1', "repo", "c1"), age, contributor('5', "c2")},
       false, "c2", EventSource::Direct, {{key('1'), "repo", "c1"}}, PrsPlaceholderScope{key('5'), "repo"}, true},
      {"standard push on a held event changes nothing",
       {sync_event, age, standard('1', "repo", "c2")},
       true, "commit-ev", EventSource::Sync, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Purgatory p("/g");
    for (const auto& op : c.ops) op(p);
    auto e = p.find_pr(K);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->event.has_value(), c.has_event);
    EXPECT_EQ(e->commit, c.commit);
    EXPECT_EQ(e->source, c.source);
    EXPECT_EQ(e->standard_refs, c.refs);
    EXPECT_EQ(e->prs_scope, c.scope);
    // A new entry lasts 1800 s and the age step takes off 100. An operation that resets the expiry
    // therefore leaves at least 1790, and one that does not leaves at most 1700, so the two
    // outcomes cannot be confused.
    const long left = secs_from_now(e->expires_at);
    if (c.fresh_expiry)
      EXPECT_GE(left, 1790);
    else
      EXPECT_LE(left, 1700);
  }
}

TEST(HeldPullRequestsTest, NewEventQueuesItsRepositoryAndRemovalForgetsIt) {
  Purgatory p("/g");
  p.add_pr(pr(EventSource::Direct, ""), K, "c1", EventSource::Direct);
  EXPECT_TRUE(p.find_pr(K));
  EXPECT_TRUE(p.sync_queue().empty());  // names no repository
  p.remove_pr(K);
  EXPECT_FALSE(p.find_pr(K));
  // Removing an id that is no longer held has to be harmless.
  p.remove_pr(K);

  p.add_pr(pr(), K, "c1", EventSource::Sync);
  auto queued = p.sync_queue().get("repo");
  ASSERT_TRUE(queued);
  // The first fetch is put off by about three minutes instead of being due at once.
  EXPECT_GE(secs_from_now(queued->next_attempt), 170);
  // Placeholders never queue a fetch; the event that takes one over does.
  p.add_standard_pr_placeholder(std::string(64, 'f'), "c2", key('1'), "elsewhere");
  EXPECT_FALSE(p.sync_queue().contains("elsewhere"));
  p.remove_pr(K);
  p.add_standard_pr_placeholder(K, "c1", key('1'), "repo");
  // Clears the queue so that the entry found below can come only from the event that takes over
  // the placeholder.
  p.sync_queue().erase("repo");
  p.add_pr(pr(), K, "c1", EventSource::Direct);
  EXPECT_TRUE(p.sync_queue().contains("repo"));
}

TEST(HeldPullRequestsTest, RecoveryAfterRestartHonoursTheUploadDeadline) {
  // Deadlines arrive as wall-clock times because a steady clock has no meaning across a restart;
  // recovery converts them to the steady clock that entries use.
  const auto wall = std::chrono::system_clock::now();
  {
    Purgatory p("/g");
    // The flag selects the kind of placeholder: false records the key as owner in a standard ref,
    // true records it as submitter in the contributor scope.
    p.recover_upload_placeholder(K, "c1", key('1'), "repo", false, wall - seconds(10));
    auto e = p.find_pr(K);
    ASSERT_TRUE(e);
    EXPECT_LE(e->expires_at, Clock::now());  // due at once
    EXPECT_EQ(e->standard_refs, (std::vector<StandardPrRef>{{key('1'), "repo", "c1"}}));
    EXPECT_FALSE(e->prs_scope);
  }
  {
    Purgatory p("/g");
    p.recover_upload_placeholder(K, "c1", key('5'), "repo", true, wall + seconds(600));
    auto e = p.find_pr(K);
    ASSERT_TRUE(e);
    const long left = secs_from_now(e->expires_at);
    EXPECT_GE(left, 590);
    // The wall clock was read before the recovery, so the time left can only have shrunk below
    // 600.
    EXPECT_LE(left, 600);
    EXPECT_EQ(e->prs_scope, (PrsPlaceholderScope{key('5'), "repo"}));
    EXPECT_TRUE(e->standard_refs.empty());
  }
  {
    // A placeholder already held with a later expiry keeps it.
    Purgatory p("/g");
    p.add_standard_pr_placeholder(K, "c0", key('2'), "repo");
    // Only the expiry is protected. The 60 s deadline would shorten the 1800 s already granted, so
    // the later one stays, while the ref of owner 1 is added beside that of owner 2.
    p.recover_upload_placeholder(K, "c1", key('1'), "repo", false, wall + seconds(60));
    auto e = p.find_pr(K);
    EXPECT_GE(secs_from_now(e->expires_at), 1790);
    EXPECT_EQ(e->standard_refs.size(), 2u);
  }
  {
    // A held event is left alone.
    Purgatory p("/g");
    p.add_pr(pr(), K, "commit-ev", EventSource::Direct);
    // Copied before the recovery so that the expiry can be compared exactly; a deadline already
    // past must not make a held event due.
    const auto before = *p.find_pr(K);
    p.recover_upload_placeholder(K, "c1", key('1'), "repo", false, wall - seconds(10));
    auto e = p.find_pr(K);
    EXPECT_TRUE(e->event);
    EXPECT_TRUE(e->standard_refs.empty());
    EXPECT_EQ(e->expires_at, before.expires_at);
  }
}

}  // namespace
}  // namespace vesk::purgatory

namespace vesk::purgatory {
namespace {

// An npub directory directly under the git root marks an owner's repository, while prs followed by
// a hex key marks a contributor's. The identifier is the last component without its .git suffix.
TEST(UploadRecoveryTest, ViewPathTellsOwnerFromContributorRepositories) {
  Purgatory p("/data/git");
  PurgatoryUploadRecovery recovery(p);
  const auto later = std::chrono::system_clock::now() + std::chrono::seconds(600);
  const std::string npub = platform::nostr::encode_npub(key('1'));

  ASSERT_TRUE(recovery.recover_upload_placeholder("/data/git/" + npub + "/repo.git", K, "c1", later));
  EXPECT_EQ(p.find_pr(K)->standard_refs, (std::vector<StandardPrRef>{{key('1'), "repo", "c1"}}));

  const std::string other(64, 'f');
  ASSERT_TRUE(recovery.recover_upload_placeholder("/data/git/prs/" + std::string(64, '5') + "/repo.git", other, "c2",
                                                  later));
  EXPECT_EQ(p.find_pr(other)->prs_scope, (PrsPlaceholderScope{key('5'), "repo"}));

  // Each path breaks one rule: it lies outside the git root, lacks the .git suffix, names no valid
  // key after prs, or is nested too deep.
  const std::vector<std::string> refused = {"/elsewhere/" + npub + "/repo.git", "/data/git/" + npub + "/repo",
                                           "/data/git/prs/xyz/repo.git", "/data/git/a/b/c/d.git"};
  for (const auto& view : refused)
    EXPECT_FALSE(recovery.recover_upload_placeholder(view, std::string(64, 'a'), "c3", later)) << view;
  EXPECT_FALSE(recovery.recover_upload_placeholder("/data/git/" + npub + "/repo.git", "not-an-id", "c3", later));
  // Just the two accepted calls left an entry, so a refusal holds nothing.
  EXPECT_EQ(p.all_prs().size(), 2u);
}

}  // namespace
}  // namespace vesk::purgatory
