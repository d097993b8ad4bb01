// Choosing clone URLs and the sync pass over them: the hedge timeline with a
// hand-moved clock, promotion once per id, and one real fetch from a git
// server on loopback.
#include "src/purgatory/sync/fetch.hpp"

#include <gtest/gtest.h>

#include "src/git/commands.hpp"
#include "src/purgatory/sync/context.hpp"
#include "src/purgatory/sync/throttle.hpp"
#include "tests/platform/relay/test_store.hpp"
#include "tests/src/purgatory/sync/fake_sync_context.hpp"
#include "tests/src/purgatory/sync/loopback_remote.hpp"
#include "tests/src/purgatory/sync/sync_test_support.hpp"

namespace vesk::purgatory::sync {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using functions::RepositoryFetchOutcome;
using testing::FakeSyncContext;
using testing::FixedNaughtyList;
using testing::ManagerFixture;
using Plan = FakeSyncContext::FetchPlan;
using Strings = std::vector<std::string>;

const std::string X = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// The three A URLs share one domain, so they share one throttle and cannot hedge for each other;
// B1 supplies the second domain. A3 uses plain http, which a pass accepts as well.
const std::string A1 = "https://a.example/r1.git", A2 = "https://a.example/r2.git", A3 = "http://a.example/r3.git";
const std::string B1 = "https://b.example/r1.git";

// Selection and passes run against the scripted context. Delays are measured on a clock that the
// tests advance by hand, while short real sleeps just give the other coroutines time to act.
struct FetchFixture : ManagerFixture {
  std::shared_ptr<ThrottleManager> m = manager(kFetchPassesInFlight, kFetchPassStartsPerWindow);
  // Held through the base type so that a test can put a derived context in its place before
  // calling next_url or pass.
  std::shared_ptr<FakeSyncContext> ctx = std::make_shared<FakeSyncContext>(tree.root.path);

