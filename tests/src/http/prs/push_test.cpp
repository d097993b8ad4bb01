// The contributor push's ref rule, and the check after git has written the
// refs: what fits stays, an unknown id is held for this contributor
// repository only, and a ref that contradicts its event goes while the
// event stays.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/http/prs/push.hpp"
#include "src/http/prs/push_stream.hpp"
#include "tests/src/git/git_fixture.hpp"

namespace pn = platform::nostr;
namespace pg = vesk::purgatory;
namespace receive = vesk::quorl06::receive;
using vesk::git::authorization::PrsScope;
using vesk::quorl06::receive::RefUpdate;
using vesk::testing::git;
using vesk::testing::SampleRepo;

namespace {

const std::string kZero(40, '0');

// A made-up id that no signed event in these tests has. The letter must be a lower-case hex digit
// for the ref to be well formed.
std::string id_of(char c) { return std::string(64, c); }
std::string ref_of(char c) { return "refs/nostr/" + id_of(c); }

// The order of the members matters: clone_url is built from submitter, and scope from both.
// Members are initialised in the order of declaration, so moving scope up would have it read
// members that do not exist yet.
struct Bench {
  platform::async::Runtime rt{1};
  SampleRepo sample;
  pellam::MemoryDatabase db{pellam::MemoryStore::make_default()};
  pg::Purgatory purgatory{"/nonexistent"};
  pn::Keys owner = pn::Keys::generate();
  pn::Keys submitter = pn::Keys::generate();
  std::string clone_url = "https://localhost/prs/" + pn::encode_npub(submitter.public_key()) + "/repo.git";
  // The predicate keeps its own copy of the address, so it does not depend on where the bench
  // lives.
  PrsScope scope{submitter.public_key(), "repo", [url = clone_url](std::string_view u) { return u == url; }};
  std::string earlier, pushed;  // two commits

  Bench() {
    earlier = sample.commit;
    // commit-tree makes a child of the first commit and moves no ref, so the repository holds both
    // commits and each test sets its refs itself.
    pushed = git(sample.repo, {"commit-tree", sample.tree, "-p", earlier, "-m", "second"});
  }

  // The event names its commit in the c tag. That is the value a pushed ref has to agree with.
  pn::Event pr(const std::string& commit) {
    return *pn::EventBuilder(1618, "")
                .tags({{"a", "30617:" + owner.public_key().hex() + ":repo"}, {"c", commit}, {"clone", clone_url}})
                .sign(submitter);
  }
  void store(const pn::Event& e) {
    auto saved = rt.block_on(db.save_event(e));
    ASSERT_TRUE(saved);
  }
  // An entry with an event is a signed pull request that waits for its commit; placeholder() makes
  // the opposite, a commit that waits for its event.
  void hold(const pn::Event& e, const std::string& commit) {
    pg::PrPurgatoryEntry held;
    held.event = e;
    held.commit = commit;
    purgatory.hold_pr(e.id.hex(), held);
  }
  void placeholder(char c, const std::string& commit, std::optional<pg::PrsPlaceholderScope> scope) {
    pg::PrPurgatoryEntry p;
    p.commit = commit;
    p.prs_scope = std::move(scope);
    purgatory.hold_pr(id_of(c), p);
  }
  // Sets the ref as git would have, then checks the update.
  void landed(const std::vector<RefUpdate>& updates) {
    // A deletion is skipped, as its ref was never set here. The others are written first because
    // the check runs after git has accepted the push.
    for (const auto& u : updates)
      if (u.new_oid != kZero) git(sample.repo, {"update-ref", u.ref_name, u.new_oid});
    rt.block_on(receive::post_push_validate(updates, sample.repo, scope, db, purgatory));
  }
  // for-each-ref prints nothing for a ref that does not exist, so a deleted ref reads as an empty
  // string and not as a failed command.
  std::string at(const std::string& ref) {
    return git(sample.repo, {"for-each-ref", "--format=%(objectname)", ref});
  }
  pg::PrsPlaceholderScope ours() const { return {submitter.public_key(), "repo"}; }
};

}  // namespace

