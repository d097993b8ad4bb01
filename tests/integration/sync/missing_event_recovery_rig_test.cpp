// Missing-event recovery on the real server. B hosts a repository whose
// announcement lists a loopback relay that speaks NIP-77: its reconciliation
// names the repository's issues, but it holds some back from every REQ. B's
// hydration and its retry cannot deliver them, so they go to bounded
// recovery, which asks the relay for them by id on its backoff, checks B's
// own store before each attempt, and ends when every id is accounted for or
// has used up its attempts.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <set>

#include "platform/nostr/keys.hpp"
#include "support/negentropy_fake_relay.hpp"
#include "support/relay_client.hpp"
#include "support/signed_event.hpp"
#include "support/sync_rig.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::testing::NegentropyFakeRelay;
using vesk::testing::RelayClient;
using vesk::testing::RigServer;
using vesk::testing::metric_value;

// The first output line holding `needle`, or empty.
std::string line_with(const std::string& output, const std::string& needle) {
  const auto at = output.find(needle);
  if (at == std::string::npos) return {};
  const auto begin = output.rfind('\n', at);
  const auto end = output.find('\n', at);
  return output.substr(begin == std::string::npos ? 0 : begin + 1,
                       end == std::string::npos ? std::string::npos : end - begin - 1);
}

struct Scenario {
  RigServer b;
  pn::Keys owner = pn::Keys::generate();
  pn::Keys reporter = pn::Keys::generate();
  std::vector<pn::Event> events;
  std::unique_ptr<NegentropyFakeRelay> relay;

  // An event of `kind` that names B's repository, an hour old. B's live
  // subscriptions ask for nothing stored, so only the historic sync and
  // recovery can bring it.
  pn::Event of_repo(pn::Kind kind, const std::string& subject) const {
    const std::string coordinate = "30617:" + owner.public_key().hex() + ":repo";
    const auto at = static_cast<pn::Timestamp>(std::time(nullptr) - 3600);
    return vesk::testing::sign(reporter, kind, {{"a", coordinate}, {"subject", subject}}, at);
  }

  // The events at the relay, the last `held` of them held back; then B
  // hosts the repository, whose announcement lists the relay.
  void start(std::vector<pn::Event> at_relay, std::size_t held, std::optional<std::string> notice = std::nullopt) {
    events = std::move(at_relay);
    std::set<pn::EventId> withheld;
    for (std::size_t i = events.size() - held; i < events.size(); ++i) withheld.insert(events[i].id);
    relay = std::make_unique<NegentropyFakeRelay>(events, withheld);
    if (notice) relay->notice_on_first_held_req(*notice);

    ASSERT_TRUE(b.start()) << b.output();
    const std::string failed = vesk::testing::publish_repository(b, owner, "repo", {&b}, {relay->url()});
    ASSERT_TRUE(failed.empty()) << failed << "\n" << b.output();
  }

  // Three issues, the last `held` of them held back.
  void start_with_issues(std::size_t held) {
    std::vector<pn::Event> issues;
    for (int i = 0; i < 3; ++i) issues.push_back(of_repo(1621, "bug " + std::to_string(i)));
    start(std::move(issues), held);
  }

  std::string relay_field() const { return "relay=\"" + relay->url() + "\""; }

  // B's hydration asked for all three, got the ones not held, retried the
  // rest in vain and handed them to recovery.
  void expect_handed_to_recovery(std::size_t held) {
    const std::string incomplete = "Negentropy sync incomplete - relay returned fewer events than requested";
    ASSERT_TRUE(b.shows(incomplete)) << b.output();
    const std::string first = line_with(b.output(), incomplete);
    EXPECT_NE(first.find(relay_field()), std::string::npos) << b.output();
    EXPECT_NE(first.find("requested_count=3 received_count=" + std::to_string(3 - held)), std::string::npos)
        << b.output();
    const std::string handed =
        "Negentropy residual retry made no progress; retaining NIP-77 and scheduling bounded missing-event recovery " +
        relay_field();
    ASSERT_TRUE(b.shows(handed)) << b.output();
    const std::string line = line_with(b.output(), handed);
    EXPECT_NE(line.find("missing_count=" + std::to_string(held) + " pending_recovery=" + std::to_string(held)),
              std::string::npos)
        << line;
    EXPECT_GE(relay->negentropy_sessions(), 1);
    // The hydration and its one retry.
    EXPECT_GE(relay->asked_for(events.back().id), 2);
    EXPECT_EQ(b.output().find("Historic reconciliation failed"), std::string::npos) << b.output();
  }

