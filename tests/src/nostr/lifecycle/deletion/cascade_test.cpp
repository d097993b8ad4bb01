/*
 * Checks how deleting an announcement spreads to the events that refer to it, and where that
 * spread stops. The first two tests cover the parsing that decides which tags count as links
 * between events. The CascadeTest cases store a small graph of announcements, issues, replies and
 * pull requests, run the policy's cascade and look at which events remain. An event goes when no
 * link leads it to something that stays, such as another maintainer's announcement.
 */
#include <gtest/gtest.h>

#include "src/nostr/lifecycle/deletion/cascade.hpp"
#include "tests/src/nostr/lifecycle/deletion/deletion_fixture.hpp"

namespace {

namespace pn = platform::nostr;
namespace cascade = vesk::nostr::lifecycle::deletion::cascade;
using vesk::nostr::lifecycle::HoldingSource;
using vesk::nostr::lifecycle::deletion::ArchivedIds;
using vesk::nostr::lifecycle::deletion::DeletionOutcome;

const std::string kKey(64, 'a');

// A kind like 10002 has no identifier and so takes no second colon; 30617 needs that colon, though
// the identifier after it may be empty or contain colons ("a:b"). The kind may carry a plus sign
// but needs digits, and 70000 is beyond the 16-bit range of kinds. Kind 1 is not replaceable and
// fails in either form. The key must be 64 hex digits, in upper or lower case.
TEST(CascadeGraph, AddressesTheCascadeFollows) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"10002:" + kKey, true},           {"10002:" + kKey + ":", false},
      {"30617:" + kKey, false},          {"30617:" + kKey + ":", true},
      {"30617:" + kKey + ":a:b", true},  {"+30617:" + kKey + ":x", true},
      {"+:" + kKey + ":x", false},       {"-1:" + kKey + ":x", false},
      {"70000:" + kKey + ":x", false},   {"1:" + kKey + ":x", false},
      {"1:" + kKey, false},              {"30617:abc:x", false},
      {"30617:" + std::string(64, 'A') + ":x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(cascade::parse_accepted_address_ref(c.text).has_value(), c.accepted) << c.text;
}

TEST(CascadeGraph, ReferenceKeysComeFromOneLetterTagsOnly) {
  const auto keys = pn::Keys::generate();
  const std::string id(64, 'b');
  const std::string address = "30617:" + kKey + ":repo";
  // Seven tags, three keys: the two "q" tags give an event and an address, and "E" gives an event.
  // The others fall away: "A" lacks the colon after the key, "ee" has two letters, "nothex" is no
  // id, and "p" names a person.
  auto event = *pn::EventBuilder(1, "")
                    .tags({{"q", id}, {"q", address}, {"E", std::string(64, 'c')}, {"A", "30617:" + kKey},
                           {"ee", id}, {"e", "nothex"}, {"p", kKey}})
                    .sign(keys);
  const auto found = cascade::extract_accepted_reference_keys(event);
  EXPECT_EQ(found.size(), 3u);
  EXPECT_TRUE(found.contains(cascade::RefKey::event(*pn::EventId::from_hex(id))));
  EXPECT_TRUE(found.contains(cascade::RefKey::at(address)));
  EXPECT_TRUE(found.contains(cascade::RefKey::event(*pn::EventId::from_hex(std::string(64, 'c')))));
}

class CascadeTest : public vesk::testing::DeletionFixture {
 protected:
  pn::Event reply(const Keys& who, const pn::Tags& tags, pn::Timestamp at = 150) { return sign(who, 1622, tags, at); }
  std::string coordinate(const Keys& owner, const std::string& id) {
    return "30617:" + owner.public_key().hex() + ":" + id;
  }
  // Calls the policy directly, without a signed request. The default cutoff of 1000 lies above the
  // times the helpers use (100 and 150), so a test that is not about time need not pass one. Each
  // call starts with an empty set of held ids.
  DeletionOutcome cascade_delete(const Keys& owner, const std::string& id, pn::Timestamp cutoff = 1000) {
    ArchivedIds archived;
    return rt.block_on(service->policy().cascade_delete_announcement(coordinate(owner, id), owner.public_key(), cutoff,
                                                                     HoldingSource::Nip09, archived));
  }
};