  std::optional<std::string> next_url(const std::string& id, std::set<std::string> tried = {},
                                      const vesk::sync::NaughtyList* naughty = nullptr,
                                      std::optional<std::string> domain = std::nullopt) {
    return rt.block_on(functions::sync_identifier_next_url(*ctx, id, std::move(tried), *m, naughty, std::move(domain)));
  }
  RepositoryFetchOutcome pass(Strings urls, const std::string& id = "r") {
    return rt.block_on(functions::sync_identifier_from_urls(std::move(urls), ctx, id, m));
  }
  // Runs `body` while a pass over `urls` runs beside it; returns its outcome.
  template <class Body>
  RepositoryFetchOutcome pass_with(Strings urls, Body body) {
    // The coroutine reads its captures from this temporary closure. The closure lives until the
    // full expression ends, and block_on returns only after the coroutine has finished, so the
    // captures outlast it.
    return rt.block_on([&]() -> asio::awaitable<RepositoryFetchOutcome> {
      auto ex = co_await asio::this_coro::executor;
      auto running = testing::spawn(ex, functions::sync_identifier_from_urls(urls, ctx, "r", m));
      co_await body();
      // EXPECT rather than ASSERT: a fatal assertion uses a plain return, which is not allowed in
      // a coroutine.
      EXPECT_TRUE(co_await testing::eventually([&] { return running.done->load(); }));
      // With no result, the default outcome makes the test fail on its own expectations instead of
      // reading an empty optional.
      co_return running.value->value_or(RepositoryFetchOutcome{});
    }());
  }
  // Fills the domain's in-flight limit without holding permits.
  void fill_domain(const std::string& domain) {
    m->with_throttle(domain, [&](DomainThrottle& t) {
      // Takes starts until the throttle refuses one. Nothing gives them back by itself, so the
      // domain stays busy until a test releases it.
      while (t.try_start_request(clock->now())) {
      }
    });
  }
  // A plain function, so no braced temporary stands in a co_await operand
  // (g++ 12 destroys those twice).
  template <class... U>
  asio::awaitable<bool> fetched_are(const U&... urls) {
    return wait_fetched(Strings{urls...});
  }
  asio::awaitable<bool> wait_fetched(Strings want) {
    // Compares the whole list, order included, so an extra or misplaced fetch makes this return
    // false after the waiting time.
    co_return co_await testing::eventually([&] { return ctx->fetched_urls() == want; });
  }
};

TEST(NextUrlSelection, StopsBeforeReadingDataWhenNothingIsPendingOrNeeded) {
  FetchFixture f;
  f.ctx->add_repo("r", {A1});
  f.ctx->set_pending("r", false);
  EXPECT_EQ(f.next_url("r"), std::nullopt);
  EXPECT_TRUE(f.logs.has_message("No pending events - skipping URL selection"));
  // The explicit empty set replaces the made-up id that add_repo would otherwise need.
  f.ctx->add_repo("n", {A1}, {});
  EXPECT_EQ(f.next_url("n"), std::nullopt);
  EXPECT_TRUE(f.logs.has_message("No OIDs needed - sync is complete"));
  // Has to stand before the next case, whose failing read is counted. Zero here shows that pending
  // events and needed ids are both checked before the repository data is read.
  EXPECT_EQ(f.ctx->data_reads(), 0);

  f.ctx->add_repo("e", {A1});
  f.ctx->set_data_error("e", true);
  EXPECT_EQ(f.next_url("e"), std::nullopt);
  EXPECT_EQ(f.logs.matching("DEBUG Failed to fetch repository data identifier=e error=database unavailable").size(), 1u);
}

TEST(NextUrlSelection, OwnServerAndOtherSchemesAreNeverOffered) {
  FetchFixture f;
  f.ctx->set_own_domain("own.example");
  // The second URL differs in letter case and in the dot ending the host name; both spellings have
  // to be recognised as the own domain.
  f.ctx->add_repo("r", {"https://own.example/npub1x/r.git", "https://OWN.example./npub1x/r.git"});
  EXPECT_EQ(f.next_url("r"), std::nullopt);
  EXPECT_TRUE(f.logs.has_message("No clone URLs available (after filtering our domain)"));

  f.ctx->add_repo("s", {"ssh://git@a.example/r.git", "git://b.example/r.git", "HTTPS://c.example/r.git"});
  EXPECT_EQ(f.next_url("s"), std::nullopt);
  // Clone URLs of held pull requests are candidates as well.
  f.ctx->set_pr_urls("s", {A1});
  EXPECT_EQ(f.next_url("s"), A1);
  EXPECT_EQ(f.next_url("s", {A1}), std::nullopt);
}

TEST(NextUrlSelection, ThrottledAndNaughtyDomainsAreSkippedUnlessTheDomainIsGiven) {
  FetchFixture f;
  f.ctx->add_repo("r", {A1, A2, B1});
  FixedNaughtyList naughty({"b.example"});
  // A tried URL rules out itself, not its domain: with A1 tried, A2 on the same host is next.
  EXPECT_EQ(f.next_url("r", {A1}, &naughty), A2);
  // What is left is B1, and its domain is on the list.
  EXPECT_EQ(f.next_url("r", {A1, A2}, &naughty), std::nullopt);
  EXPECT_TRUE(f.logs.has_message("Domain is on git naughty list - skipping"));
  // A domain given: answered with its first untried URL, naughty or not.
  EXPECT_EQ(f.next_url("r", {}, &naughty, "b.example"), B1);
  EXPECT_EQ(f.next_url("r", {B1}, &naughty, "b.example"), std::nullopt);
  EXPECT_EQ(f.next_url("r", {}, &naughty, "c.example"), std::nullopt);

  f.fill_domain("a.example");
  // No naughty list is passed here, so B1 may be offered once the full a.example is passed over.
  EXPECT_EQ(f.next_url("r"), B1);
  EXPECT_EQ(f.next_url("r", {B1}), std::nullopt);
  // Each of the two selections above met two untried URLs on the full domain, yet together they
  // log two lines, not four: the message comes per domain, not per URL.
  EXPECT_EQ(f.logs.matching("DEBUG Domain is throttled - skipping identifier=r domain=a.example").size(), 2u);
  // Naming the domain also skips the throttle check: a.example is still full and A2 is returned.
  EXPECT_EQ(f.next_url("r", {A1}, &naughty, "a.example"), A2);
}

TEST(NextUrlSelection, BusyDomainsWithUntriedUrlsForTheQueue) {
  FetchFixture f;
  const std::string C1 = "https://c.example/r.git", D1 = "https://d.example/r.git";
  f.ctx->add_repo("r", {A1, A2, B1, C1, D1, "ssh://e.example/r.git"});
  FixedNaughtyList naughty({"c.example"});
  for (auto d : {"a.example", "b.example", "c.example"}) f.fill_domain(d);
  auto busy = f.rt.block_on(
      functions::get_throttled_domains_with_untried_urls(*f.ctx, "r", {A1, B1, D1}, *f.m, &naughty));
  // a: busy with A2 untried; b: busy but all tried; c: naughty; d: not busy.
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].domain, "a.example");
  // The tried set is cut down to the domain's own URLs: of A1, B1 and D1, only A1 remains.
  EXPECT_EQ(busy[0].tried_urls, std::set<std::string>{A1});
  f.ctx->set_data_error("r", true);
  // Unreadable repository data gives an empty list, not an error.
  EXPECT_TRUE(f.rt.block_on(functions::get_throttled_domains_with_untried_urls(*f.ctx, "r", {}, *f.m, &naughty))
                  .empty());
}