  bool on_b(const pn::Event& event) {
    RelayClient client(b.port());
    return client.ids(R"({"ids":[")" + event.id.hex() + R"("]})").size() == 1;
  }
};

// Of two held issues, one reaches B from elsewhere (published to B itself)
// and the tick's store check accounts for it without asking the relay; the
// relay then starts serving the other, and the next attempt fetches it
// through B's pipeline. Nothing else failed, so B's relay state is clean:
// Connected, with no promotion to make.
TEST(MissingEventRecoveryRig, HeldEventsAreRecoveredFromTheStoreAndFromTheRelay) {
  Scenario s;
  ASSERT_NO_FATAL_FAILURE(s.start_with_issues(2));
  ASSERT_NO_FATAL_FAILURE(s.expect_handed_to_recovery(2));
  const pn::Event& from_elsewhere = s.events[1];
  const pn::Event& from_relay = s.events[2];

  // A first attempt asks the relay by id and gets nothing.
  ASSERT_TRUE(s.b.shows("Retrying events missing from an incomplete historic sync batch " + s.relay_field() +
                        " attempt=1 requested=2"))
      << s.b.output();
  ASSERT_TRUE(s.b.shows("No missing events recovered - retry scheduled with backoff " + s.relay_field() +
                        " attempt=1 remaining=2"))
      << s.b.output();

  {
    RelayClient client(s.b.port());
    auto published = client.publish(from_elsewhere);
    ASSERT_TRUE(published.first) << published.second << "\n" << s.b.output();
  }
  ASSERT_TRUE(s.b.shows("Pending missing events accounted for by local storage or retained policy decisions " +
                        s.relay_field() + " satisfied=1"))
      << s.b.output();

  s.relay->release(from_relay.id);
  EXPECT_TRUE(s.b.shows("All events missing from historic sync fully recovered " + s.relay_field() +
                        " recovered=1 total_recovered=2 can_restore_health=true"))
      << s.b.output();
  EXPECT_TRUE(s.on_b(from_relay)) << s.b.output();
  const std::string series = "vesk_sync_hydration_events_total{relay=\"" + s.relay->url() + "\",phase=\"recovery\",";
  EXPECT_TRUE(s.b.metrics_show(series + "outcome=\"delivered\"} 1")) << s.b.metrics() << s.b.output();
  // The session's own processor sees the fetched event too; whichever of
  // the two stores it first, the attempt counts it once.
  const std::string body = s.b.metrics();
  const double stored =
      metric_value(body, series + "outcome=\"saved\"}") + metric_value(body, series + "outcome=\"duplicate\"}");
  EXPECT_EQ(stored, 1) << body;
  EXPECT_TRUE(s.b.metrics_show("vesk_sync_relay_connected{relay=\"" + s.relay->url() + "\"} 3"))
      << s.b.metrics() << s.b.output();
  EXPECT_EQ(s.b.output().find("Historic sync failures resolved - relay promoted to Connected"), std::string::npos)
      << s.b.output();

  EXPECT_EQ(s.b.stop(), 0) << s.b.output();
}

