#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/log_capture.hpp"
#include "tests/platform/relay/harness.hpp"

using namespace relay_test;

namespace {

// Sends a REQ and collects the stored events up to EOSE.
asio::awaitable<std::vector<std::string>> stored_ids(Client& c, std::string sub, std::string filter) {
  co_await c.send("[\"REQ\",\"" + sub + "\"," + filter + "]");
  std::vector<std::string> ids;
  for (;;) {
    auto m = co_await c.recv();
    if (m.empty()) break;
    if (str(m[0]) == "EOSE") break;
    EXPECT_EQ(str(m[0]), "EVENT");
    ids.push_back(str(m[2].as_object().at("id")));
  }
  co_return ids;
}

}  // namespace

TEST(RelaySession, PublishQueryLiveAndClose) {
  Harness h;
  auto keys = pn::Keys::generate();
  h.run([&]() -> asio::awaitable<void> {
    Client a = h.connect();
    Client b = h.connect();
    auto first = signed_event(keys, 1, "first");
    co_await a.send(event_msg(first));
    auto ok = co_await a.recv();
    EXPECT_EQ(json::serialize(ok), "[\"OK\",\"" + first.id.hex() + "\",true,\"\"]");

    co_await a.send(event_msg(first));
    ok = co_await a.recv();
    EXPECT_TRUE(ok[2].as_bool());
    EXPECT_TRUE(str(ok[3]).starts_with("duplicate: ")) << str(ok[3]);

    // Stored, then EOSE, then live.
    auto ids = co_await stored_ids(b, "s1", "{\"kinds\":[1]}");
    EXPECT_EQ(ids, std::vector<std::string>{first.id.hex()});
    auto second = signed_event(keys, 1, "second");
    co_await a.send(event_msg(second));
    EXPECT_TRUE((co_await a.recv())[2].as_bool());
    auto live = co_await b.recv();
    EXPECT_EQ(str(live[0]), "EVENT");
    EXPECT_EQ(str(live[1]), "s1");
    EXPECT_EQ(str(live[2].as_object().at("id")), second.id.hex());

    // After CLOSE nothing more arrives: the next message b sees is the
    // answer to its own COUNT, queued after anything the broadcast sent.
    co_await b.send("[\"CLOSE\",\"s1\"]");
    // A round trip on b first: once its answer is back the CLOSE has been
    // handled, so the publication below cannot overtake it.
    co_await b.send("[\"COUNT\",\"c0\",{\"kinds\":[1]}]");
    auto settled = co_await b.recv();
    EXPECT_EQ(json::serialize(settled), "[\"COUNT\",\"c0\",{\"count\":2}]");
    co_await a.send(event_msg(signed_event(keys, 1, "third")));
    EXPECT_TRUE((co_await a.recv())[2].as_bool());
    co_await b.send("[\"COUNT\",\"c\",{\"kinds\":[1]}]");
    auto count = co_await b.recv();
    EXPECT_EQ(json::serialize(count), "[\"COUNT\",\"c\",{\"count\":3}]");
    co_await a.close();
    co_await b.close();
  });
}

