// A repository deleted by a deletion request comes back, through the
// running binary, once its announcement is published again within the
// holding retention: the same refs, its events, and nothing left held.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/async/runtime.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/nostr/lifecycle/lifecycle_database.hpp"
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
using vesk::testing::ServerProcess;
using vesk::testing::sign;
using Client = vesk::testing::RelayClient;

// The order carries the test: the refs are recorded before the deletion, the later announcement is
// sent once the deletion has taken effect, and the holding database is opened after the server has
// exited.
TEST(Recovery, DeletedRepositoryComesBackWhenAnnouncedAgain) {
  ServerProcess server;
  ASSERT_TRUE(server.start()) << server.output();
  const auto port = server.port();
  const auto keys = pn::Keys::generate();
  const std::string npub = pn::encode_npub(keys.public_key());
  const std::string hex = keys.public_key().hex();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + npub + "/repo.git";
  const auto work = server.dir() / "work";
  vesk::testing::init_work_tree(work);
  std::ofstream(work / "a.txt") << "a\n";
  must_git(work, {"add", "a.txt"});
  const std::string tip = commit(work, "first");

  Client client(port);
  const pn::Tags announced{{"d", "repo"}, {"clone", "https://localhost/" + npub + "/repo.git"}, {"relays", "wss://localhost"}};
  const auto announcement = sign(keys, 30617, announced);
  ASSERT_TRUE(client.publish(announcement).first) << server.output();
  // The state names the tip while the server does not have that commit yet; the push below brings
  // it.
  const auto state = sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", tip}, {"HEAD", "ref: refs/heads/main"}});
  ASSERT_TRUE(client.publish(state).first) << server.output();
  auto pushed = git(work, {"push", url, "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
  // This output is the baseline for the comparison after the recovery. It must hold the tip on
  // main, or two empty listings would pass as equal.
  auto before = git(work, {"ls-remote", url});
  ASSERT_TRUE(before.ok) << before.err;
  ASSERT_NE(before.out.find(tip + "\trefs/heads/main"), std::string::npos) << before.out;

  // The request names the announcement by coordinate, kind then author then identifier. The state
  // is not named in it, yet it must disappear too, as the 30618 query below checks.
  const auto request = sign(keys, 5, {{"a", "30617:" + hex + ":repo"}});
  ASSERT_TRUE(client.publish(request).first) << server.output();
  const auto view = server.dir() / "git" / npub / "repo.git";
  // There is no wait here: the repository must be gone from its path by the time the request has
  // been answered.
  ASSERT_FALSE(fs::exists(view)) << server.output();
  ASSERT_TRUE(client.ids(R"({"kinds":[30618]})").empty());
  // The archive name carries the request's own created_at, not the time of archiving, so a request
  // dated 1700000000 gives repo-1700000000.tar.gz.
  const auto archive = server.dir() / "git" / ".archive" / npub / ("repo-" + std::to_string(request.created_at) + ".tar.gz");
  ASSERT_TRUE(fs::exists(archive)) << server.output();

  // A later announcement of the same repository is not covered by the
  // request, and brings the repository back before it is stored.
  const auto again = sign(keys, 30617, announced, request.created_at + 1);
  auto answered = client.publish(again);
  ASSERT_TRUE(answered.first) << answered.second << "\n" << server.output();
  EXPECT_TRUE(fs::exists(view / "HEAD")) << server.output();
  auto after = git(work, {"ls-remote", url});
  ASSERT_TRUE(after.ok) << after.err << "\n" << server.output();
  // The whole listing is compared, so a ref that was lost, added or moved fails the test, not just
  // a wrong main.
  EXPECT_EQ(after.out, before.out);
  // The state returns under its old id although nobody published it again, so it has to come from
  // what was held.
  EXPECT_EQ(client.ids(R"({"kinds":[30618]})"), std::vector<std::string>{state.id.hex()});
  // The announcement served is the later one alone; the first, which the request covers, must not
  // come back beside it.
  EXPECT_EQ(client.ids(R"({"kinds":[30617]})"), std::vector<std::string>{again.id.hex()});
  EXPECT_FALSE(fs::exists(archive)) << server.output();
  auto metrics = vesk::testing::http_request(port, boost::beast::http::verb::get, "/metrics");
  EXPECT_NE(metrics.body().find("vesk_recovery_total{result=\"succeeded\"} 1"), std::string::npos) << metrics.body();
  EXPECT_NE(metrics.body().find("vesk_recovery_total{result=\"attempted\"} 1"), std::string::npos) << metrics.body();
  // The repository serves clones again.
  auto cloned = git(server.dir(), {"clone", "--quiet", url, (server.dir() / "clone").string()});
  EXPECT_TRUE(cloned.ok) << cloned.err;
  EXPECT_EQ(server.stop(), 0) << server.output();

  // The holding database, read after the server let go of it: no record left.
  platform::async::Runtime rt{1};
  auto db = rt.block_on(vesk::nostr::lifecycle::open_lmdb_database(server.dir() / "relay" / "holding", "open"));
  ASSERT_TRUE(db) << db.error().display();
  pn::Filter records;
  records.add_kind(9905);
  // A failed query and an empty result are told apart: the first assertion is about the read
  // itself, the next about what it found.
  auto found = rt.block_on((*db)->query(std::move(records)));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
  // The state is looked up by id as well, since the kind filter above would not show it. The outer
  // result says whether the lookup worked, the inner optional whether the event is there.
  auto held = rt.block_on((*db)->event_by_id(state.id));
  ASSERT_TRUE(held);
  EXPECT_FALSE(held->has_value());
}