TEST_F(CascadeTest, TheAnnouncementTakesWhatOnlyItAnchored) {
  make_view(alice, "repo");
  const auto mine = announcement(alice, "repo");
  // This one shares the identifier "repo", so the state event further down still has an
  // announcement to rest on and is kept, although alice signed it.
  const auto theirs = announcement(bob, "repo");  // another maintainer's
  const auto issue = sign(bob, 1621, {{"a", coordinate(alice, "repo")}}, 150);
  const auto answer = reply(bob, {{"e", issue.id.hex()}});
  const auto answer_of_answer = reply(alice, {{"e", answer.id.hex()}});
  // Two anchors, of which one goes: the link to bob's coordinate is enough to keep it.
  const auto shared = sign(bob, 1621, {{"a", coordinate(alice, "repo")}, {"a", coordinate(bob, "repo")}}, 150);
  // The clone address points at the configured domain, relay.test, under /prs/. That keeps the
  // pull request although its only "a" tag names the announcement being deleted.
  const auto to_prs = sign(bob, 1618,
                           {{"a", coordinate(alice, "repo")},
                            {"c", std::string(40, 'a')},
                            {"clone", "https://relay.test/prs/" + npub(bob) + "/repo.git"}},
                           150);
  const auto pr = sign(bob, 1618, {{"a", coordinate(alice, "repo")}, {"c", std::string(40, 'b')}}, 150);
  // Linked to the announcement only through another pull request, so it shows that the cascade
  // goes on past the first step.
  const auto pr_of_pr = sign(bob, 1618, {{"e", pr.id.hex()}, {"c", std::string(40, 'c')}}, 150);
  // Kept for a moment by the pull request it names, but aimed at no
  // repository that stays.
  const auto pr_of_kept_pr = sign(bob, 1618, {{"e", to_prs.id.hex()}, {"c", std::string(40, 'd')}}, 150);
  // A deletion request that names the coordinate stays: the cascade does not take it along as a
  // dependent.
  const auto request = sign(alice, 5, {{"a", coordinate(alice, "repo")}}, 150);
  const auto state_event = state(alice, "repo", std::string(40, 'a'), 150);
  for (const auto& e : {mine, theirs, issue, answer, answer_of_answer, shared, to_prs, pr, pr_of_pr, pr_of_kept_pr,
                        request, state_event})
    put(e);

  const auto outcome = cascade_delete(alice, "repo");
  for (const auto& gone : {mine, issue, answer, answer_of_answer, pr, pr_of_pr, pr_of_kept_pr})
    EXPECT_FALSE(stored(gone));
  for (const auto& kept : {theirs, shared, to_prs, request, state_event}) EXPECT_TRUE(stored(kept));
  // Seven is the length of the "gone" list above, the announcement included, so an event taken
  // beyond that list would show here.
  EXPECT_EQ(outcome.main_db_deleted, 7u);
  EXPECT_FALSE(std::filesystem::exists(view_path(alice, "repo")));
  EXPECT_EQ(records_for(issue).size(), 1u);
}

// The announcement dates from 500 and the cutoff is 400. As the announcement itself is not
// covered, the cascade has no starting point and the issue stays as well.
TEST_F(CascadeTest, NothingUnderTheCutoffDeletesNothing) {
  const auto mine = announcement(alice, "repo", 500);
  const auto issue = sign(bob, 1621, {{"a", coordinate(alice, "repo")}}, 600);
  put(mine);
  put(issue);
  EXPECT_EQ(cascade_delete(alice, "repo", 400), DeletionOutcome{});
  EXPECT_TRUE(stored(mine));
  EXPECT_TRUE(stored(issue));
}

