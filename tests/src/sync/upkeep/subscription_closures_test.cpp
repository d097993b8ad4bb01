// Subscription closures on a manager with a real connection to a scripted
// relay: each CLOSED text against each kind of subscription (a historic
// batch's, the core live coverage's, the descendant live tier's, one the
// manager no longer knows), the NIP-42 retry, a live restoration for a
// session that is gone, and a relay that stops answering under the lock.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <set>

#include "platform/async/notify.hpp"
#include "platform/pool/transport.hpp"
#include "src/metrics/registry.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/support/message_classifiers.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/connection_rig.hpp"
#include "tests/src/sync/stalling_relay.hpp"
#include "tests/src/sync/test_clock.hpp"

namespace vesk::sync {
namespace {

namespace asio = boost::asio;
namespace pa = platform::async;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using connection_rig::eventually;
using connection_rig::kinds;
using connection_rig::run;
using stalling_relay::StallingRelay;
using scripted_relay::ScriptedRelay;

constexpr const char* kRelay = connection_rig::kUrl;
constexpr const char* kBatchSub = "batch-sub";
constexpr std::uint64_t kBatchId = 7;

std::vector<pn::Filter> kinds_from(pn::Kind first, std::size_t count) {
  std::vector<pn::Filter> out;
  for (std::size_t i = 0; i < count; ++i) {
    pn::Filter f;
    f.add_kind(static_cast<pn::Kind>(first + i));
    out.push_back(f);
  }
  return out;
}

// A manager with metrics and a health tracker on a clock the test holds,
// the slots of other parts recorded, and a connection to a scripted relay
// holding one core live group of four filters and one descendant live
// group of two, plus one pending batch whose subscription pages six
// filters.
struct Rig {
  std::unique_ptr<SyncManager> m;
  metrics::Registry registry;
  testing::ManualClock clock;
  std::shared_ptr<ScriptedRelay> relay = ScriptedRelay::create();
  std::optional<RelayConnection> conn;
  std::vector<std::string> calls;
  std::string core_sub;
  std::string descendant_sub;
  std::uint64_t generation = 0;
  std::uint32_t initial_cap = 0;
  // What the manager itself fills the slot with.
  decltype(UpkeepSteps::close_descendant_live_coverage) real_close_descendant;

  Rig() {
    SyncManager::Args args;
    args.config.sync_allow_non_global_targets = true;
    auto metrics = SyncMetrics::register_(registry);
    EXPECT_TRUE(metrics);
    args.metrics = *metrics;
    auto made = SyncManager::create(std::move(args));
    EXPECT_TRUE(made) << made.error().display();
    m = std::move(*made);
    m->health_tracker = std::make_shared<RelayHealthTracker>(1, 8, std::make_shared<NaughtyListTracker>(12, clock.fn()),
                                                             clock.fn());
    m->steps.consolidate = [this](SyncManager&, std::string relay) -> asio::awaitable<void> {
      calls.push_back("consolidate " + relay);
      co_return;
    };
    m->steps.recompute = [this](SyncManager&, std::string relay) -> asio::awaitable<void> {
      calls.push_back("recompute " + relay);
      co_return;
    };
    real_close_descendant = m->upkeep.close_descendant_live_coverage;
    // As the live side does when the tier closes cleanly.
    m->upkeep.close_descendant_live_coverage = [this](SyncManager& mm, std::string relay,
                                                      std::string_view reason) -> asio::awaitable<bool> {
      calls.push_back("close_descendant " + relay + " " + std::string(reason));
      mm.descendant_live_coverage.erase(relay);
      co_return true;
    };
  }

  asio::awaitable<bool> connect(asio::any_io_executor ex, RelayConnection connection) {
    conn = connection;
    const bool connected = static_cast<bool>(co_await conn->connect(2));
    if (!connected) co_return false;
    conn->reset_subscription_budget(std::nullopt);
    generation = conn->current_subscription_generation();
    initial_cap = conn->max_filters_per_req();
    m->connections.insert_or_assign(kRelay, *conn);
    (void)ex;
    co_return true;
  }

