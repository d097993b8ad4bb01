// The deletion lifecycle of the running binary: the block list applied at a
// restart and lifted again with automatic restore, requests and held data
// expiring under short retention windows, and a repository de-listed by its
// owner's newer announcement.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
#include "src/nostr/lifecycle/lifecycle_tags.hpp"
#include "support/eventually.hpp"
#include "support/git_http_client.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::must_git;
using vesk::testing::ServerOptions;
using vesk::testing::eventually;
using vesk::testing::ServerProcess;
using vesk::testing::sign;
using Client = vesk::testing::RelayClient;
using namespace std::chrono_literals;

namespace {

// A text field as the log writes it.
std::string q(const std::string& text) { return "\"" + text + "\""; }

std::string metrics_of(unsigned short port) {
  return vesk::testing::http_request(port, boost::beast::http::verb::get, "/metrics").body();
}

// The archives under <git>/.archive/<npub>.
std::vector<fs::path> archives(const fs::path& git_root, const std::string& npub) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overloads keep a missing directory from throwing: the iterator then equals end,
  // the loop never runs and the list is empty. The same happens when a plain file stands where the
  // owner's directory should be.
  for (fs::directory_iterator it(git_root / ".archive" / npub, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".gz") out.push_back(it->path());
  // extension() gives the last suffix alone, so a name such as repo-1700000000.tar.gz counts
  // through its ".gz".
  return out;
}

// A repository announced here (listing this service), with one pushed commit.
struct Repository {
  // The members initialise in the order they are declared, not in the order of this line: keys
  // first, then id, then npub, which is derived from keys. Moving npub above keys would encode a
  // key that does not exist yet.
  explicit Repository(std::string identifier) : id(std::move(identifier)) {}
  pn::Keys keys = pn::Keys::generate();
  std::string id;
  std::string npub = pn::encode_npub(keys.public_key());
  pn::Event announcement;
  std::string tip;

  pn::Tags listing() const {
    return {{"d", id}, {"clone", "https://localhost/" + npub + "/" + id + ".git"}, {"relays", "wss://localhost"}};
  }
  std::string url(unsigned short port) const {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + npub + "/" + id + ".git";
  }
  // Announces and pushes; false with the reason in `why`.
  bool publish(ServerProcess& server, const fs::path& work, std::string& why) {
    vesk::testing::init_work_tree(work);
    std::ofstream(work / "a.txt") << id << "\n";
    must_git(work, {"add", "a.txt"});
    // The commit has to exist before anything is signed, because the state event below names its
    // hash. The order after that is announcement, state, push: the push goes to a repository the
    // server already knows, with a state that already points main at this commit.
    tip = commit(work, "first");
    Client client(server.port());
    announcement = sign(keys, 30617, listing());
    auto answered = client.publish(announcement);
    if (!answered.first) {
      why = "announcement: " + answered.second;
      return false;
    }
    // Only the accepted flag is looked at here and for the announcement. The message is kept for
    // the failure text.
    answered = client.publish(sign(keys, 30618, {{"d", id}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}}));
    if (!answered.first) {
      why = "state: " + answered.second;
      return false;
    }
    auto pushed = git(work, {"push", url(server.port()), "main"});
    if (!pushed.ok) {
      why = "push: " + pushed.err;
      return false;
    }
    return true;
  }
};

// The holding records of the server's holding database, read once it stopped.
std::vector<pn::Event> holding_records(const fs::path& relay_root) {
  // Opens the database files directly instead of asking the relay, so callers stop the server
  // first and pass its relay directory.
  platform::async::Runtime rt{1};
  auto db = rt.block_on(vesk::nostr::lifecycle::open_lmdb_database(relay_root / "holding", "open"));
  EXPECT_TRUE(db) << db.error().display();
  // EXPECT_TRUE lets the function run on, and ASSERT_TRUE cannot be used in a function that
  // returns a value. This return is what keeps *db below from being reached after a failed open.
  if (!db) return {};
  pn::Filter records;
  records.add_kind(9905);
  auto found = rt.block_on((*db)->query(std::move(records)));
  return found ? *found : std::vector<pn::Event>{};
}

}  // namespace

