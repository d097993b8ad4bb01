// The integrity worker of the running server: `integrity-check` queues a
// request file, the server runs it within seconds and deletes it; with
// --repair a ref moved by hand is realigned to the accepted state, and
// objects lost from a family are fetched back from another server's clone
// URL, and a server killed while it does so leaves no temporary pack at its
// next start; a family whose check fails is counted as failed; a family
// vouches for its refs once a storage check found its history whole.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/binary_run.hpp"
#include "support/clone_host.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/leftovers.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::sign;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::must_git;
using vesk::testing::eventually;
using vesk::testing::run_binary;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using Client = vesk::testing::RelayClient;

namespace {

ServerOptions loopback_options() { return vesk::testing::loopback_fetch_options(); }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string url_on(const ServerProcess& s, const std::string& npub) {
  return "http://127.0.0.1:" + std::to_string(s.port()) + "/" + npub + "/repo.git";
}

// Removes every object of the family of "repo" below `git_root`.
void lose_family_objects(const fs::path& family) {
  ASSERT_TRUE(fs::is_directory(family / "objects"));
  for (const auto& entry : fs::directory_iterator(family / "objects")) {
    const auto name = entry.path().filename().string();
    if (name == "info") continue;
    if (name == "pack") {
      for (const auto& pack : fs::directory_iterator(entry.path())) fs::remove(pack.path());
    } else {
      fs::remove_all(entry.path());
    }
  }
}

// Announces "repo" with the given clone URLs, publishes a state with main
// at `tip` and pushes main.
void publish_and_push(const ServerProcess& server, const pn::Keys& keys, const std::vector<std::string>& clone_urls,
                      const fs::path& work, const std::string& tip) {
  const auto npub = pn::encode_npub(keys.public_key());
  const pn::Timestamp now = static_cast<pn::Timestamp>(std::time(nullptr));
  pn::Tag clone{"clone", "https://localhost/" + npub + "/repo.git"};
  clone.insert(clone.end(), clone_urls.begin(), clone_urls.end());
  Client client(server.port());
  auto announced = client.publish(sign(keys, 30617, {{"d", "repo"}, clone, {"relays", "wss://localhost"}}, now - 10));
  ASSERT_TRUE(announced.first) << announced.second << server.output();
  auto state = client.publish(
      sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}}, now - 5));
  ASSERT_TRUE(state.first) << state.second << server.output();
  auto pushed = git(work, {"push", url_on(server, npub), "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << server.output();
}

vesk::testing::BinaryRun queue_check(const ServerProcess& server, std::vector<std::string> args) {
  args.insert(args.begin(), "integrity-check");
  return run_binary(server.dir(), std::move(args), {{"VESK_GIT_DATA_PATH", (server.dir() / "git").string()}});
}

}  // namespace

