// Fetch passes of the purgatory sync context against a local "remote": our
// own front door with its git route on 127.0.0.1, or a listener that never
// answers.
#include "src/purgatory/sync/context.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/async/runtime.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/relay/relay.hpp"
#include "src/git/commands.hpp"
#include "src/git/history.hpp"
#include "src/git/names.hpp"
#include "src/git/storage/local_git_storage.hpp"
#include "src/http/git/git_route.hpp"
#include "src/http/server.hpp"
#include "tests/platform/relay/test_store.hpp"
#include "tests/src/git/git_fixture.hpp"
#include "tests/src/purgatory/sync/loopback_remote.hpp"
#include "tests/support/front_door_server.hpp"
#include "tests/support/log_capture.hpp"

namespace vesk::purgatory::sync {
namespace {

namespace asio = boost::asio;
namespace pn = platform::nostr;
namespace pr = platform::relay;
using asio::ip::tcp;
using namespace std::chrono_literals;
using vesk::testing::git;
using vesk::testing::TempDir;
using testing::Local;
using testing::Remote;

// Well-formed object ids of forty hex digits; the tests rely on the remote having no such objects.
const std::string kAbsent1 = "1111111111111111111111111111111111111111";
const std::string kAbsent2 = "2222222222222222222222222222222222222222";
const std::string kAbsent3 = "3333333333333333333333333333333333333333";

// Non-global targets are allowed by default because the test remote listens on loopback, which the
// outbound policy would otherwise refuse. Each call builds a new context, so a test about what one
// pass remembers for the next must keep using the same one.
std::unique_ptr<RealSyncContext> context(const Local& local, bool allow_non_global = true,
                                         GitWatchdogTimings watchdog = {}) {
  SyncContextParts parts;
  parts.git_data_path = local.root.path;
  parts.allow_non_global_targets = allow_non_global;
  parts.watchdog = watchdog;
  return std::make_unique<RealSyncContext>(Purgatory(local.root.path.string()),
                                           std::make_shared<relay_test::TestStore>(), std::move(parts));
}

// Runs one pass to its end on a runtime of its own and blocks meanwhile, so the referenced path
// and URL outlive the coroutine. The runtime goes away after each call; what carries over between
// passes lives in the context.
FetchedOids fetch(RealSyncContext& ctx, const std::filesystem::path& repo, const std::string& url,
                  std::vector<std::string> oids, FetchRole role = FetchRole::Primary) {
  platform::async::Runtime rt(2);
  return rt.block_on(ctx.fetch_oids_with_role(repo, url, std::move(oids), role));
}

std::size_t count_refs(const std::filesystem::path& repo, std::string_view prefix) {
  auto refs = git::list_refs(repo);
  // ASSERT cannot be used in a function that returns a value. A failed listing is therefore
  // recorded here and then counted as empty, so a test that expects zero refs still fails.
  EXPECT_TRUE(refs.has_value());
  std::size_t n = 0;
  for (const auto& [name, oid] : refs.value_or(git::RefList{}))
    if (name.starts_with(prefix)) ++n;
  return n;
}

TEST(PurgatoryFetchPassTest, ThinViewGetsTipAndResidualObjectsIntoItsFamily) {
  Remote remote;
  Local local(true);
  auto ctx = context(local);
  // One id for each outcome: a tip the remote advertises, an object it has but no ref names, and
  // one it lacks.
  auto r = fetch(*ctx, local.view, remote.url(), {remote.tip, remote.unreferenced, kAbsent1});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  // An object the remote lacks does not fail the pass; it is left out of the result.
  EXPECT_EQ(*r, (std::vector<std::string>{remote.tip, remote.unreferenced}));
  auto c = ctx->last_pass_counts();
  // The 3 needed ids split into 1 advertised tip and 2 residual ones asked for by id. One of those
  // is missing, so 1 + 1 = 2 were fetched.
  EXPECT_EQ(c.needed, 3u);
  EXPECT_EQ(c.advertised_tips, 1u);
  EXPECT_EQ(c.residual_attempted, 2u);
  EXPECT_EQ(c.residual_missing, 1u);
  EXPECT_EQ(c.fetched, 2u);
  // The objects went into the family, which retains and advertises them.
  EXPECT_TRUE(git::oid_exists(local.family(), remote.tip));
  EXPECT_TRUE(git::oid_exists(local.family(), remote.unreferenced));
  // Both objects that arrived get a ref under each prefix in the family, while the view ends up
  // with no refs at all.
  EXPECT_EQ(count_refs(local.family(), "refs/quorl/retained/"), 2u);
  EXPECT_EQ(count_refs(local.family(), "refs/quorl/bases/"), 2u);
  EXPECT_EQ(count_refs(local.view, "refs/"), 0u);
}

// What a fetch cut short used to leave: the commit and its tree loose in the
// family, not the blob. The tip counts as missing, is fetched again and
// counts (and is retained) only once whole.
TEST(PurgatoryFetchPassTest, ATipHereWithoutItsBlobIsFetchedAgainAndCountsOnlyOnceWhole) {
  Remote remote;
  Local local(true);
  const std::string tree = git(remote.repo, {"rev-parse", remote.tip + "^{tree}"});
  for (const auto& oid : {remote.tip, tree}) {
    // A loose object lies in a directory named by the first two digits of its id, in a file named
    // by the rest. The copy throws if the source file is absent, so the remote must keep these
    // objects loose, not packed.
    const auto rel = std::filesystem::path(oid.substr(0, 2)) / oid.substr(2);
    std::filesystem::create_directories(local.family() / "objects" / oid.substr(0, 2));
    std::filesystem::copy_file(remote.repo / "objects" / rel, local.family() / "objects" / rel);
  }
  // The view sees the commit through its family, yet its history is incomplete. These two checks
  // prove the starting state: a test for mere existence would wrongly take the tip as present.
  ASSERT_TRUE(git::oid_exists(local.view, remote.tip));
  ASSERT_FALSE(git::history_complete(local.view, remote.tip));
  auto ctx = context(local);
  auto r = fetch(*ctx, local.view, remote.url(), {remote.tip});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, std::vector<std::string>{remote.tip});
  // The half-present tip is still counted as needed, so it was requested again and not skipped.
  EXPECT_EQ(ctx->last_pass_counts().needed, 1u);
  EXPECT_TRUE(git::history_complete(local.view, remote.tip));
  EXPECT_EQ(count_refs(local.family(), "refs/quorl/retained/"), 1u);
}

TEST(PurgatoryFetchPassTest, AFetchIntoTheFamilyItselfWritesUnderItsLeaseAndKeepsWhatCame) {
  // A repair of a family that no view serves fetches into the family.
  Remote remote;
  Local local(true);
  auto ctx = context(local);
  auto r = fetch(*ctx, local.family(), remote.url(), {remote.tip}, FetchRole::Integrity);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, std::vector<std::string>{remote.tip});
  // One object gives one ref under each prefix, just as when the fetch goes through a view.
  EXPECT_EQ(count_refs(local.family(), "refs/quorl/retained/"), 1u);
  EXPECT_EQ(count_refs(local.family(), "refs/quorl/bases/"), 1u);
}

