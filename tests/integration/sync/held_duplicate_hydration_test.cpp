// A second copy of events B already holds in purgatory. B hosts a
// repository whose announcement lists two loopback relays that speak
// NIP-77 and serve a state event and twenty pull requests whose commits
// nobody has. B leaves held ids out of what it asks a relay for, so the two
// copies meet only when both requests are out before either answer: both
// relays keep B's by-id requests waiting to make that order sure. The first
// relay's copies are held; the second relay's copies are then duplicates of
// held events, which must count as delivered: no retry, and the relay keeps
// exact-id hydration.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/nostr/keys.hpp"
#include "support/eventually.hpp"
#include "support/negentropy_fake_relay.hpp"
#include "support/relay_client.hpp"
#include "support/signed_event.hpp"
#include "support/sync_rig.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::testing::eventually;
using vesk::testing::NegentropyFakeRelay;
using vesk::testing::RelayClient;
using vesk::testing::RigServer;
using vesk::testing::metric_value;

TEST(HeldDuplicateHydration, CopiesOfHeldEventsFromASecondRelayCountAsDelivered) {
  RigServer b;
  const pn::Keys owner = pn::Keys::generate();
  const pn::Keys contributor = pn::Keys::generate();
  const std::string coordinate = "30617:" + owner.public_key().hex() + ":repo";
  // An hour old: B's live subscriptions ask for nothing stored, so only
  // the hydrations bring them.
  const auto at = static_cast<pn::Timestamp>(std::time(nullptr) - 3600);

  std::vector<pn::Event> events;
  events.push_back(vesk::testing::sign(owner, 30618, {{"d", "repo"}, {"refs/heads/main", std::string(40, 'e')}}, at));
  for (int i = 0; i < 20; ++i) {
    const std::string commit = std::string(38, 'c') + (i < 10 ? "0" : "") + std::to_string(i);
    events.push_back(vesk::testing::sign(contributor, 1618,
                                         {{"a", coordinate}, {"c", commit}, {"subject", "change " + std::to_string(i)}},
                                         at));
  }
  const pn::Event& state = events.front();
  const pn::Event& pr = events.back();
  std::set<pn::EventId> ids;
  for (const auto& e : events) ids.insert(e.id);

  NegentropyFakeRelay first(events, {});
  NegentropyFakeRelay second(events, {});
  first.defer(ids);
  second.defer(ids);

  // B hosts the repository first, then names the relays in a newer
  // announcement: each relay is then asked once, in full, not first for a
  // held announcement's states alone.
  ASSERT_TRUE(b.start()) << b.output();
  const std::string failed = vesk::testing::publish_repository(b, owner, "repo", {&b});
  ASSERT_TRUE(failed.empty()) << failed << "\n" << b.output();
  {
    auto listing = vesk::testing::announcement_listing(owner, "repo", {&b}, {first.url(), second.url()});
    listing = vesk::testing::sign(owner, 30617, listing.tags, listing.created_at + 1);
    RelayClient client(b.port());
    auto announced = client.publish(listing);
    ASSERT_TRUE(announced.first) << announced.second << "\n" << b.output();
    ASSERT_EQ(announced.second, "");
  }

  // Both relays were asked for all of them before either answered.
  auto all_asked = [&](const NegentropyFakeRelay& relay) {
    for (const auto& e : events)
      if (relay.asked_for(e.id) == 0) return false;
    return true;
  };
  ASSERT_TRUE(eventually([&] { return all_asked(first) && all_asked(second); }, std::chrono::seconds(30))) << b.output();

  first.answer_deferred();
  ASSERT_TRUE(b.confirms_repository_from(first.url(), "Negentropy")) << b.output();
  EXPECT_TRUE(b.shows("state event added to purgatory: eventid: " + state.id.hex())) << b.output();
  EXPECT_EQ(b.process().child().count("added to purgatory: waiting for git push with commit"), 20u) << b.output();

  second.answer_deferred();
  EXPECT_TRUE(b.confirms_repository_from(second.url(), "Negentropy")) << b.output();
  const std::string body = b.metrics();
  const std::string series =
      "vesk_sync_hydration_events_total{relay=\"" + second.url() + "\",phase=\"stream\",outcome=\"";
  EXPECT_EQ(metric_value(body, series + "purgatory\"}"), 21) << body;
  EXPECT_EQ(metric_value(body, series + "rejected_other\"}"), 0) << body;
  const std::string out = b.output();
  EXPECT_EQ(out.find("Negentropy sync incomplete"), std::string::npos) << out;
  EXPECT_EQ(out.find("Marking relay as incompatible with negentropy hydration"), std::string::npos) << out;
  // The second copies needed no retry.
  for (const auto& e : events) EXPECT_EQ(second.asked_for(e.id), 1) << e.id.hex();

  // A client that sends a held event again is told it succeeded.
  {
    RelayClient client(b.port());
    for (const pn::Event* e : {&state, &pr}) {
      auto again = client.publish(*e);
      EXPECT_TRUE(again.first) << again.second;
      EXPECT_EQ(again.second, "duplicate: in purgatory");
    }
  }

  EXPECT_EQ(b.stop(), 0) << b.output();
}

}  // namespace
