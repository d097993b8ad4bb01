// A pull request deleted by its author while its contributor pushes its ref
// to the contributor endpoint, through the running binary: whichever comes
// first, no refs/nostr/<id> of it stays in any repository and no staging
// record either; a push after the deletion is refused, and the deletion
// does not wait for an upload in progress. An event and its deletion (or
// its author's request to vanish) admitted side by side end as one of the
// two done one after the other: the event not served, nothing of it left.
#include <boost/json/serialize.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/pause_points.hpp"
#include "support/raw_client.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::eventually;
using vesk::testing::git;
using vesk::testing::PausePoints;
using vesk::testing::ServerProcess;
using Client = vesk::testing::RelayClient;

namespace {

constexpr const char* kChecked = "prs_push_checked";
// Between an event's acceptance and its save; between a request's record
// and its look at the store.
constexpr const char* kAccepted = "policy_accepted";
constexpr const char* kRecorded = "deletion_recorded";
// Between a deletion's look for its stored targets and its record.
constexpr const char* kLooked = "deletion_looked";
// Past the gate, before the kind's rule holds or accepts the event.
constexpr const char* kGated = "policy_gated";

pn::Event signed_event(const pn::Keys& keys, pn::Kind kind, pn::Tags tags) {
  auto event = pn::EventBuilder(kind, "").tags(std::move(tags)).sign(keys);
  EXPECT_TRUE(event) << event.error().display();
  return *event;
}

// A server with the contributor endpoint on, an owner's repository "repo"
// served, and a contributor's work tree.
class DeletionRace : public ::testing::Test {
 protected:
  void SetUp() override {
    options.env = pauses.env({kChecked, kAccepted, kRecorded, kGated, kLooked});
    options.env["VESK_QUORL06_ENABLE"] = "true";
    // Armed by the tests that race at them.
    pauses.release(kAccepted);
    pauses.release(kRecorded);
    pauses.release(kGated);
    pauses.release(kLooked);
    ASSERT_TRUE(server.start(options)) << server.output();
    work = server.dir() / "work";
    vesk::testing::init_work_tree(work);
    const std::string base = commit(work, "base");
    const std::string npub = pn::encode_npub(owner.public_key());
    Client client(server.port());
    ASSERT_TRUE(client
                    .publish(signed_event(owner, 30617,
                                          {{"d", "repo"},
                                           {"clone", "https://localhost/" + npub + "/repo.git"},
                                           {"relays", "wss://localhost"}}))
                    .first)
        << server.output();
    const pn::Tags state{{"d", "repo"}, {"refs/heads/main", base}, {"HEAD", "ref: refs/heads/main"}};
    first_state = signed_event(owner, 30618, state);
    ASSERT_TRUE(client.publish(first_state).first) << server.output();
    ASSERT_TRUE(git(work, {"push", url("/" + npub + "/repo.git"), "main"}).ok) << server.output();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server.port()) + path; }
  std::string prs_url(const pn::Keys& author) const {
    return url("/prs/" + pn::encode_npub(author.public_key()) + "/repo.git");
  }
  std::string prs_url() const { return prs_url(contributor); }
  std::string owner_url() const { return url("/" + pn::encode_npub(owner.public_key()) + "/repo.git"); }
  fs::path prs_path(const pn::Keys& author) const {
    return server.dir() / "git" / "prs" / author.public_key().hex() / "repo.git";
  }
  fs::path prs_path() const { return prs_path(contributor); }

  // A new commit and its pull request, published and stored.
  std::pair<std::string, pn::Event> published(const std::string& label) {
    const std::string tip = commit(work, label);
    const std::string clone = "https://localhost/prs/" + pn::encode_npub(contributor.public_key()) + "/repo.git";
    auto pr = signed_event(contributor, 1618,
                           {{"a", "30617:" + owner.public_key().hex() + ":repo"}, {"c", tip}, {"clone", clone}});
    Client client(server.port());
    auto answer = client.publish(pr);
    EXPECT_TRUE(answer.first) << answer.second << "\n" << server.output();
    EXPECT_EQ(client.ids(R"({"ids":[")" + pr.id.hex() + R"("]})").size(), 1u);
    return {tip, pr};
  }

  vesk::testing::GitRun push(const std::string& tip, const pn::Event& pr) {
    return git(work, {"push", "--porcelain", prs_url(), tip + ":refs/nostr/" + pr.id.hex()});
  }

  pn::Event deletion_of(const pn::Event& pr) const { return signed_event(contributor, 5, {{"e", pr.id.hex()}}); }

