// A deletion cut by a crash, through the running binary: a repository folder
// that is not a git repository never stops a start, a server killed while a
// deleted repository's folder is being removed starts again with the
// repository gone and restorable, and a start removes the temporary files
// that a crash left.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/migration/journal.hpp"
#include "support/git_work.hpp"
#include "support/pause_points.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::PausePoints;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;
using vesk::testing::sign;
using Client = vesk::testing::RelayClient;

namespace {

// One owner's repository on a running server: announced, its state
// published, its commit pushed.
struct Hosted {
  pn::Event announcement;
  pn::Event state;
  std::string tip;
  // The tags are kept unsigned so that a test can sign the same announcement again under a later
  // time.
  pn::Tags announced;
};

// The port is read on each call and changes with a restart, so a URL built before a stop must not
// be used after the next start.
std::string repo_url(const ServerProcess& server, const std::string& npub, const std::string& identifier) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + "/" + npub + "/" + identifier + ".git";
}

// Commits first, because the state event has to name the tip, then announces, publishes the state
// and pushes. The checks are EXPECTs, which do not end the test: a Hosted comes back even when a
// step failed, and the failure shows up in the test's result.
Hosted host(ServerProcess& server, const pn::Keys& keys, const std::string& identifier) {
  const std::string npub = pn::encode_npub(keys.public_key());
  const auto work = server.dir() / ("work-" + identifier);
  vesk::testing::init_work_tree(work);
  Hosted h;
  h.tip = commit(work, identifier);
  h.announced = {{"d", identifier},
                 {"clone", "https://localhost/" + npub + "/" + identifier + ".git"},
                 {"relays", "wss://localhost"}};
  Client client(server.port());
  h.announcement = sign(keys, 30617, h.announced);
  EXPECT_TRUE(client.publish(h.announcement).first) << server.output();
  // The state goes out before the push because it authorises the push: it says that
  // refs/heads/main is at this tip.
  h.state = sign(keys, 30618, {{"d", identifier}, {"refs/heads/main", h.tip}, {"HEAD", "ref: refs/heads/main"}});
  EXPECT_TRUE(client.publish(h.state).first) << server.output();
  auto pushed = git(work, {"push", repo_url(server, npub, identifier), "main"});
  EXPECT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
  return h;
}

// Returns git's output unparsed, one "<oid>\t<ref>" line for each ref. Callers search it for a
// tip, or compare two whole answers. A failed command is recorded as a test failure, and whatever
// it printed is still returned.
std::string ls_remote(const ServerProcess& server, const std::string& url) {
  auto r = git(server.dir(), {"ls-remote", url});
  EXPECT_TRUE(r.ok) << r.err << "\n" << server.output();
  return r.out;
}

// Counts direct children only. A folder that does not exist sets `ec` and gives 0, so 0 means
// "empty or absent". The loop uses increment(ec) because a plain ++ would throw on a read error.
std::size_t entries_in(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

}  // namespace

// A removal cut short in place, as before removals moved folders aside:
// only branches/ and info/ are left of one repository.
TEST(CrashedDeletion, AFolderThatIsNoRepositoryIsSkippedAndTheOthersAreServed) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  const auto keys = pn::Keys::generate();
  const std::string npub = pn::encode_npub(keys.public_key());
  const auto kept = host(server, keys, "kept");
  // Same owner as "kept", so both folders lie under one npub and the broken one sits right beside
  // a repository that must still be served.
  host(server, keys, "broken");
  // The folder is taken apart only while no server is running, so that the next start is the first
  // to see the damage.
  ASSERT_EQ(server.stop(), 0) << server.output();

  const auto broken = server.dir() / "git" / npub / "broken.git";
  for (const auto& entry : fs::directory_iterator(broken))
    if (entry.path().filename() != "branches" && entry.path().filename() != "info") fs::remove_all(entry.path());
  // Does nothing where the folder survived the loop above. Creating both makes the count of 2
  // below hold even if this git made no branches/ or info/ itself.
  fs::create_directories(broken / "branches");
  fs::create_directories(broken / "info");

  ASSERT_TRUE(server.start()) << server.output();
  EXPECT_NE(server.output().find("Skipping a repository folder that is not a git repository; it is left as it is"),
            std::string::npos)
      << server.output();
  // The log has to name the folder as well, since the message alone does not tell an operator
  // which one to look at.
  EXPECT_NE(server.output().find(broken.string()), std::string::npos) << server.output();
  EXPECT_NE(ls_remote(server, repo_url(server, npub, "kept")).find(kept.tip + "\trefs/heads/main"), std::string::npos);
  // Left as it was, for the operator to look at.
  EXPECT_TRUE(fs::is_directory(broken / "branches"));
  EXPECT_TRUE(fs::is_directory(broken / "info"));
  // Together with the two checks above, exactly two entries means that nothing was added either: a
  // start that repaired the folder would have put HEAD, objects/ or refs/ back.
  EXPECT_EQ(entries_in(broken), 2u);
  // The start-up integrity passes check the families with the folder left
  // out, rather than failing for it.
  ASSERT_TRUE(server.child().wait_for_output("Git authorization-integrity startup pass completed")) << server.output();
  // These two searches prove something only after the wait above. Before the pass has completed,
  // the messages would be missing simply because nothing had been checked yet.
  EXPECT_EQ(server.output().find("family check failed"), std::string::npos) << server.output();
  EXPECT_EQ(server.output().find("integrity check failed"), std::string::npos) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
}

