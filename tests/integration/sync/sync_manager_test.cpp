// The sync manager in the running server: it starts with the server, its
// self-subscriber sees what is published to the server, and an accepted
// announcement's relays reach the manager's loop, live and again from the
// store after a restart.
#include <gtest/gtest.h>

#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/server_fixture.hpp"
#include "support/signed_event.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::testing::sign;
using vesk::testing::commit;
using vesk::testing::git;
using vesk::testing::must_git;
using vesk::testing::RelayClient;
using vesk::testing::ServerOptions;
using vesk::testing::ServerProcess;

ServerOptions options() {
  ServerOptions o;
  o.env = {{"VESK_TEST", "1"},
           {"VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS", "true"},
           {"VESK_LOG_LEVEL", "info,vesk_quorl::sync=debug"}};
  return o;
}

// Whether `needle` shows in the output after `from`, waiting for it.
bool shows(ServerProcess& server, const std::string& needle, std::size_t from = 0) {
  return server.child().wait_until([&](const std::string& out) { return out.find(needle, from) != std::string::npos; },
                                   std::chrono::seconds(30));
}

TEST(SyncManagerInTheServer, SelfSubscriberReportsAnAcceptedAnnouncementsRelaysToTheLoop) {
  ServerProcess server;
  ASSERT_TRUE(server.start(options())) << server.output();
  EXPECT_TRUE(shows(server, "SyncManager starting bootstrap_relay=None service_domain=\"localhost\"")) << server.output();
  ASSERT_TRUE(shows(server, "SelfSubscriber started")) << server.output();

  // Seen on the own relay: a user's list that names a repository nobody
  // announced is dropped by the self-subscriber.
  RelayClient client(server.port());
  const auto keys = pn::Keys::generate();
  const std::string stray = "30617:" + keys.public_key().hex() + ":nowhere";
  ASSERT_TRUE(client.publish(sign(pn::Keys::generate(), 10317, {{"a", stray}})).first) << server.output();
  EXPECT_TRUE(shows(server, "Root event references unknown repo")) << server.output();

  // An announcement naming a loopback relay beside this service, made
  // accepted by pushing its git data.
  const std::string npub = pn::encode_npub(keys.public_key());
  const auto work = server.dir() / "work";
  vesk::testing::init_work_tree(work);
  const std::string tip = commit(work, "first");
  ASSERT_TRUE(client
                  .publish(sign(keys, 30617,
                                {{"d", "repo"},
                                 {"clone", "https://localhost/" + npub + "/repo.git"},
                                 {"relays", "wss://localhost", "ws://127.0.0.1:1"}}))
                  .first)
      << server.output();
  ASSERT_TRUE(client.publish(sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", tip}})).first);
  auto pushed = git(work, {"push", "http://127.0.0.1:" + std::to_string(server.port()) + "/" + npub + "/repo.git", "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << server.output();

  EXPECT_TRUE(shows(server, "Processing batch of repo updates repo_count=1")) << server.output();
  EXPECT_TRUE(shows(server, "Marked relay dirty for SyncManager recomputation relay=\"ws://127.0.0.1:1\""))
      << server.output();
  EXPECT_TRUE(shows(server, "Marked relay dirty for SyncManager recomputation relay=\"wss://localhost\""))
      << server.output();
  // The loop recomputes each: the unknown relay is registered, this
  // service itself is never a target.
  EXPECT_TRUE(shows(server, "Registering and connecting to new relay relay=\"ws://127.0.0.1:1\"")) << server.output();
  EXPECT_TRUE(shows(server, "Skipping sync action targeting this relay relay=\"wss://localhost\"")) << server.output();
  ASSERT_EQ(server.stop(), 0) << server.output();
  EXPECT_EQ(server.output().find("SelfSubscriber stopped unexpectedly"), std::string::npos) << server.output();

  // After a restart the stored announcement is reported from the store.
  const auto before = server.output().size();
  ASSERT_TRUE(server.start(options())) << server.output();
  EXPECT_TRUE(shows(server, "Processed existing events from database announcements_loaded=1", before))
      << server.output().substr(before);
  EXPECT_TRUE(shows(server, "Marked relay dirty for SyncManager recomputation relay=\"ws://127.0.0.1:1\"", before))
      << server.output().substr(before);
  EXPECT_EQ(server.stop(), 0) << server.output();
}

TEST(SyncManagerInTheServer, BootstrapRelayWithCredentialsIsRefusedWithoutShowingThem) {
  ServerProcess server;
  auto o = options();
  o.env["VESK_SYNC_BOOTSTRAP_RELAY_URL"] = "wss://alice:secret@127.0.0.1:1/";
  ASSERT_TRUE(server.start(o)) << server.output();
  EXPECT_TRUE(shows(server, "Rejecting invalid bootstrap relay target relay=\"wss://***@127.0.0.1:1/\""))
      << server.output();
  EXPECT_TRUE(shows(server, "SelfSubscriber started")) << server.output();
  EXPECT_EQ(server.stop(), 0) << server.output();
  EXPECT_EQ(server.output().find("secret"), std::string::npos) << server.output();
}

}  // namespace
