// Requests to vanish over in-memory stores, a real purgatory and real thin
// views: which requests name this relay, what one that does removes (and
// keeps), and one naming only other relays or met in read-only mode.
#include <gtest/gtest.h>

#include <algorithm>

#include "src/nostr/policy/purgatory_held_events.hpp"
#include "src/purgatory/purgatory.hpp"
#include "tests/src/nostr/lifecycle/deletion/deletion_fixture.hpp"

namespace {

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using platform::relay::PolicyAnswer;
using vesk::nostr::lifecycle::RequestClassification;
using vesk::nostr::lifecycle::deletion::DeletionService;
using vesk::nostr::policy::HeldEventSource;

TEST(VanishTargeting, RelayUrlCandidatesOfTheServiceDomain) {
  struct Case {
    const char* domain;
    std::vector<std::string> urls;
  } cases[] = {
      {"", {}},
      {"  /// ", {}},
      {" relay.test// ", {"wss://relay.test/", "ws://relay.test/"}},
      {"Relay.Test:8080/base/", {"wss://relay.test:8080/base", "ws://relay.test:8080/base"}},
      {"wss://relay.test/", {"wss://relay.test/"}},
      {"ws://relay.test:80", {"ws://relay.test/"}},
      {"https://relay.test", {}},  // not a relay URL: dropped
      {"relay test", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& url : DeletionService::relay_url_candidates(c.domain)) got.push_back(url.normalized());
    EXPECT_EQ(got, c.urls) << "'" << c.domain << "'";
  }
}

TEST(VanishTargeting, ARequestNamesThisRelayByAnyOfItsUrlsOrAllRelays) {
  const auto keys = pn::Keys::generate();
  struct Case {
    const char* domain;
    pn::Tags tags;
    bool targets;
  } cases[] = {
      {"relay.test", {{"relay", "wss://relay.test"}}, true},
      {"relay.test", {{"relay", "ws://relay.test/"}}, true},
      {"relay.test", {{"relay", "wss://RELAY.test:443/"}}, true},
      {"relay.test", {{"relay", "wss://elsewhere.test"}, {"relay", "wss://relay.test"}}, true},
      {"relay.test", {{"relay", "ALL_RELAYS"}}, true},
      {"relay.test", {{"relay", "wss://elsewhere.test"}}, false},
      {"relay.test", {{"relay", "https://relay.test"}}, false},
      {"relay.test", {{"relay", "wss://relay.test/other"}}, false},
      {"relay.test", {{"r", "wss://relay.test"}}, false},
      {"relay.test", {{"relay"}}, false},
      {"relay.test", {}, false},
      {"wss://relay.test/base", {{"relay", "wss://relay.test/base"}}, true},
      {"wss://relay.test/base", {{"relay", "ws://relay.test/base"}}, false},
      // Without a usable relay URL only a request to every relay names it.
      {"", {{"relay", "ALL_RELAYS"}}, true},
      {"", {{"relay", "wss://relay.test"}}, false},
      {"https://relay.test", {{"relay", "ALL_RELAYS"}}, true},
  };
  for (const auto& c : cases) {
    // Only the domain is filled in, since the answer depends on the configuration and the
    // request's tags and on nothing stored.
    vesk::nostr::lifecycle::deletion::DeletionContext context;
    context.config.domain = c.domain;
    auto service = DeletionService::create(std::move(context));
    auto request = *pn::EventBuilder(62, "").tags(c.tags).created_at(100).sign(keys);
    // The pointer difference is the row's index, which tells rows with the same domain apart in a
    // failure message.
    EXPECT_EQ(service->vanish_targets_this_relay(request), c.targets) << c.domain << " case " << (&c - cases);
  }
}

class VanishTest : public vesk::testing::DeletionFixture {
 protected:
  // `purgatory` is set before the base SetUp runs, so that the service set up there works on the
  // real held events these tests fill and inspect.
  void SetUp() override {
    purgatory = held;
    DeletionFixture::SetUp();
  }
  // "accept" or "prefix: message"; an accepted request is then stored, as
  // the relay does.
  std::string vanish(const Event& request) {
    auto r = rt.block_on(service->handle_vanish(request));
    if (auto* a = std::get_if<PolicyAnswer>(&r)) return a->prefix + ": " + a->message;
    put(request);
    return "accept";
  }
  // Empty when the gate lets the event pass. A refusal of another type than PolicyAnswer makes
  // std::get throw, which fails the test.
  std::string gate(const Event& e) {
    auto r = rt.block_on(service->gate(e));
    if (!r) return "";
    auto& a = std::get<PolicyAnswer>(*r);
    return a.prefix + ": " + a.message;
  }
  // Two things can be absent: a failed read fails the test here, while a request without a record
  // comes back as nullopt and is left to the caller to judge.
  std::optional<vesk::nostr::lifecycle::RequestLifecycleRecord> lifecycle(const Event& request) {
    auto found = rt.block_on(tombstones->lifecycle_for_request_result(request.id));
    EXPECT_TRUE(found.has_value());
    return found ? *found : std::nullopt;
  }
  // Sorted, so that callers can compare whole lists without depending on the order in which the
  // store returns events.
  std::vector<std::string> stored_ids_of(const Keys& author) {
    pn::Filter filter;
    filter.add_author(author.public_key());
    auto found = rt.block_on(store->query(std::move(filter)));
    std::vector<std::string> out;
    if (found)
      for (const auto& e : *found) out.push_back(e.id.hex());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string coordinate(const Keys& owner, const std::string& id) {
    return "30617:" + owner.public_key().hex() + ":" + id;
  }

  // Declared ahead of `held`, whose initializer uses it: members are initialized in the order of
  // their declaration.
  vesk::purgatory::Purgatory real_purgatory{git_root.string()};
  std::shared_ptr<vesk::nostr::policy::PurgatoryHeldEvents> held =
      vesk::nostr::policy::PurgatoryHeldEvents::create(real_purgatory);
  Keys carol = Keys::generate();
};

TEST_F(VanishTest, TheAuthorsRepositoriesEventsAndHeldEntriesGoAndTheRequestStays) {
  // Stored: a repository with its state and an issue of bob's that only it
  // anchors, a note, a gift wrap to alice; and what must stay: bob's note, alice's note after the request.
  const auto commits = make_view(alice, "repo");
  const auto repo = announcement(alice, "repo");
  const auto repo_state = state(alice, "repo", commits[0], 110);
  const auto issue = sign(bob, 1621, {{"a", coordinate(alice, "repo")}}, 120);
  const auto note = sign(alice, 1, {}, 100);
  // Signed by bob, so a search by author would miss it; alice is named only in its `p` tag.
  const auto wrap = sign(bob, 1059, {{"p", alice.public_key().hex()}}, 100);
  const auto bobs = sign(bob, 1, {}, 100);
  // Created at 300, after the request at 200, so it lies outside what the request covers.
  const auto later = sign(alice, 1, {{"t", "later"}}, 300);
  for (const auto& e : {repo, repo_state, issue, note, wrap, bobs, later}) put(e);
  // Held: an announcement with its bare repository, a state and a pull
  // request of alice's; bob's pull request and alice's later state stay.
  make_view(alice, "held");
  const auto held_repo = announcement(alice, "held", 150);
  // The entry carries the path of its bare repository, which has to disappear together with the
  // entry.
  held->add_announcement(held_repo, "held", alice.public_key(), view_path(alice, "held"), {});
  const auto held_state = state(alice, "other", std::string(40, 'a'), 150);
  held->add_state(held_state, "other", alice.public_key(), HeldEventSource::Direct);
  const auto held_pr = sign(alice, 1618, {{"c", std::string(40, 'b')}}, 150);
  held->add_pr(held_pr, std::string(40, 'b'), HeldEventSource::Direct);
  const auto bobs_pr = sign(bob, 1618, {{"c", std::string(40, 'c')}}, 150);
  held->add_pr(bobs_pr, std::string(40, 'c'), HeldEventSource::Direct);
  // Same owner and identifier as held_state; only the times differ, 150 against 300, so the
  // request's time of 200 alone decides between them.
  const auto later_state = state(alice, "other", std::string(40, 'd'), 300);
  held->add_state(later_state, "other", alice.public_key(), HeldEventSource::Direct);

  const auto request = sign(alice, 62, {{"relay", "wss://relay.test"}}, 200);
  ASSERT_EQ(vanish(request), "accept");

  // Compared as a whole list, so that anything of alice's left behind by mistake shows up as well
  // as anything wrongly removed.
  std::vector<std::string> left{request.id.hex(), later.id.hex()};
  std::sort(left.begin(), left.end());
  EXPECT_EQ(stored_ids_of(alice), left);
  EXPECT_FALSE(stored(issue)) << "anchored only by the vanished repository";
  EXPECT_FALSE(stored(wrap));
  EXPECT_TRUE(stored(bobs));
  // Whatever the request removed must be held exactly once and marked as taken by a request to
  // vanish. That includes bob's issue and gift wrap, which went because of alice's request and not
  // one of his own.
  for (const auto& e : {repo, repo_state, issue, note, wrap}) {
    auto records = records_for(e);
    ASSERT_EQ(records.size(), 1u) << e.kind;
    EXPECT_EQ(vesk::nostr::lifecycle::HoldingStore::parse_holding_source(records[0]),
              vesk::nostr::lifecycle::HoldingSource::Nip62)
        << e.kind;
  }
  EXPECT_FALSE(fs::exists(view_path(alice, "repo")));
  // The stored repository is archived under its owner's npub before it disappears; the 200 in the
  // file name matches the request's created_at.
  EXPECT_TRUE(fs::is_regular_file(git_root / ".archive" / npub(alice) / "repo-200.tar.gz"));

  EXPECT_FALSE(held->has_purgatory_announcement(alice.public_key(), "held"));
  EXPECT_FALSE(fs::exists(view_path(alice, "held")));
  EXPECT_FALSE(held->has_state("other", held_state.id));
  EXPECT_FALSE(held->find_pr(held_pr.id)) << "a held pull request could be promoted later";
  EXPECT_TRUE(held->find_pr(bobs_pr.id));
  EXPECT_TRUE(held->has_state("other", later_state.id));

  auto record = lifecycle(request);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->classification, RequestClassification::LocallyActionable);
  // Set because the request took something. A request that changes nothing leaves this field
  // empty, as the next two tests check.
  EXPECT_TRUE(record->last_used_at);

