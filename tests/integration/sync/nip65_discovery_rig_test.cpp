// NIP-65 discovery through the real binary on three loopback servers. A
// is B's user-index relay and holds the repository owner's relay list; that
// list names C, which holds an issue of another participant. B finds the
// list on A over a discovery-only connection, retires that connection once
// nothing is due there, and probes C as the owner's mailbox, which brings
// the issue into B without C being a sync target of any announcement.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/signed_event.hpp"
#include "support/sync_rig.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::testing::RelayClient;
using vesk::testing::RigServer;
using vesk::testing::SyncRig;

// The repository of `keys` hosted on `server` alone: its announcement
// lists only that server, and its git data is pushed there.
void host_repository(RigServer& server, const pn::Keys& keys, const std::string& identifier) {
  const std::string npub = pn::encode_npub(keys.public_key());
  const std::string http = "http://" + server.address();
  const auto work = server.process().dir() / ("work-" + identifier);
  vesk::testing::init_work_tree(work);
  const std::string tip = vesk::testing::commit(work, "first on " + server.address());
  RelayClient client(server.port());
  auto announced = client.publish(vesk::testing::sign(
      keys, 30617,
      {{"d", identifier}, {"clone", http + "/" + npub + "/" + identifier + ".git"}, {"relays", server.relay_url()}}));
  ASSERT_TRUE(announced.first) << announced.second << "\n" << server.output();
  auto state = client.publish(vesk::testing::sign(keys, 30618, {{"d", identifier}, {"refs/heads/main", tip}}));
  ASSERT_TRUE(state.first) << state.second;
  auto pushed = vesk::testing::git(work, {"push", http + "/" + npub + "/" + identifier + ".git", "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();
}

// Publishes until the server accepts the event (its participant index or
// repository acceptance may lag the push by a checker pass).
bool publish_until_accepted(RigServer& server, const pn::Event& event, std::string& last) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    RelayClient client(server.port());
    auto answer = client.publish(event);
    last = answer.second;
    if (answer.first) return true;
    (void)server.shows("\x01", std::chrono::milliseconds(300));
  }
  return false;
}

bool stored_on(RigServer& server, const pn::Event& event, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  const std::string filter = "{\"ids\":[\"" + event.id.hex() + "\"]}";
  while (std::chrono::steady_clock::now() < deadline) {
    RelayClient client(server.port());
    if (!client.ids(filter).empty()) return true;
    (void)server.shows("\x01", std::chrono::milliseconds(200));
  }
  return false;
}

TEST(Nip65Rig, ARelayListOnTheIndexRelayLeadsBToTheOwnersMailbox) {
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  ASSERT_TRUE(rig.c.start()) << rig.c.output();
  ASSERT_TRUE(rig.b.start({{"VESK_USER_INDEX_RELAYS", rig.a.relay_url()}})) << rig.b.output();
  const std::string a = rig.a.relay_url();
  const std::string c = rig.c.relay_url();

  const auto owner = pn::Keys::generate();
  const auto contributor = pn::Keys::generate();
  const std::string coordinate = "30617:" + owner.public_key().hex() + ":repo";
  host_repository(rig.a, owner, "repo");
  host_repository(rig.c, owner, "repo");
  host_repository(rig.b, owner, "repo");

  // The owner reads and writes at C; A, a participant index of its own,
  // takes the list once its inventory has the owner.
  const pn::Event relay_list = vesk::testing::sign(owner, 10002, {{"r", c}});
  std::string answer;
  ASSERT_TRUE(publish_until_accepted(rig.a, relay_list, answer)) << answer << "\n" << rig.a.output();
  const pn::Event issue =
      vesk::testing::sign(contributor, 1621, {{"a", coordinate}, {"p", owner.public_key().hex()}, {"subject", "bug"}});
  ASSERT_TRUE(publish_until_accepted(rig.c, issue, answer)) << answer << "\n" << rig.c.output();

  EXPECT_TRUE(rig.b.shows("Reconciled proactive participant mailbox inventory")) << rig.b.output();
  EXPECT_TRUE(rig.b.shows("Updated proactive participant mailbox coverage from NIP-65 source=\"" + a + "\""))
      << rig.b.output();
  EXPECT_TRUE(rig.b.shows("Retiring idle NIP-65 control-plane connection relay=\"" + a + "\"")) << rig.b.output();
  EXPECT_TRUE(rig.b.shows("Started bounded participant mailbox fetch relay=\"" + c + "\"")) << rig.b.output();
  EXPECT_TRUE(stored_on(rig.b, issue, std::chrono::seconds(30))) << rig.b.output();
  // The relay list itself went through B's admission and is stored there.
  EXPECT_TRUE(stored_on(rig.b, relay_list, std::chrono::seconds(5))) << rig.b.output();
  // C is reached only as a discovery connection.
  EXPECT_TRUE(rig.b.shows("NIP-65 discovery connection ready without repository sync relay=\"" + c + "\""))
      << rig.b.output();
  EXPECT_EQ(rig.b.process().child().count("First connection - initiating fresh_start relay=\"" + c + "\""), 0u)
      << rig.b.output();

  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.c.stop(), 0) << rig.c.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

// The owner's own issue on B: once the owner's relay list names C as an
// inbox, C becomes a sync target for the issue's thread (the inbox
// overlay): B plans the root for C and subscribes its thread there.
TEST(Nip65Rig, AnInboxRelayFromARelayListIsAskedForTheOwnersRoots) {
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  ASSERT_TRUE(rig.c.start()) << rig.c.output();
  ASSERT_TRUE(rig.b.start({{"VESK_USER_INDEX_RELAYS", rig.a.relay_url()}})) << rig.b.output();
  const std::string c = rig.c.relay_url();

  const auto owner = pn::Keys::generate();
  const std::string coordinate = "30617:" + owner.public_key().hex() + ":repo";
  host_repository(rig.a, owner, "repo");
  host_repository(rig.b, owner, "repo");
  const pn::Event issue = vesk::testing::sign(owner, 1621, {{"a", coordinate}, {"subject", "owner's own"}});
  std::string answer;
  ASSERT_TRUE(publish_until_accepted(rig.b, issue, answer)) << answer << "\n" << rig.b.output();
  const pn::Event relay_list = vesk::testing::sign(owner, 10002, {{"r", c, "read"}});
  ASSERT_TRUE(publish_until_accepted(rig.a, relay_list, answer)) << answer << "\n" << rig.a.output();

  EXPECT_TRUE(rig.b.shows("Processing AddFilters for new items relay=\"" + c +
                          "\" new_full_repos=0 new_state_only_repos=0 new_root_events=1"))
      << rig.b.output();
  EXPECT_TRUE(rig.b.shows("historic_sync called relay=\"" + c + "\" filter_count=3 filters=\"[{\\\"#e\\\":[\\\"" +
                          issue.id.hex()))
      << rig.b.output();

  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.c.stop(), 0) << rig.c.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

}  // namespace
