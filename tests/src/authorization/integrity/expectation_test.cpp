/*
 * Checks how a view's path becomes an identity, and how accepted and held events become the refs
 * and HEAD that the view should have. World keeps the events in memory and owner_view() builds a
 * new expectation from them, so a test can add or replace an event and ask again. Keys and ids are
 * one hex digit repeated 64 times, which lets a reader see at once which of two ids is smaller.
 * The last test covers clone URLs that point at this service.
 */
#include "src/authorization/integrity/expectation.hpp"

#include <gtest/gtest.h>

#include "platform/nostr/nip19.hpp"

namespace vesk::git::authorization_integrity {
namespace {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
namespace ev = nostr::events;

pn::PublicKey key(char digit) { return *pn::PublicKey::from_hex(std::string(64, digit)); }
pn::EventId id(char digit) { return *pn::EventId::from_hex(std::string(64, digit)); }

// The id is chosen by the caller and is not a hash of the fields. Tests where order matters pass
// both the time and the digit; others share time 100 and id 1…1.
pn::Event event(pn::Kind kind, pn::PublicKey author, pn::Tags tags, pn::Timestamp at = 100, char id_digit = '1') {
  pn::Event e;
  e.kind = kind;
  e.pubkey = author;
  e.tags = std::move(tags);
  e.created_at = at;
  e.id = id(id_digit);
  return e;
}

TEST(ViewIdentity, PathsNameOwnerAndSubmitterViews) {
  const fs::path root = "/data/git";
  const auto owner = key('1');
  const auto npub = pn::encode_npub(owner);
  auto upper = npub;
  // Bech32 also allows an all-upper-case spelling, so this names the same key. It must still be
  // refused, or one owner could have two directories.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The owner's hex is all ones and has no letter whose case could change, so the first digit
  // becomes "a" to get one.
  const std::string a_hex = "a" + owner.hex().substr(1);
  std::string a_upper = a_hex;
  a_upper[0] = 'A';

  struct Case {
    fs::path view;
    std::string error;  // empty: succeeds
    ViewIdentity::Type type = ViewIdentity::Type::Owner;
  };
  // Two layouts are accepted: an npub directory directly under the root for owners, and a hex key
  // under "prs" for submitters. A path with extra levels and a path outside the root fail with
  // different messages.
  const Case cases[] = {
      {root / npub / "repo.git", ""},
      {root / "prs" / a_hex / "repo.git", "", ViewIdentity::Type::Prs},
      {root / upper / "repo.git", "non-canonical owner directory " + upper},
      {root / "prs" / a_upper / "repo.git", "non-canonical PR submitter directory " + a_upper},
      {root / "x" / npub / "y" / "repo.git", "unrecognized repository view " + (root / "x" / npub / "y" / "repo.git").string()},
      {"/elsewhere/" + npub + "/repo.git", "view /elsewhere/" + npub + "/repo.git escapes Git data path"},
  };
  for (const auto& c : cases) {
    auto r = view_identity(root, c.view);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.view << ": " << r.error().report();
      EXPECT_EQ(r->type, c.type) << c.view;
    } else {
      ASSERT_FALSE(r) << c.view;
      EXPECT_EQ(r.error().message(), c.error) << c.view;
    }
  }
}

// Owner and maintainer each name the other in a maintainers tag. Neither names the stranger, whose
// states must therefore carry no weight.
struct World {
  pn::PublicKey owner = key('1'), maintainer = key('2'), stranger = key('3');
  authorization::RepositoryData accepted;
  std::vector<pn::Event> held_states, prs;
  HeldPrEntries held_prs;