// Beyond any of its bounds the cascade deletes the coordinate only (and
// the state events of an identifier left without announcement).
TEST_F(CascadeTest, BeyondItsBoundsOnlyTheCoordinateGoes) {
  // The limits are given in the order nodes, edges, orphans, and a count equal to its limit still
  // passes: {4, 3, 3} fits the graph exactly. Each later case lowers one limit by one and leaves
  // the others far above, so that a single bound decides.
  struct Case {
    const char* name;
    cascade::CascadeLimits limits;
    bool orphans_deleted;
  } cases[] = {
      {"within every bound", {4, 3, 3}, true},
      {"one node too many", {3, 100, 100}, false},
      {"one edge too many", {100, 2, 100}, false},
      {"one orphan too many", {100, 100, 2}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The store is shared by all cases, so each gets an identifier of its own, "repo-0" to
    // "repo-3". The subtraction yields the index because c refers to the array element itself;
    // with a copy it would mean nothing.
    const auto id = std::string("repo-") + std::to_string(&c - cases);
    // Four nodes, three edges: the announcement and three issues naming it,
    // which are the orphans.
    const auto mine = announcement(alice, id);
    put(mine);
    std::vector<Event> issues;
    for (int i = 0; i < 3; ++i) {
      // The "t" tag keeps the three issues apart. An event's id is a hash of its contents, so
      // without it they would be one and the same event and the graph would have two nodes instead
      // of four.
      issues.push_back(sign(bob, 1621, {{"a", coordinate(alice, id)}, {"t", std::to_string(i)}}, 150));
      put(issues.back());
    }
    // Limits stay on the service until they are set again, so every case sets its own before its
    // cascade.
    service->policy().set_cascade_limits(c.limits);
    cascade_delete(alice, id);
    EXPECT_FALSE(stored(mine));
    for (const auto& issue : issues) EXPECT_EQ(stored(issue), !c.orphans_deleted);
  }
}

// A pull request saved after its repository's announcement went: taken as
// the cascade took its peers, kept for what the cascade keeps.
TEST_F(CascadeTest, APullRequestSavedAfterItsAnnouncementWentGoesAsTheCascadeWouldHaveTakenIt) {
  // Only bob's announcement is stored at first; alice's is absent, as if already deleted. It is
  // what keeps the pull request that names both coordinates.
  const auto theirs = announcement(bob, "repo");
  put(theirs);
  const auto only_mine = sign(bob, 1618, {{"a", coordinate(alice, "repo")}, {"c", std::string(40, 'a')}}, 150);
  const auto to_prs = sign(bob, 1618,
                           {{"a", coordinate(alice, "repo")},
                            {"c", std::string(40, 'b')},
                            {"clone", "https://relay.test/prs/" + npub(bob) + "/repo.git"}},
                           150);
  const auto also_theirs = sign(
      bob, 1618, {{"a", coordinate(alice, "repo")}, {"a", coordinate(bob, "repo")}, {"c", std::string(40, 'c')}}, 150);
  struct Case {
    const char* name;
    const Event& pr;
    bool taken;
  } cases[] = {
      {"anchored by nothing else", only_mine, true},
      {"aimed at this service's contributor endpoint", to_prs, false},
      {"naming another announcement that stays", also_theirs, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.pr);
    ArchivedIds archived;
    EXPECT_EQ(rt.block_on(service->policy().cascade_delete_unanchored_pull_request(c.pr, 1000, HoldingSource::Nip09,
                                                                                   archived)),
              c.taken);
    EXPECT_EQ(stored(c.pr), !c.taken);
    // A taken pull request leaves one holding record, a kept one none.
    EXPECT_EQ(records_for(c.pr).size(), c.taken ? 1u : 0u);
  }
  // A stored announcement it names keeps it, whatever the tag's spelling.
  put(announcement(alice, "repo"));
  std::string shouted = coordinate(alice, "repo");
  for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Upper-casing also turned the identifier into "REPO". It is put back so that only the key's hex
  // digits differ from the stored announcement's coordinate; the last colon marks where it starts.
  shouted.replace(shouted.rfind(':') + 1, std::string::npos, "repo");
  const auto spelled = sign(bob, 1618, {{"a", shouted}, {"c", std::string(40, 'd')}}, 150);
  put(spelled);
  ArchivedIds archived;
  // This pull request resembles the first case, which was taken. What differs is that alice's
  // announcement is now stored.
  EXPECT_FALSE(rt.block_on(
      service->policy().cascade_delete_unanchored_pull_request(spelled, 1000, HoldingSource::Nip09, archived)));
  EXPECT_TRUE(stored(spelled));
}

TEST_F(CascadeTest, ExpansionErrorsNameTheirCap) {
  // The number in the message comes from the error's last member, and the member between may stay
  // empty for the two cap errors.
  EXPECT_EQ((cascade::CascadeExpansionError{cascade::CascadeExpansionError::Kind::NodeCapExceeded, {}, 50000}.display()),
            "cascade graph node cap exceeded (50000)");
  EXPECT_EQ((cascade::CascadeExpansionError{cascade::CascadeExpansionError::Kind::EdgeCapExceeded, {}, 250000}.display()),
            "cascade graph edge cap exceeded (250000)");
}

}  // namespace