// Every kind of bad input gets its own clear answer and the session goes on.
TEST(RelaySession, BadInputIsAnsweredAndTheSessionGoesOn) {
  pr::RelayLimits limits;
  limits.max_event_size = 400;
  limits.max_subscription_id_length = 8;
  limits.max_filters = 2;
  Harness h(limits);
  auto keys = pn::Keys::generate();
  auto good = signed_event(keys, 1);
  auto tampered = good;
  tampered.content = "changed";
  auto bad_sig = good;
  bad_sig.sig.bytes[5] ^= 1;
  auto big = signed_event(keys, 1, std::string(500, 'x'));

  struct Case {
    std::string name, message, type, text_prefix;
  };
  std::vector<Case> cases = {
      {"not json", "[\"EVENT\",", "NOTICE", "invalid: "},
      {"not an array", "{\"EVENT\":1}", "NOTICE", "invalid: "},
      {"unknown type", "[\"HELLO\",1]", "NOTICE", "invalid: unknown message type HELLO"},
      {"event not an object", "[\"EVENT\",1]", "NOTICE", "invalid: "},
      {"malformed event", "[\"EVENT\",{\"id\":\"" + good.id.hex() + "\"}]", "OK", "invalid: "},
      {"wrong id", event_msg(tampered), "OK", "invalid: "},
      {"bad signature", event_msg(bad_sig), "OK", "invalid: "},
      {"event too large", event_msg(big), "OK", "invalid: event is "},
      {"subscription id too long", "[\"REQ\",\"123456789\",{}]", "CLOSED", "invalid: subscription id"},
      {"too many filters", "[\"REQ\",\"s\",{},{},{}]", "CLOSED", "invalid: too many filters"},
      {"no filter", "[\"REQ\",\"s\"]", "CLOSED", "invalid: at least one filter"},
      {"bad filter", "[\"REQ\",\"s\",{\"ids\":[\"zz\"]}]", "CLOSED", "invalid: bad filter"},
      {"auth", "[\"AUTH\",{\"id\":\"" + good.id.hex() + "\"}]", "OK", "unsupported: "},
  };
  h.run([&]() -> asio::awaitable<void> {
    Client c = h.connect();
    for (const auto& k : cases) {
      co_await c.send(k.message);
      auto m = co_await c.recv();
      CO_ASSERT(!m.empty());
      EXPECT_EQ(str(m[0]), k.type) << k.name;
      std::string text = str(m[m.size() - 1]);
      EXPECT_TRUE(text.starts_with(k.text_prefix)) << k.name << ": " << text;
      if (k.type == "OK") EXPECT_FALSE(m[2].as_bool()) << k.name;
    }
    EXPECT_EQ(h.store->size(), 0u);
    co_await c.send(event_msg(good));
    EXPECT_TRUE((co_await c.recv())[2].as_bool());
    co_await c.close();
  });
}

namespace {

// Decides by content; "hold" also broadcasts from inside the hook, as the
// real policy does when it promotes a held event.
class ScriptedPolicy final : public pr::WritePolicy {
 public:
  // Weak, as in the real policy: the relay owns its policy.
  std::weak_ptr<pr::Relay> relay;
  std::optional<pn::Event> to_broadcast;
  asio::ip::tcp::endpoint last_sender;

  asio::awaitable<pr::PolicyResult> admit_event(const pn::Event& e, const asio::ip::tcp::endpoint& sender) override {
    last_sender = sender;
    if (e.content == "hold") {
      if (auto r = relay.lock(); r && to_broadcast) r->broadcast(*to_broadcast);
      co_return pr::policy_hold("waiting for git data");
    }
    if (e.content == "refuse") co_return pr::policy_refuse("blocked", "not here");
    co_return pr::policy_accept();
  }
};

}  // namespace

TEST(RelaySession, PolicyOutcomesAndBroadcastFromInsideTheHook) {
  auto policy = std::make_shared<ScriptedPolicy>();
  Harness h({}, policy);
  policy->relay = h.relay;
  auto keys = pn::Keys::generate();
  auto promoted = signed_event(keys, 30617, "promoted", {{"d", "repo"}});
  policy->to_broadcast = promoted;
  h.run([&]() -> asio::awaitable<void> {
    Client sub = h.connect();
    Client pub = h.connect(41234);
    auto ids = co_await stored_ids(sub, "s", "{\"kinds\":[30617]}");
    EXPECT_TRUE(ids.empty());

    auto held = signed_event(keys, 30618, "hold");
    co_await pub.send(event_msg(held));
    auto ok = co_await pub.recv();
    EXPECT_EQ(json::serialize(ok), "[\"OK\",\"" + held.id.hex() + "\",true,\"purgatory: waiting for git data\"]");
    auto live = co_await sub.recv();
    EXPECT_EQ(str(live[2].as_object().at("id")), promoted.id.hex());
    EXPECT_EQ(policy->last_sender.port(), 41234);

    auto refused = signed_event(keys, 1, "refuse");
    co_await pub.send(event_msg(refused));
    ok = co_await pub.recv();
    EXPECT_EQ(json::serialize(ok), "[\"OK\",\"" + refused.id.hex() + "\",false,\"blocked: not here\"]");
    EXPECT_EQ(h.store->size(), 0u);
    co_await sub.close();
    co_await pub.close();
  });
}

