// The maintenance commands on the data a real server left or still uses:
// what the server holds until a first push survives `cleanup-empty-repos`, a
// data path the server did not make is refused before anything is touched,
// and the locks of a running server's data directories keep a second server,
// `--execute` and a `holding-eject` on other directories out, until the
// server has stopped or been killed, also when their holder files are gone.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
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
#include "support/served_data.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::announce_held;
using vesk::testing::BinaryRun;
using vesk::testing::commit;
using vesk::testing::expect_intact;
using vesk::testing::git;
using vesk::testing::must_git;
using vesk::testing::one_error_line;
using vesk::testing::populate;
using vesk::testing::repo_url;
using vesk::testing::run_binary;
using vesk::testing::ServerData;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::sign;
using vesk::testing::TempDir;
using vesk::testing::tree;
using Client = vesk::testing::RelayClient;

namespace {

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
  // The directory above the server's own: told which one to give.
  const std::string git_above = "Error: Git data directory " + parent.string() + " holds the git data directory " +
                                git_root.string() + " (check --git-data-path)\n";
  const std::string relay_above = "Error: Relay data directory " + parent.string() +
                                  " holds the relay data directory " + relay.string() + " (check --relay-data-path)\n";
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
      {cleanup_args(relay, parent, {}), git_above},
      {cleanup_args(relay, parent, {"--execute"}), git_above},
      {cleanup_args(relay, parent, {"--execute", "--purge-orphans"}), git_above},
      {eject_args(relay, empty), unused(empty)},
      {eject_args(relay, parent), git_above},
      {eject_args(relay, typo), missing_git},
      {eject_args(server.dir() / "relya", git_root), no_holding(server.dir() / "relya", "no such directory")},
      {eject_args(empty, git_root), no_holding(empty, "no such directory")},
      {eject_args(parent, git_root), relay_above},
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
  // Each carries the running server's pair mark, as copies of its
  // directories would: the pair is right, only the other one is in use.
  for (const auto& mark : {other_git / ".quorl" / "data-pair", other_relay / "data-pair"})
    fs::copy_file(git_root / ".quorl" / "data-pair", mark, fs::copy_options::overwrite_existing);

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

namespace {

class DataPairs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    a_server = new ServerProcess;
    b_server = new ServerProcess;
    a = new ServerData(populate(*a_server));
    b = new ServerData(populate(*b_server));
  }
  static void TearDownTestSuite() {
    delete a;
    delete b;
    delete a_server;
    delete b_server;
  }

  // A `serve` on the two paths from a directory of its own: its exit status
  // and output, or -1 when it started after all.
  static std::pair<int, std::string> serve_on(const fs::path& relay, const fs::path& git_root) {
    ServerProcess run;
    ServerOptions options;
    options.env = {{"VESK_RELAY_DATA_PATH", relay.string()}, {"VESK_GIT_DATA_PATH", git_root.string()}};
    if (run.start(options)) {
      run.stop();
      return {-1, run.output()};
    }
    return {run.child().wait(), run.output()};
  }

  // holding-eject of A's deleted repository.
  BinaryRun eject_gone(const fs::path& cwd, const fs::path& relay, const fs::path& git_root) {
    return run_binary(cwd, {"holding-eject", "--owner", a->npub, "--identifier", "gone", "--relay-data-path",
                            relay.string(), "--git-data-path", git_root.string()});
  }

  static inline ServerProcess* a_server = nullptr;
  static inline ServerProcess* b_server = nullptr;
  static inline ServerData* a = nullptr;
  static inline ServerData* b = nullptr;
};

}  // namespace