TEST(IntegrityCheck, QueuedRequestRealignsAHandMovedRefThroughTheRunningServer) {
  ServerProcess server;
  auto options = loopback_options();
  // Start-up passes scoped to an identifier that has no family yet.
  options.env["VESK_STARTUP_INTEGRITY_IDENTIFIERS"] = "zz";
  ASSERT_TRUE(server.start(options)) << server.output();
  EXPECT_TRUE(server.child().wait_for_output("Git authorization-integrity startup pass completed")) << server.output();
  EXPECT_NE(server.output().find("Git storage and authorization-integrity worker started"), std::string::npos);
  EXPECT_NE(server.output().find("Configured startup integrity identifier matched no installed family "
                                 "identifier=\"zz\""),
            std::string::npos)
      << server.output();
  EXPECT_NE(server.output().find("Configured startup authorization-integrity identifier matched no installed family"),
            std::string::npos);
  EXPECT_NE(server.output().find("Git storage-integrity startup pass started families=0 scoped=true"),
            std::string::npos);

  // An identifier that could name a path is refused and queues nothing.
  auto refused = queue_check(server, {"a/b"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("Error: invalid repository identifier \"a/b\""), std::string::npos) << refused.err;
  const auto requests = server.dir() / "git" / ".quorl" / "integrity-requests";
  EXPECT_FALSE(fs::exists(requests));

  const auto keys = pn::Keys::generate();
  const auto npub = pn::encode_npub(keys.public_key());
  const auto work = server.dir() / "work";
  vesk::testing::init_work_tree(work);
  const auto first = commit(work, "first");
  const auto second = commit(work, "second");
  publish_and_push(server, keys, {}, work, second);

  // Moved by hand, behind every lease: the state still says `second`.
  const auto view = server.dir() / "git" / npub / "repo.git";
  must_git(view, {"update-ref", "refs/heads/main", first});

  auto queued = queue_check(server, {"repo", "--repair"});
  ASSERT_EQ(queued.status, 0) << queued.err;
  // The file name and content are fixed: sha256("repo" NUL "true").
  const auto file = requests / "7adce7f8975923586d383eee7ed4aeb31eabec2f01ba8fa9a61db8b7792185a4.json";
  EXPECT_EQ(queued.out, "Queued storage and authorization-integrity check and repair for identifier 'repo' at " +
                            file.string() + "\n");
  EXPECT_EQ(read(file), "{\n  \"version\": 1,\n  \"identifier\": \"repo\",\n  \"repair\": true\n}");

  EXPECT_TRUE(server.child().wait_for_output("Manual Git authorization-integrity request completed",
                                             std::chrono::seconds(60)))
      << server.output();
  EXPECT_NE(server.output().find("Manual Git storage-integrity request completed"), std::string::npos);
  EXPECT_NE(server.output().find("Git authorization-integrity repaired repository view"), std::string::npos)
      << server.output();
  EXPECT_EQ(must_git(view, {"rev-parse", "refs/heads/main"}), second);
  EXPECT_TRUE(eventually([&] { return !fs::exists(file); })) << server.output();

  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST(IntegrityCheck, ObjectsLostFromAFamilyAreFetchedBackFromALoopbackCloneUrl) {
  ServerProcess a, b;
  ASSERT_TRUE(a.start(loopback_options())) << a.output();
  ASSERT_TRUE(b.start(loopback_options())) << b.output();

  const auto keys = pn::Keys::generate();
  const auto npub = pn::encode_npub(keys.public_key());
  const auto work = a.dir() / "work";
  vesk::testing::init_work_tree(work);
  const auto tip = commit(work, "only here");
  publish_and_push(a, keys, {url_on(a, npub)}, work, tip);
  publish_and_push(b, keys, {url_on(a, npub)}, work, tip);

  // B loses every object of its family.
  const auto family = b.dir() / "git" / ".quorl" / "families" / "sha1" / "repo.git";
  lose_family_objects(family);
  ASSERT_FALSE(git(family, {"cat-file", "-e", tip}).ok);

  auto report = queue_check(b, {"repo"});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_TRUE(b.child().wait_for_output("Manual Git storage-integrity request completed", std::chrono::seconds(60)))
      << b.output();
  // Without --repair it is only reported.
  EXPECT_NE(b.output().find("Git identifier family remains unhealthy after integrity check"), std::string::npos)
      << b.output();
  EXPECT_FALSE(git(family, {"cat-file", "-e", tip}).ok);

  auto repair = queue_check(b, {"repo", "--repair"});
  ASSERT_EQ(repair.status, 0) << repair.err;
  // The repair fetches them back; the purgatory's own git fetch may already
  // have done so meanwhile (it sees the same missing objects), and then the
  // repair finds the family healthy.
  EXPECT_TRUE(b.child().wait_for_output(
      "Manual Git storage-integrity request completed identifier=\"repo\" repair=true", std::chrono::seconds(90)))
      << b.output();
  const bool repaired = b.output().find("Git identifier family repaired") != std::string::npos;
  const bool fetched_before = b.output().find("Purgatory git fetch pass complete") != std::string::npos;
  EXPECT_TRUE(repaired || fetched_before) << b.output();
  EXPECT_TRUE(git(family, {"cat-file", "-e", tip}).ok) << b.output();
  EXPECT_TRUE(git(family, {"fsck", "--full", "--no-dangling"}).ok) << b.output();

  EXPECT_EQ(b.stop(), 0) << b.output();
  EXPECT_EQ(a.stop(), 0) << a.output();
}

TEST(IntegrityCheck, AServerKilledWhileARepairFetchesLeavesNoTemporaryPackAtTheNextStart) {
  ServerProcess a, b;
  vesk::testing::CloneHost host;
  ASSERT_TRUE(a.start(loopback_options())) << a.output();
  ASSERT_TRUE(b.start(loopback_options())) << b.output();
  const auto keys = pn::Keys::generate();
  const auto npub = pn::encode_npub(keys.public_key());
  const auto work = a.dir() / "work";
  vesk::testing::init_work_tree(work);
  const auto tip = vesk::testing::commit_many_objects(work, 8 << 20);
  publish_and_push(a, keys, {url_on(a, npub)}, work, tip);
  // B fetches from A through a slow host.
  host.forward_to(a.port());
  host.throttle(256 << 10);
  publish_and_push(b, keys, {host.url("/" + npub + "/repo.git")}, work, tip);
  const auto family = b.dir() / "git" / ".quorl" / "families" / "sha1" / "repo.git";
  lose_family_objects(family);

  ASSERT_EQ(queue_check(b, {"repo", "--repair"}).status, 0);
  ASSERT_TRUE(eventually([&] { return vesk::testing::writing_a_pack(family); }, std::chrono::seconds(60)))
      << b.output();
  const fs::path data = fs::canonical(b.dir());
  b.child().signal(SIGKILL);
  b.child().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto orphans = vesk::testing::processes_below(data);

  auto options = loopback_options();
  options.env["VESK_STARTUP_INTEGRITY_IDENTIFIERS"] = "zz";
  ASSERT_TRUE(b.start(options)) << b.output();
  for (const auto& orphan : orphans) EXPECT_FALSE(vesk::testing::running(std::stoi(orphan))) << orphan;
  const auto left = vesk::testing::git_temporaries(b.dir() / "git");
  EXPECT_EQ(left, std::vector<fs::path>{}) << vesk::testing::listed(left);

  // The request that the kill cut short runs again, and now the host is quick.
  host.throttle(0);
  EXPECT_TRUE(b.child().wait_for_output(
      "Manual Git storage-integrity request completed identifier=\"repo\" repair=true", std::chrono::seconds(90)))
      << b.output();
  EXPECT_TRUE(git(family, {"cat-file", "-e", tip}).ok) << b.output();
  EXPECT_EQ(vesk::testing::git_temporaries(b.dir() / "git"), std::vector<fs::path>{});
  EXPECT_EQ(b.stop(), 0) << b.output();
  EXPECT_EQ(a.stop(), 0) << a.output();
}

TEST(IntegrityCheck, AFamilyWhoseCheckFailsIsCountedAsFailed) {
  ServerProcess server;
  ASSERT_TRUE(server.start(loopback_options())) << server.output();
  const auto keys = pn::Keys::generate();
  const auto npub = pn::encode_npub(keys.public_key());
  const auto work = server.dir() / "work";
  vesk::testing::init_work_tree(work);
  publish_and_push(server, keys, {}, work, commit(work, "only"));

  // A view git no longer reads as a repository: the family's check cannot
  // even list its views.
  std::ofstream(server.dir() / "git" / npub / "repo.git" / "HEAD") << "garbage\n";
  auto queued = queue_check(server, {"repo", "--repair"});
  ASSERT_EQ(queued.status, 0) << queued.err;
  const std::string needle = "Manual Git authorization-integrity request completed";
  ASSERT_TRUE(server.child().wait_for_output(needle, std::chrono::seconds(60))) << server.output();
  const std::string out = server.output();
  EXPECT_NE(out.find("Git authorization-integrity family check failed"), std::string::npos) << out;
  const auto at = out.find(needle);
  const std::string summary = out.substr(at, out.find('\n', at) - at);
  for (const char* field : {"families=1", "views_checked=0", "healthy=0", "failed=1"})
    EXPECT_NE(summary.find(field), std::string::npos) << field << " in " << summary;
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// Which checks let a family vouch for its refs (its file "history-checked",
// without which completeness checks trust none of them): one this server
// made does from the start; one an earlier version wrote into does once a
// storage check found its history whole, the start's when it is unscoped or
// names the identifier, or `integrity-check`. A start scoped to other
// identifiers leaves it as it is.
TEST(IntegrityCheck, AFamilyVouchesForItsRefsOnceAStorageCheckFoundItWhole) {
  ServerProcess server;
  ASSERT_TRUE(server.start(loopback_options())) << server.output();
  const auto keys = pn::Keys::generate();
  const auto work = server.dir() / "work";
  vesk::testing::init_work_tree(work);
  publish_and_push(server, keys, {}, work, commit(work, "tip"));
  const auto vouches = server.dir() / "git" / ".quorl" / "families" / "sha1" / "repo.git" / "history-checked";
  EXPECT_TRUE(fs::exists(vouches)) << "made by this server";

  struct Row {
    const char* name;
    std::string scope;
    bool vouches;
  } rows[] = {
      {"unscoped start", "", true},
      {"start naming it", "repo", true},
      {"start naming another identifier", "zz", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(server.stop(), 0) << server.output();
    fs::remove(vouches);
    auto options = loopback_options();
    if (!row.scope.empty()) options.env["VESK_STARTUP_INTEGRITY_IDENTIFIERS"] = row.scope;
    const auto from = server.output().size();
    ASSERT_TRUE(server.start(options)) << server.output();
    ASSERT_TRUE(server.child().wait_until(
        [&](const std::string& out) {
          return out.find("Git storage-integrity startup pass completed", from) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << server.output();
    EXPECT_EQ(fs::exists(vouches), row.vouches);
  }

  // The last start left it as it was: `integrity-check` looks.
  auto queued = queue_check(server, {"repo"});
  ASSERT_EQ(queued.status, 0) << queued.err;
  EXPECT_TRUE(server.child().wait_for_output("Manual Git storage-integrity request completed", std::chrono::seconds(60)))
      << server.output();
  EXPECT_TRUE(fs::exists(vouches));
  EXPECT_EQ(server.stop(), 0) << server.output();
}