  // No ref of `pr` in the contributor repository (when it is there at all)
  // nor in the owner's, no staging record, and the event not served; true
  // once all of that holds, within a generous time for the staging
  // maintenance that follows a push.
  bool leaves_nothing(const pn::Event& pr) { return leaves_nothing(pr, contributor); }
  bool leaves_nothing(const pn::Event& pr, const pn::Keys& author) {
    const std::string ref = "refs/nostr/" + pr.id.hex();
    const auto staging = server.dir() / "git" / ".quorl" / "staging";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      std::error_code ec;
      const auto prs = prs_path(author);
      const bool prs_ref = fs::exists(prs) && !git(prs, {"for-each-ref", ref}).out.empty();
      const bool owner_ref = !git(work, {"ls-remote", owner_url(), ref}).out.empty();
      const bool staged = fs::exists(staging, ec) && !fs::is_empty(staging, ec);
      Client client(server.port());
      const bool served = !client.ids(R"({"ids":[")" + pr.id.hex() + R"("]})").empty();
      if (!prs_ref && !owner_ref && !staged && !served) return true;
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "prs ref " << prs_ref << ", owner ref " << owner_ref << ", staged " << staged << ", served "
                      << served;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  PausePoints pauses;
  vesk::testing::ServerOptions options;
  ServerProcess server;
  pn::Keys owner = pn::Keys::generate();
  pn::Keys contributor = pn::Keys::generate();
  pn::Event first_state;  // the owner's state of "repo", its main at the base commit
  fs::path work;
};

TEST_F(DeletionRace, APushAfterTheDeletionIsRefused) {
  const auto [tip, pr] = published("deleted first");
  Client client(server.port());
  ASSERT_TRUE(client.publish(deletion_of(pr)).first) << server.output();
  auto pushed = push(tip, pr);
  EXPECT_FALSE(pushed.ok) << pushed.out;
  EXPECT_NE(pushed.err.find("QUORL-06: refs/nostr/" + pr.id.hex() + ": this event is deleted"), std::string::npos)
      << pushed.err;
  EXPECT_TRUE(leaves_nothing(pr)) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// The push has looked for a deletion and is held there, before git runs;
// the deletion comes meanwhile and waits for the push to end.
TEST_F(DeletionRace, ADeletionDuringThePushRemovesWhatThePushWrote) {
  const auto [tip, pr] = published("pushed first");
  vesk::testing::GitRun pushed;
  std::thread pusher([&, tip = tip, pr = pr] { pushed = push(tip, pr); });
  ASSERT_TRUE(pauses.wait_reached(kChecked)) << server.output();
  Client deleter(server.port());
  const auto request = deletion_of(pr);
  deleter.send("[\"EVENT\"," + request.to_json() + "]");
  pauses.release(kChecked);
  pusher.join();
  const auto answer = deleter.recv();
  ASSERT_EQ(answer.size(), 4u) << boost::json::serialize(answer);
  EXPECT_EQ(answer[0].as_string(), "OK");
  EXPECT_TRUE(answer[2].as_bool()) << boost::json::serialize(answer);
  EXPECT_TRUE(leaves_nothing(pr)) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// Sent at the same instant, one or the other first, a few times.
TEST_F(DeletionRace, ADeletionAndAPushSentTogetherLeaveNothing) {
  pauses.release(kChecked);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const auto [tip, pr] = published("together " + std::to_string(round));
    const auto request = deletion_of(pr);
    Client deleter(server.port());
    const std::string text = "[\"EVENT\"," + request.to_json() + "]";
    vesk::testing::GitRun pushed;
    std::thread pusher;
    if (round % 2 == 0) {
      pusher = std::thread([&, tip = tip, pr = pr] { pushed = push(tip, pr); });
      deleter.send(text);
    } else {
      deleter.send(text);
      pusher = std::thread([&, tip = tip, pr = pr] { pushed = push(tip, pr); });
    }
    const auto answer = deleter.recv();
    pusher.join();
    EXPECT_EQ(answer.size(), 4u) << boost::json::serialize(answer);
    if (!pushed.ok) {
      EXPECT_NE(pushed.err.find("this event is deleted"), std::string::npos) << pushed.err;
    }
    EXPECT_TRUE(leaves_nothing(pr)) << server.output();
  }
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// The push has its pack all but its last bytes in and waits for them: the
// deletion is answered meanwhile, and the push, once its upload ends, is
// refused before git can move its ref.
TEST_F(DeletionRace, ADeletionIsAnsweredWhileAnUploadOfItsPullRequestStreams) {
  const auto [tip, pr] = published("uploading");
  const std::string base = git(work, {"rev-parse", tip + "^"}).out.substr(0, 40);
  const std::string ref = "refs/nostr/" + pr.id.hex();
  const std::string body = vesk::testing::push_commands(std::string(40, '0'), tip, ref) +
                           vesk::testing::pack_of(work, tip + "\n^" + base);
  const std::string target = "/prs/" + pn::encode_npub(contributor.public_key()) + "/repo.git/git-receive-pack";
  pauses.release(kChecked);
  vesk::testing::RawConnection upload(server.port());
  ASSERT_TRUE(upload.send(vesk::testing::push_header(target, body.size()) + body.substr(0, body.size() - 4)));
  // The push made its contributor repository: it is past its first look for
  // a deletion and streams its pack into git.
  ASSERT_TRUE(eventually([&] { return fs::exists(prs_path() / "HEAD"); })) << server.output();

  // The upload waits for the answer: one that waited for the upload would
  // come only once the server gave up on the stalled body (30 s).
  Client deleter(server.port());
  const auto sent = std::chrono::steady_clock::now();
  auto answer = deleter.publish(deletion_of(pr));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10)) << server.output();
  EXPECT_TRUE(answer.first) << answer.second << "\n" << server.output();

  ASSERT_TRUE(upload.send(body.substr(body.size() - 4)));
  const std::string refusal = "QUORL-06: " + ref + ": this event is deleted";
  EXPECT_TRUE(eventually([&] {
    (void)upload.ended_by_server(std::chrono::milliseconds(100));
    return upload.received().find(refusal) != std::string::npos;
  })) << upload.received() << "\n" << server.output();
  EXPECT_TRUE(leaves_nothing(pr)) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// An author's pull request (its commit pushed to the contributor endpoint
// beforehand, so that its acceptance writes refs/nostr/<id> and settles a
// staging record) or issue, and the author's deletion of it or request to
// vanish, each halted at its pause point so that one overtakes the other:
//   - the event is accepted and halted before its save; the request is
//     recorded and looks at the store, finding nothing; then the save;
//   - the event is accepted and halted; the request is recorded and halted
//     before its look; the save goes first, then the look.
// A pull request whose commit is not here yet and that names no contributor
// repository is held instead: it passes the gate and is halted there; the
// request is recorded and looks; then the pull request is held. Either way
// the event is refused (as if the request had come first). A deletion halted
// after its first look and before its record lets the event through whole
// (the gate finds no request yet): the event is accepted, and the deletion
// then removes it (as if the event had come first). Nothing of it stays,
// held or stored, also after a restart.
TEST_F(DeletionRace, AnEventAndItsRequestAdmittedTogetherEndAsIfTheRequestCameFirst) {
  struct Case {
    const char* what;
    bool pull_request;
    bool vanish;
    bool request_halted;  // the request halted between its record and its look
    bool held = false;    // a pull request without its commit, halted past the gate
    // The deletion halted after its look, before its record; the event
    // goes through meanwhile.
    bool deletion_looked_first = false;
  };
  const Case cases[] = {
      {"pull request, deletion looks before the save", true, false, false},
      {"pull request, deletion looks after the save", true, false, true},
      {"pull request, vanish looks before the save", true, true, false},
      {"pull request, vanish looks after the save", true, true, true},
      {"issue, deletion looks before the save", false, false, false},
      {"issue, deletion looks after the save", false, false, true},
      {"issue, vanish looks before the save", false, true, false},
      {"issue, vanish looks after the save", false, true, true},
      {"held pull request, deletion looks before it is held", true, false, false, true},
      {"held pull request, vanish looks before it is held", true, true, false, true},
      {"pull request saved between the deletion's look and its record", true, false, false, false, true},
      {"issue saved between the deletion's look and its record", false, false, false, false, true},
  };
  pauses.release(kChecked);
  // The request's answer: accepted.
  auto expect_accepted = [](Client& requester) {
    const auto answer = requester.recv();
    ASSERT_EQ(answer.size(), 4u) << boost::json::serialize(answer);
    EXPECT_TRUE(answer[2].as_bool()) << boost::json::serialize(answer);
  };
  const std::string repo = "30617:" + owner.public_key().hex() + ":repo";
  std::vector<std::pair<pn::Event, pn::Keys>> targets;
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pn::Keys author = pn::Keys::generate();
    pn::Event event;
    if (c.pull_request) {
      const std::string tip = commit(work, "race " + std::to_string(round++));
      const std::string clone = "https://localhost/prs/" + pn::encode_npub(author.public_key()) + "/repo.git";
      if (c.held) {
        // Naming no contributor repository, it waits for its commit.
        event = signed_event(author, 1618, {{"a", repo}, {"c", tip}});
      } else {
        event = signed_event(author, 1618, {{"a", repo}, {"c", tip}, {"clone", clone}});
        auto pushed = git(work, {"push", prs_url(author), tip + ":refs/nostr/" + event.id.hex()});
        ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
      }
    } else {
      // An author who asked for a deletion before has the gate look at the
      // store rather than answer from memory.
      Client earlier(server.port());
      ASSERT_TRUE(earlier.publish(signed_event(author, 5, {{"e", std::string(64, 'a')}})).first) << server.output();
      event = signed_event(author, 1621, {{"a", repo}, {"subject", "race"}});
    }
    const pn::Event request =
        c.vanish ? signed_event(author, 62, {{"relay", "ALL_RELAYS"}})
                 : signed_event(author, 5, {{"e", event.id.hex()}, {"k", std::to_string(event.kind)}});

    if (c.deletion_looked_first) {
      pauses.reset(kLooked);
      Client requester(server.port());
      requester.send("[\"EVENT\"," + request.to_json() + "]");
      ASSERT_TRUE(pauses.wait_reached(kLooked)) << server.output();
      Client sender(server.port());
      const auto accepted = sender.publish(event);
      EXPECT_TRUE(accepted.first) << accepted.second << "\n" << server.output();
      pauses.release(kLooked);
      expect_accepted(requester);
      EXPECT_TRUE(leaves_nothing(event, author)) << server.output();
      targets.emplace_back(event, author);
      continue;
    }
    const char* halt = c.held ? kGated : kAccepted;
    pauses.reset(halt);
    Client sender(server.port());
    sender.send("[\"EVENT\"," + event.to_json() + "]");
    ASSERT_TRUE(pauses.wait_reached(halt)) << server.output();
    if (c.request_halted) pauses.reset(kRecorded);
    Client requester(server.port());
    requester.send("[\"EVENT\"," + request.to_json() + "]");
    if (c.request_halted) {
      ASSERT_TRUE(pauses.wait_reached(kRecorded)) << server.output();
    } else {
      expect_accepted(requester);
    }
    pauses.release(halt);
    const auto refused = sender.recv();
    ASSERT_EQ(refused.size(), 4u) << boost::json::serialize(refused);
    EXPECT_FALSE(refused[2].as_bool()) << boost::json::serialize(refused);
    const std::string why =
        c.vanish ? "blocked: this pubkey has requested to vanish" : "blocked: this event is deleted";
    EXPECT_EQ(std::string(refused[3].as_string()), why);
    if (c.request_halted) {
      pauses.release(kRecorded);
      expect_accepted(requester);
    }
    EXPECT_TRUE(leaves_nothing(event, author)) << server.output();
    targets.emplace_back(event, author);
  }

  ASSERT_EQ(server.stop(), 0) << server.output();
  // Nothing is held either: the snapshot purgatory is restored from names
  // none of them.
  std::ifstream snapshot(server.dir() / "git" / "purgatory-state.json");
  const std::string held((std::istreambuf_iterator<char>(snapshot)), std::istreambuf_iterator<char>());
  for (const auto& [event, author] : targets) EXPECT_EQ(held.find(event.id.hex()), std::string::npos) << held;
  ASSERT_TRUE(server.start(options)) << server.output();
  for (const auto& [event, author] : targets) EXPECT_TRUE(leaves_nothing(event, author)) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// A newer state that lands between its deletion's look for its targets and
// the deletion's record is stored whole (no request yet), so the deletion
// that follows must treat it as a stored target: the earlier state is
// restored and served again, as when the state comes before its deletion.
TEST_F(DeletionRace, AStateSavedBetweenItsDeletionsLookAndRecordGivesWayToTheEarlierOne) {
  pauses.release(kChecked);
  const std::string tip = commit(work, "next");
  const pn::Tags tags{{"d", "repo"}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}};
  auto newer = pn::EventBuilder(30618, "").tags(tags).created_at(first_state.created_at + 1).sign(owner);
  ASSERT_TRUE(newer) << newer.error().display();
  const pn::Event deletion = signed_event(owner, 5, {{"e", newer->id.hex()}, {"k", "30618"}});

  pauses.reset(kLooked);
  Client requester(server.port());
  requester.send("[\"EVENT\"," + deletion.to_json() + "]");
  ASSERT_TRUE(pauses.wait_reached(kLooked)) << server.output();
  // Held until its commit arrives, then released by the push.
  Client client(server.port());
  ASSERT_TRUE(client.publish(*newer).first) << server.output();
  ASSERT_TRUE(git(work, {"push", owner_url(), "main"}).ok) << server.output();
  const std::string states = R"({"kinds":[30618],"authors":[")" + owner.public_key().hex() + R"("]})";
  ASSERT_TRUE(eventually([&] { return client.ids(states) == std::vector<std::string>{newer->id.hex()}; }))
      << server.output();

  pauses.release(kLooked);
  const auto answer = requester.recv();
  ASSERT_EQ(answer.size(), 4u) << boost::json::serialize(answer);
  EXPECT_TRUE(answer[2].as_bool()) << boost::json::serialize(answer);
  EXPECT_TRUE(eventually([&] { return client.ids(states) == std::vector<std::string>{first_state.id.hex()}; }))
      << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
