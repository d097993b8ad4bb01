// The maintenance commands on the data a real server left or still uses:
// what the server holds until a first push survives `cleanup-empty-repos`, a
// data path the server did not make is refused before anything is touched,
// and the locks of a running server's data directories keep a second server,
// `--execute` and a `holding-eject` on other directories out, until the
// server has stopped or been killed, also when their holder files are gone.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/binary_run.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::BinaryRun;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::must_git;
using vesk::testing::run_binary;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::sign;
using Client = vesk::testing::RelayClient;

namespace {

std::string repo_url(const ServerProcess& server, const std::string& npub, const std::string& identifier) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + "/" + npub + "/" + identifier + ".git";
}

struct Published {
  pn::Event announcement;
  pn::Event state;
};

// An announcement and a state of `identifier` with main at `tip`; both must
// be answered as held until the git data arrives.
Published announce_held(const ServerProcess& server, const pn::Keys& keys, const std::string& identifier,
                        const std::string& tip) {
  const auto npub = pn::encode_npub(keys.public_key());
  Client client(server.port());
  Published p{sign(keys, 30617,
                   {{"d", identifier},
                    {"clone", "https://localhost/" + npub + "/" + identifier + ".git"},
                    {"relays", "wss://localhost"}}),
              sign(keys, 30618, {{"d", identifier}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}})};
  for (const auto* e : {&p.announcement, &p.state}) {
    auto answer = client.publish(*e);
    EXPECT_TRUE(answer.first) << answer.second << "\n" << server.output();
    EXPECT_TRUE(answer.second.starts_with("purgatory: ")) << answer.second;
  }
  return p;
}

BinaryRun cleanup(const fs::path& cwd, const fs::path& relay, const fs::path& git_root,
                  std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"cleanup-empty-repos", "--relay-data-path", relay.string(), "--git-data-path",
                                git_root.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return run_binary(cwd, std::move(args));
}

bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A bare repository without refs that no announcement describes: what every
// run with --execute removes when it runs at all.
fs::path empty_orphan(const fs::path& git_root) {
  const auto path = git_root / pn::encode_npub(pn::Keys::generate().public_key()) / "stray.git";
  fs::create_directories(path.parent_path());
  must_git(path.parent_path(), {"init", "--quiet", "--bare", path.string()});
  return path;
}

BinaryRun eject(const fs::path& cwd, const std::string& owner, const fs::path& relay, const fs::path& git_root) {
  return run_binary(cwd, {"holding-eject", "--owner", owner, "--identifier", "repo", "--relay-data-path",
                          relay.string(), "--git-data-path", git_root.string()});
}

// Every path below `dir`: what a refused command must leave as it was.
std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) paths.insert(entry.path().string());
  return paths;
}

ServerOptions on_data_of(const ServerProcess& server) {
  ServerOptions o;
  o.env = {{"VESK_GIT_DATA_PATH", (server.dir() / "git").string()},
           {"VESK_RELAY_DATA_PATH", (server.dir() / "relay").string()}};
  return o;
}

class CleanupBesideServer : public ::testing::Test {
 protected:
  // The server started, and a work tree with one commit, the tip.
  std::string start_with_work() {
    EXPECT_TRUE(server.start()) << server.output();
    vesk::testing::init_work_tree(work);
    return commit(work, "first");
  }

  ServerProcess server;
  const pn::Keys keys = pn::Keys::generate();
  const std::string npub = pn::encode_npub(keys.public_key());
  const fs::path work = server.dir() / "work";
};

}  // namespace