  EXPECT_EQ(gate(note), "blocked: this pubkey has requested to vanish");
  EXPECT_EQ(gate(repo), "blocked: this pubkey has requested to vanish");
  // Even a deletion request is refused when it was created before the request to vanish, here 150
  // against 200.
  EXPECT_EQ(gate(sign(alice, 5, {{"e", note.id.hex()}}, 150)), "blocked: this pubkey has requested to vanish");
  EXPECT_EQ(gate(later), "");
  EXPECT_EQ(gate(bobs), "");
  // A copy of the request itself passes the gate and is processed again.
  EXPECT_EQ(gate(request), "");
  EXPECT_EQ(vanish(request), "accept");
  // The second pass takes nothing more. The request survives its own repetition although it is no
  // newer than itself, and the note from 300 still lies after it.
  EXPECT_EQ(stored_ids_of(alice), left);
}

TEST_F(VanishTest, ARequestNamingOnlyOtherRelaysIsStoredAndChangesNothing) {
  const auto repo = announcement(alice, "repo");
  make_view(alice, "repo");
  const auto note = sign(alice, 1, {}, 100);
  for (const auto& e : {repo, note}) put(e);
  const auto held_pr = sign(alice, 1618, {{"c", std::string(40, 'b')}}, 150);
  held->add_pr(held_pr, std::string(40, 'b'), HeldEventSource::Direct);

  // The tag count shifts the time, giving 201 for the request naming another relay and 200 for the
  // one without tags. A request with no relay tag names no relay and is treated like one that
  // names only others.
  for (pn::Tags tags : {pn::Tags{{"relay", "wss://elsewhere.test"}}, pn::Tags{}}) {
    const auto request = sign(alice, 62, tags, 200 + static_cast<pn::Timestamp>(tags.size()));
    ASSERT_EQ(vanish(request), "accept");
    auto record = lifecycle(request);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->classification, RequestClassification::NonTargetingNip62);
    // The request is recorded under its own classification but not marked as used, since nothing
    // was done for it.
    EXPECT_FALSE(record->last_used_at);
    EXPECT_TRUE(stored(request));
  }
  EXPECT_TRUE(stored(repo));
  EXPECT_TRUE(stored(note));
  EXPECT_TRUE(fs::exists(view_path(alice, "repo") / "HEAD"));
  EXPECT_TRUE(held->find_pr(held_pr.id));
  EXPECT_EQ(gate(note), "") << "it never gates";
  // Created at 150, before both requests, and so an event that a request naming this relay would
  // have blocked.
  EXPECT_EQ(gate(sign(alice, 1, {{"t", "x"}}, 150)), "");
}