  asio::awaitable<bool> populate() {
    std::vector<std::vector<pn::Filter>> core;
    core.push_back(kinds_from(1, 4));
    auto opened = co_await conn->subscribe_live_filter_groups(core);
    if (!opened || opened->size() != 1) co_return false;
    core_sub = (*opened)[0];
    std::vector<std::vector<pn::Filter>> tier;
    tier.push_back(kinds_from(1111, 2));
    auto aux = co_await conn->subscribe_live_filter_groups(tier);
    if (!aux || aux->size() != 1) co_return false;
    descendant_sub = (*aux)[0];
    DescendantLiveCoverage coverage;
    coverage.fallback_filters = kinds_from(1111, 3);
    coverage.subscriptions.push_back(descendant_sub);
    m->descendant_live_coverage[kRelay] = coverage;
    PendingBatch batch;
    batch.batch_id = kBatchId;
    batch.subscriptions.insert(kBatchSub);
    batch.pagination.emplace(kBatchSub, PaginationState::create(kinds_from(30617, 6)));
    auto guard = co_await m->pending_batches->lock.write();
    m->pending_batches->value[kRelay].push_back(std::move(batch));
    co_return true;
  }

  bool batch_pending() const {
    auto it = m->pending_batches->value.find(kRelay);
    return it != m->pending_batches->value.end() && !it->second.empty();
  }
  double refusals(std::string_view category) const {
    return m->metrics->policy_refusals_total->with_labels({kRelay, category}).get();
  }
  void shutdown_relay_hooks() { m->connections.clear(); }
};

enum class Kind { Batch, CoreLive, DescendantLive, None };
enum class Pause { None, Policy, RateLimit, Request };
enum class Tier { Kept, Dropped, ToRotation };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Batch: return "batch";
    case Kind::CoreLive: return "core live";
    case Kind::DescendantLive: return "descendant live";
    case Kind::None: return "none";
  }
  return "?";
}

Pause pause_of(const RelayHealthTracker& tracker) {
  auto h = tracker.get(kRelay);
  if (!h) return Pause::None;
  if (h->policy_pause_until) return Pause::Policy;
  if (h->request_pause_until) return Pause::Request;
  if (h->rate_limit_pause_end) return Pause::RateLimit;
  return Pause::None;
}

// Every line the closure handling writes at info or above.
const std::vector<std::string> kClosureLines{
    "Relay policy refused subscription; preserving connection and deferring coverage probe",
    "Descendant live subscription closed; using historic fallback",
    "Remote retained-subscription capacity exhausted; rebuilding bounded live coverage",
    "Rate-limited subscription aborted its pending batch; retry deferred until cooldown",
    "Rate-limited live subscription restoration deferred until cooldown",
    "Relay rejected filter count; regrouping complete live coverage",
    "Unexpected live subscription closure; deferring one repair attempt until cooldown",
    "Historic request ended without EOSE; retired its incomplete batch",
    "Restored complete live coverage after relay CLOSED",
    "Could not restore complete live coverage after relay CLOSED",
    "Relay requested authentication; retaining subscription for one NIP-42 retry",
};