TEST(PurgatoryFetchPassTest, StandaloneRepositoryFetchesIntoItselfWithoutInternalTips) {
  Remote remote;
  // With false, the local repository stands alone and has no family behind it.
  Local local(false);
  auto ctx = context(local);
  auto r = fetch(*ctx, local.view, remote.url(), {remote.tip});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, std::vector<std::string>{remote.tip});
  EXPECT_TRUE(git::oid_exists(local.view, remote.tip));
  // The object is in the repository, but neither internal refs nor any left by the fetch remain.
  EXPECT_EQ(count_refs(local.view, "refs/"), 0u);
}

TEST(PurgatoryFetchPassTest, ObjectsAlreadyPresentRunNothing) {
  Remote remote;
  Local local(false);
  auto ctx = context(local);
  ASSERT_TRUE(fetch(*ctx, local.view, remote.url(), {remote.tip}).has_value());
  // Nothing listens on port 9 of loopback: any command would fail.
  auto again = fetch(*ctx, local.view, "http://127.0.0.1:9/x/demo.git", {remote.tip});
  ASSERT_TRUE(again.has_value()) << again.error().display();
  // The result names the requested objects that are now present, not just those this pass fetched,
  // so an unreachable URL does no harm here.
  EXPECT_EQ(*again, std::vector<std::string>{remote.tip});
}

