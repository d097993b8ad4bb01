/*
 * Checks the metrics of the sync code by registering them in a fresh registry, calling the
 * recording methods and searching the encoded text output for exact lines. Registration has to
 * come first, since it yields the object whose methods write the series. The tests follow a relay
 * from its first series to its removal, the category gauges through successive updates, and what
 * stays behind when a registration fails midway.
 */
#include "src/sync/support/metrics.hpp"

#include <gtest/gtest.h>

#include "src/metrics/text_format.hpp"

using vesk::metrics::Registry;
using vesk::sync::HealthState;
using vesk::sync::NaughtyCategory;
using vesk::sync::NaughtyEntry;
using vesk::sync::SyncMetrics;

namespace {

std::string text(const Registry& reg) { return vesk::metrics::encode_text(reg.gather()); }

// Newlines on both sides force a whole-line match, so a sample ending in "1" is not found in one
// ending in "10". A line at the very start of the output would not be found; samples come after
// their HELP and TYPE lines.
bool has(const Registry& reg, const std::string& line) {
  return text(reg).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

TEST(SyncMetrics, RegistersTheNineteenFamiliesInOrder) {
  // A registry that already holds one of the names: the families before it
  // stay registered and the error is returned.
  Registry taken;
  // Occupying the fourth name makes registration stop there. The two checks below then show that
  // vesk_sync_relay_status, registered before it, is taken, while vesk_sync_policy_refusals_total,
  // which comes after it, is still free. A failed registration is therefore not rolled back.
  ASSERT_TRUE(taken.register_collector(*vesk::metrics::GaugeFamily::build("vesk_sync_relay_failures", "x", {})));
  EXPECT_FALSE(SyncMetrics::register_(taken));
  EXPECT_FALSE(taken.register_collector(*vesk::metrics::GaugeFamily::build("vesk_sync_relay_status", "x", {})));
  EXPECT_TRUE(taken.register_collector(*vesk::metrics::GaugeFamily::build("vesk_sync_policy_refusals_total", "x", {})));

  Registry reg;
  auto m = SyncMetrics::register_(reg);
  ASSERT_TRUE(m);
  // The unlabelled families show at once, with their help texts and types.
  const auto t = text(reg);
  EXPECT_NE(t.find("# HELP vesk_sync_events_synced_total Total events synced (newly saved events only)\n"
                   "# TYPE vesk_sync_events_synced_total counter\nvesk_sync_events_synced_total 0\n"),
            std::string::npos);
  EXPECT_NE(t.find("# TYPE vesk_sync_relays_dead_total gauge\nvesk_sync_relays_dead_total 0\n"), std::string::npos);
  EXPECT_NE(t.find("vesk_sync_relays_tracked_total 0\n"), std::string::npos);
  EXPECT_NE(t.find("vesk_sync_relays_connected_total 0\n"), std::string::npos);
  // Nineteen names are taken.
  const char* names[] = {"vesk_sync_relay_connected", "vesk_sync_connection_attempts_total", "vesk_sync_relay_status",
                         "vesk_sync_relay_failures", "vesk_sync_policy_refusals_total", "vesk_sync_events_synced_total",
                         "vesk_sync_hydration_events_total", "vesk_sync_relays_tracked_total",
                         "vesk_sync_relays_connected_total", "vesk_sync_relays_dead_total",
                         "vesk_sync_retained_state_current", "vesk_sync_rejected_hot_cache_current",
                         "vesk_sync_rejected_hot_cache_hits_total", "vesk_sync_rejected_hot_cache_misses_total",
                         "vesk_sync_rejected_hot_cache_expired_total", "vesk_sync_rejected_cold_index_current",
                         "vesk_sync_rejected_cold_index_expired_total", "vesk_sync_rejected_invalidated_total",
                         "vesk_sync_naughty_relays_total"};
  // Registering a second family under a name already held fails, so each refusal proves that the
  // name exists. This also covers labelled families, which print nothing while they have no
  // series.
  for (const char* n : names) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(reg.register_collector(*vesk::metrics::GaugeFamily::build(n, "x", {})));
  }
  // Asking for a label set is enough to create its series, and with it the help text appears in
  // the output.
  m->relay_connected->with_labels({"wss://a"});
  EXPECT_NE(text(reg).find("# HELP vesk_sync_relay_connected Relay connection status (0=disconnected, 1=connecting, "
                           "2=syncing, 3=connected, 4=connected_historic_sync_failures)\n"),
            std::string::npos);
}

TEST(SyncMetrics, RelaySeriesFromRegistrationToForgetting) {
  Registry reg;
  auto m = *SyncMetrics::register_(reg);
  // The caller counts the tracked relay itself; set_relay_connected only writes the relay's own
  // gauge.
  m.relays_tracked_total->get().inc();
  m.set_relay_connected("wss://a", 0);
  EXPECT_TRUE(has(reg, "vesk_sync_relay_connected{relay=\"wss://a\"} 0"));
  // An attempt writes two things: the counter for its result and the connection gauge, which goes
  // to 1 on success and back to 0 on failure.
  m.record_connection_attempt("wss://a", true);
  EXPECT_TRUE(has(reg, "vesk_sync_relay_connected{relay=\"wss://a\"} 1"));
  EXPECT_TRUE(has(reg, "vesk_sync_connection_attempts_total{relay=\"wss://a\",result=\"success\"} 1"));
  m.record_connection_status("wss://a", 2);
  EXPECT_TRUE(has(reg, "vesk_sync_relay_connected{relay=\"wss://a\"} 2"));
  // The help text lists values 0 to 4 only, yet the method does not clamp or reject a 5.
  m.record_connection_status("wss://a", 5);  // Disconnecting is written as given
  EXPECT_TRUE(has(reg, "vesk_sync_relay_connected{relay=\"wss://a\"} 5"));
  m.record_connection_attempt("wss://a", false);
  EXPECT_TRUE(has(reg, "vesk_sync_relay_connected{relay=\"wss://a\"} 0"));
  m.record_health_state("wss://a", HealthState::Healthy);
  EXPECT_TRUE(has(reg, "vesk_sync_relay_status{relay=\"wss://a\"} 1"));
  m.record_health_state("wss://a", HealthState::PolicyLimited);
  EXPECT_TRUE(has(reg, "vesk_sync_relay_status{relay=\"wss://a\"} 6"));
  m.record_policy_refusal("wss://a", "filter_count");
  m.record_policy_refusal("wss://a", "filter_count");
  EXPECT_TRUE(has(reg, "vesk_sync_policy_refusals_total{relay=\"wss://a\",category=\"filter_count\"} 2"));
  // A count of zero must not create the series, otherwise the family name would show up in the
  // output.
  m.record_hydration_events("wss://a", "stream", "saved", 0);
  EXPECT_EQ(text(reg).find("vesk_sync_hydration_events_total"), std::string::npos);
  m.record_hydration_events("wss://a", "recovery", "delivered", 3);
  EXPECT_TRUE(has(reg, "vesk_sync_hydration_events_total{relay=\"wss://a\",phase=\"recovery\",outcome=\"delivered\"} 3"));
  m.set_retained_state("pending_batches", 7);
  EXPECT_TRUE(has(reg, "vesk_sync_retained_state_current{class=\"pending_batches\"} 7"));

  m.relays_tracked_total->get().inc();
  m.set_relay_connected("wss://b", 0);
  // Two relays were counted, so the expected 1 afterwards shows that forgetting also lowers the
  // tracked gauge by one. Only the gauges of the named relay go; the other relay's series is
  // untouched.
  m.forget_relay("wss://a");
  const auto t = text(reg);
  EXPECT_EQ(t.find("vesk_sync_relay_connected{relay=\"wss://a\"}"), std::string::npos);
  EXPECT_EQ(t.find("vesk_sync_relay_status{relay=\"wss://a\"}"), std::string::npos);
  EXPECT_TRUE(has(reg, "vesk_sync_relay_connected{relay=\"wss://b\"} 0"));
  EXPECT_TRUE(has(reg, "vesk_sync_relays_tracked_total 1"));
  // Counters of the relay stay; forgetting an unknown relay removes nothing.
  EXPECT_TRUE(has(reg, "vesk_sync_policy_refusals_total{relay=\"wss://a\",category=\"filter_count\"} 2"));
  m.forget_relay("wss://never");
  EXPECT_TRUE(has(reg, "vesk_sync_relay_connected{relay=\"wss://b\"} 0"));
}

TEST(SyncMetrics, NaughtyListExportsEveryCategory) {
  Registry reg;
  auto m = *SyncMetrics::register_(reg);
  // An empty list still writes a zero for each of the three categories, so the series exist before
  // the first bad relay is found.
  m.update_naughty_list({});
  for (const char* c : {"dns_lookup_failed", "tls_certificate_invalid", "protocol_error"})
    EXPECT_TRUE(has(reg, std::string("vesk_sync_naughty_relays_total{category=\"") + c + "\"} 0")) << c;
  NaughtyEntry dns;
  dns.category = NaughtyCategory::DnsLookupFailed;
  NaughtyEntry tls;
  tls.category = NaughtyCategory::TlsCertificateInvalid;
  // The map is counted by category: two DNS entries and one TLS entry give 2, 1 and 0.
  m.update_naughty_list({{"wss://a", dns}, {"wss://b", dns}, {"wss://c", tls}});
  EXPECT_TRUE(has(reg, "vesk_sync_naughty_relays_total{category=\"dns_lookup_failed\"} 2"));
  EXPECT_TRUE(has(reg, "vesk_sync_naughty_relays_total{category=\"tls_certificate_invalid\"} 1"));
  EXPECT_TRUE(has(reg, "vesk_sync_naughty_relays_total{category=\"protocol_error\"} 0"));
  // Each update replaces the former counts instead of adding to them, so a category with no
  // entries left falls back to 0.
  m.update_naughty_list({{"wss://c", tls}});
  EXPECT_TRUE(has(reg, "vesk_sync_naughty_relays_total{category=\"dns_lookup_failed\"} 0"));
  // Copies write the same series.
  SyncMetrics copy = m;
  // The copy holds handles to the same families, so an increment through it is visible in the
  // registry that the first object was registered with.
  copy.events_synced_total->get().inc();
  EXPECT_TRUE(has(reg, "vesk_sync_events_synced_total 1"));
}