TEST(SubscriptionClosures, EachTextAgainstEachKindOfSubscription) {
  const std::string long_block = "blocked: " + std::string(400, 'x');
  struct Case {
    std::string text;
    Kind kind;
    bool batch_kept;
    Pause pause;
    // The cap after the closure; 0: unchanged.
    std::uint32_t cap;
    bool catch_up;
    bool deferred;
    Tier tier;
    // The metric category counted once; empty: none.
    std::string metric;
    // The lines written, in order; {sub} and {gen} are filled in.
    std::vector<std::string> lines;
    std::vector<std::string> calls;
    std::optional<std::size_t> filter_count_override = std::nullopt;
  };
  const std::string policy = kClosureLines[0] + " relay=" + kRelay;
  const std::string rotation = kClosureLines[1] + " relay=" + std::string(kRelay) + " sub_id={sub} reason=";
  const std::string byte_limit = "error: active subscriptions exceed max size 4096";
  const std::string byte_line = kClosureLines[2] + " relay=" + std::string(kRelay) + " limit=4096";
  const std::string consolidate = std::string("consolidate ") + kRelay;
  const std::string recompute = std::string("recompute ") + kRelay;
  const std::string count_text = "error: invalid number of filters";
  const std::string count_line = kClosureLines[5] + " relay=" + std::string(kRelay);
  const std::string incompatible = "unsupported filter: tag too long";
  const std::string other = "error: shutting down";
  const std::vector<std::string> none;
  std::vector<Case> cases{
      // Policy refusals: the batch goes, the relay pauses a day, the
      // descendant tier is dropped with its subscription.
      {"blocked: you are banned", Kind::Batch, false, Pause::Policy, 0, false, false, Tier::Kept, "blocked",
       {policy + " sub_id=batch-sub category=blocked reason=blocked: you are banned retry_hours=24 "
                 "pending_batch_removed=true descendant_live=false"},
       none},
      {"blocked: you are banned", Kind::CoreLive, true, Pause::Policy, 0, false, false, Tier::Kept, "blocked",
       {policy + " sub_id={sub} category=blocked reason=blocked: you are banned retry_hours=24 "
                 "pending_batch_removed=false descendant_live=false"},
       none},
      {"blocked: you are banned", Kind::DescendantLive, true, Pause::Policy, 0, false, false, Tier::Dropped, "blocked",
       {policy + " sub_id={sub} category=blocked reason=blocked: you are banned retry_hours=24 "
                 "pending_batch_removed=false descendant_live=true"},
       none},
      {"blocked: you are banned", Kind::None, true, Pause::Policy, 0, false, false, Tier::Kept, "blocked",
       {policy + " sub_id={sub} category=blocked reason=blocked: you are banned retry_hours=24 "
                 "pending_batch_removed=false descendant_live=false"},
       none},
      {"restricted: members only", Kind::CoreLive, true, Pause::Policy, 0, false, false, Tier::Kept, "restricted",
       {policy + " sub_id={sub} category=restricted reason=restricted: members only retry_hours=24 "
                 "pending_batch_removed=false descendant_live=false"},
       none},
      // Remote text reaches the log cut to its first 256 bytes.
      {long_block, Kind::CoreLive, true, Pause::Policy, 0, false, false, Tier::Kept, "blocked",
       {policy + " sub_id={sub} category=blocked reason=" + long_block.substr(0, RELAY_TEXT_LOG_LIMIT) +
        " retry_hours=24 pending_batch_removed=false descendant_live=false"},
       none},
      // The byte limit: the catch-up is due now; a historic request's batch
      // goes, and a consolidation runs at once only without batches.
      {byte_limit, Kind::Batch, false, Pause::None, 0, true, false, Tier::Kept, "", {byte_line}, {consolidate}},
      {byte_limit, Kind::CoreLive, true, Pause::None, 0, true, true, Tier::Kept, "", {byte_line}, none},
      {byte_limit, Kind::DescendantLive, true, Pause::None, 0, false, false, Tier::ToRotation, "",
       {rotation + byte_limit}, none},
      {byte_limit, Kind::None, true, Pause::None, 0, true, true, Tier::Kept, "", {byte_line}, none},
      // A rate limit (the connection starts the cooldown itself).
      {"rate-limited: slow down", Kind::Batch, false, Pause::None, 0, false, false, Tier::Kept, "",
       {kClosureLines[3] + " relay=" + kRelay + " sub_id=batch-sub batch_id=7"}, none},
      {"rate-limited: slow down", Kind::CoreLive, true, Pause::None, 0, false, false, Tier::Kept, "",
       {kClosureLines[4] + " relay=" + kRelay + " sub_id={sub}"}, none},
      {"rate-limited: slow down", Kind::DescendantLive, true, Pause::None, 0, false, false, Tier::ToRotation, "",
       {rotation + "rate-limited: slow down"}, none},
      {"rate-limited: slow down", Kind::None, true, Pause::None, 0, false, false, Tier::Kept, "", none, none},
      // A filter count: the cap halves, then the batch is planned again or
      // the live set rebuilt at the smaller cap.
      {count_text, Kind::Batch, false, Pause::None, 3, false, false, Tier::Kept, "filter_count",
       {count_line + " rejected_filter_count=6 learned_filter_count=3 reason=" + count_text}, {recompute}},
      {count_text, Kind::CoreLive, true, Pause::None, 2, false, false, Tier::Dropped, "filter_count",
       {count_line + " rejected_filter_count=4 learned_filter_count=2 reason=" + count_text,
        kClosureLines[8] + " relay=" + kRelay},
       {std::string("close_descendant ") + kRelay + " core live restoration"}},
      {count_text, Kind::DescendantLive, true, Pause::None, 0, false, false, Tier::ToRotation, "",
       {rotation + count_text}, none},
      {count_text, Kind::None, true, Pause::None, 0, false, false, Tier::Kept, "", none, none},
      // One filter cannot be split: the text is then a filter the relay
      // cannot take.
      {count_text, Kind::CoreLive, true, Pause::Policy, 0, false, false, Tier::Kept, "filter_incompatible",
       {policy + " sub_id={sub} category=filter_incompatible reason=" + count_text +
        " retry_hours=24 pending_batch_removed=false"},
       none, 1},
      {incompatible, Kind::Batch, false, Pause::Policy, 0, false, false, Tier::Kept, "filter_incompatible",
       {policy + " sub_id=batch-sub category=filter_incompatible reason=" + incompatible +
        " retry_hours=24 pending_batch_removed=true"},
       none},
      {incompatible, Kind::CoreLive, true, Pause::Policy, 0, false, false, Tier::Kept, "filter_incompatible",
       {policy + " sub_id={sub} category=filter_incompatible reason=" + incompatible +
        " retry_hours=24 pending_batch_removed=false"},
       none},
      {incompatible, Kind::DescendantLive, true, Pause::None, 0, false, false, Tier::ToRotation, "",
       {rotation + incompatible}, none},
      // Anything else: a live subscription waits out a cooldown, a
      // historic one is retired like a watchdog timeout.
      {other, Kind::Batch, false, Pause::Request, 0, false, false, Tier::Kept, "",
       {kClosureLines[7] + " relay=" + kRelay + " batch_id=7"}, none},
      {other, Kind::CoreLive, true, Pause::RateLimit, 0, false, false, Tier::Kept, "",
       {kClosureLines[6] + " relay=" + kRelay + " sub_id={sub} generation={gen} reason=" + other}, none},
      {other, Kind::DescendantLive, true, Pause::None, 0, false, false, Tier::ToRotation, "", {rotation + other}, none},
      {other, Kind::None, true, Pause::None, 0, false, false, Tier::Kept, "", none, none},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " / " + kind_name(c.kind));
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      ::vesk::testing::LogCapture logs;
      Rig rig;
      const bool connected = co_await rig.connect(ex, connection_rig::on(ex, rig.relay));
      CO_ASSERT_TRUE(connected);
      const bool populated = co_await rig.populate();
      CO_ASSERT_TRUE(populated);
      auto& m = *rig.m;
      std::string sub = "gone-sub";
      std::optional<std::uint64_t> generation;
      std::optional<std::size_t> filter_count;
      switch (c.kind) {
        case Kind::Batch: sub = kBatchSub; break;
        case Kind::CoreLive:
          sub = rig.core_sub;
          generation = rig.generation;
          filter_count = 4;
          break;
        case Kind::DescendantLive:
          sub = rig.descendant_sub;
          generation = rig.generation;
          filter_count = 2;
          break;
        case Kind::None: break;
      }
      if (c.filter_count_override) filter_count = c.filter_count_override;
      const auto before = std::chrono::steady_clock::now();
      co_await m.handle_subscription_closed(kRelay, sub, c.text, generation, filter_count);

      EXPECT_EQ(rig.batch_pending(), c.batch_kept);
      EXPECT_EQ(pause_of(*m.health_tracker), c.pause);
      EXPECT_EQ(rig.conn->max_filters_per_req(), c.cap ? c.cap : rig.initial_cap);
      auto due = m.byte_limited_catchup.find(kRelay);
      EXPECT_EQ(due != m.byte_limited_catchup.end(), c.catch_up);
      if (c.catch_up && due != m.byte_limited_catchup.end()) EXPECT_LE(due->second, std::chrono::steady_clock::now());
      (void)before;
      EXPECT_EQ(m.deferred_consolidations.contains(kRelay), c.deferred);
      EXPECT_EQ(rig.calls, c.calls);
      switch (c.tier) {
        case Tier::Kept: EXPECT_TRUE(m.descendant_live_coverage.contains(kRelay)); break;
        case Tier::Dropped:
          EXPECT_FALSE(m.descendant_live_coverage.contains(kRelay));
          EXPECT_FALSE(m.descendant_rotations.contains(kRelay));
          break;
        case Tier::ToRotation: {
          EXPECT_FALSE(m.descendant_live_coverage.contains(kRelay));
          // The rotation now asks for the tier's fallback, not its live
          // filters: three filters, one group at the cap of ten.
          auto it = m.descendant_rotations.find(kRelay);
          CO_ASSERT_TRUE(it != m.descendant_rotations.end());
          CO_ASSERT_EQ(it->second.cursors.size(), 1u);
          EXPECT_EQ(it->second.cursors[0].filters.size(), 3u);
          // Its live subscription is closed at the relay.
          EXPECT_TRUE(co_await eventually([&] { return !rig.relay->open().contains(rig.descendant_sub); }));
          break;
        }
      }
      for (const std::string category : {"blocked", "restricted", "filter_incompatible", "filter_count",
                                         "authentication_required"})
        EXPECT_EQ(rig.refusals(category), category == c.metric ? 1.0 : 0.0) << category;

      std::vector<std::string> written;
      for (const auto& line : logs.lines())
        for (const auto& known : kClosureLines)
          if (line.starts_with(known)) written.push_back(line);
      std::vector<std::string> expected;
      for (std::string line : c.lines) {
        if (auto at = line.find("{sub}"); at != std::string::npos) line.replace(at, 5, sub);
        if (auto at = line.find("{gen}"); at != std::string::npos) line.replace(at, 5, std::to_string(rig.generation));
        expected.push_back(line);
      }
      EXPECT_EQ(written, expected);
      // A closure never disconnects.
      EXPECT_TRUE(m.connections.contains(kRelay));
      EXPECT_EQ(rig.relay->sessions(), 1);
      rig.shutdown_relay_hooks();
      co_await rig.conn->client()->shutdown();
    });
  }
}