TEST_F(CleanupBesideServer, AHeldAnnouncementKeepsItsFolderAndThePushAfterTheRestartLands) {
  const auto tip = start_with_work();
  ASSERT_FALSE(HasFailure());
  const auto held = announce_held(server, keys, "repo", tip);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(server.stop(), 0) << server.output();

  const auto git_root = server.dir() / "git";
  const auto folder = git_root / npub / "repo.git";
  ASSERT_TRUE(fs::exists(folder / "HEAD"));
  // Everything else the command does still happens beside it.
  const auto stray = empty_orphan(git_root);

  const std::string kept = "Keeping 1 repo(s) whose announcement is held until its first push:\n\n"
                           "  [  1] " + npub + "/repo \u2014 announcement held, waiting for git data\n"
                           "         repo path: " + folder.string() + "\n\n";
  auto dry = cleanup(server.dir(), server.dir() / "relay", git_root);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("Found 1 orphan repo(s) on disk with no matching 30617 event.\n\n" + kept), std::string::npos)
      << dry.out;
  EXPECT_TRUE(has_line(dry.out, "DRY-RUN: 1 item(s) would be cleaned up.")) << dry.out;

  auto executed = cleanup(server.dir(), server.dir() / "relay", git_root, {"--execute", "--purge-orphans"});
  EXPECT_EQ(executed.status, 0) << executed.err;
  EXPECT_EQ(executed.err, "");
  EXPECT_NE(executed.out.find(kept), std::string::npos) << executed.out;
  EXPECT_EQ(executed.out.find("Deleting orphan repo " + npub), std::string::npos) << executed.out;
  EXPECT_TRUE(has_line(executed.out, "  Git repos deleted (orphans)        : 1")) << executed.out;
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(folder / "HEAD"));

  ASSERT_TRUE(server.start()) << server.output();
  EXPECT_EQ(server.output().find("Skipping announcement restore"), std::string::npos) << server.output();
  auto pushed = git(work, {"push", repo_url(server, npub, "repo"), "main"});
  EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
  Client client(server.port());
  EXPECT_EQ(client.ids(R"({"kinds":[30617]})"), std::vector<std::string>{held.announcement.id.hex()})
      << server.output();
  EXPECT_EQ(client.ids(R"({"kinds":[30618]})"), std::vector<std::string>{held.state.id.hex()});
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST_F(CleanupBesideServer, ARelayDataPathWithoutAStoreIsRefusedAndNothingIsCreatedOrRemoved) {
  const auto tip = start_with_work();
  ASSERT_FALSE(HasFailure());
  announce_held(server, keys, "pushed", tip);
  ASSERT_TRUE(git(work, {"push", repo_url(server, npub, "pushed"), "main"}).ok) << server.output();
  announce_held(server, keys, "waiting", tip);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(server.stop(), 0) << server.output();

  const auto git_root = server.dir() / "git";
  const auto stray = empty_orphan(git_root);
  const std::vector<fs::path> folders{git_root / npub / "pushed.git", git_root / npub / "waiting.git", stray};
  const auto typo = server.dir() / "relya";
  const auto empty_dir = server.dir() / "empty-relay";
  fs::create_directories(empty_dir);
  struct Case {
    fs::path relay;
    std::vector<std::string> flags;
  } cases[] = {{typo, {}},
               {typo, {"--execute"}},
               {typo, {"--execute", "--purge-orphans"}},
               {typo, {"--purge-orphans"}},
               {empty_dir, {}},
               {empty_dir, {"--execute", "--purge-orphans"}}};
  for (const auto& c : cases) {
    const std::string label = c.relay.filename().string() + (c.flags.empty() ? "" : " " + c.flags.front()) +
                              (c.flags.size() > 1 ? " " + c.flags.back() : "");
    auto r = cleanup(server.dir(), c.relay, git_root, c.flags);
    EXPECT_EQ(r.status, 1) << label << "\n" << r.out;
    EXPECT_TRUE(r.err.starts_with("Error: Failed to open LMDB at " + c.relay.string() + "\n")) << label << r.err;
    EXPECT_NE(r.err.find("check --relay-data-path"), std::string::npos) << label << r.err;
    EXPECT_EQ(r.out.find("Database opened."), std::string::npos) << label;
    for (const auto& f : folders) EXPECT_TRUE(fs::exists(f / "HEAD")) << label << " " << f;
  }
  EXPECT_FALSE(fs::exists(typo));
  EXPECT_TRUE(fs::is_empty(empty_dir));

  // The real path still works: only the stray folder goes.
  auto real = cleanup(server.dir(), server.dir() / "relay", git_root, {"--execute"});
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(folders[0] / "HEAD"));
  EXPECT_TRUE(fs::exists(folders[1] / "HEAD"));
}