TEST(PrsRefRule, TakesOnlyLowerCaseEventIdsUnderRefsNostr) {
  // An empty reason means that the ref is allowed. The rows sit at the edges: "refs/nost" is
  // shorter than the prefix itself, 63 and 65 characters lie on both sides of the length, and g is
  // the first letter after the hex digits.
  const struct {
    std::string ref;
    std::optional<std::string> reason;
  } cases[] = {
      {ref_of('a'), std::nullopt},
      {"refs/nostr/" + std::string(32, '0') + std::string(32, 'f'), std::nullopt},
      {"refs/heads/main", "ref refs/heads/main is outside refs/nostr/"},
      {"refs/nost", "ref refs/nost is outside refs/nostr/"},
      {"refs/nostr/", "event-id segment of refs/nostr/ is 0 chars, expected 64"},
      {"refs/nostr/" + std::string(63, 'a'), "event-id segment of refs/nostr/" + std::string(63, 'a') + " is 63 chars, expected 64"},
      {"refs/nostr/" + std::string(65, 'a'), "event-id segment of refs/nostr/" + std::string(65, 'a') + " is 65 chars, expected 64"},
      {"refs/nostr/" + std::string(64, 'A'), "event-id segment of refs/nostr/" + std::string(64, 'A') + " is not lowercase hex"},
      {"refs/nostr/" + std::string(63, 'a') + "g", "event-id segment of refs/nostr/" + std::string(63, 'a') + "g is not lowercase hex"},
  };
  for (const auto& c : cases) EXPECT_EQ(receive::invalid_ref_reason(c.ref), c.reason) << c.ref;
}

TEST(PostPushValidate, KeepsWhatFitsAndHoldsAnUnknownIdForThisRepositoryOnly) {
  Bench b;
  const auto stored = b.pr(b.pushed);
  b.store(stored);
  // Held at the earlier commit, so the test can see that the entry moves on to the pushed one.
  b.placeholder('b', b.earlier, b.ours());
  // This entry belongs to the owner's repository, not to a contributor's. The push may land on its
  // id but must not claim it.
  b.purgatory.add_standard_pr_placeholder(id_of('c'), b.pushed, b.owner.public_key(), "repo");
  const std::string stored_ref = "refs/nostr/" + stored.id.hex();
  // One call covers each way to fit: an unknown id, a placeholder of this scope, one of an owner
  // repository, a stored event with the same commit, and a deletion.
  b.landed({{kZero, b.pushed, ref_of('a')},
            {b.earlier, b.pushed, ref_of('b')},
            {kZero, b.pushed, ref_of('c')},
            {kZero, b.pushed, stored_ref},
            {b.pushed, kZero, ref_of('d')}});

  // Unknown: a placeholder of this scope at the pushed commit.
  auto a = b.purgatory.find_pr(id_of('a'));
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->event);
  EXPECT_EQ(a->commit, b.pushed);
  EXPECT_EQ(a->prs_scope, b.ours());
  // This scope's own placeholder follows the ref.
  EXPECT_EQ(b.purgatory.find_pr(id_of('b'))->commit, b.pushed);
  // An owner repository's placeholder is not taken over by an anonymous push.
  auto c = b.purgatory.find_pr(id_of('c'));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->prs_scope);
  // The push neither added a scope nor touched the owner repository's claim on the entry.
  EXPECT_EQ(c->standard_refs.size(), 1u);
  // A stored event needs no entry; a deletion records nothing.
  EXPECT_FALSE(b.purgatory.find_pr(stored.id.hex()));
  EXPECT_FALSE(b.purgatory.find_pr(id_of('d')));
  for (const auto& ref : {ref_of('a'), ref_of('b'), ref_of('c'), stored_ref}) EXPECT_EQ(b.at(ref), b.pushed) << ref;
}

TEST(PostPushValidate, DeletesRefsThatContradictTheirEventAndKeepsTheEvent) {
  Bench b;
  // The event names the earlier commit while its ref is pushed at the later one, which is the
  // contradiction.
  const auto stored = b.pr(b.earlier);
  b.store(stored);
  // The text "held" sets this event apart: an event id is a hash that covers the content, so the
  // two get different ids even with equal tags and the same timestamp.
  const auto held_other = *pn::EventBuilder(1618, "held")
                               .tags({{"a", "30617:" + b.owner.public_key().hex() + ":repo"},
                                      {"c", b.earlier},
                                      {"clone", b.clone_url}})
                               .sign(b.submitter);
  b.hold(held_other, b.earlier);
  const pg::PrsPlaceholderScope elsewhere{pn::Keys::generate().public_key(), "repo"};
  // The commit is the very one being pushed, so the ref can fail on nothing but the scope: same
  // repository name, another contributor's key.
  b.placeholder('e', b.pushed, elsewhere);
  const std::string stored_ref = "refs/nostr/" + stored.id.hex();
  const std::string held_ref = "refs/nostr/" + held_other.id.hex();
  b.landed({{kZero, b.pushed, stored_ref}, {kZero, b.pushed, held_ref}, {kZero, b.pushed, ref_of('e')}});

  // All three refs go in one call, so dealing with one contradiction does not end the check of the
  // others.
  for (const auto& ref : {stored_ref, held_ref, ref_of('e')}) EXPECT_EQ(b.at(ref), "") << ref;
  // The signed event stays held for its own commit; the other scope keeps
  // its placeholder.
  auto still = b.purgatory.find_pr(held_other.id.hex());
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->event);
  EXPECT_EQ(b.purgatory.find_pr(id_of('e'))->prs_scope, elsewhere);
}