TEST(SyncPass, StopsBeforeTheFirstFetch) {
  struct Case {
    const char* name;
    std::function<void(FakeSyncContext&)> setup;
    Strings urls;
    const char* message;  // nullptr: none
  };
  // Each setup runs after a normal repository has been added and spoils one condition. The last
  // case leaves the repository intact and passes URLs from which no domain can be taken.
  const Case cases[] = {
      {"repository data unavailable", [](auto& c) { c.set_data_error("r", true); }, {A1},
       "Failed to fetch repo data"},
      {"no local repository", [](auto& c) { c.set_has_target("r", false); }, {A1}, "No target repo found"},
      {"nothing needed", [](auto& c) { c.add_repo("r", {A1}, {}); }, {A1}, "No OIDs needed - nothing to fetch"},
      {"no URL with a domain", [](auto&) {}, {"ssh://a.example/r.git", "file:///tmp/r.git"}, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh fixture per case keeps the log lines and fetch records of one case out of the next.
    FetchFixture f;
    f.ctx->add_repo("r", {A1});
    c.setup(*f.ctx);
    auto out = f.pass(c.urls);
    EXPECT_TRUE(out.tried_urls.empty()) << c.name;
    EXPECT_EQ(out.newly_processed, 0u) << c.name;
    EXPECT_TRUE(f.ctx->fetched_urls().empty()) << c.name;
    // Where no message is expected, the total number of log lines must equal the number of
    // start-up lines from the manager, so the pass itself logged nothing.
    if (c.message) EXPECT_TRUE(f.logs.has_message(c.message)) << c.name;
    else EXPECT_EQ(f.logs.count(""), f.logs.count("Configured resource-aware")) << c.name;
  }
}

TEST(SyncPass, APrimaryEndingWithinTheDelayEndsThePassEvenWithNothing) {
  FetchFixture f;
  f.ctx->add_repo("r", {A1, B1});
  f.ctx->plan(A1, Plan{{}, /*fail=*/true});
  // The clock is not moved during this pass, so the hedge delay cannot run out before the primary
  // fails.
  auto out = f.pass({A1, B1});
  // B1 was on offer but is not tried: a primary that ends before the delay closes the pass, and
  // another round is left to the caller.
  EXPECT_EQ(out.tried_urls, Strings{A1});
  EXPECT_EQ(out.newly_processed, 0u);
  auto failed = f.logs.matching("DEBUG Fetch failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0], "DEBUG Fetch failed url=" + A1 + " error=remote hung up unexpectedly");
  EXPECT_EQ(f.ctx->roles(), std::vector<FetchRole>{FetchRole::Primary});
}

TEST(SyncPass, ASlowPrimaryWithoutAnotherDomainIsAwaitedAlone) {
  FetchFixture f;
  f.ctx->add_repo("r", {A1, A2}, {X});
  f.ctx->plan(A1, Plan{{X}, false, /*hold=*/true});
  auto out = f.pass_with({A1, A2}, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await f.fetched_are(A1));
    // One second past the 30 s delay. A hedge would be due, but A2 is on the primary's own domain
    // and does not qualify.
    f.clock->advance(31s);
    // Real time, unlike the line above: it gives an unwanted second fetch the chance to show up
    // before the check.
    co_await platform::async::sleep_for(20ms);
    EXPECT_EQ(f.ctx->fetched_urls(), Strings{A1});
    f.ctx->release(A1);
  });
  EXPECT_EQ(out.tried_urls, Strings{A1});
  EXPECT_EQ(out.newly_processed, 1u);
}