TEST_F(CleanupBesideServer, ARunningServersLockKeepsOutASecondServerAndExecuteUntilItEnds) {
  ASSERT_TRUE(server.start()) << server.output();
  const auto git_root = server.dir() / "git";
  const auto relay = server.dir() / "relay";
  const auto stray = empty_orphan(git_root);

  auto holder = [](pid_t pid) { return "a vesk-quorl server (pid " + std::to_string(pid) + ")"; };
  auto busy = [&](pid_t pid) { return holder(pid) + " is using the data in " + git_root.string(); };
  // The same data, the same git data under the in-memory store, and the same
  // data on the same port (the port is refused first, the data said).
  ServerOptions memory = on_data_of(server);
  memory.env["VESK_DATABASE_BACKEND"] = "memory";
  ServerOptions same_port = on_data_of(server);
  same_port.env["VESK_BIND_ADDRESS"] = server.address();
  for (const auto& options : {on_data_of(server), memory, same_port}) {
    ServerProcess second;
    EXPECT_FALSE(second.start(options)) << second.output();
    EXPECT_EQ(second.child().wait(), 1) << second.output();
    EXPECT_NE(second.output().find("Error: " + busy(server.child().pid()) +
                                   "; stop it first, or give this server its own --git-data-path\n"),
              std::string::npos)
        << second.output();
  }

  auto refused = cleanup(server.dir(), relay, git_root, {"--execute", "--purge-orphans"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.err,
            "Error: " + busy(server.child().pid()) + "; stop it before running cleanup-empty-repos --execute\n");
  EXPECT_EQ(refused.out.find("Opening LMDB database"), std::string::npos) << refused.out;
  EXPECT_TRUE(fs::exists(stray));

  auto dry = cleanup(server.dir(), relay, git_root);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(has_line(dry.out, "NOTE: " + holder(server.child().pid()) + " is using this data; it may change what "
                                "this dry run lists."))
      << dry.out;
  EXPECT_TRUE(has_line(dry.out, "DRY-RUN: 1 item(s) would be cleaned up.")) << dry.out;

  // Only a request for the server: it queues as before.
  auto queued = run_binary(server.dir(), {"integrity-check", "zz", "--git-data-path", git_root.string()});
  EXPECT_EQ(queued.status, 0) << queued.err;

  // Stopped cleanly, and then killed outright: either way the next server
  // starts on the data, and once that one is gone --execute runs.
  ASSERT_EQ(server.stop(), 0) << server.output();
  ServerProcess next;
  ASSERT_TRUE(next.start(on_data_of(server))) << next.output();
  next.child().signal(SIGKILL);
  EXPECT_EQ(next.child().wait(), 128 + SIGKILL);
  ASSERT_TRUE(server.start()) << server.output();
  server.child().signal(SIGKILL);
  EXPECT_EQ(server.child().wait(), 128 + SIGKILL);

  auto executed = cleanup(server.dir(), relay, git_root, {"--execute"});
  EXPECT_EQ(executed.status, 0) << executed.err;
  EXPECT_EQ(executed.out.find("NOTE: a vesk-quorl"), std::string::npos) << executed.out;
  EXPECT_FALSE(fs::exists(stray));
}

// An existing directory is not yet the server's: an empty one, or the data
// directory above the server's own, would make every announcement "missing
// from disk" and take its events. A path that holds nothing is no store.
TEST_F(CleanupBesideServer, DataPathsTheServerDidNotMakeAreRefusedAndNothingIsDeletedOrCreated) {
  const auto tip = start_with_work();
  ASSERT_FALSE(HasFailure());
  announce_held(server, keys, "repo", tip);
  ASSERT_TRUE(git(work, {"push", repo_url(server, npub, "repo"), "main"}).ok) << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();

  const auto git_root = server.dir() / "git";
  const auto relay = server.dir() / "relay";
  const auto parent = server.dir();
  const auto empty = server.dir() / "empty";
  fs::create_directories(empty);
  const auto typo = server.dir() / "gti";
  auto unused = [](const fs::path& p) {
    return "Error: Git data directory " + p.string() +
           " is not one a vesk-quorl server has used: it has no .quorl/storage-version, which every start of the "
           "server writes (check --git-data-path)\n";
  };
  auto no_holding = [](const fs::path& p, const std::string& why) {
    return "Error: Failed to open holding LMDB at " + (p / "holding").string() + "\n\nCaused by:\n    " + why +
           " (check --relay-data-path)\n";
  };
  const std::string missing_git = "Error: Git data directory " + typo.string() +
                                  " does not exist (check --git-data-path)\n";
  auto cleanup_args = [](const fs::path& r, const fs::path& g, std::vector<std::string> flags) {
    std::vector<std::string> args{"cleanup-empty-repos", "--relay-data-path", r.string(), "--git-data-path",
                                  g.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    return args;
  };
  auto eject_args = [&](const fs::path& r, const fs::path& g) {
    return std::vector<std::string>{"holding-eject",     "--owner",  npub,          "--identifier", "repo",
                                    "--relay-data-path", r.string(), "--git-data-path", g.string()};
  };
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {cleanup_args(relay, empty, {}), unused(empty)},
      {cleanup_args(relay, empty, {"--execute"}), unused(empty)},
      {cleanup_args(relay, empty, {"--execute", "--purge-orphans"}), unused(empty)},
      {cleanup_args(relay, parent, {}), unused(parent)},
      {cleanup_args(relay, parent, {"--execute"}), unused(parent)},
      {cleanup_args(relay, parent, {"--execute", "--purge-orphans"}), unused(parent)},
      {eject_args(relay, empty), unused(empty)},
      {eject_args(relay, parent), unused(parent)},
      {eject_args(relay, typo), missing_git},
      {eject_args(server.dir() / "relya", git_root), no_holding(server.dir() / "relya", "no such directory")},
      {eject_args(empty, git_root), no_holding(empty, "no such directory")},
      {eject_args(parent, git_root), no_holding(parent, "no such directory")},
      {{"integrity-check", "repo", "--git-data-path", empty.string()}, unused(empty)},
      {{"integrity-check", "repo", "--git-data-path", typo.string()}, missing_git},
  };
  const auto before = tree(server.dir());
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    auto r = run_binary(server.dir(), c.args);
    EXPECT_EQ(r.status, 1) << label << "\n" << r.out;
    EXPECT_EQ(r.err, c.err) << label;
    EXPECT_EQ(r.out.find("Opening LMDB database"), std::string::npos) << label << "\n" << r.out;
    EXPECT_EQ(tree(server.dir()), before) << label;
  }

  // The real directories still hold the announcement and its repository.
  auto real = cleanup(server.dir(), relay, git_root, {"--execute", "--purge-orphans"});
  EXPECT_EQ(real.status, 0) << real.err;
  EXPECT_TRUE(has_line(real.out, "Found 1 kind 30617 announcement(s) in database.")) << real.out;
  EXPECT_TRUE(has_line(real.out, "Nothing to do.")) << real.out;
  EXPECT_TRUE(fs::exists(git_root / npub / "repo.git" / "HEAD"));
}