// What the store answers decides the OK; replaceable kinds keep the newest.
TEST(RelaySession, StoreOutcomesAndReplacement) {
  Harness h;
  auto keys = pn::Keys::generate();
  auto old_profile = signed_event(keys, 0, "{\"name\":\"old\"}", {}, 1000);
  auto new_profile = signed_event(keys, 0, "{\"name\":\"new\"}", {}, 2000);
  auto repo_v1 = signed_event(keys, 30617, "v1", {{"d", "r"}}, 1000);
  auto repo_v2 = signed_event(keys, 30617, "v2", {{"d", "r"}}, 2000);
  auto other_repo = signed_event(keys, 30617, "v1", {{"d", "other"}}, 1500);
  auto ephemeral = signed_event(keys, 20001, "typing");
  h.run([&]() -> asio::awaitable<void> {
    Client c = h.connect();
    Client watcher = h.connect();
    auto none = co_await stored_ids(watcher, "eph", "{\"kinds\":[20001]}");
    EXPECT_TRUE(none.empty());
    struct Step {
      const pn::Event* event;
      bool ok;
    };
    for (auto [e, expect_ok] : {Step{&old_profile, true}, Step{&new_profile, true}, Step{&old_profile, false},
                                Step{&repo_v2, true}, Step{&repo_v1, false}, Step{&other_repo, true},
                                Step{&ephemeral, true}}) {
      co_await c.send(event_msg(*e));
      auto ok = co_await c.recv();
      EXPECT_EQ(ok[2].as_bool(), expect_ok) << e->content << " " << json::serialize(ok);
    }
    // The ephemeral event went to the live subscription but not into the store.
    auto live = co_await watcher.recv();
    EXPECT_EQ(str(live[2].as_object().at("id")), ephemeral.id.hex());
    auto profiles = co_await stored_ids(c, "p", "{\"kinds\":[0]}");
    EXPECT_EQ(profiles, std::vector<std::string>{new_profile.id.hex()});
    auto repos = co_await stored_ids(c, "r", "{\"kinds\":[30617]}");
    EXPECT_EQ(repos, (std::vector<std::string>{repo_v2.id.hex(), other_repo.id.hex()}));
    auto eph = co_await stored_ids(c, "e", "{\"kinds\":[20001]}");
    EXPECT_TRUE(eph.empty());
    co_await c.close();
    co_await watcher.close();
  });
}

TEST(RelaySession, SessionLimits) {
  pr::RelayLimits limits;
  limits.max_subscriptions = 2;
  limits.filter_limit = 3;
  limits.events_per_minute = 5;
  Harness h(limits);
  auto keys = pn::Keys::generate();
  h.run([&]() -> asio::awaitable<void> {
    Client c = h.connect();
    // Five events pass the rate limit, the sixth does not.
    for (int i = 0; i < 6; ++i) {
      auto e = signed_event(keys, 1, "n" + std::to_string(i), {}, 1000 + i);
      co_await c.send(event_msg(e));
      auto ok = co_await c.recv();
      EXPECT_EQ(ok[2].as_bool(), i < 5) << i;
      if (i == 5) EXPECT_TRUE(str(ok[3]).starts_with("rate-limited: "));
    }
    // A filter without a limit, or with a larger one, gets the filter limit.
    EXPECT_EQ((co_await stored_ids(c, "a", "{}")).size(), 3u);
    EXPECT_EQ((co_await stored_ids(c, "b", "{\"limit\":100}")).size(), 3u);
    EXPECT_EQ((co_await stored_ids(c, "b", "{\"limit\":1}")).size(), 1u);  // replaces b
    co_await c.send("[\"REQ\",\"c\",{}]");
    auto closed = co_await c.recv();
    EXPECT_EQ(str(closed[0]), "CLOSED");
    EXPECT_TRUE(str(closed[2]).starts_with("rate-limited: too many open subscriptions"));
    // Closing one makes room again; limit 0 asks for live events only.
    co_await c.send("[\"CLOSE\",\"a\"]");
    EXPECT_TRUE((co_await stored_ids(c, "c", "{\"limit\":0}")).empty());
    co_await c.close();
  });
}

TEST(RelaySession, ConnectionLimit) {
  pr::RelayLimits limits;
  limits.max_connections = 1;
  Harness h(limits);
  h.run([&]() -> asio::awaitable<void> {
    Client first = h.connect();
    EXPECT_TRUE((co_await stored_ids(first, "s", "{}")).empty());  // first is being served
    Client second = h.connect();
    auto notice = co_await second.recv();
    EXPECT_EQ(str(notice[0]), "NOTICE");
    EXPECT_TRUE((co_await second.recv()).empty());  // then closed
    // The refused session's result is recorded after its socket closed.
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 200 && h.sessions_ended.load() == 0; ++i) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await first.close();
  });
  ASSERT_GE(h.results.size(), 1u);
  EXPECT_FALSE(h.results[0].has_value());
  EXPECT_EQ(h.results[0].error().kind, pr::RelayErrorKind::LimitExceeded);
}