// Three runs over the same server directory: one without a block list to store two repositories,
// one that blocks both, and one that blocks neither and has automatic restore on. Each run is
// stopped before the next begins, and files are only planted or removed between runs.
TEST(LifecycleRuntime, ARestartAppliesTheBlockListAndALaterOneRestoresWhatItNoLongerBlocks) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  Repository blocked("repo");
  Repository guarded("other");
  std::string why;
  ASSERT_TRUE(blocked.publish(server, server.dir() / "work-a", why)) << why << "\n" << server.output();
  ASSERT_TRUE(guarded.publish(server, server.dir() / "work-b", why)) << why << "\n" << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  const auto git_root = server.dir() / "git";
  // No archive can be written for the second owner: its deletion must not
  // happen, and must not count as done.
  fs::create_directories(git_root / ".archive");
  // A regular file takes the name the owner's archive directory would need, so no archive can be
  // created below it. The temporary stream closes at the end of the statement, before the server
  // starts.
  std::ofstream(git_root / ".archive" / guarded.npub) << "not a directory";

  ServerOptions blocking;
  // Two entries in two forms: "<npub>/repo" names one owner's repository, while the bare "other"
  // names no owner and still has to match the guarded one. Both repositories are therefore
  // candidates, which gives the count of 2 in the metrics and the log below.
  blocking.env["VESK_REPOSITORY_BLACKLIST"] = blocked.npub + "/repo,other";
  ASSERT_TRUE(server.start(blocking)) << server.output();
  auto port = server.port();
  // Nothing is polled from here on: the startup pass has to be finished by the time start()
  // returns.
  EXPECT_FALSE(fs::exists(git_root / blocked.npub / "repo.git")) << server.output();
  EXPECT_EQ(archives(git_root, blocked.npub).size(), 1u);
  EXPECT_TRUE(fs::exists(git_root / guarded.npub / "other.git" / "HEAD"));
  Client client(port);
  // The whole list is compared, so this covers both sides: the blocked announcement is gone and
  // the guarded one is still served.
  EXPECT_EQ(client.ids(R"({"kinds":[30617]})"), std::vector<std::string>{guarded.announcement.id.hex()});
  // Nothing of the preserved repository went: its state still serves it.
  EXPECT_EQ(client.ids(R"({"kinds":[30618],"#d":["other"]})").size(), 1u) << server.output();
  auto metrics = metrics_of(port);
  // Two attempts split into one success (blocked) and one failure (guarded). The failed deletion
  // counts as attempted but must not raise the succeeded counter.
  EXPECT_NE(metrics.find("vesk_blacklist_deletions_total{phase=\"startup\",result=\"attempted\"} 2"),
            std::string::npos) << metrics;
  EXPECT_NE(metrics.find("vesk_blacklist_deletions_total{phase=\"startup\",result=\"succeeded\"} 1"),
            std::string::npos) << metrics;
  EXPECT_NE(metrics.find("vesk_blacklist_deletions_total{phase=\"startup\",result=\"failed\"} 1"), std::string::npos)
      << metrics;
  EXPECT_NE(server.output().find("Blacklist startup parity: deleted stored repository event_id=" +
                                 q(blocked.announcement.id.hex())),
            std::string::npos);
  EXPECT_NE(server.output().find("Blacklist startup parity: deletion failed event_id=" +
                                 q(guarded.announcement.id.hex())),
            std::string::npos);
  EXPECT_NE(server.output().find("Startup blacklist parity pass completed scanned=2 matched=2 attempted=2 "
                                 "succeeded=1 failed=1"),
            std::string::npos)
      << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  EXPECT_NE(server.output().find("Deletion lifecycle maintenance task received shutdown signal"), std::string::npos);
  // Clears the obstacle so the last run works on an ordinary archive directory again.
  fs::remove(git_root / ".archive" / guarded.npub);

  // Lifted, with automatic restore: the repository comes back as it was.
  ServerOptions restoring;
  // These are fresh options without VESK_REPOSITORY_BLACKLIST; leaving that variable out is what
  // lifts the block. The flag alone does not say which repositories come back.
  restoring.env["VESK_BLACKLIST_AUTO_RESTORE"] = "true";
  // The output keeps growing across runs. Remembering its length lets the checks below look at the
  // text of this start alone.
  const auto from = server.output().size();
  ASSERT_TRUE(server.start(restoring)) << server.output();
  port = server.port();
  const auto restart = server.output().substr(from);
  EXPECT_NE(restart.find("Blacklist startup restore: restored repository scope owner=" +
                         q(blocked.keys.public_key().hex()) + " identifier=\"repo\""),
            std::string::npos)
      << restart;
  // One scope, not two: the guarded repository was never deleted, so there is nothing of it to
  // restore.
  EXPECT_NE(restart.find("Startup blacklist restore pass completed scanned_scopes=1 attempted=1 succeeded=1"),
            std::string::npos);
  // Asks over HTTP rather than looking at the disk, so the repository must be served again with
  // its old commit. ls-remote prints the hash, a tab and the ref name, hence the "\t" in the
  // comparison.
  auto listed = git(server.dir(), {"ls-remote", blocked.url(port)});
  ASSERT_TRUE(listed.ok) << listed.err << "\n" << restart;
  EXPECT_NE(listed.out.find(blocked.tip + "\trefs/heads/main"), std::string::npos) << listed.out;
  Client again(port);
  auto announced = again.ids(R"({"kinds":[30617]})");
  // The restored announcement and the guarded one, which stayed throughout.
  EXPECT_EQ(announced.size(), 2u);
  metrics = metrics_of(port);
  EXPECT_NE(metrics.find("vesk_blacklist_startup_restore_total{result=\"succeeded\",reason=\"none\"} 1"),
            std::string::npos) << metrics;
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST(LifecycleRuntime, RequestsAndHeldDataExpireThroughTheirWindows) {
  ServerProcess server;
  ServerOptions shortened;
  // The windows add up: a request is served for 2 seconds and gates for 2 more, so it can be
  // removed about 4 seconds after its clock starts. Held data lasts 3 seconds, and a pass each
  // second notices both. Used and unused requests get the same lengths, so the timing does not
  // depend on which kind this one is.
  shortened.env = {
      {"VESK_DELETION_REQUEST_RETENTION_UNUSED_SERVED_SECS", "2"},
      {"VESK_DELETION_REQUEST_RETENTION_UNUSED_UNSERVED_GATING_ADDITIONAL_SECS", "2"},
      {"VESK_DELETION_REQUEST_RETENTION_USED_SERVED_AFTER_LAST_USED_SECS", "2"},
      {"VESK_DELETION_REQUEST_RETENTION_USED_UNSERVED_GATING_ADDITIONAL_SECS", "2"},
      {"VESK_HOLDING_RETENTION_SECS", "3"},
      {"VESK_HOLDING_CLEANUP_INTERVAL_SECS", "1"},
  };
  ASSERT_TRUE(server.start(shortened)) << server.output();
  // The logged numbers show that the retention and interval set above reached the task.
  EXPECT_NE(server.output().find("Deletion lifecycle maintenance task started retention_secs=3 interval_secs=1"),
            std::string::npos) << server.output();
  auto caught_up = [](const std::string& out) {
    return out.find("Deletion-request cleanup completed phase=\"startup catch-up\"") != std::string::npos;
  };
  EXPECT_TRUE(server.child().wait_until(caught_up)) << server.output();

  Repository repo("repo");
  std::string why;
  ASSERT_TRUE(repo.publish(server, server.dir() / "work", why)) << why << "\n" << server.output();
  Client client(server.port());
  // The "a" value is kind, owner's public key in hex and identifier, joined by colons. It
  // addresses the repository's announcement without naming an event id.
  const auto request = sign(repo.keys, 5, {{"a", "30617:" + repo.keys.public_key().hex() + ":repo"}});
  ASSERT_TRUE(client.publish(request).first) << server.output();
  const auto git_root = server.dir() / "git";
  // This and the next check race the short windows: the archive is held for 3 seconds and the
  // request is served for 2. Slow steps placed between the publish and these lines would make them
  // fail.
  ASSERT_EQ(archives(git_root, repo.npub).size(), 1u) << server.output();
  EXPECT_EQ(client.ids(R"({"kinds":[5]})"), std::vector<std::string>{request.id.hex()});

  // Served for two seconds, then no longer returned; two more and it is
  // gone from the tombstone store too.
  EXPECT_TRUE(eventually([&] { return client.ids(R"({"kinds":[5]})").empty(); }, 20s)) << server.output();
  // Exactly one request was published, so one tombstone and one metadata entry have to go in the
  // same pass.
  auto removed = [&](const std::string& out) {
    return out.find("tombstone_removed=1 metadata_removed=1") != std::string::npos;
  };
  EXPECT_TRUE(server.child().wait_until(removed)) << server.output();
  EXPECT_NE(server.output().find("Deletion-request cleanup completed phase=\"periodic pass\""), std::string::npos);
  // The held announcement, state and archive leave once the holding
  // retention ran out.
  auto held_gone = [&](const std::string& out) {
    return out.find("Holding cleanup periodic pass completed") != std::string::npos;
  };
  EXPECT_TRUE(server.child().wait_until(held_gone)) << server.output();
  // The log line above proves that a pass completed, not that it took this archive, so the
  // directory is polled as well.
  EXPECT_TRUE(eventually([&] { return archives(git_root, repo.npub).empty(); }, 20s)) << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  EXPECT_TRUE(holding_records(server.dir() / "relay").empty());
}

TEST(LifecycleRuntime, ANewerAnnouncementWithoutThisServiceDeListsTheRepositoryUntilItNamesItAgain) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  Repository repo("repo");
  std::string why;
  ASSERT_TRUE(repo.publish(server, server.dir() / "work", why)) << why << "\n" << server.output();
  const auto git_root = server.dir() / "git";
  const auto view = git_root / repo.npub / "repo.git";
  ASSERT_TRUE(fs::exists(view / "HEAD"));

  // The owner moves the repository elsewhere (loopback addresses that are
  // not this service).
  Client client(server.port());
  // Same owner, kind and "d" value, so this replaces the first announcement instead of adding a
  // second. The timestamp one second later makes it the newer one.
  const auto moved = sign(repo.keys, 30617,
                          {{"d", "repo"},
                           {"clone", "http://127.0.0.1:9/" + repo.npub + "/repo.git"},
                           {"relays", "ws://127.0.0.1:9"}},
                          repo.announcement.created_at + 1);
  // The answer is left unchecked on purpose of the test's scope: the effects below are what
  // matters.
  client.publish(moved);
  EXPECT_FALSE(fs::exists(view)) << server.output();
  EXPECT_EQ(archives(git_root, repo.npub).size(), 1u);
  EXPECT_TRUE(client.ids(R"({"kinds":[30617]})").empty());
  EXPECT_TRUE(server.child().wait_for_output("Runtime de-list parity: deleted previously served repository owner=" +
                                             q(repo.keys.public_key().hex()) +
                                             " identifier=\"repo\" replaced_announcement=" +
                                             q(repo.announcement.id.hex()) + " replacement=" + q(moved.id.hex())))
      << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  const auto records = holding_records(server.dir() / "relay");
  // Without this the loop below would pass on an empty list.
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) EXPECT_EQ(vesk::nostr::lifecycle::tag_value(r, "holding-source"), "delist");

  // A restart with the repository on the allow list does not undo the
  // owner's withdrawal.
  ServerOptions allowing;
  allowing.env["VESK_REPOSITORY_WHITELIST"] = repo.npub + "/repo";
  ASSERT_TRUE(server.start(allowing)) << server.output();
  EXPECT_FALSE(fs::exists(view));
  // An announcement that names this service again brings it back.
  Client back(server.port());
  // Newer than the withdrawal by one second, so two above the first announcement; otherwise it
  // would not replace it.
  const auto returned = sign(repo.keys, 30617, repo.listing(), moved.created_at + 1);
  auto answered = back.publish(returned);
  ASSERT_TRUE(answered.first) << answered.second << "\n" << server.output();
  EXPECT_TRUE(fs::exists(view / "HEAD")) << server.output();
  auto listed = git(server.dir(), {"ls-remote", repo.url(server.port())});
  ASSERT_TRUE(listed.ok) << listed.err;
  // Nothing was pushed since the withdrawal, so finding the first commit here means the git data
  // was kept and put back.
  EXPECT_NE(listed.out.find(repo.tip + "\trefs/heads/main"), std::string::npos) << listed.out;
  EXPECT_EQ(server.stop(), 0) << server.output();
}