// Every command that changes data, and its dry run, on paths that are not one
// server's pair: refused in one line, and nothing of either server is lost
// or created. The mistyped paths are tried beside the running server.
TEST_F(DataPairs, PathsThatAreNotOneServersPairAreRefusedAndNothingIsLostOrCreated) {
  ASSERT_FALSE(HasFailure());
  const TempDir cwd("vesk-pairs-cwd");
  auto pair_differ = [](const fs::path& r, const fs::path& g) {
    return "Relay data directory " + r.string() + " and git data directory " + g.string() +
           " are not one server's pair: their pair marks " + (r / "data-pair").string() + " and " +
           (g / ".quorl" / "data-pair").string() + " differ (check --relay-data-path and --git-data-path)";
  };
  auto inside_relay = [](const fs::path& r, const fs::path& outer) {
    return "Relay data directory " + r.string() + " lies inside the relay data directory " + outer.string() +
           ": give a relay data directory itself (check --relay-data-path)";
  };
  auto git_holds_relay = [](const fs::path& g) {
    return "Git data directory " + g.string() + " holds a relay event store (it has data.mdb) (check --git-data-path)";
  };
  auto relay_holds_git = [](const fs::path& r) {
    return "Relay data directory " + r.string() +
           " holds a git data directory (it has .quorl/storage-version) (check --relay-data-path)";
  };
  struct Paths {
    fs::path relay, git;
    std::string error;  // what every command says
    bool running = false;
    std::string git_error = "";  // what integrity-check, given only the git data path, says instead
  };
  const auto typo_git = a->dir / "gti";
  const auto typo_relay = a->dir / "relya";
  const std::vector<Paths> paths{
      {a->relay(), b->git(), pair_differ(a->relay(), b->git())},
      {b->relay(), a->git(), pair_differ(b->relay(), a->git())},
      {a->relay() / "holding", a->git(), inside_relay(a->relay() / "holding", a->relay())},
      {a->relay() / "tombstones", a->git(), inside_relay(a->relay() / "tombstones", a->relay())},
      {a->relay() / "replaceable-history", a->git(), inside_relay(a->relay() / "replaceable-history", a->relay())},
      {a->relay(), b->relay(), git_holds_relay(b->relay())},
      {a->git(), a->relay(), relay_holds_git(a->git()), false, git_holds_relay(a->relay())},
      {a->relay(), typo_git, "", true},
      {typo_relay, a->git(), "", true},
      {a->relay() / "holding", a->git(), inside_relay(a->relay() / "holding", a->relay()), true},
  };
  using Flags = std::vector<std::string>;
  const std::vector<Flags> cleanups{{}, {"--purge-orphans"}, {"--execute"}, {"--execute", "--purge-orphans"}};

  const auto before_a = tree(a->dir);
  const auto before_b = tree(b->dir);
  for (const bool running : {false, true}) {
    if (running) {
      ASSERT_TRUE(a_server->start()) << a_server->output();
    }
    const std::string holder = running ? "a vesk-quorl server (pid " + std::to_string(a_server->child().pid()) + ")"
                                       : "";
    for (const auto& p : paths) {
      if (p.running != running) continue;
      const std::string label = p.relay.string() + " + " + p.git.string() + (running ? " (running)" : "");
      // What a mistyped path beside the running server is told: the server's
      // lock for serve, the missing directory for the rest.
      auto expected = [&](const std::string& command, const Flags& flags) -> std::string {
        if (!p.error.empty()) return p.error;
        const bool execute = std::find(flags.begin(), flags.end(), "--execute") != flags.end();
        if (p.git == typo_git) {
          if (command == "serve")
            return holder + " is using the data in " + a->relay().string() +
                   "; stop it first, or give this server its own --relay-data-path";
          if (command == "cleanup-empty-repos" && execute)
            return holder + " is using the data in " + a->relay().string() +
                   "; stop it before running cleanup-empty-repos --execute";
          if (command == "cleanup-empty-repos")
            return "Git data directory " + typo_git.string() + " does not exist; the repositories of 1 "
                   "announcement(s) are not counted as missing (check --git-data-path)";
          return "Git data directory " + typo_git.string() + " does not exist (check --git-data-path)";
        }
        if (command == "serve")
          return holder + " is using the data in " + a->git().string() +
                 "; stop it first, or give this server its own --git-data-path";
        if (command == "cleanup-empty-repos") return "Failed to open LMDB at " + typo_relay.string();
        return "Failed to open holding LMDB at " + (typo_relay / "holding").string();
      };

      auto [status, output] = serve_on(p.relay, p.git);
      EXPECT_EQ(status, 1) << label << "\n" << output;
      EXPECT_NE(output.find("Error: " + expected("serve", {}) + "\n"), std::string::npos) << label << "\n" << output;

      for (const auto& flags : cleanups) {
        auto r = cleanup(cwd.path(), p.relay, p.git, flags);
        const std::string row = label + " cleanup " + (flags.empty() ? "" : flags.front() + " " + flags.back());
        EXPECT_EQ(r.status, 1) << row << "\n" << r.out;
        EXPECT_TRUE(r.err.starts_with("Error: " + expected("cleanup-empty-repos", flags))) << row << "\n" << r.err;
        if (p.relay != typo_relay) {
          EXPECT_TRUE(one_error_line(r.err)) << row << "\n" << r.err;
        }
        EXPECT_EQ(r.out.find("Deleting"), std::string::npos) << row << "\n" << r.out;
      }
      auto ejected = eject_gone(cwd.path(), p.relay, p.git);
      EXPECT_EQ(ejected.status, 1) << label << "\n" << ejected.out;
      EXPECT_TRUE(ejected.err.starts_with("Error: " + expected("holding-eject", {}))) << label << "\n" << ejected.err;
      if (p.relay != typo_relay) {
        EXPECT_TRUE(one_error_line(ejected.err)) << label << "\n" << ejected.err;
      }
      EXPECT_EQ(ejected.out, "") << label;
      // integrity-check has only the git data path.
      if (p.git != a->git() && p.git != b->git()) {
        auto queued = run_binary(cwd.path(), {"integrity-check", "kept", "--git-data-path", p.git.string()});
        EXPECT_EQ(queued.status, 1) << label << "\n" << queued.out;
        EXPECT_TRUE(one_error_line(queued.err)) << label << "\n" << queued.err;
        const auto said = p.git_error.empty() ? expected("integrity-check", {}) : p.git_error;
        EXPECT_TRUE(queued.err.starts_with("Error: " + said)) << label << "\n" << queued.err;
      }
    }
    if (running) {
      ASSERT_EQ(a_server->stop(), 0) << a_server->output();
    }
    EXPECT_EQ(tree(a->dir), before_a) << (running ? "running" : "stopped");
    EXPECT_EQ(tree(b->dir), before_b) << (running ? "running" : "stopped");
  }
  // The directory above both as the relay data path holds no store yet, but
  // it holds A's relay data directory.
  auto [status, output] = serve_on(a->dir, a->git());
  EXPECT_EQ(status, 1) << output;
  EXPECT_NE(output.find("Error: Relay data directory " + a->dir.string() + " holds the relay data directory " +
                        a->relay().string() + " (check --relay-data-path)\n"),
            std::string::npos)
      << output;
  EXPECT_EQ(tree(a->dir), before_a);

  expect_intact(*a_server, *a);
  expect_intact(*b_server, *b);
  // The deleted repository's records are all there: the ejection on its own
  // pair finds them with the archive they name.
  for (const auto* d : {a, b}) {
    auto own = run_binary(cwd.path(), {"holding-eject", "--owner", d->npub, "--identifier", "gone", "--relay-data-path",
                                       d->relay().string(), "--git-data-path", d->git().string()});
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out.find(" metadata_deleted=0 "), std::string::npos) << own.out;
    EXPECT_NE(own.out.find(" archive_files_deleted=1\n"), std::string::npos) << own.out;
    EXPECT_FALSE(fs::exists(d->archive));
  }
}