// A1 runs long, B1 hedges and brings nothing, A1 then brings nothing too:
// A2 is the fallback and brings the object.
TEST(SyncPass, HedgeThenFallbackTimeline) {
  FetchFixture f;
  f.ctx->add_repo("r", {A1, A2, B1}, {X});
  // B1 has no plan at all, so as the hedge it succeeds at once with nothing.
  f.ctx->plan(A1, Plan{{}, false, /*hold=*/true});
  f.ctx->plan(A2, Plan{{X}});
  auto out = f.pass_with({A1, A2, B1}, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await f.fetched_are(A1));
    // One second short of the delay, so the hedge must not have started yet.
    f.clock->advance(29s);
    co_await platform::async::sleep_for(20ms);
    EXPECT_EQ(f.ctx->fetched_urls(), Strings{A1});
    // 29 s and 1 s make exactly 30 s, which is enough: the hedge starts on reaching the delay, not
    // after passing it.
    f.clock->advance(1s);
    EXPECT_TRUE(co_await f.fetched_are(A1, B1));
    // The hedge brought nothing; the primary goes on and is waited for.
    co_await platform::async::sleep_for(20ms);
    EXPECT_EQ(f.ctx->fetched_urls(), (Strings{A1, B1}));
    f.ctx->release(A1);
  });
  EXPECT_EQ(out.tried_urls, (Strings{A1, B1, A2}));
  EXPECT_EQ(out.newly_processed, 1u);
  // Two of the three fetches brought nothing, and an empty fetch causes no promotion.
  EXPECT_EQ(f.ctx->promotions(), 1);
  // The fallback to A2 runs in the primary role again; Hedge is reserved for the fetch started
  // beside a running one.
  EXPECT_EQ(f.ctx->roles(), (std::vector<FetchRole>{FetchRole::Primary, FetchRole::Hedge, FetchRole::Primary}));
}

