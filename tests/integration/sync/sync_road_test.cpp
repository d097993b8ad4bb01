// The road of a new repository over real servers: B boots from A, its
// bootstrap relay, and ends A's Syncing round; a repository announced on A
// for A and B, its git data pushed to A only, reaches B through B's
// purgatory fetch and clones from B; once that work settles B retains no
// sync state, and B restarted on its address restores its refused-events
// index and catches up with what A took while B was down.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "support/eventually.hpp"
#include "support/git_work.hpp"
#include "support/relay_client.hpp"
#include "support/signed_event.hpp"
#include "support/sync_rig.hpp"

namespace {

namespace pn = platform::nostr;
using vesk::testing::RelayClient;
using vesk::testing::RigServer;
using vesk::testing::SyncRig;
using vesk::testing::sign;

// The time of the log line that holds `at`: its leading
// "YYYY-MM-DDTHH:MM:SS.ffffffZ", in seconds since the epoch.
double logged_at(const std::string& out, std::size_t at) {
  const auto begin = out.rfind('\n', at) == std::string::npos ? 0 : out.rfind('\n', at) + 1;
  std::tm tm{};
  int micros = 0;
  if (std::sscanf(out.c_str() + begin, "%4d-%2d-%2dT%2d:%2d:%2d.%6dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(::timegm(&tm)) + micros / 1e6;
}

// Whether every one of `lines` is a line of each /metrics body for at
// least `span` on end, polling until `timeout`. A span longer than the
// checker's 2 s period takes in one publication made after the wait began.
bool metrics_hold_all(RigServer& server, const std::vector<std::string>& lines, std::chrono::milliseconds span,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<std::chrono::steady_clock::time_point> since;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    const std::string body = "\n" + server.metrics();
    bool all = true;
    for (const auto& line : lines) all = all && body.find("\n" + line + "\n") != std::string::npos;
    if (!all) since.reset();
    else if (!since) since = now;
    else if (now - *since >= span) return true;
    if (now >= deadline) return false;
    ::usleep(100 * 1000);
  }
}

// Whether `server` serves every one of `ids`, polling until `timeout`.
bool serves(RigServer& server, const std::vector<std::string>& ids, std::chrono::milliseconds timeout) {
  std::string filter = R"({"ids":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) filter += (i ? ",\"" : "\"") + ids[i] + "\"";
  filter += "]}";
  RelayClient client(server.port());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (client.ids(filter).size() == ids.size()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(100 * 1000);
  }
}

std::string everything(SyncRig& rig) {
  return "--- A ---\n" + rig.a.output() + "\n--- B ---\n" + rig.b.output() + "\n--- B metrics ---\n" +
         rig.b.metrics();
}

// A and B running, B bootstrapped from A; a repository announced on A
// for A and B, its state and one commit pushed to A with stock git.
struct Road {
  SyncRig rig;
  pn::Keys owner = pn::Keys::generate();
  std::string identifier = "repo";
  pn::Event announcement;
  std::string tip;

  std::string a_relay() const { return rig.a.relay_url(); }
  std::string clone_url(const RigServer& server) const {
    return "http://" + server.address() + "/" + pn::encode_npub(owner.public_key()) + "/" + identifier + ".git";
  }
  std::string coordinate() const { return "30617:" + owner.public_key().hex() + ":" + identifier; }

  void boot() {
    ASSERT_TRUE(rig.a.start()) << rig.a.output();
    ASSERT_TRUE(rig.b.start(SyncRig::bootstrap_from(rig.a))) << rig.b.output();
  }

  // The repository of `owner`, listing A and B.
  void host_on_a() { host_on_a(owner, identifier, {&rig.a, &rig.b}, announcement, tip); }

  // A repository of `keys` whose announcement lists `servers`, accepted on
  // A: the announcement and its state published there, one commit pushed.
  void host_on_a(const pn::Keys& keys, const std::string& id, const std::vector<const RigServer*>& servers,
                 pn::Event& announced, std::string& pushed) {
    const auto work = rig.a.process().dir() / ("work-" + id);
    vesk::testing::init_work_tree(work);
    pushed = vesk::testing::commit(work, "first");
    announced = vesk::testing::announcement_listing(keys, id, servers);
    const auto state = sign(keys, 30618, {{"d", id}, {"refs/heads/main", pushed}});
    const std::string failed = vesk::testing::host_repository(rig.a, keys, id, announced, state, work);
    ASSERT_TRUE(failed.empty()) << failed << "\n" << rig.a.output();
  }
};

// A holds nothing, so B's fresh start on A ends its batches at once; A
// stays Syncing (2) through the completion check's full delay, test mode
// or not, and then is Connected (3).
TEST(SyncRoad, TheBootstrapRelaysSyncingRoundEndsAsConnectedAfterTheCompletionDelay) {
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.boot());
  const std::string relay = road.a_relay();
  const std::string metric = "vesk_sync_relay_connected{relay=\"" + relay + "\"} ";
  ASSERT_TRUE(road.rig.b.metrics_show(metric + "2")) << everything(road.rig);