// Killed between the rename and the removal, or halfway through the
// removal: the repository is gone, the next start succeeds and removes what
// was moved aside, and announcing the repository again brings it back whole.
TEST(CrashedDeletion, AKillDuringTheFolderRemovalLeavesTheRepositoryGoneAndRestorable) {
  for (const std::string point : {"repository_removal_moved_aside", "repository_removal_partway"}) {
    SCOPED_TRACE(point);
    ServerProcess server;
    PausePoints pauses;
    ServerOptions options;
    options.env = pauses.env({point});
    ASSERT_TRUE(server.start(options)) << server.output();
    const auto keys = pn::Keys::generate();
    const std::string npub = pn::encode_npub(keys.public_key());
    const std::string hex = keys.public_key().hex();
    const auto hosted = host(server, keys, "repo");
    // The whole answer is kept, to be compared with the restored repository's answer further down.
    const auto refs = ls_remote(server, repo_url(server, npub, "repo"));
    ASSERT_NE(refs.find(hosted.tip + "\trefs/heads/main"), std::string::npos) << refs;

    const auto request = sign(keys, 5, {{"a", "30617:" + hex + ":repo"}});
    {
      Client client(server.port());
      // Sent raw instead of through publish(), which waits for the relay's answer: the server
      // halts at the pause point and is killed there, so this thread must be free to wait for the
      // point.
      client.send("[\"EVENT\"," + request.to_json() + "]");
      ASSERT_TRUE(pauses.wait_reached(point)) << server.output();
      // SIGKILL cannot be caught, so no handler or destructor of the server tidies up. The wait()
      // that follows makes sure the process has ended before its data is looked at and a new one
      // is started on it.
      server.child().signal(SIGKILL);
      server.child().wait();
    }
    const auto view = server.dir() / "git" / npub / "repo.git";
    // Holds for both points, because the rename comes before either of them: even a removal that
    // has only begun leaves nothing at the served path.
    EXPECT_FALSE(fs::exists(view));

    // Started without `options`, so the pause point is not set and the clean-up at start runs
    // through.
    ASSERT_TRUE(server.start()) << server.output();
    EXPECT_NE(server.output().find("Removed repository folders that an interrupted removal had moved aside"),
              std::string::npos)
        << server.output();
    EXPECT_EQ(entries_in(server.dir() / "git" / ".quorl" / "removing"), 0u);
    EXPECT_FALSE(fs::exists(view));
    Client client(server.port());
    // The client never got an answer to its request, yet the deletion of the announcement has
    // outlived the kill.
    EXPECT_TRUE(client.ids(R"({"kinds":[30617]})").empty());

    // One second later than the deletion, because a deletion by "a" tag covers versions up to its
    // own created_at. With a request at 1700000000, an announcement of 1700000000 would still be
    // covered, while 1700000001 is not.
    const auto again = sign(keys, 30617, hosted.announced, request.created_at + 1);
    auto answered = client.publish(again);
    ASSERT_TRUE(answered.first) << answered.second << "\n" << server.output();
    // A new port: the URL again.
    const std::string restored = repo_url(server, npub, "repo");
    // Nothing was pushed since the deletion, so equal output means that the refs and their commits
    // came back from what the server itself had kept.
    EXPECT_EQ(ls_remote(server, restored), refs);
    // The id is that of the first state event: the test publishes no second one, so the server
    // must have brought the old one back.
    EXPECT_EQ(client.ids(R"({"kinds":[30618]})"), std::vector<std::string>{hosted.state.id.hex()});
    const auto clone = server.dir() / "clone";
    auto cloned = git(server.dir(), {"clone", "--quiet", restored, clone.string()});
    ASSERT_TRUE(cloned.ok) << cloned.err << "\n" << server.output();
    EXPECT_EQ(vesk::testing::must_git(clone, {"rev-parse", "HEAD"}), hosted.tip);
    // Two different checks: this one examines the objects that travelled to the clone, the next
    // one whether everything reachable is present in the served folder on disk.
    auto checked = git(clone, {"fsck", "--strict"});
    EXPECT_TRUE(checked.ok) << checked.err;
    auto served = git(server.dir(), {"--git-dir", view.string(), "fsck", "--connectivity-only"});
    EXPECT_TRUE(served.ok) << served.err;
    EXPECT_EQ(server.stop(), 0) << server.output();
  }
}

