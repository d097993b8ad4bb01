// Deletion requests through the running binary: what a request deletes is
// refused when it comes back (also after a restart), an announcement takes
// its discussion with it, a deleted newest state falls back to the one
// before, a request reaches nothing of another owner, and the retention
// windows decide when a replayed request is applied again.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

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

const std::string kDeleted = "blocked: this event is deleted";

// A repository announced and pushed by `owner`: its announcement, its
// state events (one per commit, oldest first) and the commits.
struct Repository {
  pn::Event announcement;
  std::vector<pn::Event> states;
  std::vector<std::string> commits;
  std::string coordinate;
};

class Nip09Test : public ::testing::Test {
 protected:
  bool start(std::map<std::string, std::string> env = {}) {
    ServerOptions options;
    options.env = std::move(env);
    if (!server.start(options)) return false;
    client.emplace(server.port());
    return true;
  }
  void restart(std::map<std::string, std::string> env = {}) {
    client.reset();
    ASSERT_EQ(server.stop(), 0) << server.output();
    ASSERT_TRUE(start(std::move(env))) << server.output();
  }
  std::string answer(const pn::Event& e) {
    auto [ok, message] = client->publish(e);
    return (ok ? "ok " : "refused ") + message;
  }
  fs::path view(const pn::Keys& owner, const std::string& id) {
    return server.dir() / "git" / pn::encode_npub(owner.public_key()) / (id + ".git");
  }
  // Announces `id`, pushes one commit per state and publishes the states.
  Repository publish_repository(const pn::Keys& owner, const std::string& id, int states = 1) {
    Repository repo;
    const std::string npub = pn::encode_npub(owner.public_key());
    const auto work = server.dir() / ("work-" + id + "-" + npub.substr(5, 8));
    vesk::testing::init_work_tree(work);
    repo.coordinate = "30617:" + owner.public_key().hex() + ":" + id;
    repo.announcement = sign(owner, 30617,
                             {{"d", id}, {"clone", "https://localhost/" + npub + "/" + id + ".git"},
                              {"relays", "wss://localhost"}},
                             base - 20);
    EXPECT_TRUE(client->publish(repo.announcement).first) << server.output();
    const std::string url = "http://" + server.address() + "/" + npub + "/" + id + ".git";
    for (int i = 0; i < states; ++i) {
      repo.commits.push_back(commit(work, id + std::to_string(i)));
      auto state = sign(owner, 30618,
                        {{"d", id}, {"refs/heads/main", repo.commits.back()}, {"HEAD", "ref: refs/heads/main"}},
                        base - 19 + i);
      EXPECT_TRUE(client->publish(state).first) << server.output();
      auto pushed = git(work, {"push", url, "main"});
      EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
      repo.states.push_back(state);
    }
    return repo;
  }
  std::string served_main(const pn::Keys& owner, const std::string& id) {
    const auto r = git(server.dir(), {"--git-dir", view(owner, id).string(), "rev-parse", "refs/heads/main"});
    if (!r.ok) return "";
    auto out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  const pn::Timestamp base = vesk::testing::unix_now();
  ServerProcess server;
  std::optional<Client> client;
  pn::Keys alice = pn::Keys::generate();
  pn::Keys bob = pn::Keys::generate();
};

TEST_F(Nip09Test, ADeletedIssueStaysRefusedAlsoAfterARestart) {
  ASSERT_TRUE(start({{"VESK_DATABASE_BACKEND", "lmdb"}})) << server.output();
  const auto repo = publish_repository(alice, "repo");
  const auto issue = sign(bob, 1621, {{"a", repo.coordinate}, {"subject", "bug"}}, base - 5);
  ASSERT_EQ(answer(issue), "ok ") << server.output();

  // Only its author may delete it.
  EXPECT_EQ(answer(sign(alice, 5, {{"e", issue.id.hex()}}, base)),
            "refused invalid: cannot delete event authored by another pubkey");
  EXPECT_EQ(client->ids(R"({"kinds":[1621]})").size(), 1u);

  ASSERT_EQ(answer(sign(bob, 5, {{"e", issue.id.hex()}}, base)), "ok ") << server.output();
  EXPECT_TRUE(client->ids(R"({"kinds":[1621]})").empty());
  EXPECT_EQ(answer(issue), "refused " + kDeleted);
  ASSERT_NO_FATAL_FAILURE(restart({{"VESK_DATABASE_BACKEND", "lmdb"}}));
  EXPECT_EQ(answer(issue), "refused " + kDeleted) << server.output();
}

TEST_F(Nip09Test, AnAnnouncementGoesWithTheDiscussionOnlyItAnchored) {
  ASSERT_TRUE(start({{"VESK_QUORL06_ENABLE", "true"}})) << server.output();
  const auto repo = publish_repository(alice, "repo");
  const auto issue = sign(bob, 1621, {{"a", repo.coordinate}, {"subject", "bug"}}, base - 5);
  ASSERT_EQ(answer(issue), "ok ") << server.output();
  const auto reply = sign(alice, 1622, {{"e", issue.id.hex()}, {"a", repo.coordinate}}, base - 4);
  ASSERT_EQ(answer(reply), "ok ") << server.output();
  // A pull request aimed at this server's contributor endpoint stays.
  const auto to_prs = sign(bob, 1618,
                           {{"a", repo.coordinate},
                            {"c", repo.commits[0]},
                            {"subject", "change"},
                            {"clone", "https://localhost/prs/" + pn::encode_npub(bob.public_key()) + "/repo.git"}},
                           base - 4);
  ASSERT_EQ(answer(to_prs), "ok ") << server.output();
  const auto other = publish_repository(bob, "other");
  const auto kept = sign(alice, 1621, {{"a", other.coordinate}, {"subject", "elsewhere"}}, base - 5);
  ASSERT_EQ(answer(kept), "ok ") << server.output();

  const auto request = sign(alice, 5, {{"a", repo.coordinate}}, base);
  ASSERT_EQ(answer(request), "ok ") << server.output();
  EXPECT_EQ(client->ids(R"({"kinds":[30617]})"), std::vector<std::string>{other.announcement.id.hex()});
  EXPECT_EQ(client->ids(R"({"kinds":[1621,1622]})"), std::vector<std::string>{kept.id.hex()});
  EXPECT_EQ(client->ids(R"({"kinds":[1618]})"), std::vector<std::string>{to_prs.id.hex()});
  EXPECT_FALSE(fs::exists(view(alice, "repo")));
  const auto archive = server.dir() / "git" / ".archive" / pn::encode_npub(alice.public_key()) /
                       ("repo-" + std::to_string(base) + ".tar.gz");
  EXPECT_TRUE(fs::is_regular_file(archive)) << server.output();
  EXPECT_TRUE(fs::exists(view(bob, "other") / "HEAD"));
  EXPECT_EQ(answer(repo.announcement), "refused " + kDeleted);
}

TEST_F(Nip09Test, ADeletedNewestStateFallsBackToTheOneBefore) {
  ASSERT_TRUE(start()) << server.output();
  const auto repo = publish_repository(alice, "repo", 2);
  ASSERT_EQ(served_main(alice, "repo"), repo.commits[1]) << server.output();
  ASSERT_EQ(answer(sign(alice, 5, {{"e", repo.states[1].id.hex()}}, base)), "ok ") << server.output();
  EXPECT_EQ(client->ids(R"({"kinds":[30618]})"), std::vector<std::string>{repo.states[0].id.hex()});
  EXPECT_EQ(served_main(alice, "repo"), repo.commits[0]) << server.output();
  EXPECT_EQ(client->ids(R"({"kinds":[30617]})"), std::vector<std::string>{repo.announcement.id.hex()});
}

TEST_F(Nip09Test, AnOwnCoordinateOfAnotherOwnersIdentifierLeavesThatRepositoryAlone) {
  ASSERT_TRUE(start()) << server.output();
  const auto victim = publish_repository(bob, "victim");
  const auto issue = sign(bob, 1621, {{"a", victim.coordinate}, {"subject", "bug"}}, base - 5);
  ASSERT_EQ(answer(issue), "ok ") << server.output();
  const std::string own = alice.public_key().hex();
  ASSERT_EQ(answer(sign(alice, 5, {{"a", "30617:" + own + ":victim"}, {"a", "30618:" + own + ":victim"}}, base)),
            "ok ");
  EXPECT_EQ(client->ids(R"({"kinds":[30617]})"), std::vector<std::string>{victim.announcement.id.hex()});
  EXPECT_EQ(client->ids(R"({"kinds":[30618]})"), std::vector<std::string>{victim.states[0].id.hex()});
  EXPECT_EQ(client->ids(R"({"kinds":[1621]})"), std::vector<std::string>{issue.id.hex()});
  EXPECT_EQ(served_main(bob, "victim"), victim.commits[0]);
}

TEST_F(Nip09Test, ReplaysFollowTheRetentionWindows) {
  // An unused request is served for a second after it was first seen, but
  // gates for an hour; a used one is served for an hour after its last use.
  ASSERT_TRUE(start({{"VESK_DELETION_REQUEST_RETENTION_UNUSED_SERVED_SECS", "1"},
                     {"VESK_DELETION_REQUEST_RETENTION_UNUSED_UNSERVED_GATING_ADDITIONAL_SECS", "3600"},
                     {"VESK_DELETION_REQUEST_RETENTION_USED_SERVED_AFTER_LAST_USED_SECS", "3600"}}))
      << server.output();
  const auto repo = publish_repository(alice, "repo");
  const auto used_issue = sign(bob, 1621, {{"a", repo.coordinate}, {"subject", "one"}}, base - 5);
  ASSERT_EQ(answer(used_issue), "ok ") << server.output();
  const auto used = sign(bob, 5, {{"e", used_issue.id.hex()}}, base);
  ASSERT_EQ(answer(used), "ok ");
  // Used: a replay inside its served window is processed again and then
  // found stored already.
  const std::string processed = "ok duplicate: already have this event";
  EXPECT_EQ(answer(used), processed);

  // A request naming an issue not stored yet deletes nothing: unused.
  const auto later_issue = sign(bob, 1621, {{"a", repo.coordinate}, {"subject", "two"}}, base - 5);
  const auto unused = sign(bob, 5, {{"e", later_issue.id.hex()}}, base);
  ASSERT_EQ(answer(unused), "ok ");
  const std::string duplicate =
      "ok duplicate: deletion request is no longer served; it will be re-served when used to reject an in-scope event";
  // Processed again while served; "duplicate" once the second has passed.
  std::string replayed;
  for (int i = 0; i < 100 && replayed != duplicate; ++i) {
    replayed = answer(unused);
    if (replayed != duplicate) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(replayed, duplicate);
  // Still gating: the issue is refused, which uses the request and serves
  // it again; from then on a replay is processed.
  EXPECT_EQ(answer(later_issue), "refused " + kDeleted);
  EXPECT_EQ(answer(unused), processed);
}

}  // namespace
