// A session reads on while its events are verified and saved. Each case
// sends its messages back to back, without waiting for answers, and checks
// that the answers are those of one-at-a-time handling.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "tests/support/git_work.hpp"
#include "tests/support/relay_client.hpp"
#include "tests/support/server_fixture.hpp"

namespace pn = platform::nostr;
using vesk::testing::RelayClient;
using vesk::testing::ServerProcess;

namespace {

pn::Event list_event(const pn::Keys& keys, pn::Timestamp at) {
  return *pn::EventBuilder(10317, "").tag({"r", "ws://127.0.0.1:1/"}).created_at(at).sign(keys);
}

std::string event_message(const pn::Event& e) { return "[\"EVENT\"," + e.to_json() + "]"; }

struct Answer {
  std::string id;
  bool ok = false;
  std::string text;
};

// Reads until `n` OK answers came; other messages are collected in order.
std::vector<Answer> read_oks(RelayClient& c, std::size_t n, std::vector<boost::json::array>* others = nullptr) {
  std::vector<Answer> out;
  while (out.size() < n) {
    auto m = c.recv();
    if (m.at(0).as_string() != "OK") {
      if (others) others->push_back(m);
      continue;
    }
    out.push_back({std::string(m.at(1).as_string()), m.at(2).as_bool(), std::string(m.at(3).as_string())});
  }
  return out;
}

using Expected = std::vector<std::pair<bool, std::string>>;  // OK and text per event; text "*" matches any

// The answers to `run`, one per event in the order sent, are `want`.
void expect_answers(const std::vector<Answer>& got, const std::vector<pn::Event>& run, const Expected& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].id, run[i].id.hex()) << "answers come in the order the events were sent";
    EXPECT_EQ(got[i].ok, want[i].first) << got[i].text;
    if (want[i].second != "*") {
      EXPECT_EQ(got[i].text, want[i].second);
    }
  }
}

// Independent events of other authors sent first, so the case's own events
// meet a session that has saves in flight.
std::vector<pn::Event> fillers(std::size_t n) {
  std::vector<pn::Event> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(list_event(pn::Keys::generate(), 1700000000 + i));
  return out;
}

struct Case {
  std::string name;
  std::vector<pn::Event> events;            // after the fillers
  Expected expected;
  std::string filter;                       // a REQ sent right after the events
  std::vector<std::string> served;          // the ids it must return, in order
  std::vector<pn::Event> stored = {};       // published one at a time before the run
};

}  // namespace

class RelayPipeline : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server_.start()) << server_.output(); }
  void TearDown() override { EXPECT_EQ(server_.stop(), 0) << server_.output(); }
  ServerProcess server_;
};