  World() {
    accepted.announcements.push_back(*ev::RepositoryAnnouncement::from_event(
        event(30617, owner, {{"d", "repo"}, {"maintainers", maintainer.hex()}})));
    accepted.announcements.push_back(*ev::RepositoryAnnouncement::from_event(
        event(30617, maintainer, {{"d", "repo"}, {"maintainers", owner.hex()}})));
  }
  // Refs are passed as raw tags and not as a map, so a test can list the same ref twice.
  void state(pn::PublicKey author, pn::Timestamp at, char id_digit, pn::Tags refs) {
    pn::Tags tags{{"d", "repo"}};
    tags.insert(tags.end(), refs.begin(), refs.end());
    accepted.states.push_back(*ev::RepositoryState::from_event(event(30618, author, tags, at, id_digit)));
  }
  // The request points at this World's members, so each call sees the events as they are at that
  // moment.
  ViewExpectation owner_view(std::optional<std::string> service = std::nullopt) {
    return build_expectation({ViewIdentity{ViewIdentity::Type::Owner, owner}, "repo", "/v", &accepted, &held_states,
                              &prs, &held_prs, std::move(service)});
  }
};

TEST(BuildExpectation, TheNewestMaintainerStateDecidesAndTiesGoToTheSmallerId) {
  World w;
  const std::string c1(40, 'a'), c2(40, 'b'), c3(40, 'c');
  // This state and the next both have time 200, so the ids decide: 5…5 is smaller than 9…9 and the
  // owner's state wins. The stranger's state is newer at 300 but is ignored.
  w.state(w.maintainer, 200, '9', {{"refs/heads/main", c1}});
  w.state(w.owner, 200, '5', {{"refs/heads/main", c2}, {"refs/heads/main", c3}, {"HEAD", "ref: refs/heads/main"}});
  w.state(w.stranger, 300, '1', {{"refs/heads/main", c1}});
  w.held_states.push_back(event(30618, w.stranger, {{"d", "repo"}}));
  auto e = w.owner_view();
  EXPECT_TRUE(e.has_authoritative_state);
  EXPECT_FALSE(e.authorized_state_pending);
  // The winning state lists main twice, first with c2 and then with c3. The last value is used,
  // and the one passed over is reported below as actual_oid.
  EXPECT_EQ(e.state_refs, (RefMap{{"refs/heads/main", c3}}));
  EXPECT_EQ(e.expected_head, "refs/heads/main");
  ASSERT_EQ(e.issues.size(), 1u);
  EXPECT_EQ(e.issues[0].category, "conflicting_state_ref");
  EXPECT_EQ(e.issues[0].actual_oid, c2);
  EXPECT_EQ(e.issues[0].expected_oid, c3);

  // A held maintainer state defers the decision unless it is older than the
  // authoritative one, which it then can never replace.
  w.held_states.push_back(event(30618, w.maintainer, {{"d", "repo"}}, 200, '6'));
  EXPECT_FALSE(w.owner_view().authorized_state_pending);
  // Overwriting the last entry keeps a single held maintainer state in play, so each result
  // depends on that one alone.
  w.held_states.back() = event(30618, w.maintainer, {{"d", "repo"}}, 200, '4');
  EXPECT_TRUE(w.owner_view().authorized_state_pending);
  w.held_states.back() = event(30618, w.maintainer, {{"d", "repo"}}, 100, '1');
  EXPECT_FALSE(w.owner_view().authorized_state_pending);
  w.held_states.back() = event(30618, w.maintainer, {{"d", "repo"}}, 201, '9');
  EXPECT_TRUE(w.owner_view().authorized_state_pending);
}

TEST(BuildExpectation, PullRequestRefsComeFromAcceptedAndHeldEntries) {
  World w;
  const std::string commit(40, 'd');
  const std::string coordinate = "30617:" + w.owner.hex() + ":repo";
  // The first "c" tag decides, even when a later one has a value.
  w.prs.push_back(event(1618, w.stranger, {{"a", coordinate}, {"c"}, {"c", commit}}, 100, 'a'));
  w.prs.push_back(event(1618, w.stranger, {{"a", coordinate}, {"c", commit}}, 100, 'b'));
  // Names another repository of the same owner, so it must give neither a ref nor an issue.
  w.prs.push_back(event(1618, w.stranger, {{"a", "30617:" + w.owner.hex() + ":other"}, {"c", commit}}, 100, 'c'));
  // Has a commit but names no repository. It cannot be tied to this view, so its ref goes into a
  // map of its own.
  purgatory::PrPurgatoryEntry unscoped;
  unscoped.commit = commit;
  w.held_prs.push_back({std::string(64, 'e'), unscoped});
  purgatory::PrPurgatoryEntry standard;
  // Must not show up in the result: for an entry with standard_refs, the commit comes from the
  // item that matches this owner and identifier.
  standard.commit = "ignored";
  standard.standard_refs.push_back({w.owner, "repo", commit});
  w.held_prs.push_back({std::string(64, 'f'), standard});

  auto e = w.owner_view();
  // Accepted pull requests get a ref named after the event id. Only b…b qualifies, since a…a has
  // an empty first "c" tag and c…c belongs elsewhere.
  EXPECT_EQ(e.pr_refs, (RefMap{{"refs/nostr/" + std::string(64, 'b'), commit}}));
  ASSERT_EQ(e.issues.size(), 1u);
  EXPECT_EQ(e.issues[0].category, "accepted_pr_missing_commit");
  EXPECT_EQ(e.issues[0].detail, "accepted event " + std::string(64, 'a') + " has no usable c tag");
  EXPECT_EQ(e.unscoped_placeholder_refs, (RefMap{{"refs/nostr/" + std::string(64, 'e'), commit}}));
  EXPECT_EQ(e.pending_pr_refs, (RefMap{{"refs/nostr/" + std::string(64, 'f'), commit}}));

  // A contributor view takes nothing from "a" tags alone.
  auto prs_view = build_expectation({ViewIdentity{ViewIdentity::Type::Prs, w.stranger}, "repo", "/v", &w.accepted,
                                     &w.held_states, &w.prs, &w.held_prs, std::string("localhost")});
  // The stranger wrote all the accepted pull requests, so being their author does not bring them
  // into this view either.
  EXPECT_TRUE(prs_view.pr_refs.empty());
  EXPECT_FALSE(prs_view.has_authoritative_state);
}

TEST(BuildExpectation, CloneUrlsOfThisServiceNameOwnerRepositories) {
  const auto owner = key('1');
  const auto npub = pn::encode_npub(owner);
  auto pr = event(1618, key('3'),
                  {{"clone", "https://relay.example/base/" + npub + "/repo.git", "https://other.example/" + npub + "/x.git",
                    "https://relay.example/base/" + npub + "/repo.git?q=1", "ftp://relay.example/base/" + npub + "/y.git"}});
  // One of the four URLs counts. The second is on another host, the third has a query string and
  // the fourth uses ftp. The result pairs the owner's hex key with the name without ".git", and
  // the slash at the end of the service address does no harm.
  EXPECT_EQ(standard_clone_coordinates(pr, "relay.example/base/"),
            (std::vector<std::pair<std::string, std::string>>{{owner.hex(), "repo"}}));
  EXPECT_TRUE(event_relevant_to_identifier(pr, "repo", std::string("relay.example/base")));
  // Without a service address no clone URL can be recognized as this service's, and the event has
  // no "a" tag to fall back on.
  EXPECT_FALSE(event_relevant_to_identifier(pr, "repo", std::nullopt));
  EXPECT_TRUE(event_applies_to_view(pr, ViewIdentity{ViewIdentity::Type::Owner, owner}, "repo", nullptr,
                                    std::string("relay.example/base")));
}

}  // namespace
}  // namespace vesk::git::authorization_integrity
