// Requests to vanish through the running binary: one naming this relay
// leaves only itself of the author, takes the author's held events out of
// purgatory, keeps the repository's archive, and refuses the author's
// events up to it, also after a restart; one naming another relay is
// stored and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "integration/deletion/signed_events.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::must_git;
using vesk::testing::sign;
using Client = vesk::testing::RelayClient;

namespace {

// Both constants include the prefix that answer() puts before the relay's message, so they compare
// with its result and not with the bare message.
const std::string kVanished = "refused blocked: this pubkey has requested to vanish";
const std::string kHeld = "ok purgatory: won't be served until git data arrives";

// Each test gets its own server, key pairs and base time. SetUp starts the server, and a fatal
// failure there keeps the test body from running. The ASSERT macros in helpers only leave the
// helper itself, so tests wrap those calls in ASSERT_NO_FATAL_FAILURE.
class Nip62Test : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(start()) << server.output(); }
  bool start() {
    ServerOptions options;
    // Used for the first start and for every restart, so both runs work with the same database
    // backend.
    options.env = {{"VESK_DATABASE_BACKEND", "lmdb"}};
    if (!server.start(options)) return false;
    client.emplace(server.port());
    return true;
  }
  void restart() {
    // Drops the connection before the process it belongs to is stopped; start() then connects a
    // new client to the new port.
    client.reset();
    ASSERT_EQ(server.stop(), 0) << server.output();
    ASSERT_TRUE(start()) << server.output();
  }
  // Joins verdict and message so that one comparison checks both. An acceptance without a message
  // gives "ok " with the trailing space.
  std::string answer(const pn::Event& e) {
    auto [ok, message] = client->publish(e);
    return (ok ? "ok " : "refused ") + message;
  }
  fs::path view(const pn::Keys& owner, const std::string& id) {
    return server.dir() / "git" / pn::encode_npub(owner.public_key()) / (id + ".git");
  }
  std::string authored(const pn::Keys& author) {
    // The raw string pieces join to {"authors":["<hex>"]}. Sorting makes the result independent of
    // the order in which the relay returns events, and each id is followed by a space, the same
    // form sorted() gives an expected list.
    std::vector<std::string> ids = client->ids(R"({"authors":[")" + author.public_key().hex() + R"("]})");
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto& id : ids) out += id + " ";
    return out;
  }
  std::string sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const auto& id : ids) out += id + " ";
    return out;
  }
  // Alice's repository "repo", announced and pushed, with bob's issue on
  // it and alice's reply; then alice's held events: a state naming a
  // commit nobody pushed and a pull request on such a commit.
  void publish_alices_world() {
    // Timestamps run from base - 20 (announcement) to base - 7 (held pull request). The tests sign
    // their request at base, so everything published here is older than it.
    const std::string npub = pn::encode_npub(alice.public_key());
    const auto work = server.dir() / "work";
    vesk::testing::init_work_tree(work);
    coordinate = "30617:" + alice.public_key().hex() + ":repo";
    announcement = sign(alice, 30617,
                        {{"d", "repo"}, {"clone", "https://localhost/" + npub + "/repo.git"},
                         {"relays", "wss://localhost"}},
                        base - 20);
    ASSERT_TRUE(client->publish(announcement).first) << server.output();
    // Made before the state is signed, since the state names this hash. The push that follows
    // delivers the commit, so this state is served, unlike the held one below.
    const auto first = commit(work, "first");
    state = sign(alice, 30618, {{"d", "repo"}, {"refs/heads/main", first}, {"HEAD", "ref: refs/heads/main"}},
                 base - 19);
    ASSERT_TRUE(client->publish(state).first) << server.output();
    auto pushed = git(work, {"push", "http://" + server.address() + "/" + npub + "/repo.git", "main"});
    ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
    issue = sign(bob, 1621, {{"a", coordinate}, {"subject", "bug"}}, base - 10);
    ASSERT_EQ(answer(issue), "ok ") << server.output();
    reply = sign(alice, 1622, {{"e", issue.id.hex()}, {"a", coordinate}}, base - 9);
    ASSERT_EQ(answer(reply), "ok ") << server.output();

    // Forty times "a" has the form of a commit hash, but no such commit is pushed, so the state
    // stays in purgatory. It is newer than the served state (base - 8 against base - 19) yet must
    // not take its place.
    held_state = sign(alice, 30618,
                      {{"d", "repo"}, {"refs/heads/main", std::string(40, 'a')}, {"HEAD", "ref: refs/heads/main"}},
                      base - 8);
    ASSERT_EQ(answer(held_state), kHeld) << server.output();
    held_pr = sign(alice, 1618, {{"a", coordinate}, {"c", std::string(40, 'b')}, {"subject", "change"}}, base - 7);
    ASSERT_EQ(answer(held_pr), "ok purgatory: PR event stored, waiting for git push with commit " + std::string(40, 'b'))
        << server.output();
  }
  // Meant to be read after restart(), because stopping the server is what writes the held events
  // to this file.
  std::string purgatory_file() {
    std::ifstream in(server.dir() / "git" / "purgatory-state.json");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  const pn::Timestamp base = vesk::testing::unix_now();
  ServerProcess server;
  std::optional<Client> client;
  pn::Keys alice = pn::Keys::generate();
  pn::Keys bob = pn::Keys::generate();
  std::string coordinate;
  pn::Event announcement, state, issue, reply, held_state, held_pr;
};

