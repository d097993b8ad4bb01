// The purgatory announcement task on real servers. A stores the
// announcement of maintainer M because an announcement A holds names M; B,
// syncing from A, refuses M's announcement (it does not list B). Once B
// holds an announcement of its own that names M, B's periodic task takes
// M's refused announcement up again: from the hot cache while B still has
// the full event, and by exact id from A, the relay it came from, once only
// its id is left.
#include <gtest/gtest.h>

#include <thread>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/relay_client.hpp"
#include "support/signed_event.hpp"
#include "support/sync_rig.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::testing::RelayClient;
using vesk::testing::RigServer;
using vesk::testing::SyncRig;

// An announcement of `identifier` whose clone and relay URLs name `at`,
// listing `maintainers` when given.
pn::Event announcement_at(const pn::Keys& keys, const std::string& identifier, const RigServer& at,
                          const std::vector<std::string>& maintainers = {}) {
  const std::string npub = pn::encode_npub(keys.public_key());
  pn::Tags tags{{"d", identifier},
                {"clone", "http://" + at.address() + "/" + npub + "/" + identifier + ".git"},
                {"relays", at.relay_url()}};
  if (!maintainers.empty()) {
    pn::Tag listed{"maintainers"};
    listed.insert(listed.end(), maintainers.begin(), maintainers.end());
    tags.push_back(listed);
  }
  return vesk::testing::sign(keys, 30617, tags);
}

struct Scenario {
  SyncRig rig;
  RigServer elsewhere;  // never started
  pn::Keys owner = pn::Keys::generate();
  pn::Keys maintainer = pn::Keys::generate();
  pn::Event maintainer_announcement;

  // A holds the owner's announcement and stores M's; B syncs from A and
  // refuses M's announcement.
  void start(const std::map<std::string, std::string>& b_settings) {
    ASSERT_TRUE(rig.a.start()) << rig.a.output();
    {
      RelayClient client(rig.a.port());
      auto held = client.publish(announcement_at(owner, "repo", rig.a, {maintainer.public_key().hex()}));
      ASSERT_TRUE(held.first) << held.second << "\n" << rig.a.output();
      maintainer_announcement = announcement_at(maintainer, "repo", elsewhere);
      auto stored = client.publish(maintainer_announcement);
      ASSERT_TRUE(stored.first) << stored.second << "\n" << rig.a.output();
    }
    auto settings = SyncRig::bootstrap_from(rig.a);
    settings.insert(b_settings.begin(), b_settings.end());
    ASSERT_TRUE(rig.b.start(settings)) << rig.b.output();
    ASSERT_TRUE(rig.b.shows("Event rejected by write policy event_id=\"" + maintainer_announcement.id.hex()))
        << rig.b.output();
  }

  // B holds an announcement of its own that names M.
  void hold_on_b() {
    RelayClient client(rig.b.port());
    auto held = client.publish(announcement_at(owner, "repo", rig.b, {maintainer.public_key().hex()}));
    ASSERT_TRUE(held.first) << held.second << "\n" << rig.b.output();
  }

  std::string saved_from(const std::string& relay) const {
    return "Synced event saved and broadcast event_id=\"" + maintainer_announcement.id.hex() + "\" relay=\"" + relay +
           "\"";
  }
};

TEST(PurgatorySyncRig, ARefusedMaintainerAnnouncementIsReEvaluatedFromTheHotCache) {
  Scenario s;
  ASSERT_NO_FATAL_FAILURE(s.start({}));
  // The ticks run; with nothing held nothing is re-evaluated, and every
  // tick walks its steps in order.
  ASSERT_TRUE(s.rig.b.shows("Purgatory announcement sync tick: descendant sync")) << s.rig.b.output();
  ASSERT_NO_FATAL_FAILURE(s.hold_on_b());

  EXPECT_TRUE(s.rig.b.shows(s.saved_from("ws://" + s.rig.b.address()))) << s.rig.b.output();
  // B's own relay is no source to fetch from, and nothing was missing.
  EXPECT_EQ(s.rig.b.output().find("Fetched purgatory dependencies by exact event ID"), std::string::npos)
      << s.rig.b.output();

  const std::string out = s.rig.b.output();
  const auto first = out.find("Purgatory announcement sync tick: announcements");
  ASSERT_NE(first, std::string::npos);
  const auto recovery = out.find("Purgatory announcement sync tick: missing-event recovery", first);
  const auto descendants = out.find("Purgatory announcement sync tick: descendant sync", first);
  EXPECT_LT(recovery, descendants);
  EXPECT_EQ(out.find("Purgatory announcement sync tick: private membership"), std::string::npos)
      << "no membership step outside private mode";

  EXPECT_EQ(s.rig.b.stop(), 0) << s.rig.b.output();
  EXPECT_EQ(s.rig.a.stop(), 0) << s.rig.a.output();
}

