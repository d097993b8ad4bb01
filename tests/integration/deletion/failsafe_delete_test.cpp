// A deletion request for an announcement, through the running binary: the
// repository is packed into its archive and the announcement held with its
// record before either leaves the relay and the disk.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/async/runtime.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/process/run.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
#include "src/nostr/lifecycle/lifecycle_tags.hpp"
#include "support/binary_run.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::must_git;
using vesk::testing::run_binary;
using vesk::testing::ServerProcess;
using vesk::testing::sign;
using Client = vesk::testing::RelayClient;

TEST(FailsafeDelete, DeletedAnnouncementLeavesItsArchiveAndItsHeldRecord) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  // Read once, which is enough here: the server is started a single time in this test.
  const auto port = server.port();
  const auto keys = pn::Keys::generate();
  const std::string npub = pn::encode_npub(keys.public_key());
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + npub + "/repo.git";
  const auto work = server.dir() / "work";
  vesk::testing::init_work_tree(work);
  std::ofstream(work / "a.txt") << "a\n";
  must_git(work, {"add", "a.txt"});
  const std::string tip = commit(work, "first");

  Client client(port);
  const auto announcement =
      sign(keys, 30617,
           {{"d", "repo"}, {"clone", "https://localhost/" + npub + "/repo.git"}, {"relays", "wss://localhost"}});
  ASSERT_TRUE(client.publish(announcement).first) << server.output();
  // Published before the push, which it authorises by naming the tip for refs/heads/main.
  const auto state = sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}});
  ASSERT_TRUE(client.publish(state).first) << server.output();
  auto pushed = git(work, {"push", url, "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
  const auto view = server.dir() / "git" / npub / "repo.git";
  // Shows that the repository was on disk and the announcement on the relay, so that their absence
  // after the deletion means something.
  ASSERT_TRUE(fs::exists(view / "HEAD"));
  ASSERT_EQ(client.ids(R"({"kinds":[30617]})"), std::vector<std::string>{announcement.id.hex()});

  // The coordinate is kind, owner and identifier joined by colons. The owner is written in hex
  // here, while URLs and folders use the npub.
  const auto request = sign(keys, 5, {{"a", "30617:" + keys.public_key().hex() + ":repo"}});
  // publish() returns with the relay's answer, and the checks below do not poll: by the time the
  // request is accepted, the events and the folder must be gone and the archive in place.
  auto answered = client.publish(request);
  ASSERT_TRUE(answered.first) << answered.second << "\n" << server.output();
  EXPECT_TRUE(client.ids(R"({"kinds":[30617]})").empty()) << server.output();
  // The request names only the 30617 coordinate, yet the state event of the same repository has to
  // go with it.
  EXPECT_TRUE(client.ids(R"({"kinds":[30618]})").empty());
  EXPECT_FALSE(fs::exists(view));

  // The time in the name is the request's created_at, not the clock: a request of 1700000000 gives
  // "<npub>/repo-1700000000.tar.gz". The same relative path is expected in the held record below.
  const std::string relative = npub + "/repo-" + std::to_string(request.created_at) + ".tar.gz";
  const auto archive = server.dir() / "git" / ".archive" / relative;
  ASSERT_TRUE(fs::is_regular_file(archive)) << server.output();
  platform::process::Command list("tar", {"-tzf", archive.string()});
  auto listed = platform::process::run_capture(list);
  ASSERT_TRUE(listed && listed->status.success());
  // The folder itself is the first entry, so the paths in the archive start at repo.git/ and not
  // at the server's data directory.
  EXPECT_TRUE(listed->stdout_data.starts_with("repo.git/\n")) << listed->stdout_data;
  EXPECT_NE(listed->stdout_data.find("repo.git/refs/"), std::string::npos);
  EXPECT_EQ(server.stop(), 0) << server.output();

  // The holding database, read after the server let go of it.
  {
    // The inner block closes the database and ends the runtime before holding-eject, a process of
    // its own, opens the same data.
    platform::async::Runtime rt{1};
    auto db = rt.block_on(vesk::nostr::lifecycle::open_lmdb_database(server.dir() / "relay" / "holding", "open"));
    ASSERT_TRUE(db) << db.error().display();
    auto held = rt.block_on((*db)->event_by_id(announcement.id));
    // Two layers: the lookup itself succeeded, and it found an event.
    ASSERT_TRUE(held && held->has_value());
    pn::Filter records;
    // The record points to the announcement by an "e" tag. Exactly one is expected, so a deletion
    // that wrote its record twice would fail here.
    records.add_kind(9905).add_tag('e', announcement.id.hex());
    auto found = rt.block_on((*db)->query(std::move(records)));
    ASSERT_TRUE(found && found->size() == 1);
    const auto& record = found->front();
    EXPECT_EQ(vesk::nostr::lifecycle::tag_value(record, "holding-source"), "nip09");
    EXPECT_EQ(vesk::nostr::lifecycle::tag_value(record, "holding-archive-path"), relative);
    EXPECT_EQ(vesk::nostr::lifecycle::tag_value(record, "a"), "30617:" + keys.public_key().hex() + ":repo");
    EXPECT_TRUE(fs::is_directory(server.dir() / "relay" / "replaceable-history"));
  }

  // The operator ejects what was held, for good: by npub, then again by hex
  // (nothing left); the summary names the owner in hex.
  const std::vector<std::pair<std::string, std::string>> paths{
      {"VESK_RELAY_DATA_PATH", (server.dir() / "relay").string()},
      {"VESK_GIT_DATA_PATH", (server.dir() / "git").string()}};
  const std::string hex = keys.public_key().hex();
  auto ejected = run_binary(server.dir(), {"holding-eject", "--owner", npub, "--identifier", "repo"}, paths);
  EXPECT_EQ(ejected.status, 0) << ejected.err;
  // The metadata count is left open by ending the prefix at "metadata_deleted="; only the archive
  // count is fixed, at 1.
  EXPECT_TRUE(ejected.out.starts_with("Holding ejection complete: owner=" + hex + " identifier=repo metadata_deleted="))
      << ejected.out;
  EXPECT_NE(ejected.out.find(" archive_files_deleted=1\n"), std::string::npos) << ejected.out;
  EXPECT_EQ(ejected.err, "");
  EXPECT_FALSE(fs::exists(archive));
  // A second run is a success with all counts 0, not an error, and its whole line can be compared
  // because no number is open any more.
  auto again = run_binary(server.dir(), {"holding-eject", "--owner", hex, "--identifier", "repo"}, paths);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Holding ejection complete: owner=" + hex +
                           " identifier=repo metadata_deleted=0 payload_deleted=0 archive_files_deleted=0\n");
  // A key that cannot be parsed ends with status 1 and a message on stderr. Stdout stays empty, so
  // a script never reads a summary of a run that did nothing.
  auto bad = run_binary(server.dir(), {"holding-eject", "--owner", "nope", "--identifier", "repo"}, paths);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("invalid --owner pubkey 'nope': "), std::string::npos) << bad.err;
  EXPECT_EQ(bad.out, "");
}