// The limit counts clients: an internal subscriber takes no place, and its
// dropping the pipe without a close (as at shutdown) is no connection error.
TEST(RelaySession, InternalSessionsTakeNoPlaceUnderTheConnectionLimit) {
  vesk::testing::LogCapture logs;
  pr::RelayLimits limits;
  limits.max_connections = 1;
  Harness h(limits);
  h.run([&]() -> asio::awaitable<void> {
    auto internal = std::make_unique<Client>(h.connect(40000, pr::SessionOrigin::Internal));
    EXPECT_TRUE((co_await stored_ids(*internal, "i", "{}")).empty());
    Client first = h.connect();
    EXPECT_TRUE((co_await stored_ids(first, "s", "{}")).empty());
    EXPECT_EQ(h.relay->connection_count(), 1u);
    Client second = h.connect();
    auto notice = co_await second.recv();
    EXPECT_EQ(str(notice[0]), "NOTICE");
    EXPECT_EQ(str(notice[1]), "rate-limited: too many connections");
    internal.reset();  // gone without a close
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 400 && h.sessions_ended.load() < 2; ++i) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(h.relay->connection_count(), 1u);
    co_await first.close();
  });
  EXPECT_TRUE(logs.matching("ERROR").empty()) << logs.matching("ERROR").front();
}

namespace {

// A store whose query lets the test act while the stored events are being
// read, as a live event arriving at that moment would.
class SlowQueryStore final : public corvex::Corvex {
 public:
  std::shared_ptr<TestStore> inner = std::make_shared<TestStore>();
  std::function<void()> during_query;
  std::string fmt() const override { return "SlowQueryStore"; }
  std::string_view backend() const override { return "test"; }
  corvex::FeatureFlags features() const override { return {}; }
  asio::awaitable<corvex::Result<corvex::SaveEventStatus>> save_event(const pn::Event& e) override {
    co_return co_await inner->save_event(e);
  }
  asio::awaitable<corvex::Result<corvex::DatabaseEventStatus>> check_id(const pn::EventId& id) override {
    co_return co_await inner->check_id(id);
  }
  asio::awaitable<corvex::Result<std::optional<pn::Event>>> event_by_id(const pn::EventId& id) override {
    co_return co_await inner->event_by_id(id);
  }
  asio::awaitable<corvex::Result<std::size_t>> count(pn::Filter f) override { co_return co_await inner->count(f); }
  asio::awaitable<corvex::Result<corvex::Events>> query(pn::Filter f) override {
    auto r = co_await inner->query(f);
    if (during_query) during_query();
    co_return r;
  }
  asio::awaitable<corvex::Result<std::vector<corvex::NegentropyItem>>> negentropy_items(pn::Filter f) override {
    co_return co_await inner->negentropy_items(f);
  }
  asio::awaitable<corvex::Result<void>> delete_events(pn::Filter f) override { co_return co_await inner->delete_events(f); }
  asio::awaitable<corvex::Result<void>> wipe() override { co_return co_await inner->wipe(); }
};

}  // namespace

// A live event that arrives while the stored ones are read comes after
// EOSE, once, and an event both stored and broadcast is not sent twice.
TEST(RelaySession, LiveEventsDuringTheQueryFollowEose) {
  platform::async::Runtime rt(2);
  auto store = std::make_shared<SlowQueryStore>();
  auto relay = pr::Relay::create(store, std::make_shared<pr::AcceptAllPolicy>());
  auto keys = pn::Keys::generate();
  auto stored = signed_event(keys, 1, "stored", {}, 1000);
  auto during = signed_event(keys, 1, "during", {}, 1001);
  rt.block_on([&]() -> asio::awaitable<void> {
    (void)co_await store->inner->save_event(stored);
    store->during_query = [&] {
      relay->broadcast(stored);
      relay->broadcast(during);
    };
    auto [client_end, server_end] = pr::make_in_process_pair(rt.executor());
    asio::co_spawn(rt.executor(), relay->serve(std::move(server_end), {}), asio::detached);
    Client c(std::move(client_end));
    co_await c.send("[\"REQ\",\"s\",{\"kinds\":[1]}]");
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
      auto m = co_await c.recv();
      seen.push_back(str(m[0]) == "EVENT" ? str(m[2].as_object().at("content")) : str(m[0]));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"stored", "EOSE", "during"}));
    co_await c.close();
  }());
}