  const std::string complete = "Historic sync complete - transitioned to Connected status relay=\"" + relay + "\"";
  EXPECT_TRUE(road.rig.b.shows(complete)) << everything(road.rig);
  EXPECT_TRUE(road.rig.b.metrics_show(metric + "3")) << everything(road.rig);
  EXPECT_EQ(road.rig.b.process().child().count(complete), 1u) << road.rig.b.output();

  // The move waits out the delay after a batch confirmation with none
  // pending: at least 6 s after the round's first, and soon after 6 s from
  // its last.
  const std::string out = road.rig.b.output();
  const auto moved = out.find(complete);
  ASSERT_NE(moved, std::string::npos);
  const std::string confirmed = "Batch confirmed - items moved from pending to confirmed relay=\"" + relay + "\"";
  const auto first = out.find(confirmed);
  const auto last = out.rfind(confirmed, moved);
  ASSERT_TRUE(first != std::string::npos && first < moved) << out;
  // (Log times are wall-clock, the delay is not: a little slack.)
  EXPECT_GE(logged_at(out, moved) - logged_at(out, first), 5.95) << out;
  EXPECT_LT(logged_at(out, moved) - logged_at(out, last), 9.0) << out;

  EXPECT_EQ(road.rig.b.stop(), 0) << road.rig.b.output();
  EXPECT_EQ(road.rig.a.stop(), 0) << road.rig.a.output();
}

// B holds the announcement that lists it until its git data is there;
// B's purgatory fetch takes it from A's clone URL, promotes the
// announcement, and B serves the commit to stock git.
TEST(SyncRoad, ARepositoryPushedToAReachesBThroughItsPurgatoryFetchAndClonesFromB) {
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.boot());
  const std::string relay = road.a_relay();
  ASSERT_TRUE(road.rig.b.shows("Extended core live coverage with minimum churn relay=\"" + relay + "\""))
      << everything(road.rig);

  ASSERT_NO_FATAL_FAILURE(road.host_on_a());
  const auto pushed = std::chrono::steady_clock::now();
  const std::string id = road.announcement.id.hex();
  EXPECT_TRUE(road.rig.b.shows("Accepted announcement to purgatory: " + id)) << everything(road.rig);
  EXPECT_TRUE(road.rig.b.shows("Purgatory git fetch pass complete url=\"" + road.clone_url(road.rig.a) + "\"",
                               std::chrono::seconds(15)))
      << everything(road.rig);
  EXPECT_TRUE(road.rig.b.shows("Promoted announcement from purgatory to database identifier=\"" +
                                   road.identifier + "\" event_id=\"" + id + "\"",
                               std::chrono::seconds(15)))
      << everything(road.rig);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      pushed + std::chrono::seconds(15) - std::chrono::steady_clock::now());
  EXPECT_TRUE(serves(road.rig.b, {id}, std::max(left, std::chrono::milliseconds(0)))) << everything(road.rig);
  EXPECT_LT(std::chrono::steady_clock::now() - pushed, std::chrono::seconds(15)) << everything(road.rig);
  // The pass saves the announcement before it checks the state's history
  // and moves the branches: the clone comes once B advertises main.
  auto advertised = [&] {
    auto listed = vesk::testing::git(road.rig.b.process().dir(),
                                     {"ls-remote", road.clone_url(road.rig.b), "refs/heads/main"});
    return listed.ok && listed.out.starts_with(road.tip);
  };
  EXPECT_TRUE(vesk::testing::eventually(advertised, std::chrono::seconds(15))) << everything(road.rig);

  const auto into = road.rig.b.process().dir() / "clone";
  auto cloned =
      vesk::testing::git(road.rig.b.process().dir(), {"clone", "--quiet", road.clone_url(road.rig.b), into.string()});
  ASSERT_TRUE(cloned.ok) << cloned.err << "\n" << everything(road.rig);
  EXPECT_EQ(vesk::testing::must_git(into, {"rev-parse", "refs/remotes/origin/main"}), road.tip);
  std::ifstream file(into / "file.txt");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "first\n");

  EXPECT_EQ(road.rig.b.stop(), 0) << road.rig.b.output();
  EXPECT_EQ(road.rig.a.stop(), 0) << road.rig.a.output();
}