TEST(PurgatorySyncRig, AMissingDependencyIsFetchedByIdFromTheRelayItCameFrom) {
  Scenario s;
  // B keeps refused full events for a second only.
  ASSERT_NO_FATAL_FAILURE(s.start({{"VESK_REJECTED_HOT_CACHE_DURATION_SECS", "1"}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_NO_FATAL_FAILURE(s.hold_on_b());

  const std::string a = s.rig.a.relay_url();
  EXPECT_TRUE(s.rig.b.shows("Fetched purgatory dependencies by exact event ID relay=\"" + a +
                            "\" repository_count=1 requested_count=1 fetched_count=1"))
      << s.rig.b.output();
  EXPECT_TRUE(s.rig.b.shows(s.saved_from(a))) << s.rig.b.output();
  // A, the source, stays wanted while it serves dependencies.
  EXPECT_TRUE(s.rig.b.metrics_show("vesk_sync_retained_state_current{class=\"dependency_relays\"} 1"))
      << s.rig.b.metrics();
  EXPECT_TRUE(s.rig.b.metrics_show("vesk_sync_retained_state_current{class=\"purgatory_dependencies\"} 1"))
      << s.rig.b.metrics();
  // B's own relay, which the held announcement lists, is never a source
  // nor a relay action.
  EXPECT_EQ(s.rig.b.output().find("Registered new relay for tracking relay=\"" + s.rig.b.relay_url() + "\""),
            std::string::npos)
      << s.rig.b.output();
  EXPECT_EQ(s.rig.b.output().find("processing one bounded relay action relay=\"" + s.rig.b.relay_url() + "\""),
            std::string::npos)
      << s.rig.b.output();

  EXPECT_EQ(s.rig.b.stop(), 0) << s.rig.b.output();
  EXPECT_EQ(s.rig.a.stop(), 0) << s.rig.a.output();
}

// A held announcement makes the other relays it lists carry its
// repository at the state-only level: B, syncing from nobody, takes C on
// through the task's one relay action and asks it for the state events.
TEST(PurgatorySyncRig, AHeldAnnouncementsListedRelayIsConnectedForItsStateEvents) {
  SyncRig rig;
  ASSERT_TRUE(rig.c.start()) << rig.c.output();
  ASSERT_TRUE(rig.b.start()) << rig.b.output();
  const auto owner = pn::Keys::generate();
  const std::string npub = pn::encode_npub(owner.public_key());
  const auto held = vesk::testing::sign(owner, 30617,
                                        {{"d", "repo"},
                                         {"clone", "http://" + rig.b.address() + "/" + npub + "/repo.git"},
                                         {"relays", rig.b.relay_url(), rig.c.relay_url()}});
  {
    RelayClient client(rig.b.port());
    auto sent = client.publish(held);
    ASSERT_TRUE(sent.first) << sent.second << "\n" << rig.b.output();
  }
  const std::string c = rig.c.relay_url();
  EXPECT_TRUE(rig.b.shows("Purgatory sync timer: processing one bounded relay action relay=\"" + c +
                          "\" full_repos=0 state_only_repos=1"))
      << rig.b.output();
  EXPECT_TRUE(rig.b.shows("Registering and connecting to new relay relay=\"" + c + "\"")) << rig.b.output();
  EXPECT_TRUE(rig.b.shows(R"(\"kinds\":[30618],\"#d\":[\"repo\"])")) << rig.b.output();
  EXPECT_EQ(rig.b.output().find("relay action relay=\"" + rig.b.relay_url()), std::string::npos) << rig.b.output();

  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.c.stop(), 0) << rig.c.output();
}

// Thread events below a repository's roots: a reply to a reply names
// neither the repository nor the issue, so only B's descendant coverage on
// A (the auxiliary live tier, or the rotation behind it) asks A for it.
TEST(PurgatorySyncRig, ADeepReplyReachesBThroughDescendantSync) {
  SyncRig rig;
  ASSERT_TRUE(rig.a.start()) << rig.a.output();
  ASSERT_TRUE(rig.b.start(SyncRig::bootstrap_from(rig.a))) << rig.b.output();
  const std::string a = rig.a.relay_url();
  const auto owner = pn::Keys::generate();
  const std::string failed = vesk::testing::publish_repository_on({&rig.a, &rig.b}, owner, "repo", {&rig.a, &rig.b});
  ASSERT_TRUE(failed.empty()) << failed << "\n" << rig.a.output() << rig.b.output();

  const auto bob = pn::Keys::generate();
  const std::string coordinate = "30617:" + owner.public_key().hex() + ":repo";
  const auto issue = vesk::testing::sign(bob, 1621, {{"a", coordinate}, {"subject", "bug"}});
  const auto reply = vesk::testing::sign(owner, 1622, {{"e", issue.id.hex()}, {"a", coordinate}});
  {
    RelayClient on_a(rig.a.port());
    ASSERT_TRUE(on_a.publish(issue).first) << rig.a.output();
    ASSERT_TRUE(on_a.publish(reply).first) << rig.a.output();
  }
  RelayClient on_b(rig.b.port());
  const auto seen_on_b = [&](const pn::Event& event, std::chrono::seconds within) {
    const std::string filter = R"({"ids":[")" + event.id.hex() + R"("]})";
    for (const auto deadline = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < deadline;) {
      if (on_b.ids(filter).size() == 1) return true;
      ::usleep(100 * 1000);
    }
    return false;
  };
  ASSERT_TRUE(seen_on_b(reply, std::chrono::seconds(20))) << rig.b.output();
  // B covers A's thread below the issue.
  ASSERT_TRUE(rig.b.shows("Installed priority-bounded auxiliary live coverage relay=\"" + a + "\"")) << rig.b.output();

  const auto deep = vesk::testing::sign(bob, 1622, {{"e", reply.id.hex()}});
  {
    RelayClient on_a(rig.a.port());
    ASSERT_TRUE(on_a.publish(deep).first) << rig.a.output();
  }
  EXPECT_TRUE(seen_on_b(deep, std::chrono::seconds(20))) << rig.b.output();

  EXPECT_EQ(rig.b.stop(), 0) << rig.b.output();
  EXPECT_EQ(rig.a.stop(), 0) << rig.a.output();
}

}  // namespace