TEST(RelaySession, AddEventVerifiesSavesAndNotifies) {
  Harness h;
  auto keys = pn::Keys::generate();
  auto e = signed_event(keys, 1, "added");
  auto bad = e;
  bad.content = "changed";
  h.run([&]() -> asio::awaitable<void> {
    Client c = h.connect();
    EXPECT_TRUE((co_await stored_ids(c, "s", "{\"kinds\":[1]}")).empty());
    auto r = co_await h.relay->add_event(e);
    CO_ASSERT(r.has_value());
    EXPECT_TRUE(r->is_success());
    auto live = co_await c.recv();
    EXPECT_EQ(str(live[2].as_object().at("id")), e.id.hex());
    auto dup = co_await h.relay->add_event(e);
    CO_ASSERT(dup.has_value());
    EXPECT_EQ(dup->rejected_reason(), corvex::RejectedReason::Duplicate);
    auto refused = co_await h.relay->add_event(bad);
    CO_ASSERT(!(refused.has_value()));
    EXPECT_EQ(refused.error().kind, pr::RelayErrorKind::Invalid);
    EXPECT_FALSE(h.relay->broadcast(signed_event(keys, 7, "nobody listens")));
    co_await c.close();
  });
}

TEST(RelaySession, CountTakesEachEventOnceAcrossFilters) {
  Harness h;
  auto keys = pn::Keys::generate();
  h.run([&]() -> asio::awaitable<void> {
    Client c = h.connect();
    for (int i = 0; i < 4; ++i) {
      co_await c.send(event_msg(signed_event(keys, i % 2 ? 1 : 7, "n" + std::to_string(i), {}, 1000 + i)));
      (void)co_await c.recv();
    }
    co_await c.send("[\"COUNT\",\"c\",{\"kinds\":[1]},{\"authors\":[\"" + keys.public_key().hex() + "\"]}]");
    EXPECT_EQ(json::serialize(co_await c.recv()), "[\"COUNT\",\"c\",{\"count\":4}]");
    co_await c.send("[\"COUNT\",\"d\",{\"kinds\":[1]}]");
    EXPECT_EQ(json::serialize(co_await c.recv()), "[\"COUNT\",\"d\",{\"count\":2}]");
    co_await c.close();
  });
}

// A run of events sent back to back reaches another session in the order
// broadcasting them one by one gives: per event, each of its matching
// subscriptions; whatever matches nothing stays away.
TEST(RelaySession, ARunOfEventsReachesOtherSessionsInOrder) {
  Harness h;
  auto keys = pn::Keys::generate();
  std::vector<pn::Event> events;
  for (int i = 0; i < 12; ++i) events.push_back(signed_event(keys, 1, "run " + std::to_string(i)));
  h.run([&]() -> asio::awaitable<void> {
    Client a = h.connect();
    Client b = h.connect();
    // Two subscriptions that match every event, one that matches none.
    const std::vector<std::pair<std::string, std::string>> subscriptions = {
        {"author", "{\"authors\":[\"" + keys.public_key().hex() + "\"]}"},
        {"kind", "{\"kinds\":[1]}"},
        {"other", "{\"kinds\":[7]}"},
    };
    for (const auto& [name, filter] : subscriptions) {
      std::string sub = name;
      std::string f = filter;
      auto ids = co_await stored_ids(b, std::move(sub), std::move(f));
      EXPECT_TRUE(ids.empty());
    }
    for (const auto& e : events) {
      std::string m = event_msg(e);
      co_await a.send(std::move(m));
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
      auto ok = co_await a.recv();
      CO_ASSERT(ok.size() == 4);
      EXPECT_EQ(str(ok[1]), events[i].id.hex());
      EXPECT_TRUE(ok[2].as_bool());
    }
    std::vector<std::string> seen, expected;
    for (const auto& e : events)
      for (const char* sub : {"author", "kind"}) expected.push_back(std::string(sub) + " " + e.id.hex());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      auto m = co_await b.recv();
      CO_ASSERT(m.size() == 3);
      EXPECT_EQ(str(m[0]), "EVENT");
      seen.push_back(str(m[1]) + " " + str(m[2].as_object().at("id")));
    }
    // The one subscription that matched nothing got nothing: the next
    // message is the answer to this COUNT.
    std::string count_message = "[\"COUNT\",\"c\",{\"kinds\":[1]}]";
    co_await b.send(std::move(count_message));
    auto count = co_await b.recv();
    EXPECT_EQ(json::serialize(count), "[\"COUNT\",\"c\",{\"count\":12}]");
    // Which of the two matching subscriptions comes first for an event is
    // the index's choice; the events themselves come in the order sent.
    std::vector<std::string> seen_events, expected_events;
    for (const auto& s : seen) seen_events.push_back(s.substr(s.find(' ') + 1));
    for (const auto& s : expected) expected_events.push_back(s.substr(s.find(' ') + 1));
    EXPECT_EQ(seen_events, expected_events);
    std::sort(seen.begin(), seen.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    co_await a.close();
    co_await b.close();
  });
}