TEST(PurgatoryFetchPassTest, ResidualFetchesPerPassAndTheNotAvailableMemory) {
  Remote remote;
  {
    Local local(false);
    auto ctx = context(local);
    auto r = fetch(*ctx, local.view, remote.url(), {kAbsent1, kAbsent2, kAbsent3});
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // A remote that has none of the objects still gives a successful pass, with an empty list.
    EXPECT_TRUE(r->empty());
    // The primary role asks for at most two residual objects per pass, so the third id waits for a
    // later one.
    EXPECT_EQ(ctx->last_pass_counts().residual_attempted, 2u);
    EXPECT_EQ(ctx->last_pass_counts().residual_missing, 2u);

    // The same needed set again: what the remote said it lacks is skipped.
    ASSERT_TRUE(fetch(*ctx, local.view, remote.url(), {kAbsent1, kAbsent2, kAbsent3}).has_value());
    // The two ids found missing before are skipped, which leaves room to try the third: 2 + 1
    // covers all three.
    EXPECT_EQ(ctx->last_pass_counts().residual_skipped, 2u);
    EXPECT_EQ(ctx->last_pass_counts().residual_attempted, 1u);

    // Another needed set clears the URL's memory.
    ASSERT_TRUE(fetch(*ctx, local.view, remote.url(), {kAbsent1, kAbsent2}).has_value());
    // All three ids were remembered as missing by now, so zero skipped shows that the changed set
    // emptied the memory.
    EXPECT_EQ(ctx->last_pass_counts().residual_skipped, 0u);
    EXPECT_EQ(ctx->last_pass_counts().residual_attempted, 2u);
  }
  {
    Local local(false);
    // A new context has no memory of earlier passes, so all three ids are open to be tried.
    auto ctx = context(local);
    auto r = fetch(*ctx, local.view, remote.url(), {kAbsent1, kAbsent2, kAbsent3}, FetchRole::Integrity);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The integrity role is not held to two residual fetches and tries all three in one pass.
    EXPECT_EQ(ctx->last_pass_counts().residual_attempted, 3u);
  }
}

TEST(PurgatoryFetchPassTest, LoopbackTargetIsRefusedWithoutRunningGit) {
  vesk::testing::LogCapture logs;
  Local local(false);
  auto ctx = context(local, /*allow_non_global=*/false);
  auto r = fetch(*ctx, local.view, "http://127.0.0.1:9/x/demo.git", {kAbsent1});
  ASSERT_FALSE(r.has_value());
  // A policy refusal is not a deferral: it carries no wait after which the same target would be
  // accepted.
  EXPECT_FALSE(r.error().deferred.has_value());
  EXPECT_TRUE(r.error().display().starts_with(
      "outbound target policy rejected git fetch target http://127.0.0.1:9/x/demo.git: "))
      << r.error().display();
  EXPECT_EQ(logs.count("Rejecting event-directed git fetch target"), 1u);
  // The pass ended before its completion message, which agrees with the target being refused up
  // front.
  EXPECT_EQ(logs.count("Purgatory git fetch pass complete"), 0u);
}