// An issue the relay never serves uses up its twelve attempts on the
// test-mode backoff (about 50 s): recovery gives it up, and the relay,
// Connected until then, is marked as having failed its historic sync.
TEST(MissingEventRecoveryRig, AnEventTheRelayNeverServesExpiresAndMarksTheRelay) {
  Scenario s;
  ASSERT_NO_FATAL_FAILURE(s.start_with_issues(1));
  ASSERT_NO_FATAL_FAILURE(s.expect_handed_to_recovery(1));
  const std::string connected = "vesk_sync_relay_connected{relay=\"" + s.relay->url() + "\"} ";
  EXPECT_TRUE(s.b.metrics_show(connected + "3")) << s.b.metrics() << s.b.output();

  EXPECT_TRUE(s.b.shows("Missing-event recovery expired after per-ID fetch budgets were exhausted - relay remains "
                        "ConnectedHistoricSyncFailures until daily sync " +
                            s.relay_field() + " remaining=1 attempts=12",
                        std::chrono::seconds(80)))
      << s.b.output();
  EXPECT_TRUE(s.b.metrics_show(connected + "4")) << s.b.metrics() << s.b.output();
  // The hydration, its retry and the twelve attempts.
  EXPECT_EQ(s.relay->asked_for(s.events.back().id), 14);
  EXPECT_EQ(s.b.process().child().count("Retrying events missing from an incomplete historic sync batch " +
                                         s.relay_field()),
            12u)
      << s.b.output();
  EXPECT_EQ(s.b.output().find("All events missing from historic sync fully recovered"), std::string::npos)
      << s.b.output();
  EXPECT_FALSE(s.on_b(s.events.back()));

  EXPECT_EQ(s.b.stop(), 0) << s.b.output();
}

// A retried hydration that cannot even be sent (the relay asked B to slow
// down just before) fails its batch: the relay ends its round as
// ConnectedHistoricSyncFailures while the id waits in recovery, whose
// fetches the same pause refuses. Once the event is in B's store after all,
// the store check accounts for it, and the relay, which failed in nothing
// else, is promoted to Connected.
TEST(MissingEventRecoveryRig, ARelayWhoseOnlyFailureIsRecoveredIsPromotedToConnected) {
  Scenario s;
  // A reply, not a root of the repository: B plans nothing new when it
  // arrives.
  ASSERT_NO_FATAL_FAILURE(s.start({s.of_repo(1622, "a reply")}, 1, "rate-limited: slow down"));
  const pn::Event& reply = s.events.front();
  ASSERT_TRUE(s.b.shows("Batch failed - will transition to ConnectedHistoricSyncFailures instead of Connected " +
                        s.relay_field()))
      << s.b.output();
  const std::string connected = "vesk_sync_relay_connected{relay=\"" + s.relay->url() + "\"} ";
  ASSERT_TRUE(s.b.metrics_show(connected + "4")) << s.b.metrics() << s.b.output();
  EXPECT_TRUE(s.b.shows("Missing-event recovery fetch failed " + s.relay_field() + " attempt=1")) << s.b.output();
  EXPECT_EQ(s.b.output().find("Negentropy residual retry made no progress"), std::string::npos) << s.b.output();

  {
    RelayClient client(s.b.port());
    auto published = client.publish(reply);
    ASSERT_TRUE(published.first) << published.second << "\n" << s.b.output();
  }
  EXPECT_TRUE(s.b.shows("Pending missing events accounted for by local storage or retained policy decisions " +
                        s.relay_field() + " satisfied=1"))
      << s.b.output();
  EXPECT_TRUE(s.b.shows("All events missing from historic sync fully recovered " + s.relay_field() +
                        " recovered=1 total_recovered=1 can_restore_health=true"))
      << s.b.output();
  EXPECT_TRUE(s.b.shows("Historic sync failures resolved - relay promoted to Connected " + s.relay_field()))
      << s.b.output();
  EXPECT_TRUE(s.b.metrics_show(connected + "3")) << s.b.metrics() << s.b.output();

  EXPECT_EQ(s.b.stop(), 0) << s.b.output();
}

}  // namespace
