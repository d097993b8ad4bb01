// The lock tables of contributor pushes through the running binary: pushes
// to contributor repositories of made-up names leave no entry in the
// contributor lock table nor in the family write locks once they are done
// and their repositories gone, and both tables count a push while it runs.
#include <gtest/gtest.h>

#include <boost/beast/http.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/base/encoding.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "support/git_http_client.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/metrics_scrape.hpp"
#include "support/pause_points.hpp"
#include "support/server_fixture.hpp"

namespace fs = std::filesystem;
namespace pn = platform::nostr;
namespace bhttp = boost::beast::http;
using vesk::testing::PausePoints;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;

namespace {

// Held with the push's path state and its family's lease, before git ends.
const std::string kChecked = "prs_push_checked";

std::string pkt(std::string_view payload) { return vesk::git::protocol::PktLine::data(payload).encode(); }

// `n` random lowercase hex digits (n even).
std::string random_hex(std::size_t n) { return platform::hex_encode(platform::random_alnum(n / 2)); }

class ContributorLockTables : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.env = pauses.env({kChecked});
    options.env["VESK_QUORL06_ENABLE"] = "true";
    ASSERT_TRUE(server.start(options)) << server.output();
    work = server.dir() / "work";
    vesk::testing::init_work_tree(work);
  }

  long contributor_locks() { return vesk::testing::gauge_on(server.port(), "vesk_contributor_repository_locks"); }
  long family_locks() { return vesk::testing::gauge_on(server.port(), "vesk_family_write_locks"); }
  // Both tables empty again, within a while.
  bool settled() {
    return vesk::testing::eventually([&] { return contributor_locks() == 0 && family_locks() == 0; },
                                     std::chrono::seconds(10));
  }

  std::string prs_target(const pn::Keys& who, const std::string& id) const {
    return "/prs/" + pn::encode_npub(who.public_key()) + "/" + id + ".git";
  }
  fs::path prs_path(const pn::Keys& who, const std::string& id) const {
    return server.dir() / "git" / "prs" / who.public_key().hex() / (id + ".git");
  }
  // A push that only deletes a ref the repository does not have: it makes
  // the repository, runs git and leaves the repository empty.
  bhttp::response<bhttp::string_body> delete_push(const pn::Keys& who, const std::string& id) {
    const std::string ref = "refs/nostr/" + random_hex(64);
    const std::string body =
        pkt(random_hex(40) + " " + std::string(40, '0') + " " + ref + std::string("\0report-status", 14)) +
        "0000";
    return vesk::testing::http_request(server.port(), bhttp::verb::post, prs_target(who, id) + "/git-receive-pack",
                                       body, {{"Content-Type", "application/x-git-receive-pack-request"}});
  }

  PausePoints pauses;
  ServerProcess server;
  fs::path work;
};

// Each push takes an entry of both tables while it runs, and leaves none
// once it is done, whether its repository stays (an early ref) or goes; a
// stream of pushes to made-up names leaves both tables as they were.
TEST_F(ContributorLockTables, PushesToMadeUpNamesLeaveTheTablesAsTheyWere) {
  ASSERT_EQ(contributor_locks(), 0) << "the gauges are shown and count nothing at rest";
  ASSERT_EQ(family_locks(), 0);

  const auto contributor = pn::Keys::generate();
  const std::string ref = "refs/nostr/" + random_hex(64);
  const std::string url = "http://" + server.address() + prs_target(contributor, "held");
  vesk::testing::commit(work, "held");
  vesk::testing::GitRun pushed;
  std::thread pusher([&] { pushed = vesk::testing::git(work, {"push", "--porcelain", url, "HEAD:" + ref}); });
  const bool reached = pauses.wait_reached(kChecked);
  const long held_path = contributor_locks(), held_family = family_locks();
  pauses.release(kChecked);
  pusher.join();
  ASSERT_TRUE(reached) << server.output();
  EXPECT_EQ(held_path, 1);
  EXPECT_EQ(held_family, 1);
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
  ASSERT_TRUE(fs::exists(prs_path(contributor, "held")));
  // The staging worker may hold the family a moment after the push.
  EXPECT_TRUE(settled()) << "the repository stays, its entries do not";

  // Its last ref deleted, the repository goes once the staging worker has
  // settled it.
  ASSERT_TRUE(vesk::testing::git(work, {"push", "--porcelain", url, ":" + ref}).ok) << server.output();
  for (int i = 0; i < 400 && fs::exists(prs_path(contributor, "held")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(fs::exists(prs_path(contributor, "held"))) << server.output();

  // Each of these makes its repository, runs git and removes it again.
  for (int i = 0; i < 200; ++i) {
    const auto who = i % 2 ? contributor : pn::Keys::generate();
    const std::string id = "made-up-" + std::to_string(i);
    const auto answer = delete_push(who, id);
    ASSERT_EQ(answer.result(), bhttp::status::ok) << answer.body() << "\n" << server.output();
    ASSERT_NE(answer.body().find("ok refs/nostr/"), std::string::npos) << answer.body();
    ASSERT_FALSE(fs::exists(prs_path(who, id)));
  }
  EXPECT_TRUE(settled());
  EXPECT_EQ(server.stop(), 0) << server.output();
}

}  // namespace