// Operators remove "stale" lock files. The locks are on the directories: a
// second server and --execute are still refused, only the holder's name is
// lost, and the dry run still notes that the data is in use.
TEST_F(CleanupBesideServer, TheLocksOutliveTheirHolderFiles) {
  ASSERT_TRUE(server.start()) << server.output();
  const auto git_root = server.dir() / "git";
  const auto relay = server.dir() / "relay";
  const auto stray = empty_orphan(git_root);
  ASSERT_TRUE(fs::remove(git_root / ".quorl" / "server.lock"));
  EXPECT_TRUE(fs::remove(relay / "server.lock"));

  const std::string busy = "another vesk-quorl process is using the data in " + git_root.string() + "; ";
  ServerProcess second;
  EXPECT_FALSE(second.start(on_data_of(server))) << second.output();
  EXPECT_EQ(second.child().wait(), 1) << second.output();
  EXPECT_NE(second.output().find("Error: " + busy + "stop it first, or give this server its own --git-data-path\n"),
            std::string::npos)
      << second.output();

  auto refused = cleanup(server.dir(), relay, git_root, {"--execute", "--purge-orphans"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.err, "Error: " + busy + "stop it before running cleanup-empty-repos --execute\n");
  EXPECT_TRUE(fs::exists(stray));
  auto dry = cleanup(server.dir(), relay, git_root);
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_TRUE(has_line(dry.out, "NOTE: another vesk-quorl process is using this data; it may change what this dry "
                                "run lists."))
      << dry.out;

  ASSERT_EQ(server.stop(), 0) << server.output();
  auto executed = cleanup(server.dir(), relay, git_root, {"--execute"});
  EXPECT_EQ(executed.status, 0) << executed.err;
  EXPECT_FALSE(fs::exists(stray));
}

// Two servers on one relay data directory would share its store; with only
// one of them stopped, --execute on the other's git data directory would
// delete every event of the running one. The relay data directory is locked
// as well, and holding-eject runs beside a server only on both of its
// directories.
TEST_F(CleanupBesideServer, TheRelayDataDirectoryIsLockedAsWell) {
  const auto tip = start_with_work();
  ASSERT_FALSE(HasFailure());
  const auto held = announce_held(server, keys, "repo", tip);
  ASSERT_TRUE(git(work, {"push", repo_url(server, npub, "repo"), "main"}).ok) << server.output();
  const auto git_root = server.dir() / "git";
  const auto relay = server.dir() / "relay";
  const auto other_git = server.dir() / "other-git";
  const auto other_relay = server.dir() / "other-relay";
  const std::string holder = "a vesk-quorl server (pid " + std::to_string(server.child().pid()) + ")";

  ServerOptions shared_relay = on_data_of(server);
  shared_relay.env["VESK_GIT_DATA_PATH"] = other_git.string();
  ServerProcess second;
  EXPECT_FALSE(second.start(shared_relay)) << second.output();
  EXPECT_EQ(second.child().wait(), 1) << second.output();
  EXPECT_NE(second.output().find("Error: " + holder + " is using the data in " + relay.string() +
                                 "; stop it first, or give this server its own --relay-data-path\n"),
            std::string::npos)
      << second.output();
  // The in-memory store keeps nothing there: such a server starts, also on
  // an empty git data directory made for it, which is its first start.
  ServerOptions memory = shared_relay;
  memory.env["VESK_DATABASE_BACKEND"] = "memory";
  memory.env["VESK_GIT_DATA_PATH"] = (server.dir() / "memory-git").string();
  fs::create_directories(server.dir() / "memory-git");
  ServerProcess in_memory;
  EXPECT_TRUE(in_memory.start(memory)) << in_memory.output();
  EXPECT_EQ(in_memory.stop(), 0) << in_memory.output();

  // A server of its own made other-git a server's git data directory.
  ServerOptions own = shared_relay;
  own.env["VESK_RELAY_DATA_PATH"] = other_relay.string();
  ServerProcess third;
  ASSERT_TRUE(third.start(own)) << third.output();
  ASSERT_EQ(third.stop(), 0) << third.output();

  const std::string relay_busy = "Error: " + holder + " is using the data in " + relay.string() + "; ";
  const std::string beside = "holding-eject runs beside a server only on both of that server's data directories "
                             "(check --relay-data-path and --git-data-path)\n";
  auto refused = cleanup(server.dir(), relay, other_git, {"--execute", "--purge-orphans"});
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.err, relay_busy + "stop it before running cleanup-empty-repos --execute\n");
  auto dry = cleanup(server.dir(), relay, other_git);
  EXPECT_TRUE(has_line(dry.out, "NOTE: " + holder + " is using this data; it may change what this dry run lists."))
      << dry.out;
  auto ejected_elsewhere = eject(server.dir(), npub, relay, other_git);
  EXPECT_EQ(ejected_elsewhere.status, 1) << ejected_elsewhere.out;
  EXPECT_EQ(ejected_elsewhere.err, relay_busy + beside);
  auto other_relay_eject = eject(server.dir(), npub, other_relay, git_root);
  EXPECT_EQ(other_relay_eject.status, 1) << other_relay_eject.out;
  EXPECT_EQ(other_relay_eject.err, "Error: " + holder + " is using the data in " + git_root.string() + "; " + beside);
  auto ejected = eject(server.dir(), npub, relay, git_root);
  EXPECT_EQ(ejected.status, 0) << ejected.err;
  EXPECT_EQ(ejected.out, "Holding ejection complete: owner=" + keys.public_key().hex() +
                             " identifier=repo metadata_deleted=0 payload_deleted=0 archive_files_deleted=0\n");

  // The running server still serves what it had.
  Client client(server.port());
  EXPECT_EQ(client.ids(R"({"kinds":[30617]})"), std::vector<std::string>{held.announcement.id.hex()})
      << server.output();
  EXPECT_EQ(client.ids(R"({"kinds":[30618]})"), std::vector<std::string>{held.state.id.hex()});
  EXPECT_EQ(server.stop(), 0) << server.output();
}
