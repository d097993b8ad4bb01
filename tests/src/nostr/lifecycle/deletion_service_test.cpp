/*
 * Runs the deletion service over two kinds of store, LMDB and in memory, and expects the same
 * behaviour from both. A test stores events, passes requests of kind 5 or 62 to handle(), and then
 * looks at the store, the held events and the gate to see what changed. Handling a request records
 * it in the tombstones, and the gate consults these for later events, so the tests of the gate use
 * a tombstone database of their own that can be made to fail or be opened a second time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "src/nostr/lifecycle/deletion/deletion_service.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
#include "src/nostr/policy/purgatory_held_events.hpp"
#include "src/purgatory/purgatory.hpp"
#include "tests/src/git/git_fixture.hpp"
#include "tests/src/nostr/lifecycle/deletion/deletion_config.hpp"
#include "tests/support/faulty_store.hpp"
#include "varnel/src/store/varnel.hpp"

namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
using platform::relay::PolicyAnswer;
using platform::relay::PolicyResult;
using vesk::nostr::lifecycle::deletion::DeletionContext;
using vesk::nostr::lifecycle::deletion::DeletionService;
// Either store, with queries that can be made to fail. As in the server,
// the store's own NIP-09/NIP-62 processing is off.
using Store = vesk::testing::FaultyStore;


// The parameter picks the store: true for LMDB in a temporary directory, false for memory.
class DeletionServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      varnel::store::VarnelBuilder builder(dir.path / "lmdb");
      // With its own processing on, the store would delete events as soon as handle() saved the
      // request, and a test could not tell that from the service's work.
      builder.process_nip09 = false;
      builder.process_nip62 = false;
      // 2^28 bytes, 256 MiB: LMDB needs an upper bound for its map when it is opened.
      builder.map_size = std::size_t{1} << 28;
      auto opened = rt.block_on(varnel::store::Varnel::build(std::move(builder)));
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      store = std::make_shared<Store>(*opened);
    } else {
      pellam::MemoryOptions options;
      options.process_nip09 = false;
      options.process_nip62 = false;
      store = std::make_shared<Store>(
          std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore(std::nullopt, std::move(options))));
    }
    // Built last, from members that are ready by now. A test that changes the configuration or
    // wants other tombstones has to create the service again.
    service = DeletionService::create(DeletionContext{config, store, held, tombstones, holding});
  }

  // The content is empty in every case, so key, kind, tags and time alone make the id. Two events
  // of one author, kind and time need different tags, such as `{"t", "other"}`, or they would be
  // one and the same event.
  pn::Event sign(const pn::Keys& keys, pn::Kind kind, pn::Tags tags, pn::Timestamp at) {
    return *pn::EventBuilder(kind, "").tags(std::move(tags)).created_at(at).sign(keys);
  }
  // Stored as the relay stores an accepted event.
  void store_event(const pn::Event& e) {
    auto saved = rt.block_on(store->save_event(e));
    ASSERT_TRUE(saved && saved->is_success()) << e.kind;
  }
  // A failed read counts as not stored.
  bool stored(const pn::Event& e) {
    auto found = rt.block_on(store->event_by_id(e.id));
    return found && found->has_value();
  }
  // "" when the gate lets the event pass, else "prefix: message".
  std::string gate(const pn::Event& e) {
    auto r = rt.block_on(service->gate(e));
    if (!r) return "";
    auto& a = std::get<PolicyAnswer>(*r);
    return a.prefix + ": " + a.message;
  }
  // "accept" or "prefix: message"; an accepted request is then stored, as
  // the relay does.
  std::string handle(const pn::Event& request) {
    // Every kind but 5 goes to handle_vanish, so callers pass only 5 or 62.
    PolicyResult r = request.kind == 5 ? rt.block_on(service->handle_deletion(request))
                                       : rt.block_on(service->handle_vanish(request));
    if (auto* a = std::get_if<PolicyAnswer>(&r)) return a->prefix + ": " + a->message;
    // Reached only on acceptance: a refused request leaves no copy in the store. Saving comes
    // after handling, so the handler runs before the request itself is in the store.
    store_event(request);
    return "accept";
  }

  // Declared first and so destroyed last: the stores and the service are released while the
  // runtime still exists, and the store before the directory that holds its files.
  platform::async::Runtime rt{2};
  vesk::testing::TempDir dir;
  std::shared_ptr<Store> store;
  vesk::purgatory::Purgatory purgatory{dir.path.string()};
  std::shared_ptr<vesk::nostr::policy::PurgatoryHeldEvents> held =
      vesk::nostr::policy::PurgatoryHeldEvents::create(purgatory);
  // Nothing is deleted without being held first.
  std::shared_ptr<vesk::nostr::lifecycle::HoldingStore> holding =
      std::make_shared<vesk::nostr::lifecycle::HoldingStore>(vesk::nostr::lifecycle::HoldingStore::in_memory());
  std::shared_ptr<vesk::nostr::lifecycle::Tombstones> tombstones =
      std::make_shared<vesk::nostr::lifecycle::Tombstones>(vesk::nostr::lifecycle::Tombstones::in_memory());
  vesk::config::Config config = vesk::testing::deletion_config();
  std::shared_ptr<DeletionService> service;
  pn::Keys alice = pn::Keys::generate();
  pn::Keys bob = pn::Keys::generate();
};

TEST_P(DeletionServiceTest, RequestDeletesWhatItNamesAndGatesLaterCopies) {
  const auto note = sign(alice, 1, {}, 100);
  const auto kept = sign(alice, 1, {{"t", "other"}}, 100);
  const auto announcement = sign(alice, 30617, {{"d", "repo"}}, 100);
  const auto profile = sign(alice, 0, {}, 100);
  for (const auto& e : {note, kept, announcement, profile}) store_event(e);

  // Covers the two ways to name a target, by id and by coordinate. A profile has no identifier, so
  // its coordinate ends in an empty one, but the last colon stays.
  const auto request = sign(alice, 5,
                            {{"e", note.id.hex()},
                             {"a", "30617:" + alice.public_key().hex() + ":repo"},
                             {"a", "0:" + alice.public_key().hex() + ":"}},
                            200);
  EXPECT_EQ(handle(request), "accept");
  EXPECT_FALSE(stored(note));
  EXPECT_FALSE(stored(announcement));
  EXPECT_FALSE(stored(profile));
  EXPECT_TRUE(stored(kept));

  // A coordinate covers versions up to the request's time of 200: the announcement from 150 was
  // never stored here and is refused all the same, while the one from 300 passes. Key and
  // identifier must match too, so bob's `repo` and alice's `other` pass.
  struct Case {
    const char* name;
    pn::Event event;
    std::string answer;
  } cases[] = {
      {"the deleted note again", note, "blocked: this event is deleted"},
      {"the deleted announcement again", announcement, "blocked: this event is deleted"},
      {"an older version of the announcement", sign(alice, 30617, {{"d", "repo"}}, 150), "blocked: this event is deleted"},
      {"the deleted profile again", profile, "blocked: this event is deleted"},
      {"a newer version of the announcement", sign(alice, 30617, {{"d", "repo"}}, 300), ""},
      {"another identifier", sign(alice, 30617, {{"d", "other"}}, 100), ""},
      {"a note the request does not name", kept, ""},
      {"bob's copy of the coordinate", sign(bob, 30617, {{"d", "repo"}}, 100), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gate(c.event), c.answer) << c.name;
}

TEST_P(DeletionServiceTest, OnlyTheAuthorsOwnEventsAreDeleted) {
  const auto mine = sign(alice, 1, {}, 100);
  const auto theirs = sign(bob, 1, {}, 100);
  const auto their_repo = sign(bob, 30617, {{"d", "repo"}}, 100);
  for (const auto& e : {mine, theirs, their_repo}) store_event(e);
  // A stored target of another author refuses the request before anything
  // is deleted.
  EXPECT_EQ(handle(sign(alice, 5, {{"e", mine.id.hex()}, {"e", theirs.id.hex()}}, 200)),
            "invalid: cannot delete event authored by another pubkey");
  EXPECT_TRUE(stored(mine));
  EXPECT_TRUE(stored(theirs));
  // Another author's coordinate is ignored; the rest is applied.
  EXPECT_EQ(handle(sign(alice, 5, {{"e", mine.id.hex()}, {"a", "30617:" + bob.public_key().hex() + ":repo"}}, 200)),
            "accept");
  EXPECT_FALSE(stored(mine));
  EXPECT_TRUE(stored(their_repo));
  // An ignored coordinate has no later effect either: the gate does not hold alice's request
  // against bob's event.
  EXPECT_EQ(gate(their_repo), "");
}

TEST_P(DeletionServiceTest, TooManyTargetsAreRefused) {
  const auto note = sign(alice, 1, {}, 100);
  store_event(note);
  // Targets are counted by tag and not by distinct id: these 2048 name the same id and fill the
  // limit.
  pn::Tags tags(2048, pn::Tag{"e", std::string(64, '0')});
  tags.push_back({"e"});  // no value: not a target
  EXPECT_EQ(handle(sign(alice, 5, tags, 200)), "accept");
  tags.push_back({"a", "1:" + alice.public_key().hex() + ":"});
  // `e` and `a` tags share one limit, so this is target 2049. It counts although its kind, 1,
  // cannot be deleted by coordinate.
  EXPECT_EQ(handle(sign(alice, 5, tags, 201)), "invalid: too many deletion targets");
}

TEST_P(DeletionServiceTest, DisrespectorModeStoresRequestsButDeletesAndGatesNothing) {
  config.deletion_request_disrespector = true;
  // Created again because the first service was built before the flag was set.
  service = DeletionService::create(DeletionContext{config, store, held, tombstones, holding});
  const auto note = sign(alice, 1, {}, 100);
  store_event(note);
  EXPECT_EQ(handle(sign(alice, 5, {{"e", note.id.hex()}}, 200)), "accept");
  // Both kinds of request are accepted and stored in this mode, and the note from 100, which
  // either would have removed, stays.
  EXPECT_EQ(handle(sign(alice, 62, {{"relay", "ALL_RELAYS"}}, 200)), "accept");
  EXPECT_TRUE(stored(note));
  EXPECT_EQ(gate(note), "");
}

TEST_P(DeletionServiceTest, DeletingADeletionRequestDoesNotBringBackWhatItDeleted) {
  const auto note = sign(alice, 1, {}, 100);
  store_event(note);
  const auto first = sign(alice, 5, {{"e", note.id.hex()}}, 200);
  ASSERT_EQ(handle(first), "accept");
  // Accepted, yet without effect: the first request stays stored and keeps blocking the note. If
  // it could be deleted, its author could send the deleted note again.
  EXPECT_EQ(handle(sign(alice, 5, {{"e", first.id.hex()}}, 300)), "accept");
  // Coordinates name replaceable and addressable events only.
  const auto other_note = sign(alice, 1, {{"t", "x"}}, 100);
  store_event(other_note);
  const std::string hex = alice.public_key().hex();
  // Both coordinates fit events of alice's that are older than 400, the first request and
  // other_note, but kinds 5 and 1 are neither replaceable nor addressable.
  EXPECT_EQ(handle(sign(alice, 5, {{"a", "5:" + hex + ":"}, {"a", "1:" + hex + ":"}}, 400)), "accept");
  EXPECT_TRUE(stored(first));
  EXPECT_TRUE(stored(other_note));
  EXPECT_EQ(gate(note), "blocked: this event is deleted");
  EXPECT_EQ(gate(first), "") << "a request is not refused as deleted";
}

TEST_P(DeletionServiceTest, HeldEventsNamedByTheRequestLeavePurgatory) {
  const auto pr = sign(alice, 1618, {{"c", std::string(40, 'a')}}, 100);
  const auto other_pr = sign(bob, 1618, {{"c", std::string(40, 'b')}}, 100);
  held->add_pr(pr, std::string(40, 'a'), vesk::nostr::policy::HeldEventSource::Direct);
  held->add_pr(other_pr, std::string(40, 'b'), vesk::nostr::policy::HeldEventSource::Direct);
  const auto announcement = sign(alice, 30617, {{"d", "repo"}}, 100);
  // The test creates no repository at this path; the entry must leave purgatory all the same.
  held->add_announcement(announcement, "repo", alice.public_key(), dir.path / "view.git", {});
  // Not named by the request below. It goes only because the announcement of `repo` goes, unlike
  // named_state, which goes by its id.
  const auto state = sign(alice, 30618, {{"d", "repo"}}, 100);
  held->add_state(state, "repo", alice.public_key(), vesk::nostr::policy::HeldEventSource::Direct);
  const auto named_state = sign(alice, 30618, {{"d", "other"}}, 100);
  held->add_state(named_state, "other", alice.public_key(), vesk::nostr::policy::HeldEventSource::Direct);
  // Two held versions under one coordinate, from 100 and 300, with the request at 200 between
  // them: only the older one is covered.
  const auto older_state = sign(alice, 30618, {{"d", "third"}, {"x", "1"}}, 100);
  held->add_state(older_state, "third", alice.public_key(), vesk::nostr::policy::HeldEventSource::Direct);
  const auto newer_state = sign(alice, 30618, {{"d", "third"}}, 300);
  held->add_state(newer_state, "third", alice.public_key(), vesk::nostr::policy::HeldEventSource::Direct);

  const std::string hex = alice.public_key().hex();
  // The pull request's id appears twice. By the second time its entry may already be gone, and
  // that must not make the request fail.
  ASSERT_EQ(handle(sign(alice, 5,
                        {{"e", pr.id.hex()},
                         {"e", named_state.id.hex()},
                         {"a", "30617:" + hex + ":repo"},
                         {"a", "30618:" + hex + ":third"},
                         {"e", pr.id.hex()}},
                        200)),
            "accept");
  EXPECT_FALSE(held->find_pr(pr.id));
  EXPECT_TRUE(held->find_pr(other_pr.id));
  // The evicted announcement was its identifier's last: its held states go.
  EXPECT_FALSE(held->has_purgatory_announcement(alice.public_key(), "repo"));
  EXPECT_FALSE(held->has_state("repo", state.id));
  EXPECT_FALSE(held->has_state("other", named_state.id));
  EXPECT_FALSE(held->has_state("third", older_state.id));
  EXPECT_TRUE(held->has_state("third", newer_state.id)) << "created after the request";

  // A request to vanish takes every earlier held event of its author.
  ASSERT_EQ(handle(sign(bob, 62, {{"relay", "ALL_RELAYS"}}, 200)), "accept");
  EXPECT_FALSE(held->find_pr(other_pr.id));
  // Bob's request leaves alice's held state alone, whatever its time.
  EXPECT_TRUE(held->has_state("third", newer_state.id));
}

TEST_P(DeletionServiceTest, RequestToVanishNamingThisRelayRemovesTheAuthorsPast) {
  const auto old_note = sign(alice, 1, {}, 100);
  const auto wrap = sign(bob, 1059, {{"p", alice.public_key().hex()}}, 100);
  const auto bobs = sign(bob, 1, {}, 100);
  for (const auto& e : {old_note, wrap, bobs}) store_event(e);

  // Not naming this relay: stored, and nothing changes.
  for (const pn::Tags& tags : {pn::Tags{}, pn::Tags{{"relay", "wss://elsewhere.test"}}})
    EXPECT_EQ(handle(sign(alice, 62, tags, 190 + static_cast<pn::Timestamp>(tags.size()))), "accept");
  EXPECT_TRUE(stored(old_note));
  EXPECT_EQ(gate(old_note), "");

  // A new key for each spelling, so that alice's events are untouched until her own request. These
  // keys have nothing stored, and a request with nothing to remove is accepted as well.
  for (const char* relay : {"wss://relay.test", "ALL_RELAYS"}) {
    pn::Keys who = pn::Keys::generate();
    EXPECT_EQ(handle(sign(who, 62, {{"relay", relay}}, 200)), "accept") << relay;
  }
  ASSERT_EQ(handle(sign(alice, 62, {{"relay", "wss://relay.test/"}}, 200)), "accept");
  EXPECT_FALSE(stored(old_note));
  // The gift wrap is bob's by signature but addressed to alice, so it goes with her past, while
  // bob's plain note stays.
  EXPECT_FALSE(stored(wrap));
  EXPECT_TRUE(stored(bobs));
  EXPECT_EQ(gate(old_note), "blocked: this pubkey has requested to vanish");
  // Never stored before, but created at 150, ahead of the request at 200; the one from 250 passes.
  EXPECT_EQ(gate(sign(alice, 1, {}, 150)), "blocked: this pubkey has requested to vanish");
  EXPECT_EQ(gate(sign(alice, 1, {}, 250)), "");
  EXPECT_EQ(gate(bobs), "");
}

TEST_P(DeletionServiceTest, GateFailsClosedWhenTheStoreCannotBeRead) {
  const auto note = sign(alice, 1, {}, 100);
  // The tombstones get a faulty store of their own, so that the gate's look-up fails while the
  // main store still answers.
  auto tomb_db = std::make_shared<Store>(vesk::nostr::lifecycle::in_memory_database());
  service = DeletionService::create(
      DeletionContext{config, store, held, std::make_shared<vesk::nostr::lifecycle::Tombstones>(tomb_db), holding});
  tomb_db->fail_queries = true;
  // No request was ever recorded for alice, but the service has not yet been able to learn that,
  // so the event is refused and not let through.
  EXPECT_EQ(gate(note),
            "error: internal error collecting deletion-request candidates: Failed to query tombstone candidates: "
            "disk gone");
  // admits() turns the gate's error into a plain false, not into an error of its own.
  auto admitted = rt.block_on(service->admits(note));
  ASSERT_TRUE(admitted.has_value());
  EXPECT_FALSE(*admitted);
  tomb_db->fail_queries = false;
  // The failed look-up must not be remembered as an answer: once the store reads again, the same
  // service admits the note.
  admitted = rt.block_on(service->admits(note));
  EXPECT_TRUE(admitted && *admitted);
}

// The gate answers authors without a stored request from memory. What it
// keeps there must follow the store: requests recorded before the first
// look-up (another open of the same database), requests recorded after it,
// and a store that fails while a look-up is still needed.
TEST_P(DeletionServiceTest, GateKnowsWhoseRequestsAreStoredWhenAndWhereverTheyWereRecorded) {
  auto tomb_db = std::make_shared<Store>(vesk::nostr::lifecycle::in_memory_database());
  // Each call puts new Tombstones over the same database, so what is recorded carries over and
  // what was kept in memory starts empty.
  auto service_over = [&] {
    return DeletionService::create(DeletionContext{
        config, store, held, std::make_shared<vesk::nostr::lifecycle::Tombstones>(tomb_db), holding});
  };
  const auto note = sign(alice, 1, {}, 100);
  // 10317 is a replaceable kind, so the event can be named by a coordinate with an empty
  // identifier.
  const auto list = sign(bob, 10317, {}, 100);
  for (const auto& e : {note, list}) store_event(e);
  service = service_over();
  ASSERT_EQ(handle(sign(alice, 5, {{"e", note.id.hex()}}, 200)), "accept");

  // Opened again over the same database: it has seen nothing recorded.
  service = service_over();
  // The first question to the new service: it has to read the database to find alice's request.
  EXPECT_EQ(gate(note), "blocked: this event is deleted");
  EXPECT_EQ(gate(list), "");
  // Recorded once the authors are known.
  ASSERT_EQ(handle(sign(bob, 5, {{"a", "10317:" + bob.public_key().hex() + ":"}}, 200)), "accept");
  // The gate passed this event a moment ago, when bob had no request. Recording one must update
  // what is kept in memory, or the old answer would stand.
  EXPECT_EQ(gate(list), "blocked: this event is deleted");
  ASSERT_EQ(handle(sign(bob, 62, {{"relay", "ALL_RELAYS"}}, 300)), "accept");
  EXPECT_EQ(gate(sign(bob, 1, {}, 250)), "blocked: this pubkey has requested to vanish");

  // A failing store: an author with requests is refused, as nothing can be
  // told; one without passes, since no request of hers can exist.
  tomb_db->fail_queries = true;
  EXPECT_EQ(gate(note),
            "error: internal error collecting deletion-request candidates: Failed to query tombstone candidates: "
            "disk gone");
  // The earlier calls have already loaded which authors have requests, so a new key is answered
  // without the failing query. In the test above the same failure came before that first look-up
  // and refused everyone.
  EXPECT_EQ(gate(sign(pn::Keys::generate(), 1, {}, 100)), "");
}

// Bool() runs each test twice; the name function makes failures read `Memory` or `Lmdb` in place
// of a bare index.
INSTANTIATE_TEST_SUITE_P(Stores, DeletionServiceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Lmdb" : "Memory"; });

}  // namespace