TEST_F(RelayPipeline, AnswersAreThoseOfOneAtATimeHandling) {
  const pn::Timestamp now = static_cast<pn::Timestamp>(std::time(nullptr));
  std::vector<Case> cases;
  {
    // A deletion request, then the event it names: the event is refused.
    auto author = pn::Keys::generate();
    auto doomed = list_event(author, now - 100);
    auto deletion = *pn::EventBuilder(5, "").tag({"e", doomed.id.hex()}).created_at(now - 50).sign(author);
    cases.push_back({"deletion then the deleted event",
                     {deletion, doomed},
                     {{true, ""}, {false, "blocked: this event is deleted"}},
                     "{\"authors\":[\"" + author.public_key().hex() + "\"],\"kinds\":[10317]}",
                     {}});
  }
  {
    // An older and a newer version of a replaceable event: both stored in
    // turn, the newer one remains.
    auto author = pn::Keys::generate();
    auto older = list_event(author, now - 20);
    auto newer = list_event(author, now - 10);
    cases.push_back({"replaceable pair, older first",
                     {older, newer},
                     {{true, ""}, {true, ""}},
                     "{\"authors\":[\"" + author.public_key().hex() + "\"],\"kinds\":[10317]}",
                     {newer.id.hex()}});
  }
  {
    // The newer version first: the older one is refused.
    auto author = pn::Keys::generate();
    auto older = list_event(author, now - 20);
    auto newer = list_event(author, now - 10);
    cases.push_back({"replaceable pair, newer first",
                     {newer, older},
                     {{true, ""}, {false, "duplicate: a newer version of this event is already stored"}},
                     "{\"authors\":[\"" + author.public_key().hex() + "\"],\"kinds\":[10317]}",
                     {newer.id.hex()}});
  }
  {
    // A bad signature among good events is refused alone.
    auto author = pn::Keys::generate();
    auto bad = list_event(author, now - 5);
    bad.sig.bytes[0] ^= 1;
    auto good = list_event(pn::Keys::generate(), now - 5);
    cases.push_back({"bad signature between good events",
                     {bad, good},
                     {{false, "*"}, {true, ""}},
                     "{\"ids\":[\"" + good.id.hex() + "\",\"" + bad.id.hex() + "\"]}",
                     {good.id.hex()}});
  }

  // Discussion events are accepted ahead of the saves before them when what
  // they reference is stored already, and judged in order otherwise.
  const std::string orphan = "restricted: Event event must reference an accepted repository or accepted event";
  auto reply = [](const pn::Keys& keys, pn::Kind kind, const pn::Event& to, pn::Timestamp at) {
    return *pn::EventBuilder(kind, "re").tag({"e", to.id.hex()}).tag({"p", to.pubkey.hex()}).created_at(at).sign(keys);
  };
  {
    // Each references the one just before it, not yet stored when it came.
    auto author = pn::Keys::generate();
    auto list = list_event(author, now - 30);
    auto comment = reply(author, 1111, list, now - 29);
    auto answer = reply(pn::Keys::generate(), 1, comment, now - 28);
    auto nothing = *pn::EventBuilder(1, "lost").tag({"e", std::string(64, 'b')}).created_at(now - 27).sign(author);
    cases.push_back({"a thread sent back to back, and an orphan",
                     {list, comment, answer, nothing},
                     {{true, ""}, {true, ""}, {true, ""}, {false, orphan}},
                     "{\"ids\":[\"" + comment.id.hex() + "\",\"" + answer.id.hex() + "\",\"" + nothing.id.hex() + "\"]}",
                     {answer.id.hex(), comment.id.hex()}});
  }
  {
    // A comment stored, then deleted: a reply to it after the deletion finds
    // nothing, though the comment was known stored a moment before.
    auto author = pn::Keys::generate();
    auto list = list_event(author, now - 30);
    auto comment = reply(author, 1111, list, now - 29);
    auto deletion = *pn::EventBuilder(5, "").tag({"e", comment.id.hex()}).created_at(now - 28).sign(author);
    auto late = reply(pn::Keys::generate(), 1, comment, now - 27);
    cases.push_back({"a reply to a comment deleted just before",
                     {list, comment, reply(author, 7, comment, now - 29), deletion, late},
                     {{true, ""}, {true, ""}, {true, ""}, {true, ""}, {false, orphan}},
                     "{\"ids\":[\"" + comment.id.hex() + "\",\"" + late.id.hex() + "\"]}",
                     {}});
  }
  {
    // The same after its author's request to vanish: what it took away
    // admits no reply, though a reply to it was just admitted.
    auto author = pn::Keys::generate();
    auto list = list_event(author, now - 30);
    auto comment = reply(author, 1111, list, now - 29);
    auto vanish = *pn::EventBuilder(62, "").tag({"relay", "wss://localhost"}).created_at(now - 28).sign(author);
    auto late = reply(pn::Keys::generate(), 1, comment, now - 27);
    cases.push_back({"a reply to a comment whose author vanished just before",
                     {list, comment, reply(pn::Keys::generate(), 7, comment, now - 29), vanish, late},
                     {{true, ""}, {true, ""}, {true, ""}, {true, ""}, {false, orphan}},
                     "{\"ids\":[\"" + comment.id.hex() + "\",\"" + late.id.hex() + "\"]}",
                     {}});
  }
  // Two versions of a new author's list, a reply to each, and a REQ for the
  // replies.
  struct Versions {
    pn::Event older, newer, to_older, to_newer;
    std::string replies;
  };
  auto versions = [&] {
    auto author = pn::Keys::generate();
    Versions v{list_event(author, now - 20), list_event(author, now - 10), {}, {}, {}};
    v.to_older = reply(pn::Keys::generate(), 1, v.older, now - 5);
    v.to_newer = reply(pn::Keys::generate(), 1, v.newer, now - 5);
    v.replies = "{\"ids\":[\"" + v.to_older.id.hex() + "\",\"" + v.to_newer.id.hex() + "\"]}";
    return v;
  };
  {
    // A version the store refused names nothing stored.
    auto v = versions();
    cases.push_back({"replies to a stored and to a refused version",
                     {v.newer, v.older, v.to_older, v.to_newer},
                     {{true, ""}, {false, "duplicate: a newer version of this event is already stored"}, {false, orphan},
                      {true, ""}},
                     v.replies,
                     {v.to_newer.id.hex()}});
  }

  // A save of a replaceable or addressable event takes out the version it
  // replaces; a delete takes out what it names, by id or by address.
  {
    // The list is judged ahead of earlier saves, and so would be a reply to
    // the version it replaces.
    auto v = versions();
    cases.push_back({"replies to a replaceable version replaced just before, and to its replacement",
                     {v.newer, v.to_older, v.to_newer},
                     {{true, ""}, {false, orphan}, {true, ""}},
                     v.replies,
                     {v.to_newer.id.hex()},
                     {v.older}});
  }
  {
    // An article (addressable) accepted ahead by what it references: a reply
    // to the version it replaces names nothing stored, one to its address
    // does.
    auto author = pn::Keys::generate();
    auto list = list_event(author, now - 40);
    auto note = reply(author, 1, list, now - 39);
    auto article = [&](pn::Timestamp at) {
      return *pn::EventBuilder(30023, "text").tag({"d", "notes"}).tag({"e", note.id.hex()}).created_at(at).sign(author);
    };
    auto older = article(now - 30);
    auto newer = article(now - 20);
    auto to_older = reply(pn::Keys::generate(), 1111, older, now - 5);
    const std::string address = "30023:" + author.public_key().hex() + ":notes";
    auto to_address = *pn::EventBuilder(1111, "re").tag({"a", address}).created_at(now - 5).sign(pn::Keys::generate());
    cases.push_back({"replies to an addressable version replaced just before, and to its address",
                     {newer, to_older, to_address},
                     {{true, ""}, {false, orphan}, {true, ""}},
                     "{\"ids\":[\"" + to_older.id.hex() + "\",\"" + to_address.id.hex() + "\"]}",
                     {to_address.id.hex()},
                     {list, note, older}});
  }
  {
    // Replies naming stored lists by id go ahead of earlier saves that take
    // none of them out: another author's newer list, another kind of their
    // authors'. A newer list of one of them, its deletion, its author's
    // request to vanish, each sent just before, leave a reply naming it an
    // orphan.
    auto alice = pn::Keys::generate();
    auto bob = pn::Keys::generate();
    auto carol = pn::Keys::generate();
    auto dave = pn::Keys::generate();
    auto alices = list_event(alice, now - 40);
    auto bobs = list_event(bob, now - 40);
    auto carols = list_event(carol, now - 40);
    auto daves = list_event(dave, now - 40);
    auto other = pn::Keys::generate();
    auto article = *pn::EventBuilder(30023, "text").tag({"d", "a"}).tag({"e", bobs.id.hex()}).created_at(now - 30)
                        .sign(alice);
    auto deletion = *pn::EventBuilder(5, "").tag({"e", carols.id.hex()}).created_at(now - 20).sign(carol);
    auto vanish = *pn::EventBuilder(62, "").tag({"relay", "wss://localhost"}).created_at(now - 20).sign(dave);
    std::vector<pn::Event> replies = {reply(other, 1, alices, now - 5), reply(other, 7, bobs, now - 5),
                                      reply(other, 1111, carols, now - 5), reply(other, 1, daves, now - 5)};
    auto newer = list_event(bob, now - 10);
    const pn::Event after_newer = reply(other, 1111, bobs, now - 4);
    cases.push_back({"replies to stored lists, and to lists replaced, deleted or vanished just before",
                     {list_event(other, now - 10), article, replies[0], replies[1], newer, after_newer, replies[2],
                      deletion, reply(other, 1, carols, now - 4), replies[3], vanish, reply(other, 7, daves, now - 4)},
                     {{true, ""},
                      {true, ""},
                      {true, ""},
                      {true, ""},
                      {true, ""},
                      {false, orphan},
                      {true, ""},
                      {true, ""},
                      {false, orphan},
                      {true, ""},
                      {true, ""},
                      {false, orphan}},
                     "{\"ids\":[\"" + replies[0].id.hex() + "\",\"" + after_newer.id.hex() + "\"]}",
                     {replies[0].id.hex()},
                     {alices, bobs, carols, daves}});
  }
  {
    // A deletion request by address takes every version there.
    auto author = pn::Keys::generate();
    auto list = list_event(author, now - 40);
    auto note = reply(author, 1, list, now - 39);
    auto article = *pn::EventBuilder(30023, "text").tag({"d", "gone"}).tag({"e", note.id.hex()}).created_at(now - 30)
                        .sign(author);
    const std::string address = "30023:" + author.public_key().hex() + ":gone";
    auto deletion = *pn::EventBuilder(5, "").tag({"a", address}).created_at(now - 20).sign(author);
    auto to_address = *pn::EventBuilder(1111, "re").tag({"a", address}).created_at(now - 5).sign(pn::Keys::generate());
    cases.push_back({"a reply to an address deleted just before",
                     {deletion, to_address},
                     {{true, ""}, {false, orphan}},
                     "{\"ids\":[\"" + article.id.hex() + "\",\"" + to_address.id.hex() + "\"]}",
                     {},
                     {list, note, article}});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RelayClient client(server_.port());
    for (const auto& e : c.stored) {
      auto [ok, text] = client.publish(e);
      ASSERT_TRUE(ok) << text;
    }
    auto before = fillers(20);
    std::string batch;
    for (const auto& e : before) client.send(event_message(e));
    for (const auto& e : c.events) client.send(event_message(e));
    // Sent before any answer was read: it must still see every event above.
    client.send("[\"REQ\",\"after\"," + c.filter + "]");
    std::vector<boost::json::array> others;
    auto answers = read_oks(client, before.size() + c.events.size(), &others);
    EXPECT_TRUE(others.empty()) << "nothing but OKs comes before the REQ's answer";
    for (std::size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(answers[i].id, before[i].id.hex());
      EXPECT_TRUE(answers[i].ok) << answers[i].text;
    }
    expect_answers({answers.begin() + static_cast<std::ptrdiff_t>(before.size()), answers.end()}, c.events,
                   c.expected);
    std::vector<std::string> served;
    for (;;) {
      auto m = client.recv();
      if (m.at(0).as_string() == "EOSE") break;
      ASSERT_EQ(m.at(0).as_string(), "EVENT");
      served.emplace_back(m.at(2).as_object().at("id").as_string());
    }
    EXPECT_EQ(served, c.served);
  }
}