TEST(PurgatoryFetchPassTest, SilentRemoteIsKilledAndFailsThePass) {
  // Accepts connections and never answers.
  asio::io_context ioc;
  // Port 0 lets the system pick a free port, which is read back below to build the URL.
  tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Accepted sockets are kept here because destroying one closes its connection, and Git would
  // then see a hang-up instead of silence.
  std::vector<tcp::socket> held;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    // A blocking accept would never notice the stop flag, and the join below would hang.
    acceptor.non_blocking(true);
    while (!stop) {
      boost::system::error_code ec;
      tcp::socket s(ioc);
      acceptor.accept(s, ec);
      if (!ec) held.push_back(std::move(s));
      std::this_thread::sleep_for(10ms);
    }
  });
  vesk::testing::LogCapture logs;
  Local local(false);
  // Short limits keep the test quick: 500 ms without activity, then 200 ms of grace for the
  // process group to end.
  GitWatchdogTimings fast;
  fast.inactivity_timeout = 500ms;
  fast.termination_grace = 200ms;
  auto ctx = context(local, true, fast);
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/x/demo.git";
  auto r = fetch(*ctx, local.view, url, {kAbsent1});
  // The thread is stopped and joined before the first ASSERT. A failing ASSERT returns from the
  // test, and destroying a thread that is still joinable terminates the whole program.
  stop = true;
  server.join();
  ASSERT_FALSE(r.has_value());
  // The pass stalls at listing the remote's refs, so the error names that command and the URL.
  EXPECT_TRUE(r.error().display().starts_with("git ls-remote failed for " + url)) << r.error().display();
  EXPECT_EQ(logs.count("Terminating inactive outbound purgatory Git process group"), 1u);
}

TEST(PurgatoryFetchPassTest, RepairWaitsOutABudgetDeferral) {
  Remote remote;
  Local local(false);
  auto ctx = context(local);
  // The remote's domain has just been rate limited... by a cooldown that
  // ends almost at once, so the repair sleeps (at least the floor) and retries.
  auto now = BudgetClock::now();
  // The cooldown is dated back so that it ends 300 ms from now: its start is now - cooldown + 300
  // ms. The budget's key is the bare host, without the port that the URL carries.
  ctx->budget().rate_limited_at("127.0.0.1", now - kRateLimitCooldown + 300ms);
  platform::async::Runtime rt(2);
  auto started = std::chrono::steady_clock::now();
  // This calls the repair entry point directly, since the helper above runs a single pass and
  // would not wait out a deferral.
  auto r = rt.block_on(ctx->fetch_missing_oids(local.view, remote.url(), {remote.tip}));
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, std::vector<std::string>{remote.tip});
  // Only about 300 ms of cooldown were left, but the sleep is never shorter than the floor, so the
  // floor is the bound to check.
  EXPECT_GE(std::chrono::steady_clock::now() - started, kMinimumDeferralWait);
}

TEST(PinningEntryTest, HostPortAndVettedAddresses) {
  // The first address is listed twice on purpose: the entry must name it once, in its first place.
  outbound::ResolvedTarget named{"git.example", 443, std::nullopt,
                                 {asio::ip::make_address("192.0.2.7"), asio::ip::make_address("2001:db8::1"),
                                  asio::ip::make_address("192.0.2.7")}};
  // Colons separate the fields, so an IPv6 address needs brackets to keep its own colons apart
  // from them.
  EXPECT_EQ(pinning_entry(named), "git.example:443:192.0.2.7,[2001:db8::1]");
  auto v6 = asio::ip::make_address("2001:db8::2");
  // When the host is itself an IPv6 literal, it is bracketed both as the name and as the address.
  outbound::ResolvedTarget literal{"2001:db8::2", 8080, v6, {v6}};
  EXPECT_EQ(pinning_entry(literal), "[2001:db8::2]:8080:[2001:db8::2]");
}

}  // namespace
}  // namespace vesk::purgatory::sync
