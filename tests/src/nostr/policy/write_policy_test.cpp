/*
 * Drives Nip34WritePolicy over an in-memory database, with doubles for the deletion service and
 * the repository rules whose fixed answers show which rule an event reached. Most cases are table
 * rows: an event is signed, given to admit_event or admit_event_ahead, and the answer is compared
 * by kind, prefix and message. Events that a row refers to are stored first, past the policy. The
 * remaining tests cover a policy built without those services, the recognition of synced senders,
 * repository names in pull requests and the outcomes of saving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "pellam/memory_database.hpp"
#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/nostr/policy/nip34_write_policy.hpp"
#include "src/nostr/policy/synced_sender.hpp"

namespace {

namespace asio = boost::asio;
namespace nostr = platform::nostr;
using namespace vesk::nostr::policy;
using platform::relay::PolicyAccept;
using platform::relay::PolicyAnswer;
using platform::relay::PolicyResult;

// make_address throws on text that is not an IP address, so a mistyped one ends the test instead
// of giving another sender.
asio::ip::tcp::endpoint endpoint(const char* address, unsigned short port) {
  return {asio::ip::make_address(address), port};
}

// Calls with the same key, kind and tags give the same event id unless `at` differs. Tests that
// need a newer version of something pass a later time.
nostr::Event sign(const nostr::Keys& keys, nostr::Kind kind, nostr::Tags tags = {}, nostr::Timestamp at = 1700000000) {
  auto event = nostr::EventBuilder(kind, "").tags(std::move(tags)).created_at(at).sign(keys);
  EXPECT_TRUE(event.has_value());
  return *event;
}

// Stand-ins for the deletion service and the repository rules: each answers
// with a recognisable result and records what it was given.
struct RecordingDeletion : DeletionService {
  // Atomic because the policy's coroutines run on a runtime with two threads while the test body
  // reads the count.
  std::atomic<int> captured = 0;
  asio::awaitable<std::optional<PolicyResult>> gate(const nostr::Event& event) override {
    // A test turns the gate on for a single event by adding a `deleted-here` tag. Empty tags are
    // skipped before their first element is read.
    for (const auto& tag : event.tags)
      if (!tag.empty() && tag[0] == "deleted-here")
        co_return platform::relay::policy_refuse("blocked", "gated by deletion");
    // No value means no objection, and the policy goes on to its other rules.
    co_return std::nullopt;
  }
  asio::awaitable<PolicyResult> handle_deletion(const nostr::Event&) override {
    // The text differs from the vanish answer below, so a request sent to the wrong handler is
    // noticed.
    co_return platform::relay::policy_refuse("invalid", "deletion handler");
  }
  asio::awaitable<PolicyResult> handle_vanish(const nostr::Event&) override {
    co_return platform::relay::policy_refuse("invalid", "vanish handler");
  }
  asio::awaitable<void> capture_superseded_replaceable_history(const nostr::Event&) override {
    // Lets a test see how many accepted events had their superseded versions captured.
    ++captured;
    co_return;
  }
  asio::awaitable<void> maybe_apply_runtime_delist_deletion(const nostr::Event&) override { co_return; }
  asio::awaitable<bool> maybe_recover_deleted_repository_for_scope(const nostr::PublicKey&, std::string) override {
    co_return false;
  }
};

// Makes the `synced` flag visible in the answer, as the policy would otherwise pass it on without
// a trace.
struct RecordingRules : RepositoryRules {
  asio::awaitable<PolicyResult> handle_state(const nostr::Event&, bool synced) override {
    // A synced state is held and a direct one accepted, so one rule gives the tests both outcomes.
    if (synced) co_return platform::relay::policy_hold("state rule synced");
    co_return platform::relay::policy_accept();
  }
  asio::awaitable<PolicyResult> handle_pull_request(const nostr::Event&, bool synced) override {
    co_return platform::relay::policy_hold(synced ? "pr rule synced" : "pr rule");
  }
};

// With `accept` set, the other fields are not looked at. Otherwise {false, true, "purgatory", ...}
// is an event held with a positive answer and {false, false, "blocked", ...} a refusal.
struct Expected {
  bool accept;
  bool ok = false;
  std::string prefix;
  std::string message;
};

void expect_result(const PolicyResult& result, const Expected& want, const std::string& name) {
  // Adds the case name to each failure below, since all rows of a table fail at the same lines.
  SCOPED_TRACE(name);
  if (want.accept) {
    EXPECT_TRUE(std::holds_alternative<PolicyAccept>(result));
    return;
  }
  ASSERT_TRUE(std::holds_alternative<PolicyAnswer>(result));
  const auto& answer = std::get<PolicyAnswer>(result);
  EXPECT_EQ(answer.ok, want.ok);
  EXPECT_EQ(answer.prefix, want.prefix);
  EXPECT_EQ(answer.message, want.message);
}

class WritePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
    vesk::config::Config config;
    config.domain = "relay.test";
    // The policy takes the relay owner from this secret key, which is what exempts `owner` in the
    // tests.
    config.relay_owner_nsec = owner.secret_key().to_secret_hex();
    // Splits into four pieces at the commas, of which the first and last are blank and the other
    // two have spaces around the key. Blank pieces must be ignored and keys trimmed. The owner is
    // listed on purpose, to show that the owner is let through all the same.
    config.event_blacklist = " , " + nostr::encode_npub(blocked.public_key()) + ", " +
                             nostr::encode_npub(owner.public_key()) + " ,";
    deletion = std::make_shared<RecordingDeletion>();
    // The fields after the rules are left at their defaults, so there is no purgatory and
    // announcements are answered with an error.
    policy = Nip34WritePolicy::create({database, config, "/tmp/git", deletion, std::make_shared<RecordingRules>()});
  }

  // The default sender is not on loopback and therefore never counts as synced.
  PolicyResult admit(const nostr::Event& event, asio::ip::tcp::endpoint from = endpoint("192.0.2.7", 40000)) {
    return rt.block_on(policy->admit_event(event, from));
  }
  void store(const nostr::Event& event) {
    // Saved directly, so the setup does not depend on the rules under test; the policy would
    // refuse the announcement stored by the first test.
    auto saved = rt.block_on(database->save_event(event));
    ASSERT_TRUE(saved.has_value() && saved->is_success());
  }

  platform::async::Runtime rt{2};
  nostr::Keys owner = nostr::Keys::generate();
  nostr::Keys blocked = nostr::Keys::generate();
  nostr::Keys alice = nostr::Keys::generate();
  std::shared_ptr<pellam::MemoryDatabase> database;
  std::shared_ptr<RecordingDeletion> deletion;
  std::shared_ptr<Nip34WritePolicy> policy;
};

TEST_F(WritePolicyTest, RoutesEveryKindToItsRuleWithExactAnswers) {
  const std::string alice_hex = alice.public_key().hex();
  const auto announcement = sign(alice, 30617, {{"d", "repo"}});
  store(announcement);
  const auto issue = sign(alice, 1621, {{"a", "30617:" + alice_hex + ":repo"}});
  store(issue);
  // Not stored itself, and its `E` tag names an id that nothing has. It can be accepted only
  // because the event stored on the next line refers to it.
  const auto comment = sign(alice, 1111, {{"E", std::string(64, 'a')}}, 1700000001);
  store(sign(alice, 1111, {{"e", comment.id.hex()}}, 1700000002));
  // Has another `d` value than the state sent in the table, so the two are at different addresses.
  const auto state = sign(alice, 30618, {{"d", "stored"}});
  store(state);
  const std::string orphan_message = "Event event must reference an accepted repository or accepted event";

  struct Case {
    std::string name;
    nostr::Event event;
    Expected want;
  };
  // The wanted text shows the rule that answered. Kinds 0 and 10002 are refused although alice
  // wrote stored events; ParticipantsMayPublishIdentities shows them accepted once she is in the
  // index. The `e` value of 64 times 'z' has the right length but is not hex, so it must be
  // treated as naming nothing. The owner skips the blacklist but not the deletion gate.
  const std::vector<Case> cases = {
      {"owner on the blacklist is not blocked", sign(owner, 1), {true}},
      {"owner still passes the deletion gate", sign(owner, 1, {{"deleted-here"}}), {false, false, "blocked", "gated by deletion"}},
      {"blacklisted author", sign(blocked, 1),
       {false, false, "blocked", "Event author " + nostr::encode_npub(blocked.public_key()) + " is blacklisted"}},
      {"deletion gate refusal returned unchanged", sign(alice, 1621, {{"deleted-here"}}),
       {false, false, "blocked", "gated by deletion"}},
      {"announcement without purgatory", sign(alice, 30617, {{"d", "x"}}),
       {false, false, "error", "Announcement handling is not available on this relay"}},
      {"state rule", sign(alice, 30618, {{"d", "repo"}}), {true}},
      {"pull request rule", sign(alice, 1618), {false, true, "purgatory", "pr rule"}},
      {"pull request update rule", sign(alice, 1619), {false, true, "purgatory", "pr rule"}},
      {"deletion request", sign(alice, 5), {false, false, "invalid", "deletion handler"}},
      {"vanish request", sign(alice, 62), {false, false, "invalid", "vanish handler"}},
      {"profile of a non-participant", sign(alice, 0),
       {false, false, "restricted", "Kind 0/10002 author must participate in an accepted repository thread"}},
      {"relay list of a non-participant", sign(alice, 10002),
       {false, false, "restricted", "Kind 0/10002 author must participate in an accepted repository thread"}},
      {"owner profile", sign(owner, 0), {true}},
      {"user quorl list from anyone", sign(alice, 10317), {true}},
      {"patch naming a stored announcement", sign(alice, 1617, {{"a", "30617:" + alice_hex + ":repo"}}), {true}},
      {"patch naming an unknown repository", sign(alice, 1617, {{"a", "30617:" + alice_hex + ":other"}}),
       {false, false, "restricted", orphan_message}},
      {"issue with no tags", sign(alice, 1621), {false, false, "restricted", orphan_message}},
      {"reply to a stored issue", sign(alice, 1622, {{"e", issue.id.hex()}}), {true}},
      {"reply with a non-hex e value", sign(alice, 1622, {{"e", std::string(64, 'z')}}),
       {false, false, "restricted", orphan_message}},
      {"q tag with a coordinate", sign(alice, 1, {{"q", "30617:" + alice_hex + ":repo"}}), {true}},
      {"q tag with an event id", sign(alice, 1, {{"q", issue.id.hex()}}), {true}},
      {"comment a stored event references", comment, {true}},
      {"comment naming a stored state by its id", sign(alice, 1111, {{"E", state.id.hex()}}), {true}},
  };
  // The count checked after the loop is exactly one because a single row is an accepted kind
  // 30618. The owner's profile and the 10317 list are replaceable and accepted too, yet are not
  // captured, and events saved through store() never pass the policy.
  for (const auto& c : cases) expect_result(admit(c.event), c.want, c.name);
  // The state event was accepted: its superseded versions were kept.
  EXPECT_EQ(deletion->captured.load(), 1);
}

// Ahead of a session's earlier saves, only answers that those cannot
// change are given: acceptances of what references stored events that none
// of the earlier events not stored yet takes out (a newer version at a
// replaceable or addressable version's address, a deletion or vanish request
// of its author; an address stays), and the blacklist's and the gate's
// refusals. The rest waits for admit_event.
TEST_F(WritePolicyTest, AnswersAheadOfSavesOnlyWhatEarlierEventsCannotChange) {
  const std::string alice_hex = alice.public_key().hex();
  const nostr::Keys bob = nostr::Keys::generate();
  // Neither replaceable nor addressable, so no newer version can take it out; only a deletion or
  // vanish request of its author can.
  const auto issue = sign(alice, 1621);
  store(issue);
  const auto state = sign(alice, 30618, {{"d", "repo"}});
  store(state);
  const auto list = sign(alice, 10317);
  store(list);
  // Same author, kind and `d` value as `state` and 100 seconds later, so saving it would replace
  // `state`.
  const auto newer_state = sign(alice, 30618, {{"d", "repo"}}, 1700000100);
  // This one and the next differ from `state` in `d` value or author, which puts them at other
  // addresses where they replace nothing of it.
  const auto other_state = sign(alice, 30618, {{"d", "other"}}, 1700000100);
  const auto bobs_state = sign(bob, 30618, {{"d", "repo"}}, 1700000100);
  const auto newer_list = sign(alice, 10317, {}, 1700000100);
  const auto bobs_list = sign(bob, 10317, {}, 1700000100);
  // Names an id that none of the stored events has, yet it must hold back an answer about alice's
  // events. The author of a pending request is enough, whatever the request names.
  const auto alices_deletion = sign(alice, 5, {{"e", std::string(64, 'd')}});
  // The opposite case: it names the stored list, but bob is not its author, so it cannot take the
  // list out and the answer is still given.
  const auto bobs_deletion = sign(bob, 5, {{"e", list.id.hex()}});
  const auto alices_vanish = sign(alice, 62, {{"relay", "ALL_RELAYS"}});
  struct Case {
    std::string name;
    nostr::Event event;
    // Without a value the policy must leave the event to admit_event; with one, its answer has to
    // match.
    std::optional<Expected> want;          // none: no answer ahead
    std::vector<nostr::Event> earlier = {};  // not stored yet
  };
  // Refers to the state by id alone, so its acceptance depends on that very version staying in the
  // store.
  const auto by_state_id = sign(alice, 1111, {{"E", state.id.hex()}});
  const auto by_list_id = sign(alice, 1, {{"e", list.id.hex()}});
  // One reference that is sure to stay is enough: with newer versions of the state and the list
  // pending, the comment that also names the issue is accepted, and the one that names only those
  // two has to wait. A reference by address survives a newer version, since the address remains.
  // Kinds with a rule of their own, such as states, pull requests and deletion requests, get no
  // early answer even when they name a stored event.
  const std::vector<Case> cases = {
      {"reply to a stored issue", sign(alice, 1622, {{"e", issue.id.hex()}}), Expected{true}},
      {"reply to a stored issue, a deletion request of its author not stored yet",
       sign(alice, 1622, {{"e", issue.id.hex()}}), std::nullopt, {alices_deletion}},
      {"reply to an issue not stored yet", sign(alice, 1622, {{"e", std::string(64, 'c')}}), std::nullopt},
      {"comment naming a stored state only by its id", by_state_id, Expected{true}},
      {"the same, a newer state at its address not stored yet", by_state_id, std::nullopt, {newer_state}},
      {"the same, states at other addresses not stored yet", by_state_id, Expected{true}, {other_state, bobs_state}},
      {"reply naming a stored list only by its id", by_list_id, Expected{true}, {bobs_list, bobs_deletion}},
      {"the same, a newer list of its author not stored yet", by_list_id, std::nullopt, {bobs_list, newer_list}},
      {"the same, a deletion request of its author not stored yet", by_list_id, std::nullopt, {alices_deletion}},
      {"the same, a vanish request of its author not stored yet", by_list_id, std::nullopt, {alices_vanish}},
      {"quote of a stored state by its id", sign(alice, 1, {{"q", state.id.hex()}}), Expected{true}},
      {"comment naming a stored state and a stored issue by id, a newer state not stored yet",
       sign(alice, 1111, {{"E", state.id.hex()}, {"e", list.id.hex()}, {"e", issue.id.hex()}}), Expected{true},
       {newer_state, newer_list}},
      {"comment naming a stored state and a stored list by id, newer versions of both not stored yet",
       sign(alice, 1111, {{"E", state.id.hex()}, {"e", list.id.hex()}}), std::nullopt, {newer_state, newer_list}},
      {"comment naming a stored state by its address, a newer state not stored yet",
       sign(alice, 1111, {{"A", "30618:" + alice_hex + ":repo"}}), Expected{true}, {newer_state}},
      {"comment that only a stored event could reference", sign(alice, 1111), std::nullopt},
      {"owner", sign(owner, 1), Expected{true}},
      {"blacklisted author", sign(blocked, 1, {{"e", issue.id.hex()}}),
       Expected{false, false, "blocked", "Event author " + nostr::encode_npub(blocked.public_key()) + " is blacklisted"}},
      {"gated", sign(alice, 1, {{"e", issue.id.hex()}, {"deleted-here"}}),
       Expected{false, false, "blocked", "gated by deletion"}},
      {"state event", sign(alice, 30618, {{"d", "repo"}}), std::nullopt},
      {"pull request", sign(alice, 1618, {{"e", issue.id.hex()}}), std::nullopt},
      {"deletion request", sign(alice, 5, {{"e", issue.id.hex()}}), std::nullopt},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so that events pending in one do not influence the next. They are
    // only listed as pending and not stored, which leaves the database the same for all rows.
    platform::relay::PendingSaves earlier;
    for (const auto& e : c.earlier) earlier.add(e);
    auto got = rt.block_on(policy->admit_event_ahead(c.event, endpoint("192.0.2.7", 40000), earlier));
    // Compared before the content, because both optionals are dereferenced on the next line.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) expect_result(*got, *c.want, c.name);
  }
}

TEST_F(WritePolicyTest, SyncedFlagReachesOnlyTheStateAndPullRequestRules) {
  // Loopback with port 0 marks a synced sender, here in IPv4 and next in IPv6. The last line has a
  // loopback address with a real port and must reach the rule as a direct event.
  expect_result(admit(sign(alice, 30618, {{"d", "r"}}), endpoint("127.9.9.9", 0)),
                {false, true, "purgatory", "state rule synced"}, "state");
  expect_result(admit(sign(alice, 1619), endpoint("::1", 0)), {false, true, "purgatory", "pr rule synced"}, "pr");
  expect_result(admit(sign(alice, 1619), endpoint("127.0.0.1", 8080)), {false, true, "purgatory", "pr rule"}, "port");
}

TEST_F(WritePolicyTest, ParticipantsMayPublishIdentities) {
  // Puts alice into the index by hand, so neither of the two events needs a stored thread to be
  // accepted.
  policy->participant_index()->replace({alice.public_key()});
  expect_result(admit(sign(alice, 0)), {true}, "profile");
  expect_result(admit(sign(alice, 10002)), {true}, "relay list");
  // Asks the index directly, because the policy sends kind 1 to another rule and this answer would
  // not be seen through admit_event.
  expect_result(policy->participant_index()->admit(sign(alice, 1)),
                {false, false, "invalid", "Proactive identity policy received a non-identity event"}, "other kind");
}

TEST(WritePolicyWithoutSeams, RefusesKindsWhoseRulesAreMissing) {
  platform::async::Runtime rt{1};
  auto keys = nostr::Keys::generate();
  // Default config, no deletion service, no repository rules and no purgatory, so each kind tried
  // below lacks the part that would handle it.
  auto policy = Nip34WritePolicy::create(
      {std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default()), {}, "/tmp/git", nullptr, nullptr});
  // The default config has no owner key, and creating the policy must still work.
  EXPECT_FALSE(policy->relay_owner().has_value());
  // Announcements need the purgatory, states and pull requests the repository rules, and kinds 5
  // and 62 the deletion service. An absent part has to give a negative answer and not an
  // acceptance.
  for (nostr::Kind kind : {30617, 30618, 1618, 5, 62}) {
    auto result = rt.block_on(policy->admit_event(sign(keys, kind), endpoint("192.0.2.1", 1)));
    ASSERT_TRUE(std::holds_alternative<PolicyAnswer>(result)) << kind;
    EXPECT_EQ(std::get<PolicyAnswer>(result).prefix, "error") << kind;
    EXPECT_FALSE(std::get<PolicyAnswer>(result).ok) << kind;
  }
  EXPECT_EQ(policy->rejected_events_index(), nullptr);
  // Just enough to have an object to set. The check below compares pointers, so its methods need
  // no behaviour.
  struct EmptyIndex final : RejectedEventsIndex {
    DependencyCandidates dependency_candidates(const nostr::PublicKey&, std::string_view,
                                               RefusedEntryType) const override {
      return {};
    }
    void remove(const nostr::EventId&) override {}
  };
  auto index = std::make_shared<EmptyIndex>();
  policy->set_rejected_events_index(index);
  EXPECT_EQ(policy->rejected_events_index(), index);
}

TEST(SyncedSender, LoopbackWithPortZeroOnly) {
  struct Case {
    const char* address;
    unsigned short port;
    bool synced;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", 0, true},
                                         {"127.9.9.9", 0, true},
                                         {"127.0.0.1", 8080, false},
                                         {"::1", 0, true},
                                         {"::ffff:127.0.0.1", 0, false},
                                         {"10.0.0.1", 0, false},
                                         {"128.0.0.1", 0, false}})
    EXPECT_EQ(is_synced_sender(endpoint(c.address, c.port)), c.synced) << c.address << ":" << c.port;
}

TEST(ExtractFromEvents, Repositories) {
  auto keys = nostr::Keys::generate();
  const std::string pk = keys.public_key().hex();
  // Of the five tags, the repeated alpha counts once, beta is dropped because its kind is 30618,
  // and the third kind 30617 value has no identifier. That leaves alpha and gamma, in tag order.
  auto pr = sign(keys, 1618,
                 {{"a", "30617:" + pk + ":alpha"}, {"a", "30617:" + pk + ":alpha"}, {"a", "30618:" + pk + ":beta"},
                  {"a", "30617:" + pk}, {"a", "30617:" + pk + ":gamma"}});
  EXPECT_EQ(Nip34WritePolicy::extract_repos_from_pr_event(pr), (std::vector<std::string>{"alpha", "gamma"}));
  // With no usable coordinate the result is the single word "unknown" and not an empty list.
  EXPECT_EQ(Nip34WritePolicy::extract_repos_from_pr_event(sign(keys, 1618, {{"a", "30618:" + pk + ":b"}})),
            std::vector<std::string>{"unknown"});
}

TEST(EventPersistence, ClassifiesWhatTheDatabaseDid) {
  platform::async::Runtime rt{1};
  auto database = std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
  auto keys = nostr::Keys::generate();
  // Saved before the older version, which then arrives at an address that already holds something
  // newer.
  auto newer = sign(keys, 30617, {{"d", "r"}}, 200);
  auto older = sign(keys, 30617, {{"d", "r"}}, 100);
  auto save = [&](const nostr::Event& e) {
    return rt.block_on(EventPersistence::save_accepted_event(database, e, PersistenceSource::RelaySync));
  };
  // The same event again is a duplicate by id. The older version, 100 against 200, has an id of
  // its own and is reported as replaced. Both are normal outcomes and not errors.
  EXPECT_EQ(save(newer), SaveOutcome::Saved);
  EXPECT_EQ(save(newer), SaveOutcome::Duplicate);
  EXPECT_EQ(save(older), SaveOutcome::Replaced);
  // Kinds from 20000 to 29999 are ephemeral and are not stored, so this save ends as an error that
  // carries the event id and the database's reason.
  auto ephemeral = sign(keys, 20001);
  auto failed = save(ephemeral);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Database rejected accepted event " + ephemeral.id.hex() + ": Ephemeral");
}

}  // namespace