TEST(SubscriptionClosures, TheLoopHandsClosuresAndWatchdogTimeoutsToTheManager) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    const bool connected = co_await rig.connect(ex, connection_rig::on(ex, rig.relay));
    CO_ASSERT_TRUE(connected);
    const bool populated = co_await rig.populate();
    CO_ASSERT_TRUE(populated);
    // The same relay as the loop names it.
    const auto key = canonical_relay_key(kRelay);
    CO_ASSERT_TRUE(key && *key == kRelay);
    {
      PendingBatch second;
      second.batch_id = 8;
      second.subscriptions.insert("timed-out");
      auto guard = co_await rig.m->pending_batches->lock.write();
      rig.m->pending_batches->value[kRelay].push_back(std::move(second));
    }
    auto shared = std::make_shared<SharedSyncManager>(std::move(rig.m));
    auto [tx, rx] = make_sync_channels();
    // A relay's CLOSED of the first batch, a watchdog timeout of the
    // second in the current session.
    EXPECT_TRUE(tx.closed.try_send(
        SubscriptionClosedNotification{kRelay, kBatchSub, "rate-limited: slow down", std::nullopt, false, std::nullopt}));
    EXPECT_TRUE(tx.closed.try_send(
        SubscriptionClosedNotification{kRelay, "timed-out", "", rig.generation, true, std::nullopt}));
    { auto last = std::move(tx.add_filters); }
    co_await serve_sync_channels(shared, std::move(rx));
    EXPECT_EQ(logs.count(kClosureLines[3] + " relay=" + kRelay + " sub_id=batch-sub batch_id=7"), 1u);
    EXPECT_EQ(logs.count(kClosureLines[7] + " relay=" + kRelay + " batch_id=8"), 1u);
    auto m = co_await shared->lock("test");
    EXPECT_FALSE(m->pending_batches->value.contains(kRelay));
    EXPECT_EQ(pause_of(*m->health_tracker), Pause::Request);
    // The checker's restoration slot is this part's too.
    EXPECT_TRUE(static_cast<bool>(m->upkeep.restore_live_coverage));
    m->connections.clear();
    co_await rig.conn->client()->shutdown();
  });
}