// An install an earlier server made: its directories carry no pair marks
// and, older still, its repositories are in the layout before the families.
// Every command refuses it and says what to do; the first `serve` upgrades
// and marks it, and then the commands run.
TEST_F(CleanupBesideServer, AnEarlierServersInstallIsRefusedUntilAServeUpgradesAndMarksIt) {
  const auto tip = start_with_work();
  ASSERT_FALSE(HasFailure());
  announce_held(server, keys, "repo", tip);
  ASSERT_TRUE(git(work, {"push", repo_url(server, npub, "repo"), "main"}).ok) << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  const auto git_root = server.dir() / "git";
  const auto relay = server.dir() / "relay";
  ASSERT_TRUE(fs::remove(git_root / ".quorl" / "data-pair"));
  ASSERT_TRUE(fs::remove(relay / "data-pair"));

  const TempDir cwd("vesk-pairs-cwd");
  auto commands = [&] {
    return std::vector<std::vector<std::string>>{
        {"cleanup-empty-repos", "--relay-data-path", relay.string(), "--git-data-path", git_root.string()},
        {"cleanup-empty-repos", "--execute", "--purge-orphans", "--relay-data-path", relay.string(),
         "--git-data-path", git_root.string()},
        {"holding-eject", "--owner", npub, "--identifier", "repo", "--relay-data-path", relay.string(),
         "--git-data-path", git_root.string()},
    };
  };
  const std::string unmarked = "Error: Relay data directory " + relay.string() + " and git data directory " +
                               git_root.string() + " are not marked as one server's pair yet (neither " +
                               (relay / "data-pair").string() + " nor " + (git_root / ".quorl" / "data-pair").string() +
                               " exists): a `serve` on both marks them first\n";
  const std::string older = "Error: Git data directory " + git_root.string() +
                            " is not one a vesk-quorl server has used: it holds the repositories of an older "
                            "vesk-quorl server, which a `serve` on it upgrades first (then run this again)\n";
  const auto before = tree(server.dir());
  for (const auto& args : commands()) {
    auto r = run_binary(cwd.path(), args);
    EXPECT_EQ(r.status, 1) << args.front() << "\n" << r.out;
    EXPECT_EQ(r.err, unmarked) << args.front();
  }
  EXPECT_EQ(tree(server.dir()), before);

  // Older still: one complete repository per served path, no storage version.
  ASSERT_TRUE(fs::remove(git_root / ".quorl" / "storage-version"));
  const auto other = pn::encode_npub(pn::Keys::generate().public_key());
  const auto legacy = git_root / other / "legacy.git";
  fs::create_directories(legacy.parent_path());
  must_git(server.dir(), {"init", "--bare", "--quiet", legacy.string()});
  must_git(work, {"push", "--quiet", legacy.string(), "main"});
  const auto older_tree = tree(server.dir());
  auto all = commands();
  all.push_back({"integrity-check", "repo", "--git-data-path", git_root.string()});
  for (const auto& args : all) {
    auto r = run_binary(cwd.path(), args);
    EXPECT_EQ(r.status, 1) << args.front() << "\n" << r.out;
    EXPECT_EQ(r.err, older) << args.front();
  }
  EXPECT_EQ(tree(server.dir()), older_tree);

  ASSERT_TRUE(server.start()) << server.output();
  EXPECT_NE(server.output().find("Git identifier-family storage migration completed migrated_views=1"),
            std::string::npos)
      << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  for (const auto& args : all) {
    auto r = run_binary(cwd.path(), args);
    EXPECT_EQ(r.status, 0) << args.front() << "\n" << r.err;
  }
  // The announced repository stays; the orphan went with --purge-orphans.
  EXPECT_TRUE(fs::exists(git_root / npub / "repo.git" / "HEAD"));
  EXPECT_FALSE(fs::exists(legacy));
}