TEST(SyncPass, TheHedgeDelayIncludesThePrimarysWaitForAFetchPass) {
  FetchFixture f;
  f.ctx->add_repo("r", {A1, B1}, {X});
  f.ctx->plan(B1, Plan{{X}});
  // The pass still picks A1 as its primary and lets it wait for its domain, so the delay has to
  // count that wait.
  f.fill_domain("a.example");  // A1 cannot start its fetch
  auto out = f.pass_with({A1, B1}, [&]() -> asio::awaitable<void> {
    co_await platform::async::sleep_for(20ms);
    EXPECT_TRUE(f.ctx->fetched_urls().empty());
    f.clock->advance(30s);
    EXPECT_TRUE(co_await f.fetched_are(B1));
    // The primary is never given up: it fetches once its domain frees.
    f.m->with_throttle("a.example", [](DomainThrottle& t) {
      // Hands back starts that fill_domain took. It kept no permits, so nothing else would return
      // them.
      for (int i = 0; i < 5; ++i) t.release();
    });
    f.m->release_domain_request("a.example");
  });
  // The tried list names the primary first although its fetch started last; the fetched list below
  // shows the real order, B1 before A1.
  EXPECT_EQ(out.tried_urls, (Strings{A1, B1}));
  EXPECT_EQ(out.newly_processed, 1u);
  EXPECT_EQ(f.ctx->fetched_urls(), (Strings{B1, A1}));
}

TEST(SyncPass, AnIdBroughtByBothIsPromotedOnceAndAFailedPromotionIsRetried) {
  for (bool first_promotion_fails : {false, true}) {
    FetchFixture f;
    f.ctx->add_repo("r", {A1, B1, A2}, {X});
    f.ctx->plan(A1, Plan{{X}, false, /*hold=*/true});
    f.ctx->plan(B1, Plan{{X}});
    // The refusal hits the hedge, whose promotion comes first. X then does not count as processed,
    // so the same id from A1 is promoted again: two calls, one id gained.
    if (first_promotion_fails) f.ctx->promotion_results({false});
    auto out = f.pass_with({A1, B1, A2}, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await f.fetched_are(A1));
      f.clock->advance(30s);
      EXPECT_TRUE(co_await f.fetched_are(A1, B1));
      // Makes sure that the hedge's X has reached promotion before A1 may report the same id;
      // released earlier, A1 could get there first and the case would test something else.
      co_await testing::eventually([&] { return f.ctx->promotions() == 1; });
      f.ctx->release(A1);
    });
    // A2 stays untried because the pass has already gained an object.
    EXPECT_EQ(out.tried_urls, (Strings{A1, B1})) << first_promotion_fails;
    EXPECT_EQ(out.newly_processed, 1u) << first_promotion_fails;
    EXPECT_EQ(f.ctx->promotions(), first_promotion_fails ? 2 : 1);
    EXPECT_EQ(f.logs.count("Failed to process newly available git data"), first_promotion_fails ? 1u : 0u);
  }
}

TEST(SyncPass, FallbackSkipsEveryCopyOfTheHedgeAndStopsAtTheFirstGain) {
  FetchFixture f;
  const std::string A4 = "https://a.example/r4.git";
  // The announcement lists no clone URLs: a pass works from the URLs it is handed and does not
  // look for them here.
  f.ctx->add_repo("r", {}, {X});
  f.ctx->plan(A1, Plan{{}, false, /*hold=*/true});
  f.ctx->plan(A2, Plan{{}, /*fail=*/true});
  f.ctx->plan(A3, Plan{{X}});
  // B1 stands in the list twice. Once it has served as the hedge, the fallback must pass over both
  // entries: it goes to A2, which fails, then to A3, which brings X, and so does not reach A4.
  auto out = f.pass_with({A1, B1, A2, B1, A3, A4}, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await f.fetched_are(A1));
    f.clock->advance(30s);
    EXPECT_TRUE(co_await f.fetched_are(A1, B1));
    f.ctx->release(A1);
  });
  EXPECT_EQ(out.tried_urls, (Strings{A1, B1, A2, A3}));
  EXPECT_EQ(out.newly_processed, 1u);
}