RelayConnection keyed(asio::any_io_executor ex, const std::shared_ptr<ScriptedRelay>& relay, bool keys) {
  RelayConnectionEnv env;
  env.transport = relay->transport();
  env.timings = connection_rig::quick();
  std::optional<pn::Keys> k;
  if (keys) k = pn::Keys::generate();
  return RelayConnection::new_with_database(ex, kRelay, nullptr, k, false, true, env);
}

TEST(SubscriptionClosures, AuthRequiredIsRetriedOnceWithKeysThenRefusedByPolicy) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    const bool connected = co_await rig.connect(ex, keyed(ex, rig.relay, true));
    CO_ASSERT_TRUE(connected);
    const bool populated = co_await rig.populate();
    CO_ASSERT_TRUE(populated);
    auto& m = *rig.m;
    const std::string sub = rig.core_sub;
    const std::pair<std::string, std::string> pair{kRelay, sub};
    const std::string text = "auth-required: we only serve members";

    // The first: kept, with its permit, for the retry after AUTH.
    co_await m.handle_subscription_closed(kRelay, sub, text, rig.generation, 4);
    EXPECT_EQ(logs.count(kClosureLines[10] + " relay=" + kRelay + " sub_id=" + sub), 1u);
    EXPECT_TRUE(m.auth_retries.contains(pair));
    EXPECT_TRUE(rig.conn->holds_subscription_permit(sub));
    EXPECT_EQ(pause_of(*m.health_tracker), Pause::None);
    EXPECT_EQ(rig.refusals("authentication_required"), 0.0);

    // The second: retired at the relay and refused by policy; the pair is
    // forgotten, so a later session's closure would be retried again.
    co_await m.handle_subscription_closed(kRelay, sub, text, rig.generation, 4);
    EXPECT_FALSE(m.auth_retries.contains(pair));
    EXPECT_FALSE(rig.conn->holds_subscription_permit(sub));
    EXPECT_TRUE(co_await eventually([&] { return !rig.relay->open().contains(sub); }));
    EXPECT_EQ(pause_of(*m.health_tracker), Pause::Policy);
    EXPECT_EQ(rig.refusals("authentication_required"), 1.0);
    EXPECT_EQ(logs.count(kClosureLines[0] + " relay=" + kRelay + " sub_id=" + sub + " category=authentication_required "
                         "reason=" + text + " retry_hours=24 pending_batch_removed=false descendant_live=false"),
              1u);
    EXPECT_TRUE(rig.batch_pending());
    rig.shutdown_relay_hooks();
    co_await rig.conn->client()->shutdown();
  });

  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    const bool connected = co_await rig.connect(ex, keyed(ex, rig.relay, false));
    CO_ASSERT_TRUE(connected);
    const bool populated = co_await rig.populate();
    CO_ASSERT_TRUE(populated);
    auto& m = *rig.m;
    const std::string text = "auth-required: we only serve members";
    // Without keys the session's event loop lets go of the permit before
    // the manager hears of the closure; the subscription is still this
    // session's, and so is the batch's: both are refused at once.
    rig.conn->release_live_req_permit(rig.core_sub);
    co_await m.handle_subscription_closed(kRelay, rig.core_sub, text, rig.generation, 4);
    EXPECT_TRUE(m.auth_retries.empty());
    EXPECT_EQ(rig.refusals("authentication_required"), 1.0);
    EXPECT_EQ(pause_of(*m.health_tracker), Pause::Policy);
    co_await m.handle_subscription_closed(kRelay, kBatchSub, text, std::nullopt, std::nullopt);
    EXPECT_FALSE(rig.batch_pending());
    EXPECT_EQ(rig.refusals("authentication_required"), 2.0);

    // Of an older session, held by nothing: ignored.
    co_await m.handle_subscription_closed(kRelay, "old-sub", text, rig.generation - 1, 1);
    EXPECT_EQ(logs.count("Ignoring auth-required CLOSED for an unowned subscription relay=" + std::string(kRelay) +
                         " sub_id=old-sub"),
              1u);
    EXPECT_EQ(rig.refusals("authentication_required"), 2.0);

    // Without a connection nothing happens and nothing is logged.
    rig.shutdown_relay_hooks();
    auto closure_lines = [&logs] {
      std::size_t n = 0;
      for (const auto& line : logs.lines())
        for (const auto& known : kClosureLines) n += line.starts_with(known) ? 1 : 0;
      return n + logs.count("Ignoring auth-required CLOSED");
    };
    const std::size_t lines = closure_lines();
    co_await m.handle_subscription_closed(kRelay, rig.descendant_sub, text, rig.generation, 2);
    EXPECT_EQ(closure_lines(), lines);
    EXPECT_TRUE(m.descendant_live_coverage.contains(kRelay));
    co_await rig.conn->client()->shutdown();
  });
}