TEST(CrashedDeletion, AStartRemovesTheTemporaryFilesThatACrashLeft) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  const auto keys = pn::Keys::generate();
  const std::string npub = pn::encode_npub(keys.public_key());
  const auto hosted = host(server, keys, "repo");
  // Stopped before the files are planted, so that only the next start can be what removes them.
  ASSERT_EQ(server.stop(), 0) << server.output();

  const auto git_root = server.dir() / "git";
  // Each of the four leftovers has its own name shape and folder, and the clean-up has to find
  // them all. The numbers after "pending-" are arbitrary.
  const auto archive_tmp = git_root / ".archive" / npub / "repo-1700000000.tar.tar.gz.tmp";
  const auto journal_dir = vesk::git::migration::journal_dir(git_root);
  const auto journal_tmp = journal_dir / ("." + std::string(64, 'a') + ".json.pending-4242");
  const auto version_tmp = git_root / ".quorl" / ".storage-version.pending-4243";
  const auto snapshot_tmp = git_root / ".tmpAb3x9Z";
  // Names of the same shapes that no interrupted write leaves stay.
  const auto unrelated = {git_root / ".archive" / npub / "repo-1700000000.tar.gz", git_root / "notes.tmp"};
  // An ofstream creates no folders and fails silently. Without these, a file might never be
  // written, and the check that it is gone would pass for nothing.
  for (const auto& dir : {archive_tmp.parent_path(), journal_dir}) fs::create_directories(dir);
  for (const auto& path : {archive_tmp, journal_tmp, version_tmp, snapshot_tmp}) std::ofstream(path) << "partial";
  for (const auto& path : unrelated) std::ofstream(path) << "kept";

  ASSERT_TRUE(server.start()) << server.output();
  for (const auto& path : {archive_tmp, journal_tmp, version_tmp, snapshot_tmp})
    EXPECT_FALSE(fs::exists(path)) << path;
  for (const auto& path : unrelated) EXPECT_TRUE(fs::exists(path)) << path;
  const auto& out = server.output();
  EXPECT_NE(out.find("Removed temporary archive files of interrupted repository archivals"), std::string::npos) << out;
  EXPECT_NE(out.find("Removed temporary files of interrupted storage migration writes"), std::string::npos) << out;
  EXPECT_NE(out.find("Removed temporary files of interrupted state file writes"), std::string::npos) << out;
  // The clean-up works inside the same root as the repositories, so the hosted one must still
  // answer with its tip.
  EXPECT_NE(ls_remote(server, repo_url(server, npub, "repo")).find(hosted.tip), std::string::npos);
  EXPECT_EQ(server.stop(), 0) << server.output();

  // Read after the stop, straight from disk. The result must be a success and also empty: the
  // partial journal neither counts as a journal nor makes loading fail.
  auto journals = vesk::git::migration::load_journals(git_root);
  ASSERT_TRUE(journals) << journals.error().display();
  EXPECT_TRUE(journals->empty());
}