TEST_F(Nip62Test, OnlyTheRequestRemainsOfTheAuthorAndTheAuthorStaysRefusedAfterARestart) {
  ASSERT_NO_FATAL_FAILURE(publish_alices_world());
  const auto request = sign(alice, 62, {{"relay", "wss://localhost"}}, base);
  ASSERT_EQ(answer(request), "ok ") << server.output();

  EXPECT_EQ(authored(alice), request.id.hex() + " ");
  // Bob wrote this issue and did not ask to vanish; it goes because the repository it refers to
  // went.
  EXPECT_TRUE(client->ids(R"({"kinds":[1621]})").empty()) << "the issue only the repository anchored";
  EXPECT_FALSE(fs::exists(view(alice, "repo")));
  // The archive's name carries the request's own timestamp: with base 1700000000 it is
  // repo-1700000000.tar.gz.
  const auto archive = server.dir() / "git" / ".archive" / pn::encode_npub(alice.public_key()) /
                       ("repo-" + std::to_string(base) + ".tar.gz");
  EXPECT_TRUE(fs::is_regular_file(archive)) << server.output();

  // An event the relay has not seen before, dated one second before the request. Its refusal must
  // come from the author having vanished, not from the event having been deleted.
  const auto fresh = sign(alice, 1622, {{"e", issue.id.hex()}, {"a", coordinate}}, base - 1);
  // Round 0 asks the running server, then restarts it; round 1 repeats the same questions to the
  // new process, which can only know the request from storage.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(answer(fresh), kVanished) << round;
    EXPECT_EQ(answer(announcement), kVanished) << round;
    EXPECT_EQ(answer(held_pr), kVanished) << round;
    if (round == 0) ASSERT_NO_FATAL_FAILURE(restart());
  }
  // Stopping saved purgatory: the held events are gone from it.
  const auto saved = purgatory_file();
  EXPECT_EQ(saved.find(held_state.id.hex()), std::string::npos) << saved;
  EXPECT_EQ(saved.find(held_pr.id.hex()), std::string::npos) << saved;
  EXPECT_EQ(authored(alice), request.id.hex() + " ");
  EXPECT_TRUE(fs::is_regular_file(archive));
}

TEST_F(Nip62Test, ARequestNamingAnotherRelayIsAcceptedAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(publish_alices_world());
  const auto request = sign(alice, 62, {{"relay", "wss://elsewhere.example"}}, base);
  ASSERT_EQ(answer(request), "ok ") << server.output();

  // The two held events are absent from the expected list because purgatory does not serve them;
  // the request itself is included.
  EXPECT_EQ(authored(alice),
            sorted({announcement.id.hex(), state.id.hex(), reply.id.hex(), request.id.hex()}));
  EXPECT_EQ(client->ids(R"({"kinds":[1621]})"), std::vector<std::string>{issue.id.hex()});
  EXPECT_TRUE(fs::exists(view(alice, "repo") / "HEAD"));
  // It gates nothing: a new event of the author is admitted.
  const auto fresh = sign(alice, 1622, {{"e", issue.id.hex()}, {"a", coordinate}}, base - 1);
  EXPECT_EQ(answer(fresh), "ok ") << server.output();
  ASSERT_NO_FATAL_FAILURE(restart());
  const auto saved = purgatory_file();
  // The counterpart of the other test's search: an event still held does appear in the saved file
  // by its id.
  EXPECT_NE(saved.find(held_pr.id.hex()), std::string::npos) << saved;
}

}  // namespace