TEST(SubscriptionClosures, ARestorationForAnEndedSessionSubscribesNothing) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    const bool connected = co_await rig.connect(ex, connection_rig::on(ex, rig.relay));
    CO_ASSERT_TRUE(connected);
    const bool populated = co_await rig.populate();
    CO_ASSERT_TRUE(populated);
    auto& m = *rig.m;
    const std::string stale = "Ignoring stale live CLOSED from retired session relay=" + std::string(kRelay);
    CO_ASSERT_TRUE(co_await eventually([&] { return rig.relay->reqs().size() == 2; }));
    const std::size_t reqs = 2;
    auto live_ids = [&rig] {
      std::set<std::string> ids;
      for (const auto& g : rig.conn->live_subscription_groups()) ids.insert(g.subscription_id);
      return ids;
    };
    const auto before = live_ids();

    // Stale before anything is awaited.
    co_await m.restore_live_coverage_after_closed(kRelay, rig.generation + 1);
    EXPECT_EQ(logs.count(stale + " generation=" + std::to_string(rig.generation + 1)), 1u);
    EXPECT_TRUE(rig.calls.empty());
    EXPECT_EQ(live_ids(), before);

    // The session changes while the restoration waits: nothing is sent.
    m.upkeep.close_descendant_live_coverage = [&rig](SyncManager& mm, std::string relay,
                                                     std::string_view) -> asio::awaitable<bool> {
      rig.calls.push_back("close_descendant " + relay);
      mm.connections.at(relay).reset_subscription_budget(std::nullopt);
      co_return true;
    };
    co_await m.restore_live_coverage_after_closed(kRelay, rig.generation);
    EXPECT_EQ(logs.count(stale + " generation=" + std::to_string(rig.generation)), 1u);
    EXPECT_EQ(rig.calls.size(), 1u);
    // The new session starts empty, and the restoration added nothing.
    EXPECT_TRUE(live_ids().empty());

    // A tier that cannot be closed stops the restoration too.
    m.upkeep.close_descendant_live_coverage = [](SyncManager&, std::string, std::string_view) -> asio::awaitable<bool> {
      co_return false;
    };
    co_await m.restore_live_coverage_after_closed(kRelay, rig.conn->current_subscription_generation());
    EXPECT_TRUE(live_ids().empty());
    EXPECT_EQ(logs.count("Restored complete live coverage after relay CLOSED"), 0u);

    // The checker's slot is this restoration: current, it retires the
    // descendant tier and replaces the live set with the complete one.
    CO_ASSERT_TRUE(static_cast<bool>(rig.real_close_descendant));
    m.upkeep.close_descendant_live_coverage = rig.real_close_descendant;
    CO_ASSERT_TRUE(m.descendant_live_coverage.contains(kRelay));
    CO_ASSERT_TRUE(static_cast<bool>(m.upkeep.restore_live_coverage));
    co_await m.upkeep.restore_live_coverage(m, kRelay, rig.conn->current_subscription_generation());
    EXPECT_EQ(logs.count("Restored complete live coverage after relay CLOSED relay=" + std::string(kRelay)), 1u);
    EXPECT_EQ(live_ids().size(), 1u);
    EXPECT_FALSE(m.descendant_live_coverage.contains(kRelay));
    // Nothing was sent for the stale ones: the only REQ after the first two
    // is the restoration's.
    CO_ASSERT_TRUE(co_await eventually([&] { return rig.relay->reqs().size() == reqs + 1; }));
    EXPECT_EQ(rig.relay->reqs().back().filters.size(), 1u);
    rig.shutdown_relay_hooks();
    co_await rig.conn->client()->shutdown();
  });
}