// The README's backup, restored: the marks come with the directories, so a
// pair restored, or its relay directory moved, is the same pair. A relay directory restored from a
// copy without its mark (made before there were marks) is refused until the
// git data directory's mark is copied to it; a new relay directory beside
// the git data (starting over from peers) is taken by `serve`.
TEST_F(CleanupBesideServer, APairRestoredFromItsBackupIsTheSamePair) {
  const auto tip = start_with_work();
  ASSERT_FALSE(HasFailure());
  const auto held = announce_held(server, keys, "repo", tip);
  ASSERT_TRUE(git(work, {"push", repo_url(server, npub, "repo"), "main"}).ok) << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  const auto git_root = server.dir() / "git";
  const auto relay = server.dir() / "relay";

  // With the server stopped a plain copy of each directory is a backup.
  const auto backup = server.dir() / "backup";
  fs::create_directories(backup);
  fs::copy(relay, backup / "relay", fs::copy_options::recursive);
  fs::copy(git_root, backup / "git", fs::copy_options::recursive);
  fs::remove_all(relay);
  fs::remove_all(git_root);
  fs::copy(backup, server.dir(), fs::copy_options::recursive);
  ASSERT_TRUE(server.start()) << server.output();
  EXPECT_EQ(Client(server.port()).ids(R"({"kinds":[30617]})"), std::vector<std::string>{held.announcement.id.hex()})
      << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  // The relay data directory moved elsewhere is still the git data's pair
  // (the git data directory's repositories name its path: it stays).
  const auto moved = server.dir() / "moved-relay";
  fs::rename(relay, moved);
  auto executed = cleanup(server.dir(), moved, git_root, {"--execute", "--purge-orphans"});
  EXPECT_EQ(executed.status, 0) << executed.err;
  EXPECT_TRUE(has_line(executed.out, "Nothing to do.")) << executed.out;
  ServerOptions on_moved = on_data_of(server);
  on_moved.env["VESK_RELAY_DATA_PATH"] = moved.string();
  ASSERT_TRUE(server.start(on_moved)) << server.output();
  EXPECT_EQ(Client(server.port()).ids(R"({"kinds":[30617]})"), std::vector<std::string>{held.announcement.id.hex()})
      << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();

  // Only the relay data directory, from a copy without its mark.
  fs::remove_all(relay);
  fs::copy(backup / "relay", relay, fs::copy_options::recursive);
  ASSERT_TRUE(fs::remove(relay / "data-pair"));
  const auto relay_file = (relay / "data-pair").string();
  const auto git_file = (git_root / ".quorl" / "data-pair").string();
  const std::string unmarked = "Error: Relay data directory " + relay.string() + " has no pair mark " + relay_file +
                             " beside the marked git data directory " + git_root.string() +
                             ": if it is that git data's relay data (restored from a copy made before the marks), "
                             "copy " + git_file + " to " + relay_file + "; otherwise check --relay-data-path\n";
  auto refused = cleanup(server.dir(), relay, git_root);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_EQ(refused.err, unmarked);
  ServerProcess unpaired;
  EXPECT_FALSE(unpaired.start(on_data_of(server))) << unpaired.output();
  EXPECT_EQ(unpaired.child().wait(), 1) << unpaired.output();
  EXPECT_NE(unpaired.output().find(unmarked), std::string::npos) << unpaired.output();
  fs::copy_file(git_root / ".quorl" / "data-pair", relay / "data-pair");
  ASSERT_TRUE(server.start()) << server.output();
  EXPECT_EQ(Client(server.port()).ids(R"({"kinds":[30617]})"), std::vector<std::string>{held.announcement.id.hex()})
      << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();

  // Starting over from peers: no command works on the new directory before
  // a server has made it, and the server takes it as its pair.
  const auto fresh = server.dir() / "fresh-relay";
  auto before_serve = cleanup(server.dir(), fresh, git_root, {"--execute", "--purge-orphans"});
  EXPECT_EQ(before_serve.status, 1) << before_serve.out;
  EXPECT_FALSE(fs::exists(fresh));
  ServerOptions on_fresh = on_data_of(server);
  on_fresh.env["VESK_RELAY_DATA_PATH"] = fresh.string();
  ASSERT_TRUE(server.start(on_fresh)) << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  std::ifstream fresh_mark(fresh / "data-pair"), git_mark(git_root / ".quorl" / "data-pair");
  std::string fresh_text, git_text;
  std::getline(fresh_mark, fresh_text);
  std::getline(git_mark, git_text);
  EXPECT_EQ(fresh_text, git_text);
  EXPECT_EQ(fresh_text.size(), 32u);
  EXPECT_TRUE(fs::exists(git_root / npub / "repo.git" / "HEAD"));
}