namespace {

// Accepts replies ahead of earlier saves when none of the events not stored
// yet may take out the stored version they name, and records what the
// pipeline told it. Nothing orders later admissions, so requests stay in
// flight too.
struct AheadPolicy final : pr::WritePolicy {
  explicit AheadPolicy(pn::Event v) : version(std::move(v)) {}
  asio::awaitable<pr::PolicyResult> admit_event(const pn::Event&, const asio::ip::tcp::endpoint&) override {
    co_return pr::policy_accept();
  }
  bool orders_later_admissions(const pn::Event&) const override { return false; }
  bool accepts_ahead_of_saves(const pn::Event& e) const override { return e.kind == 1; }
  asio::awaitable<std::optional<pr::PolicyResult>> admit_event_ahead(const pn::Event&, const asio::ip::tcp::endpoint&,
                                                                     const pr::PendingSaves& earlier) override {
    const bool may = earlier.may_take_out(version);
    {
      std::lock_guard lock(mu);
      told.push_back(may);
    }
    if (may) co_return std::nullopt;
    co_return pr::policy_accept();
  }
  std::size_t asked() {
    std::lock_guard lock(mu);
    return told.size();
  }
  pn::Event version;
  std::mutex mu;
  std::vector<bool> told;  // guarded by mu; whether an earlier event may take the version out
};

}  // namespace

// A reply naming a stored replaceable version by its id is accepted ahead of
// the session's earlier saves unless one of them may take that version out:
// a newer version of it, or a deletion or vanish request of its author.
TEST(RelaySession, AReplyToAStoredVersionGoesAheadUnlessAnEarlierSaveMayTakeItOut) {
  auto alice = pn::Keys::generate();
  auto bob = pn::Keys::generate();
  const auto list = signed_event(alice, 10317, "", {}, 1700000000);
  struct Case {
    std::string name;
    std::vector<pn::Event> earlier;
    bool may_take_out;
  };
  const std::vector<Case> cases = {
      {"another author's newer list", {signed_event(bob, 10317, "", {}, 1700000100)}, false},
      {"an addressable event of its author", {signed_event(alice, 30617, "", {{"d", "repo"}}, 1700000100)}, false},
      {"another author's deletion request", {signed_event(bob, 5, "", {{"e", list.id.hex()}})}, false},
      {"a newer version", {signed_event(alice, 10317, "", {}, 1700000100)}, true},
      {"a deletion request of its author", {signed_event(alice, 5, "", {{"e", list.id.hex()}})}, true},
      {"a vanish request of its author", {signed_event(alice, 62, "", {{"relay", "ALL_RELAYS"}})}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto policy = std::make_shared<AheadPolicy>(list);
    Harness h({}, policy);
    const auto reply = signed_event(bob, 1, "re", {{"e", list.id.hex()}});
    h.run([&]() -> asio::awaitable<void> {
      auto saved = co_await h.store->save_event(list);
      CO_ASSERT(saved && saved->is_success());
      Client client = h.connect();
      // The earlier event (judged in order) is saved only once the reply has
      // been put to the policy.
      h.store->hold_saves = true;
      for (const auto& e : c.earlier) co_await client.send(event_msg(e));
      co_await client.send(event_msg(reply));
      for (int i = 0; i < 5000 && policy->asked() == 0; ++i) {
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
        co_await wait.async_wait(asio::use_awaitable);
      }
      h.store->hold_saves = false;
      {
        std::lock_guard lock(policy->mu);
        EXPECT_EQ(policy->told, std::vector<bool>{c.may_take_out});
      }
      for (std::size_t i = 0; i <= c.earlier.size(); ++i) {
        auto ok = co_await client.recv();
        CO_ASSERT(ok.size() == 4);
        EXPECT_EQ(str(ok[1]), (i < c.earlier.size() ? c.earlier[i] : reply).id.hex());
        EXPECT_TRUE(ok[2].as_bool()) << json::serialize(ok);
      }
      co_await client.close();
    });
  }
}
