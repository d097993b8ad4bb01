// Two real servers on loopback: B registers A, its configured bootstrap
// relay, connects to it through the paced attempt and starts a session on
// the first connection with a fresh start, and its metrics say so.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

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

using vesk::testing::announcement_listing;
using vesk::testing::metric_value;

TEST(SyncRig, TheBootstrapRelayIsRegisteredConnectedAndFreshlyStarted) {
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  ASSERT_TRUE(rig.b.start(SyncRig::bootstrap_from(rig.a))) << rig.b.output();
  const std::string relay = rig.a.relay_url();

  EXPECT_TRUE(rig.b.shows("SyncManager starting")) << rig.b.output();
  EXPECT_TRUE(rig.b.shows("Registered new relay for tracking relay=\"" + relay + "\"")) << rig.b.output();
  EXPECT_TRUE(rig.b.shows("Event loop and processor spawned for connected relay relay=\"" + relay + "\"")) << rig.b.output();
  EXPECT_TRUE(rig.b.shows("First connection - initiating fresh_start relay=\"" + relay + "\"")) << rig.b.output();

  EXPECT_TRUE(rig.b.metrics_show("vesk_sync_connection_attempts_total{relay=\"" + relay + "\",result=\"success\"} 1"))
      << rig.b.metrics();
  EXPECT_TRUE(rig.b.metrics_show("vesk_sync_relay_connected{relay=\"" + relay + "\"} 2")) << rig.b.metrics();

  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

// A relay that dies under B is an unexpected end of its session: the
// session's processor reports it once, B marks the relay disconnected and
// keeps it, the bootstrap relay, registered.
TEST(SyncRig, ABootstrapRelayKilledUnderASessionIsDisconnectedAndKept) {
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  ASSERT_TRUE(rig.b.start(SyncRig::bootstrap_from(rig.a))) << rig.b.output();
  const std::string relay = rig.a.relay_url();
  ASSERT_TRUE(rig.b.metrics_show("vesk_sync_relay_connected{relay=\"" + relay + "\"} 2")) << rig.b.metrics();

  rig.a.process().child().signal(SIGKILL);
  (void)rig.a.process().child().wait();

  EXPECT_TRUE(rig.b.shows("Unexpected relay disconnect detected relay=\"" + relay + "\"")) << rig.b.output();
  EXPECT_TRUE(rig.b.shows("Unexpected disconnect handling complete relay=\"" + relay + "\"")) << rig.b.output();
  EXPECT_TRUE(rig.b.metrics_show("vesk_sync_relay_connected{relay=\"" + relay + "\"} 0")) << rig.b.metrics();
  EXPECT_EQ(rig.b.process().child().count("Naturally ended relay session is no longer owned"), 0u) << rig.b.output();
  EXPECT_EQ(rig.b.process().child().count("Event channel closed, notifying SyncManager of disconnect relay=\"" + relay + "\""), 1u)
      << rig.b.output();

  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
}

// The same relay restarted on its address: B's health checker finds the
// disconnected bootstrap relay once its backoff allows, schedules the
// attempt and starts a session on it again.
TEST(SyncRig, ABootstrapRelayRestartedOnItsAddressIsReconnected) {
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  ASSERT_TRUE(rig.b.start(SyncRig::bootstrap_from(rig.a))) << rig.b.output();
  const std::string relay = rig.a.relay_url();
  const std::string connected = "vesk_sync_relay_connected{relay=\"" + relay + "\"} 2";
  ASSERT_TRUE(rig.b.metrics_show(connected)) << rig.b.metrics();
  // The upkeep tasks run in the real server; a pass publishes the retained
  // state: the fresh start's announcement batch ended with its end of
  // stored events (A holds none), and A's Syncing round with it.
  EXPECT_TRUE(rig.b.shows("Health and metrics checker started with 2s interval")) << rig.b.output();
  EXPECT_TRUE(rig.b.shows("Rejected index cleanup started (hot cache: 60s, cold index: daily)")) << rig.b.output();
  EXPECT_TRUE(rig.b.shows("Daily timer scheduled to fire in ")) << rig.b.output();
  EXPECT_TRUE(rig.b.metrics_show("vesk_sync_retained_state_current{class=\"pending_batches\"} 0")) << rig.b.metrics();
  EXPECT_TRUE(rig.b.metrics_show("vesk_sync_relay_connected{relay=\"" + relay + "\"} 3")) << rig.b.metrics();
  EXPECT_TRUE(rig.b.metrics_show("vesk_sync_retained_state_current{class=\"mailbox_probe_active\"} 0"))
      << rig.b.metrics();

  rig.a.process().child().signal(SIGKILL);
  (void)rig.a.process().child().wait();
  ASSERT_TRUE(rig.b.shows("Unexpected disconnect handling complete relay=\"" + relay + "\"")) << rig.b.output();
  ASSERT_TRUE(rig.b.metrics_show("vesk_sync_relay_connected{relay=\"" + relay + "\"} 0")) << rig.b.metrics();
  // While A is down the attempts fail and back off; B keeps the relay.
  EXPECT_TRUE(rig.b.shows("Attempting reconnection relay=\"" + relay + "\"")) << rig.b.output();

  ASSERT_TRUE(rig.a.rebind());
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  EXPECT_TRUE(rig.b.metrics_show(
      "vesk_sync_connection_attempts_total{relay=\"" + relay + "\",result=\"success\"} 2", std::chrono::seconds(40)))
      << rig.b.metrics();
  EXPECT_TRUE(rig.b.metrics_show(connected)) << rig.b.metrics();
  EXPECT_TRUE(rig.b.shows("Short disconnection - initiating quick_reconnect relay=\"" + relay + "\"")) << rig.b.output();
  EXPECT_EQ(rig.b.process().child().count("Event loop and processor spawned for connected relay relay=\"" + relay + "\""),
            2u)
      << rig.b.output();

  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

// B's fresh start subscribes the announcement filter live on A: an
// announcement that A accepts later (it lists A, and its git data is pushed
// to A) reaches B's pipeline over that subscription within seconds. B's
// announcement history runs right after the live REQ; the announcement is
// published once that history is over, or the history would deliver it a
// second time.
TEST(SyncRig, AnAnnouncementAcceptedOnAReachesBOverTheLiveAnnouncementFilter) {
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  ASSERT_TRUE(rig.b.start(SyncRig::bootstrap_from(rig.a))) << rig.b.output();
  const std::string relay = rig.a.relay_url();
  ASSERT_TRUE(rig.b.shows("Extended core live coverage with minimum churn relay=\"" + relay + "\"")) << rig.b.output();
  ASSERT_TRUE(rig.b.shows("Generic filter (announcements) historic sync complete - announcements_synced set to true "
                          "relay=\"" + relay + "\""))
      << rig.b.output();
  const std::string delivered =
      "vesk_sync_hydration_events_total{relay=\"" + relay + "\",phase=\"stream\",outcome=\"delivered\"}";
  const double before = metric_value(rig.b.metrics(), delivered);

  const auto keys = pn::Keys::generate();
  const std::string npub = pn::encode_npub(keys.public_key());
  const std::string a_http = "http://" + rig.a.address();
  const auto work = rig.a.process().dir() / "work";
  vesk::testing::init_work_tree(work);
  const std::string tip = vesk::testing::commit(work, "first");
  vesk::testing::RelayClient client(rig.a.port());
  auto announced = client.publish(vesk::testing::sign(
      keys, 30617, {{"d", "repo"}, {"clone", a_http + "/" + npub + "/repo.git"}, {"relays", relay}}));
  ASSERT_TRUE(announced.first) << announced.second << "\n" << rig.a.output();
  ASSERT_TRUE(client.publish(vesk::testing::sign(keys, 30618, {{"d", "repo"}, {"refs/heads/main", tip}})).first);
  auto pushed = vesk::testing::git(work, {"push", a_http + "/" + npub + "/repo.git", "main"});
  ASSERT_TRUE(pushed.ok) << pushed.err << "\n" << rig.a.output();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  double now = before;
  while (now < before + 1 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(50 * 1000);
    now = metric_value(rig.b.metrics(), delivered);
  }
  EXPECT_EQ(now, before + 1) << rig.b.metrics() << "\n" << rig.b.output();

  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

// The road of a new repository: an announcement listing A and B, accepted
// by B (its git data pushed there), makes A a target of B for that
// repository, and B asks A for it live and historically.
TEST(SyncRig, AnAnnouncementListingARelayMakesBAskThatRelayForItsItems) {
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  ASSERT_TRUE(rig.b.start(SyncRig::bootstrap_from(rig.a))) << rig.b.output();
  const std::string relay = rig.a.relay_url();
  ASSERT_TRUE(rig.b.shows("Extended core live coverage with minimum churn relay=\"" + relay + "\"")) << rig.b.output();

  const auto keys = pn::Keys::generate();
  const std::string failed = vesk::testing::publish_repository(rig.b, keys, "repo", {&rig.a, &rig.b});
  ASSERT_TRUE(failed.empty()) << failed << "\n" << rig.b.output();

  EXPECT_TRUE(rig.b.shows("Processing AddFilters for new items relay=\"" + relay + "\" new_full_repos=1"))
      << rig.b.output();
  EXPECT_TRUE(rig.b.shows("handle_add_filters: calling sync_live and historic_sync relay=\"" + relay + "\""))
      << rig.b.output();
  // Once its batch ends, the repository is confirmed on A.
  EXPECT_TRUE(rig.b.confirms_repository_from(relay))
      << rig.b.output();
  // B's own relay is never its own target.
  EXPECT_EQ(rig.b.output().find("Registering and connecting to new relay relay=\"" + rig.b.relay_url()),
            std::string::npos)
      << rig.b.output();

  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

// Announcements A held before B ever connected reach B through one
// reconciliation and exact-id hydration: the delivered count of B's stream
// reaches them all, and the one that lists B is admitted by B as its own.
// Once they are all in, the batch completes and A's Syncing round ends.
// A stores an announcement that does not list it when a held announcement
// of the repository names its author as a maintainer, so a few owners
// listing a hundred maintainers each give A its stored announcements
// without any git data.
TEST(SyncRig, StoredAnnouncementsReachANewServerByHydration) {
  constexpr std::size_t kOwners = 12;
  constexpr std::size_t kPerOwner = 100;
  constexpr std::size_t kAnnouncements = kOwners * kPerOwner;
  // A relay takes 60 events per connection and minute: several sessions.
  constexpr std::size_t kPerSession = 50;
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  RigServer elsewhere;  // never started: listed by announcements A only stores

  std::vector<pn::Event> owners;
  std::vector<pn::Event> events;
  for (std::size_t o = 0; o < kOwners; ++o) {
    const std::string identifier = "repo-" + std::to_string(o);
    std::vector<pn::Keys> maintainers;
    pn::Tag listed{"maintainers"};
    for (std::size_t i = 0; i < kPerOwner; ++i) {
      maintainers.push_back(pn::Keys::generate());
      listed.push_back(maintainers.back().public_key().hex());
    }
    const auto owner_keys = pn::Keys::generate();
    auto owner = announcement_listing(owner_keys, identifier, {&rig.a});
    auto tags = owner.tags;
    tags.push_back(listed);
    owners.push_back(vesk::testing::sign(owner_keys, 30617, tags));
    for (std::size_t i = 0; i < kPerOwner; ++i)
      events.push_back(announcement_listing(maintainers[i], identifier, {&elsewhere}));
    // The last maintainer of the last repository lists B instead.
    if (o + 1 == kOwners) events.back() = announcement_listing(maintainers.back(), identifier, {&rig.b});
  }
  const pn::Event listing_b = events.back();

  std::vector<std::thread> senders;
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> finished{0};
  {
    RelayClient client(rig.a.port(), "/", 30);
    for (const auto& owner : owners) ASSERT_TRUE(client.publish(owner).first) << rig.a.output();
  }
  // A few senders at a time, each through its own sessions in turn.
  constexpr std::size_t kSenders = 4;
  for (std::size_t sender = 0; sender < kSenders; ++sender) {
    senders.emplace_back([&, sender] {
      for (std::size_t from = sender * kPerSession; from < events.size(); from += kSenders * kPerSession) {
        RelayClient client(rig.a.port(), "/", 60);
        for (std::size_t i = from; i < std::min(from + kPerSession, events.size()); ++i)
          if (client.publish(events[i]).first) ++accepted;
      }
      ++finished;
    });
  }
  // The servers' logs are read while they work: a full pipe would stall them.
  while (finished.load() < senders.size()) (void)rig.a.shows("\x01", std::chrono::milliseconds(50));
  for (auto& t : senders) t.join();
  ASSERT_EQ(accepted.load(), kAnnouncements) << rig.a.output();

  ASSERT_TRUE(rig.b.start(SyncRig::bootstrap_from(rig.a))) << rig.b.output();
  const std::string relay = rig.a.relay_url();
  const std::string delivered = "\nvesk_sync_hydration_events_total{relay=\"" + relay +
                                "\",phase=\"stream\",outcome=\"delivered\"} " + std::to_string(kAnnouncements) + "\n";
  bool reached = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
       !reached && std::chrono::steady_clock::now() < deadline;) {
    (void)rig.a.shows("\x01", std::chrono::milliseconds(20));
    (void)rig.b.shows("\x01", std::chrono::milliseconds(80));
    reached = ("\n" + rig.b.metrics()).find(delivered) != std::string::npos;
  }
  EXPECT_TRUE(reached) << rig.b.metrics() << rig.b.output();
  // By reconciliation, not by the REQ+EOSE fallback.
  EXPECT_EQ(rig.b.output().find("Historic reconciliation failed"), std::string::npos) << rig.b.output();
  // The one listing B went through B's admission as B's own repository:
  // held until its git data arrives (none exists in this rig).
  EXPECT_TRUE(rig.b.shows("Accepted announcement to purgatory: " + listing_b.id.hex())) << rig.b.output();

  // Every requested id came, so the last end of stored events completes
  // the batch, and A's Syncing round (2) ends as Connected (3).
  const std::string complete = "Historic sync complete - transitioned to Connected status relay=\"" + relay + "\"";
  const std::string connected = "\nvesk_sync_relay_connected{relay=\"" + relay + "\"} 3\n";
  bool ended = false;
  for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !ended && std::chrono::steady_clock::now() < deadline;) {
    (void)rig.a.shows("\x01", std::chrono::milliseconds(20));
    ended = rig.b.shows(complete, std::chrono::milliseconds(80)) &&
            ("\n" + rig.b.metrics()).find(connected) != std::string::npos;
  }
  EXPECT_TRUE(ended) << rig.b.metrics() << rig.b.output();
  EXPECT_NE(rig.b.output().find("Generic filter (announcements) historic sync complete - announcements_synced set to "
                                "true relay=\"" + relay + "\""),
            std::string::npos)
      << rig.b.output();
  EXPECT_EQ(rig.b.output().find("Negentropy sync incomplete"), std::string::npos) << rig.b.output();

  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

}  // namespace