TEST(SyncPass, TwoPassesOnOneRepositoryRunOneAfterTheOther) {
  FetchFixture f;
  f.ctx->add_repo("r", {A1}, {X});
  f.ctx->plan(A1, Plan{{X}, false, /*hold=*/true});
  f.rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Strings urls{A1};
    auto first = testing::spawn(ex, functions::sync_identifier_from_urls(urls, f.ctx, "r", f.m));
    EXPECT_TRUE(co_await f.fetched_are(A1));
    auto second = testing::spawn(ex, functions::sync_identifier_from_urls(urls, f.ctx, "r", f.m));
    co_await platform::async::sleep_for(20ms);
    // The first pass is still held in its fetch, so a second one that ran beside it would have had
    // time to finish or to fetch.
    EXPECT_FALSE(second.done->load());
    f.ctx->release(A1);
    EXPECT_TRUE(co_await testing::eventually([&] { return first.done->load() && second.done->load(); }));
    EXPECT_EQ((*first.value)->tried_urls, Strings{A1});
    // The second saw what the first fetched: nothing left to fetch.
    EXPECT_TRUE((*second.value)->tried_urls.empty());
  }());
  // Two passes, one fetch: the second read the needed ids after the first had removed X.
  EXPECT_EQ(f.ctx->fetched_urls(), Strings{A1});
  EXPECT_TRUE(f.logs.has_message("No OIDs needed - nothing to fetch"));
}

// The production context for the fetch itself, with the held data of one
// identifier given by the test.
class LoopbackContext final : public FakeSyncContext {
 public:
  LoopbackContext(std::filesystem::path root, std::unique_ptr<RealSyncContext> real)
      : FakeSyncContext(std::move(root)), real_(std::move(real)) {}
  boost::asio::awaitable<FetchedOids> fetch_oids_with_role(std::filesystem::path repo, std::string url,
                                                           std::vector<std::string> oids, FetchRole role) override {
    // Goes around the base version, so this fetch is not listed in fetched_urls() and does not
    // shrink the scripted needed set.
    co_return co_await real_->fetch_oids_with_role(std::move(repo), std::move(url), std::move(oids), role);
  }
  boost::asio::awaitable<std::optional<std::filesystem::path>> find_target_repo(
      std::vector<nostr::events::RepositoryAnnouncement>) override {
    co_return target;
  }
  // Has to be set before the first pass; left unset, it would be returned as an empty path and not
  // as a missing repository.
  std::filesystem::path target;

 private:
  std::unique_ptr<RealSyncContext> real_;
};

TEST(SyncPass, RealFetchFromALoopbackGitServer) {
  FetchFixture f;
  testing::Remote remote;
  testing::Local local(false);
  SyncContextParts parts;
  parts.git_data_path = local.root.path;
  parts.allow_non_global_targets = true;
  auto real = std::make_unique<RealSyncContext>(Purgatory(local.root.path.string()),
                                                std::make_shared<relay_test::TestStore>(), std::move(parts));
  auto ctx = std::make_shared<LoopbackContext>(local.root.path, std::move(real));
  ctx->target = local.view;
  ctx->add_repo("demo", {remote.url()}, {remote.tip});
  // From here on next_url and pass use this context; the local pointer keeps the derived type for
  // access to target.
  f.ctx = ctx;
  // Without this check the final one could pass on an object that was there from the start.
  ASSERT_FALSE(git::oid_exists(local.view, remote.tip));
  auto next = f.next_url("demo");
  ASSERT_EQ(next, remote.url());
  auto out = f.pass({*next}, "demo");
  EXPECT_EQ(out.tried_urls, Strings{remote.url()});
  EXPECT_EQ(out.newly_processed, 1u);
  // Promotion is still the scripted one and merely counts; the fetch is the part that runs for
  // real.
  EXPECT_EQ(ctx->promotions(), 1);
  EXPECT_TRUE(git::oid_exists(local.view, remote.tip));
  // The pass gave its fetch pass and pressure unit back.
  EXPECT_FALSE(f.m->is_throttled("127.0.0.1"));
  EXPECT_EQ(f.m->pressure_gate()->active(), 0u);
}

}  // namespace
}  // namespace vesk::purgatory::sync
