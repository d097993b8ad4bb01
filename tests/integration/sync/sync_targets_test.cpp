// Which relays a server syncs with comes from the announcements it
// accepted: a relay one of them lists is registered and connected, unless
// the outbound policy refuses its address; the configured bootstrap relay is
// trusted and connects either way.
#include <gtest/gtest.h>

#include "support/sync_rig.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::testing::SyncRig;

TEST(SyncTargets, ARelayAnAcceptedAnnouncementListsIsConnectedUnlessThePolicyRefusesIt) {
  struct Case {
    const char* name;
    bool allow_non_global;
  };
  for (const Case c : {Case{"allowed", true}, Case{"refused", false}}) {
    SCOPED_TRACE(c.name);
    SyncRig rig;
    ASSERT_TRUE(rig.a.start()) << rig.a.output();
    ASSERT_TRUE(rig.c.start()) << rig.c.output();
    auto settings = SyncRig::bootstrap_from(rig.a);
    settings["VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS"] = c.allow_non_global ? "true" : "false";
    ASSERT_TRUE(rig.b.start(settings)) << rig.b.output();
    // The bootstrap relay is trusted: loopback or not, it connects.
    ASSERT_TRUE(rig.b.metrics_show("vesk_sync_relay_connected{relay=\"" + rig.a.relay_url() + "\"} 2"))
        << rig.b.metrics() << rig.b.output();

    const auto keys = pn::Keys::generate();
    const std::string failed = vesk::testing::publish_repository(rig.b, keys, "repo", {&rig.a, &rig.b, &rig.c});
    ASSERT_TRUE(failed.empty()) << failed << "\n" << rig.b.output();
    const std::string c_relay = "relay=\"" + rig.c.relay_url() + "\"";
    EXPECT_TRUE(rig.b.shows("Registering and connecting to new relay " + c_relay)) << rig.b.output();
    if (c.allow_non_global) {
      EXPECT_TRUE(rig.b.shows("Registered new relay for tracking " + c_relay)) << rig.b.output();
      EXPECT_TRUE(rig.b.metrics_show("vesk_sync_relay_connected{" + c_relay + "} 2")) << rig.b.metrics();
      EXPECT_TRUE(rig.b.shows("First connection - initiating fresh_start " + c_relay)) << rig.b.output();
    } else {
      EXPECT_TRUE(rig.b.shows("Rejecting event-directed sync relay target " + c_relay)) << rig.b.output();
      EXPECT_TRUE(rig.b.shows("IP address 127.0.0.1 is not globally reachable")) << rig.b.output();
      EXPECT_EQ(rig.b.output().find("Registered new relay for tracking " + c_relay), std::string::npos)
          << rig.b.output();
      EXPECT_EQ(rig.b.metrics().find("vesk_sync_relay_connected{" + c_relay), std::string::npos) << rig.b.metrics();
    }
    EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
    EXPECT_EQ(rig.c.stop(), 0) << rig.c.output();
    EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
  }
}

}  // namespace