// A hosted repository's state and announcement replaced, and then the
// repository delisted, each in a run sent without waiting: a comment that
// names only what just went is refused, as it is one at a time.
TEST_F(RelayPipeline, ARunThatReplacesOrDelistsARepositoryIsJudgedAsOneAtATime) {
  const pn::Timestamp now = static_cast<pn::Timestamp>(std::time(nullptr));
  const std::string orphan = "restricted: Event event must reference an accepted repository or accepted event";
  auto owner = pn::Keys::generate();
  auto bob = pn::Keys::generate();
  const std::string npub = pn::encode_npub(owner.public_key());
  const std::string coordinate = "30617:" + owner.public_key().hex() + ":repo";
  auto announcement = [&](pn::Timestamp at, bool lists_here) {
    pn::EventBuilder b(30617, "");
    b.tag({"d", "repo"}).tag({"name", "repo"});
    if (lists_here) b.tag({"clone", "https://localhost/" + npub + "/repo.git"}).tag({"relays", "wss://localhost"});
    return *b.created_at(at).sign(owner);
  };
  const auto work = server_.dir() / "work";
  vesk::testing::init_work_tree(work);
  const std::string head = vesk::testing::commit(work, "first");
  auto state = [&](pn::Timestamp at) {
    return *pn::EventBuilder(30618, "")
                .tag({"d", "repo"})
                .tag({"refs/heads/main", head})
                .tag({"HEAD", "ref: refs/heads/main"})
                .created_at(at)
                .sign(owner);
  };
  auto comment = [&](char letter, const pn::Event& on, pn::Timestamp at) {
    return *pn::EventBuilder(1111, "re")
                .tag({std::string(1, letter), on.id.hex()})
                .tag({"p", on.pubkey.hex()})
                .created_at(at)
                .sign(bob);
  };
  auto send_run = [&](RelayClient& client, const std::vector<pn::Event>& run) {
    auto before = fillers(20);
    for (const auto& e : before) client.send(event_message(e));
    for (const auto& e : run) client.send(event_message(e));
    auto answers = read_oks(client, before.size() + run.size());
    return std::vector<Answer>(answers.begin() + static_cast<std::ptrdiff_t>(before.size()), answers.end());
  };

  // Announced and pushed one step at a time; the pushed state is stored.
  RelayClient client(server_.port());
  const auto first_announcement = announcement(now - 100, true);
  ASSERT_TRUE(client.publish(first_announcement).first) << server_.output();
  const auto first_state = state(now - 90);
  ASSERT_TRUE(client.publish(first_state).first) << server_.output();
  auto pushed = vesk::testing::git(work, {"push", "http://" + server_.address() + "/" + npub + "/repo.git", "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << server_.output();
  const std::string states = "{\"kinds\":[30618],\"authors\":[\"" + owner.public_key().hex() + "\"]}";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (client.ids(states) != std::vector<std::string>{first_state.id.hex()}) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the pushed state was not stored\n" << server_.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto issue = *pn::EventBuilder(1621, "bug").tag({"a", coordinate}).created_at(now - 80).sign(bob);
  ASSERT_TRUE(client.publish(issue).first) << server_.output();

  {
    SCOPED_TRACE("a newer state and a newer announcement, each followed by comments");
    const auto newer_state = state(now - 50);
    const auto newer_announcement = announcement(now - 40, true);
    const auto by_address = *pn::EventBuilder(1111, "re").tag({"A", coordinate}).created_at(now - 39).sign(bob);
    const std::vector<pn::Event> run = {newer_state,
                                        comment('E', first_state, now - 49),
                                        comment('E', newer_state, now - 48),
                                        newer_announcement,
                                        comment('E', first_announcement, now - 39),
                                        by_address};
    auto got = send_run(client, run);
    expect_answers(got, run, {{true, ""}, {false, orphan}, {true, ""}, {true, ""}, {false, orphan}, {true, ""}});
    EXPECT_EQ(client.ids(states), std::vector<std::string>{newer_state.id.hex()});
  }
  {
    // An announcement that no longer lists this server is refused and takes
    // the repository it served away, with the issue only it anchored.
    SCOPED_TRACE("the repository delisted, then a comment on its issue");
    const std::vector<pn::Event> run = {announcement(now - 30, false), comment('E', issue, now - 29)};
    auto got = send_run(client, run);
    expect_answers(got, run, {{false, "*"}, {false, orphan}});
    EXPECT_TRUE(client.ids("{\"ids\":[\"" + issue.id.hex() + "\"]}").empty());
  }
}

// More events than the session may have in flight, all sent at once: every
// one is answered, in order; the rate limit refuses those past its bucket;
// COUNT sent behind them counts what was stored.
TEST_F(RelayPipeline, ASessionPastItsInFlightBoundAnswersEveryEventInOrder) {
  RelayClient client(server_.port(), "/", 60);
  auto author_events = fillers(300);
  for (const auto& e : author_events) client.send(event_message(e));
  std::string ids;
  for (const auto& e : author_events) ids += (ids.empty() ? "\"" : ",\"") + e.id.hex() + "\"";
  client.send("[\"COUNT\",\"c\",{\"ids\":[" + ids + "]}]");
  auto answers = read_oks(client, author_events.size());
  std::size_t accepted = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    ASSERT_EQ(answers[i].id, author_events[i].id.hex()) << i;
    if (answers[i].ok) {
      ++accepted;
    } else {
      EXPECT_EQ(answers[i].text, "rate-limited: slow down, too many events") << i;
    }
    // The bucket starts full.
    if (i < 60) EXPECT_TRUE(answers[i].ok) << i << ": " << answers[i].text;
  }
  EXPECT_GE(accepted, 60u);
  auto count = client.recv();
  ASSERT_EQ(count.at(0).as_string(), "COUNT");
  EXPECT_EQ(count.at(2).as_object().at("count").as_int64(), static_cast<std::int64_t>(accepted));
}
