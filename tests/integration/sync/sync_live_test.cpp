// Live sync between two servers that both host a repository: what is
// published on A about it reaches B while both run, through the live
// coverage B keeps on A for the repositories A is listed for.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include "support/sync_rig.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::testing::RelayClient;
using vesk::testing::SyncRig;
using vesk::testing::sign;

TEST(SyncLive, AnIssueAndItsReplyPublishedOnAReachB) {
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  ASSERT_TRUE(rig.b.start(SyncRig::bootstrap_from(rig.a))) << rig.b.output();
  const std::string relay = rig.a.relay_url();
  ASSERT_TRUE(rig.b.shows("Extended core live coverage with minimum churn relay=\"" + relay + "\"")) << rig.b.output();

  const auto owner = pn::Keys::generate();
  const std::string failed = vesk::testing::publish_repository_on({&rig.a, &rig.b}, owner, "repo", {&rig.a, &rig.b});
  ASSERT_TRUE(failed.empty()) << failed << "\n" << rig.a.output() << rig.b.output();
  // B extends its live coverage on A with the repository's filters.
  ASSERT_TRUE(rig.b.shows("handle_add_filters: calling sync_live and historic_sync relay=\"" + relay + "\""))
      << rig.b.output();
  ASSERT_TRUE(rig.b.shows("Extended core live coverage with minimum churn relay=\"" + relay +
                          "\" new_filter_count="))
      << rig.b.output();

  const auto bob = pn::Keys::generate();
  const std::string coordinate = "30617:" + owner.public_key().hex() + ":repo";
  const auto issue = sign(bob, 1621, {{"a", coordinate}, {"subject", "bug"}});
  const auto reply = sign(owner, 1622, {{"e", issue.id.hex()}, {"a", coordinate}});
  {
    RelayClient on_a(rig.a.port());
    auto sent = on_a.publish(issue);
    ASSERT_TRUE(sent.first) << sent.second << "\n" << rig.a.output();
    sent = on_a.publish(reply);
    ASSERT_TRUE(sent.first) << sent.second << "\n" << rig.a.output();
  }
  const std::string filter = R"({"ids":[")" + issue.id.hex() + R"(",")" + reply.id.hex() + R"("]})";
  RelayClient on_b(rig.b.port());
  std::size_t seen = 0;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
       seen < 2 && std::chrono::steady_clock::now() < deadline;) {
    ::usleep(100 * 1000);
    seen = on_b.ids(filter).size();
  }
  EXPECT_EQ(seen, 2u) << rig.b.output();
  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

// A listed relay that stopped answering (SIGSTOP: its port still takes
// connections, nothing more) costs B bounded waits only: B goes on taking
// A's new events live and answering its own clients.
TEST(SyncLive, AStalledRelayDoesNotStallSyncWithTheOthers) {
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  ASSERT_TRUE(rig.c.start()) << rig.c.output();
  ASSERT_TRUE(rig.b.start(SyncRig::bootstrap_from(rig.a))) << rig.b.output();
  const std::string relay = rig.a.relay_url();
  ASSERT_TRUE(rig.b.shows("Extended core live coverage with minimum churn relay=\"" + relay + "\"")) << rig.b.output();
  rig.c.process().child().signal(SIGSTOP);

  const auto owner = pn::Keys::generate();
  const std::string failed =
      vesk::testing::publish_repository_on({&rig.a, &rig.b}, owner, "repo", {&rig.a, &rig.b, &rig.c});
  ASSERT_TRUE(failed.empty()) << failed << "\n" << rig.a.output() << rig.b.output();
  ASSERT_TRUE(rig.b.shows("Registering and connecting to new relay relay=\"" + rig.c.relay_url() + "\""))
      << rig.b.output();
  ASSERT_TRUE(rig.b.shows("handle_add_filters: calling sync_live and historic_sync relay=\"" + relay + "\""))
      << rig.b.output();

  const std::string coordinate = "30617:" + owner.public_key().hex() + ":repo";
  RelayClient on_a(rig.a.port());
  RelayClient on_b(rig.b.port());
  for (int i = 0; i < 3; ++i) {
    const auto issue = sign(pn::Keys::generate(), 1621, {{"a", coordinate}, {"subject", "bug " + std::to_string(i)}});
    auto sent = on_a.publish(issue);
    ASSERT_TRUE(sent.first) << sent.second << "\n" << rig.a.output();
    const std::string filter = R"({"ids":[")" + issue.id.hex() + R"("]})";
    bool seen = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !seen && std::chrono::steady_clock::now() < deadline;) {
      ::usleep(100 * 1000);
      const auto asked = std::chrono::steady_clock::now();
      seen = on_b.ids(filter).size() == 1;
      // B answers its clients at once, whatever C does.
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
    }
    EXPECT_TRUE(seen) << "issue " << i << "\n" << rig.b.output();
  }
  rig.c.process().child().signal(SIGCONT);
  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.c.stop(), 0) << rig.c.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

}  // namespace