// Once the road's batches are confirmed and A's round ended, B keeps no
// batch, subscription, queued attempt or active probe. B stopped and
// started again on its port restores its refused-events index, and the
// issue and reply A took meanwhile reach B.
TEST(SyncRoad, BSettlesToNoRetainedStateAndARestartRestoresItsIndexAndCatchesUp) {
  Road road;
  ASSERT_NO_FATAL_FAILURE(road.boot());
  const std::string relay = road.a_relay();
  ASSERT_TRUE(road.rig.b.shows("Extended core live coverage with minimum churn relay=\"" + relay + "\""))
      << everything(road.rig);
  ASSERT_NO_FATAL_FAILURE(road.host_on_a());
  ASSERT_TRUE(road.rig.b.shows("Promoted announcement from purgatory to database identifier=\"" + road.identifier,
                               std::chrono::seconds(30)))
      << everything(road.rig);
  // An announcement of a repository A alone carries: B refuses it, and
  // its refused-events index keeps it.
  pn::Event refused;
  std::string refused_tip;
  ASSERT_NO_FATAL_FAILURE(road.host_on_a(pn::Keys::generate(), "elsewhere", {&road.rig.a}, refused, refused_tip));
  const std::string rejected = "Event rejected by write policy event_id=\"" + refused.id.hex() + "\"";
  ASSERT_TRUE(road.rig.b.shows(rejected)) << everything(road.rig);
  const std::string cold = "vesk_sync_rejected_cold_index_current{event_type=\"announcement\"}";
  const double kept = vesk::testing::metric_value(road.rig.b.metrics(), cold);
  EXPECT_GE(kept, 1) << road.rig.b.metrics();
  // The promoted repository is B's own now: A is asked for it in full.
  ASSERT_TRUE(road.rig.b.process().child().wait_until(
      [&](const std::string& out) {
        const std::string line = "Batch confirmed - items moved from pending to confirmed relay=\"" + relay + "\"";
        for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) {
          const auto end = out.find('\n', at);
          if (out.substr(at, end - at).find("full_repos_confirmed=1") != std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(30)))
      << everything(road.rig);

  const auto retained = [](const char* state_class) {
    return std::string("vesk_sync_retained_state_current{class=\"") + state_class + "\"} 0";
  };
  EXPECT_TRUE(metrics_hold_all(road.rig.b,
                               {"vesk_sync_relay_connected{relay=\"" + relay + "\"} 3", retained("pending_batches"),
                                retained("pending_subscriptions"), retained("queued_connection_attempts"),
                                retained("mailbox_probe_active")},
                               std::chrono::milliseconds(2500), std::chrono::seconds(40)))
      << everything(road.rig);

  ASSERT_EQ(road.rig.b.stop(), 0) << road.rig.b.output();
  const auto bob = pn::Keys::generate();
  const auto issue = sign(bob, 1621, {{"a", road.coordinate()}, {"subject", "bug"}});
  const auto reply = sign(road.owner, 1622, {{"e", issue.id.hex()}, {"a", road.coordinate()}});
  {
    RelayClient on_a(road.rig.a.port());
    for (const auto* event : {&issue, &reply}) {
      auto sent = on_a.publish(*event);
      ASSERT_TRUE(sent.first) << sent.second << "\n" << road.rig.a.output();
    }
  }

  const auto from = road.rig.b.output().size();
  ASSERT_TRUE(road.rig.b.rebind());
  ASSERT_TRUE(road.rig.b.start(SyncRig::bootstrap_from(road.rig.a))) << road.rig.b.output();
  EXPECT_TRUE(road.rig.b.process().child().wait_until(
      [&](const std::string& out) {
        return out.find("Restored rejected events index from disk", from) != std::string::npos;
      },
      std::chrono::seconds(10)))
      << road.rig.b.output().substr(from);
  // What B refused before is known as refused from the start: B's
  // reconciliation of A's announcements leaves it out instead of fetching
  // and refusing it again.
  EXPECT_TRUE(road.rig.b.metrics_show(cold + " " + std::to_string(static_cast<long long>(kept))))
      << road.rig.b.metrics();
  EXPECT_TRUE(road.rig.b.process().child().wait_until(
      [&](const std::string& out) {
        return out.find("Generic filter (announcements) historic sync complete - announcements_synced set to true "
                        "relay=\"" + relay + "\"",
                        from) != std::string::npos;
      },
      std::chrono::seconds(20)))
      << road.rig.b.output().substr(from);
  EXPECT_TRUE(serves(road.rig.b, {road.announcement.id.hex(), issue.id.hex(), reply.id.hex()},
                     std::chrono::seconds(30)))
      << everything(road.rig);
  EXPECT_EQ(road.rig.b.output().find(rejected, from), std::string::npos) << road.rig.b.output().substr(from);

  EXPECT_EQ(road.rig.b.stop(), 0) << road.rig.b.output();
  EXPECT_EQ(road.rig.a.stop(), 0) << road.rig.a.output();
}

}  // namespace