TEST(SubscriptionClosures, ARelayThatStopsAnsweringCostsEachWaitOneStepLimit) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    ::vesk::testing::LogCapture logs;
    Rig rig;
    StallingRelay stalling;
    RelayConnectionEnv env;
    env.transport = stalling.transport();
    env.timings = connection_rig::quick();
    env.timings.manager_step_limit = 300ms;
    const bool connected = co_await rig.connect(
        ex, RelayConnection::new_with_database(ex, kRelay, nullptr, std::nullopt, false, true, env));
    CO_ASSERT_TRUE(connected);
    const bool populated = co_await rig.populate();
    CO_ASSERT_TRUE(populated);
    auto& m = *rig.m;
    // Three subscriptions open at the relay, so that retiring each means a
    // CLOSE.
    std::vector<std::string> batch_subs;
    for (int i = 0; i < 3; ++i) {
      auto opened = co_await rig.conn->subscribe_filters_with_id("", kinds(30617), std::nullopt);
      CO_ASSERT_TRUE(opened);
      batch_subs.push_back(*opened);
    }
    {
      auto guard = co_await m.pending_batches->lock.write();
      m.pending_batches->value[kRelay].front().subscriptions.insert(batch_subs.begin(), batch_subs.end());
    }
    stalling.stalled->store(true);

    // The descendant tier's CLOSE is given up at its deadline; the tier
    // is handed to the rotation all the same.
    auto start = std::chrono::steady_clock::now();
    co_await m.handle_subscription_closed(kRelay, rig.descendant_sub, "error: shutting down", rig.generation, 2);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(logs.count("Relay operation timed out under the sync manager lock step=descendant live CLOSE relay=" +
                         std::string(kRelay) + " timeout_ms=300"),
              1u);
    EXPECT_TRUE(m.descendant_rotations.contains(kRelay));
    EXPECT_EQ(logs.count(kClosureLines[1]), 1u);

    // A watchdog timeout: each of the batch's three retirements is bounded
    // and the batch is dropped.
    start = std::chrono::steady_clock::now();
    co_await m.retire_incomplete_request_batch(kRelay, batch_subs[1]);
    took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3s);
    // The batch's own subscription was never open at the relay: no CLOSE.
    EXPECT_EQ(logs.count("Relay operation timed out under the sync manager lock step=retire_subscription"), 3u);
    EXPECT_FALSE(rig.batch_pending());
    EXPECT_EQ(pause_of(*m.health_tracker), Pause::Request);
    EXPECT_EQ(logs.count(kClosureLines[7] + " relay=" + kRelay + " batch_id=7"), 1u);

    // A restoration: the replacement is one bounded wait, reported as the
    // restoration's failure.
    start = std::chrono::steady_clock::now();
    co_await m.restore_live_coverage_after_closed(kRelay, rig.generation);
    took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 2s);
    EXPECT_EQ(logs.count("Could not restore complete live coverage after relay CLOSED relay=" + std::string(kRelay) +
                         " error=timed out after 300 ms"),
              1u);

    // Without a connection a timeout removes nothing.
    rig.shutdown_relay_hooks();
    {
      PendingBatch batch;
      batch.subscriptions.insert(kBatchSub);
      auto guard = co_await m.pending_batches->lock.write();
      m.pending_batches->value[kRelay].push_back(std::move(batch));
    }
    co_await m.retire_incomplete_request_batch(kRelay, kBatchSub);
    EXPECT_TRUE(rig.batch_pending());

    stalling.stalled->store(false);
    stalling.release->notify_all();
  });
}

}  // namespace
}  // namespace vesk::sync