TEST_F(VanishTest, DisrespectorModeMarksUsedOnlyWhatWouldHaveVanished) {
  config.deletion_request_disrespector = true;
  // The service was created from the earlier configuration, so the changed flag takes effect only
  // in a new one.
  rebuild();
  const auto request_only = sign(alice, 62, {{"relay", "ALL_RELAYS"}}, 200);
  put(request_only);  // a copy already stored: still nothing else of hers
  EXPECT_EQ(vanish(request_only), "accept");
  EXPECT_FALSE(lifecycle(request_only)->last_used_at);

  // Two ways for a request to have had an effect: bob has a stored note and no held entry, carol a
  // held announcement and nothing stored. Either one is enough to mark the request as used.
  const auto note = sign(bob, 1, {}, 100);
  put(note);
  make_view(carol, "held");
  const auto held_repo = announcement(carol, "held", 150);
  held->add_announcement(held_repo, "held", carol.public_key(), view_path(carol, "held"), {});
  for (const Keys* who : {&bob, &carol}) {
    const auto request = sign(*who, 62, {{"relay", "ALL_RELAYS"}}, 200);
    EXPECT_EQ(vanish(request), "accept");
    auto record = lifecycle(request);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->classification, RequestClassification::Disrespector);
    EXPECT_TRUE(record->last_used_at);
  }
  EXPECT_TRUE(stored(note));
  EXPECT_TRUE(held->has_purgatory_announcement(carol.public_key(), "held"));
  EXPECT_TRUE(fs::exists(view_path(carol, "held") / "HEAD"));
  EXPECT_EQ(gate(note), "");
}

TEST_F(VanishTest, AFailedReadIsAnErrorTheClientMayRetry) {
  const auto note = sign(alice, 1, {}, 100);
  put(note);
  const auto request = sign(alice, 62, {{"relay", "ALL_RELAYS"}}, 200);
  // Only the main store fails. The tombstones stay readable, so the record of the request can be
  // checked below.
  store->fail_queries = true;
  EXPECT_EQ(vanish(request),
            "error: internal error processing vanish: Failed to query vanished author's announcements: disk gone");
  store->fail_queries = false;
  EXPECT_TRUE(stored(note));
  // The request is already recorded although its handling failed, but it is not marked as used,
  // because nothing was removed yet.
  EXPECT_FALSE(lifecycle(request)->last_used_at);
  // The same event is sent again: the record left by the failed attempt must not make the service
  // take the work as done.
  EXPECT_EQ(vanish(request), "accept");
  EXPECT_FALSE(stored(note));
}

}  // namespace
