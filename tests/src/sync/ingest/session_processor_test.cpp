// A relay session's event processor fed through its RelayEvent channel:
// strict order (an end of stored events only after the events before it),
// exactly one disconnect, the data-lane delay and the throughput window on
// an injected clock, the refused-event shortcut with the batch bookkeeping
// and metrics, the purgatory fetch, relay texts in logs, and forged events.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>

#include "pellam/memory_database.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/relay/relay.hpp"
#include "src/metrics/registry.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/sync/ingest/session_processor.hpp"
#include "src/sync/support/message_classifiers.hpp"
#include "src/sync/support/rejected_index.hpp"
#include "support/log_capture.hpp"
#include "tests/src/git/git_fixture.hpp"
#include "tests/src/sync/connection_rig.hpp"
#include "tests/src/sync/test_clock.hpp"

namespace {

using namespace connection_rig;
using vesk::sync::RelayEvent;
using vesk::testing::LogCapture;
namespace vs = vesk::sync;
namespace pr = platform::relay;

// Rig::start runs its sessions under this URL, so the same string has to key the pending batches
// and turns up in forwarded messages, log lines and metric labels. The scripted-relay test uses
// its connection's own URL instead.
constexpr const char* kRelay = "wss://remote.test";

// Answers as the test says, optionally after a pause, and counts.
class ScriptedPolicy final : public pr::WritePolicy {
 public:
  // Accepts by default. A test that wants another answer assigns it before starting the processor,
  // because the function is read from the processor's coroutine without a lock.
  std::function<pr::PolicyResult(const pn::Event&)> answer = [](const pn::Event&) { return pr::policy_accept(); };
  std::chrono::milliseconds delay{0};
  // Atomic because the processor may run on another thread than the test body that reads the
  // count.
  std::atomic<int> calls{0};

  asio::awaitable<pr::PolicyResult> admit_event(const pn::Event& event, const asio::ip::tcp::endpoint&) override {
    // Counted before the pause and the answer, so a refusal counts as a call just as an acceptance
    // does.
    ++calls;
    if (delay.count() > 0) co_await pause(delay);
    co_return answer(event);
  }
};

// Holds both ends of a session under test: the context handed to the processor and the receivers
// that stand in for the sync manager. start() copies ctx, so clock, metrics, batch hooks and flags
// must be set before it; a later change to those fields no longer reaches the running processor.
// Objects behind shared pointers, such as the database, policy and index, stay common to both
// sides.
struct Rig {
  Rig() {
    auto [senders, receivers] = vs::make_sync_channels();
    rx.emplace(std::move(receivers));
    ctx.ingest.database = database;
    ctx.ingest.policy = policy;
    // The local relay is built on the same database and policy as the ingest context, so stored()
    // looks into the one store that both use.
    ctx.ingest.local_relay = pr::Relay::create(database, policy);
    ctx.ingest.index = index;
    ctx.ingest.purgatory = purgatory;
    // Tells the pipeline that signatures were checked before the events came in. Most tests feed
    // events they signed themselves; the forged-event test turns this off to have the pipeline
    // check them.
    ctx.ingest.road_verified = true;
    ctx.pending_batches = std::make_shared<vs::RwLocked<vs::PendingBatches>>();
    ctx.eose_tx = senders.eose;
    ctx.closed_tx = senders.closed;
    ctx.disconnect_tx = senders.disconnect;
    // Moved last, since the three lines above still copy from it. The rig thereby keeps its own
    // senders next to those in the context.
    keep.emplace(std::move(senders));
  }

  // Starts the processor on a fresh session channel; `ended` turns true when it returns.
  platform::async::Sender<RelayEvent> start(asio::any_io_executor ex) {
    // Uses the production capacity, which is also the queue_capacity value the data-lane log line
    // is expected to show.
    auto [tx, events] = platform::async::bounded_channel<RelayEvent>(vs::RELAY_EVENT_CHANNEL_CAPACITY);
    // The context is copied, the receiver is moved in and the flag is shared. The lambda is
    // mutable because its captures are moved on into the processor when it starts.
    auto task = [c = ctx, events = std::move(events), ended = ended]() mutable -> asio::awaitable<void> {
      std::string relay = kRelay;
      co_await vs::run_session_processor(std::move(c), std::move(relay), std::move(events));
      *ended = true;
    };
    // The callable itself is passed, not the coroutine it returns: co_spawn keeps it alive while
    // the coroutine runs, and the captures live inside it. Being detached, the task reports its
    // end through `ended` alone.
    asio::co_spawn(ex, std::move(task), asio::detached);
    // A structured binding is not moved implicitly on return, so the move is spelled out to hand
    // over the sender instead of a copy.
    return std::move(tx);
  }

  // The timestamp is the moment the event is taken to have arrived. Tests with an injected clock
  // pass that clock's time, so that arrival and processing are measured on one timeline.
  RelayEvent event(const pn::Event& e, std::string sub = "s1", std::optional<vs::MonoTime> at = std::nullopt) const {
    return RelayEvent{RelayEvent::Event{std::move(sub), at.value_or(std::chrono::steady_clock::now()),
                                        std::make_shared<const pn::Event>(e)}};
  }
  asio::awaitable<bool> stored(const pn::Event& e) const {
    // The lookup yields a result around an optional: a failed lookup and an absent event both come
    // out as false.
    auto found = co_await database->event_by_id(e.id);
    co_return found && found->has_value();
  }

  std::shared_ptr<pellam::MemoryDatabase> database =
      std::make_shared<pellam::MemoryDatabase>(pellam::MemoryStore::make_default());
  std::shared_ptr<ScriptedPolicy> policy = std::make_shared<ScriptedPolicy>();
  std::shared_ptr<vs::RejectedEventsIndex> index = std::make_shared<vs::RejectedEventsIndex>(120s, 3600s);
  // Declared before the purgatory, whose initializer reads its path: members are built in
  // declaration order and destroyed in reverse.
  vesk::testing::TempDir git_dir;
  std::shared_ptr<vesk::purgatory::Purgatory> purgatory =
      std::make_shared<vesk::purgatory::Purgatory>(git_dir.path.string());
  vs::SessionProcessorContext ctx;
  // Optional because the receivers exist only once the constructor body has made the channels.
  std::optional<vs::SyncReceivers> rx;
  std::optional<vs::SyncSenders> keep;
  // Shared with the detached task, which can then still set it if the rig has already been
  // destroyed.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  pn::Keys keys = pn::Keys::generate();
};

// Signs at once, so id and signature cover exactly these arguments. A test that changes a field
// afterwards ends up with an event its signature no longer fits.
pn::Event note(const pn::Keys& keys, std::string content, pn::Kind kind = 1, pn::Tags tags = {}) {
  return *pn::EventBuilder(kind, std::move(content)).tags(std::move(tags)).sign(keys);
}

// The session channel never fills in these tests; a plain function keeps
// the items out of coroutine argument lists.
void put(const platform::async::Sender<RelayEvent>& tx, RelayEvent item) {
  // A refused send fails the test. Where a send may rightly be refused, as behind a shutdown, the
  // test calls try_send directly.
  EXPECT_TRUE(tx.try_send(std::move(item)).has_value());
}

// Queues five events, an EOSE, a CLOSED and one more event, then drops the sender. With 20 ms per
// admission, an EOSE that overtook the queue would arrive while some of the five were still
// missing from the store.
TEST(SessionProcessor, ForwardsEoseAndClosedOnlyAfterTheEventsBeforeThem) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    LogCapture logs;
    Rig rig;
    rig.policy->delay = 20ms;  // ingestion is slow; the EOSE must still wait for it
    auto tx = rig.start(ex);
    std::vector<pn::Event> events;
    for (int i = 0; i < 5; ++i) events.push_back(note(rig.keys, "e" + std::to_string(i)));
    for (const auto& e : events) put(tx, rig.event(e));
    put(tx, RelayEvent{RelayEvent::Eose{"s1", std::chrono::steady_clock::now()}});
    // The first two values are the generation and the filter count; they must come out unchanged
    // as 7 and 3 in the forwarded closure.
    put(tx, RelayEvent{RelayEvent::Closed{7, 3, "s2", "error: shutting down"}});
    auto more = note(rig.keys, "after");
    // Still in the channel when the sender is dropped just below. Closing must not discard it: it
    // has to be ingested before the disconnect is sent.
    put(tx, rig.event(more));
    { auto drop = std::move(tx); }

    auto eose = co_await rig.rx->eose.recv_for(10s);
    CO_ASSERT_TRUE(eose.has_value());
    EXPECT_EQ(eose->relay_url, kRelay);
    EXPECT_EQ(eose->subscription_id, "s1");
    // Looked up once, without polling: all five must already be stored at the moment the EOSE is
    // received.
    for (const auto& e : events) { const bool is_stored = co_await rig.stored(e); EXPECT_TRUE(is_stored); }
    auto closed = co_await rig.rx->closed.recv_for(10s);
    CO_ASSERT_TRUE(closed.has_value());
    EXPECT_EQ(closed->relay_url, kRelay);
    EXPECT_EQ(closed->subscription_id, "s2");
    EXPECT_EQ(closed->message, "error: shutting down");
    EXPECT_EQ(closed->generation, std::optional<std::uint64_t>(7));
    EXPECT_EQ(closed->filter_count, std::optional<std::size_t>(3));
    EXPECT_FALSE(closed->request_timeout);

    // The channel's end: the queued event first, then one disconnect.
    auto gone = co_await rig.rx->disconnect.recv_for(10s);
    CO_ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->relay_url, kRelay);
    { const bool is_stored = co_await rig.stored(more); EXPECT_TRUE(is_stored); }
    { std::function<bool()> done = [&] { return rig.ended->load(); }; const bool ok = co_await eventually(done); CO_ASSERT_TRUE(ok); }
    // Checked after the processor has returned, when a second disconnect can no longer be on its
    // way.
    EXPECT_FALSE(rig.rx->disconnect.try_recv().has_value());
    EXPECT_EQ(logs.count("Event channel closed, notifying SyncManager of disconnect relay=" + std::string(kRelay)), 1u);
    // A closed channel and an explicit shutdown both end in a disconnect but log different lines;
    // the shutdown test checks the reverse.
    EXPECT_EQ(logs.count("Relay shutdown detected"), 0u);
  });
}

// Unlike a closed channel, whose remaining events are still ingested, a Shutdown item ends the
// session on the spot: what came before it is stored, what is queued behind it is not.
TEST(SessionProcessor, ShutdownEndsTheSessionWithOneDisconnectAndDropsTheRest) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    LogCapture logs;
    Rig rig;
    auto before = note(rig.keys, "before");
    auto behind = note(rig.keys, "behind");
    auto tx = rig.start(ex);
    put(tx, rig.event(before));
    put(tx, RelayEvent{RelayEvent::Shutdown{}});
    // Queued behind the shutdown, or refused once the processor has ended
    // (it runs on another thread): either way never processed.
    auto queued = tx.try_send(rig.event(behind));
    (void)queued;
    // Would reach the manager if the processor went on reading past the shutdown; the empty EOSE
    // channel below shows that it does not.
    auto queued_eose = tx.try_send(RelayEvent{RelayEvent::Eose{"s1", std::chrono::steady_clock::now()}});
    (void)queued_eose;
    auto gone = co_await rig.rx->disconnect.recv_for(10s);
    CO_ASSERT_TRUE(gone.has_value());
    { std::function<bool()> done = [&] { return rig.ended->load(); }; const bool ok = co_await eventually(done); CO_ASSERT_TRUE(ok); }
    { const bool is_stored = co_await rig.stored(before); EXPECT_TRUE(is_stored); }
    { const bool is_stored = co_await rig.stored(behind); EXPECT_FALSE(is_stored); }
    // The session channel is closed with the processor: the event loop's
    // next send fails.
    EXPECT_FALSE(tx.try_send(rig.event(behind)).has_value());
    { auto drop = std::move(tx); }
    // Gives a stray second disconnect or a late EOSE time to show up before the channels are
    // checked for being empty.
    co_await pause(50ms);
    EXPECT_FALSE(rig.rx->disconnect.try_recv().has_value());
    EXPECT_FALSE(rig.rx->eose.try_recv().has_value());
    EXPECT_EQ(logs.count("Relay shutdown detected relay=" + std::string(kRelay)), 1u);
    EXPECT_EQ(logs.count("Event channel closed, notifying SyncManager of disconnect"), 0u);
  });
}

// The threshold includes its own value: 4.9 s stays silent and exactly 5 s is logged. The delay
// affects the log alone, as both messages are forwarded in order.
TEST(SessionProcessor, DataLaneDelayIsLoggedFromFiveSecondsAndBothAreForwarded) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    LogCapture logs;
    Rig rig;
    vs::testing::ManualClock clock;
    // Set before start() copies the context. The clock stands still unless advanced, so the delays
    // come out exact however slowly the test runs.
    rig.ctx.clock = clock.fn();
    auto tx = rig.start(ex);
    put(tx, RelayEvent{RelayEvent::Eose{"early", clock.now() - 4900ms}});
    put(tx, RelayEvent{RelayEvent::Eose{"late", clock.now() - 5s}});
    for (const char* sub : {"early", "late"}) {
      auto eose = co_await rig.rx->eose.recv_for(10s);
      CO_ASSERT_TRUE(eose.has_value());
      EXPECT_EQ(eose->subscription_id, sub);
    }
    // Read without waiting once both messages have arrived, so the processor has to write the log
    // line before it forwards the EOSE.
    auto lines = logs.matching("INFO EOSE reached sync manager after data-lane delay");
    CO_ASSERT_EQ(lines.size(), 1u);
    // Only "late" is reported. It was the last item sent, so nothing remains queued behind it and
    // the depth is 0.
    EXPECT_EQ(lines[0], "INFO EOSE reached sync manager after data-lane delay relay=" + std::string(kRelay) +
                            " sub_id=late data_lane_delay_seconds=5 queue_depth=0 queue_capacity=1000");
  });
}

// The window is closed by an event handled after the time is up, and that event is part of the
// report: two saves at the start and one 30 s later give delivered=3 saved=3.
TEST(SessionProcessor, WindowReportsAfterThirtySecondsWithItsEvents) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    LogCapture logs;
    Rig rig;
    vs::testing::ManualClock clock;
    rig.ctx.clock = clock.fn();
    auto tx = rig.start(ex);
    auto first = note(rig.keys, "1");
    auto second = note(rig.keys, "2");
    auto third = note(rig.keys, "3");
    put(tx, rig.event(first, "s1", clock.now()));
    put(tx, rig.event(second, "s1", clock.now()));
    { std::function<bool()> done = [&] { return logs.count("Synced event saved and broadcast") == 2; }; const bool ok = co_await eventually(done); CO_ASSERT_TRUE(ok); }
    EXPECT_EQ(logs.count("Relay sync event-pipeline window"), 0u);
    // Moved on only once both saves have been logged. Earlier, the processor could meet the new
    // time while still on the first events and report a window with fewer of them.
    clock.advance(30s);
    put(tx, rig.event(third, "s1", clock.now()));
    { std::function<bool()> done = [&] { return logs.count("Relay sync event-pipeline window") == 1; }; const bool ok = co_await eventually(done); CO_ASSERT_TRUE(ok); }
    EXPECT_EQ(logs.count("Relay sync event-pipeline window relay=" + std::string(kRelay) +
                         " window_seconds=30 delivered=3 saved=3 duplicate=0"),
              1u);
  });
}

// Sends one event already refused, one accepted and one refused as restricted, then compares what
// the policy, the two batch hooks and the counters saw of each.
TEST(SessionProcessor, RefusedShortcutBatchBookkeepingAndMetrics) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig;
    vesk::metrics::Registry registry;
    auto metrics = vs::SyncMetrics::register_(registry);
    CO_ASSERT_TRUE(metrics.has_value());
    rig.ctx.metrics = *metrics;
    // One batch of the relay; the hooks record what they are handed.
    {
      // The batches are shared with the processor, hence the write lock; the block releases it
      // before the session starts.
      auto w = co_await rig.ctx.pending_batches->lock.write();
      // Keyed by relay URL. The pagination hook is handed this relay's list, which is why it
      // expects exactly one batch.
      rig.ctx.pending_batches->value[kRelay].push_back(vs::PendingBatch{});
    }
    // Mutex and result lists are held by shared pointer because the hooks are copied into the
    // processor with the context and may run on its thread.
    auto seen = std::make_shared<std::mutex>();
    auto paged = std::make_shared<std::vector<std::pair<std::string, pn::EventId>>>();
    auto hydrated = std::make_shared<std::vector<pn::EventId>>();
    rig.ctx.batch_hooks.record_pagination = [seen, paged](std::vector<vs::PendingBatch>& batches,
                                                          const std::string& sub, const pn::Event& e) {
      EXPECT_EQ(batches.size(), 1u);
      std::lock_guard lk(*seen);
      paged->emplace_back(sub, e.id);
    };
    rig.ctx.batch_hooks.record_hydration = [seen, hydrated](std::vector<vs::PendingBatch>&, const std::string&,
                                                            const pn::EventId& id) {
      std::lock_guard lk(*seen);
      hydrated->push_back(id);
    };
    auto cached = note(rig.keys, "", 30617, {{"d", "repo"}});
    // Put into the index before the session starts, so that the same event id arriving on "h1" is
    // recognised as an earlier refusal.
    rig.index->add_announcement_from_relay(cached, cached.pubkey, "repo", vs::RejectionReason::DoesNotListService,
                                           kRelay);
    auto saved = note(rig.keys, "saved");
    auto restricted = note(rig.keys, "restricted");
    // Captures the id by value, leaving the policy, which the processor shares, independent of
    // this test's locals.
    rig.policy->answer = [id = restricted.id](const pn::Event& e) {
      if (e.id == id) return pr::policy_refuse("restricted", "not for us");
      return pr::policy_accept();
    };
    auto tx = rig.start(ex);
    put(tx, rig.event(cached, "h1"));
    put(tx, rig.event(saved, "h1"));
    put(tx, rig.event(restricted, "h2"));
    // Works as a barrier: items are handled in order, so once this EOSE arrives the three events
    // before it have been dealt with and the results can be read.
    put(tx, RelayEvent{RelayEvent::Eose{"h2", std::chrono::steady_clock::now()}});
    auto eose = co_await rig.rx->eose.recv_for(10s);
    CO_ASSERT_TRUE(eose.has_value());

    EXPECT_EQ(rig.policy->calls.load(), 2);  // the known refusal was not put to the policy again
    {
      std::lock_guard lk(*seen);
      // Pagination records each delivered event whatever its outcome, in arrival order and under
      // the subscription it came on.
      const std::vector<std::pair<std::string, pn::EventId>> want_paged{
          {"h1", cached.id}, {"h1", saved.id}, {"h2", restricted.id}};
      EXPECT_EQ(*paged, want_paged);
      // A Restricted refusal that waits for nothing does not count as obtained.
      const std::vector<pn::EventId> want_hydrated{cached.id, saved.id};
      EXPECT_EQ(*hydrated, want_hydrated);
    }
    auto count = [&](std::string_view outcome) {
      return metrics->hydration_events_total->with_labels({kRelay, "stream", outcome}).get();
    };
    // Each event counts once as delivered and once by outcome: 3 = 1 rejected_cached + 1 saved + 1
    // rejected_restricted.
    EXPECT_EQ(count("delivered"), 3);
    EXPECT_EQ(count("rejected_cached"), 1);
    EXPECT_EQ(count("saved"), 1);
    EXPECT_EQ(count("rejected_restricted"), 1);
    // Counts stored events; neither of the two refusals adds to it.
    EXPECT_EQ(metrics->events_synced_total->get().get(), 1);
  });
}

TEST(SessionProcessor, HeldPullRequestsAndStatesQueueTheirRepositoryFetch) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    LogCapture logs;
    Rig rig;
    // Holds everything, so whether a fetch is queued depends on the event's kind and tags alone.
    rig.policy->answer = [](const pn::Event&) { return pr::policy_hold("won't be served until git data arrives"); };
    const std::string coord = "30617:" + rig.keys.public_key().hex() + ":repo";
    // The repository name comes from the "a" coordinate, kind:pubkey:identifier, whose last part
    // here is "repo".
    auto pr_update = note(rig.keys, "", 1619, {{"a", coord}, {"c", std::string(40, 'a')}});
    auto state = note(rig.keys, "", 30618, {{"d"}, {"d", "other"}});
    // Its single "d" tag has no value, so there is no repository to fetch and no trigger line is
    // expected for it.
    auto no_d = note(rig.keys, "", 30618, {{"d"}});
    auto tx = rig.start(ex);
    for (const auto* e : {&pr_update, &state, &no_d}) put(tx, rig.event(*e));
    put(tx, RelayEvent{RelayEvent::Eose{"s1", std::chrono::steady_clock::now()}});
    { auto got = co_await rig.rx->eose.recv_for(10s); CO_ASSERT_TRUE(got.has_value()); }
    EXPECT_EQ(logs.count("Triggering immediate sync for synced PR event in purgatory event_id=" + pr_update.id.hex() +
                         " identifier=repo"),
              1u);
    // The first "d" tag that has a value names the repository here.
    EXPECT_EQ(logs.count("Triggering immediate sync for synced state event in purgatory event_id=" + state.id.hex() +
                         " identifier=other"),
              1u);
    EXPECT_EQ(logs.count("Triggering immediate sync for synced state event in purgatory event_id=" + no_d.id.hex()),
              0u);
  });
}

// Copies of held events, whether the policy names them held or the
// purgatory holds them before the policy is asked, are counted as held and
// leave their repository's fetch as it was scheduled.
TEST(SessionProcessor, CopiesOfHeldEventsLeaveTheFetchQueueAlone) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    LogCapture logs;
    Rig rig;
    vesk::metrics::Registry registry;
    auto metrics = vs::SyncMetrics::register_(registry);
    CO_ASSERT_TRUE(metrics.has_value());
    rig.ctx.metrics = *metrics;
    rig.policy->answer = [](const pn::Event&) { return pr::policy_duplicate("in purgatory"); };
    const std::string coord = "30617:" + rig.keys.public_key().hex() + ":repo";
    auto pr_copy = note(rig.keys, "", 1618, {{"a", coord}, {"c", std::string(40, 'a')}});
    auto state_copy = note(rig.keys, "", 30618, {{"d", "repo"}});
    auto held = note(rig.keys, "", 30618, {{"d", "repo"}, {"refs/heads/main", std::string(40, 'b')}});
    // Placed in the purgatory before the session starts, so the processor finds it there by
    // itself, while the policy has to name the other two.
    rig.purgatory->add_state(held, "repo", rig.keys.public_key(), vesk::purgatory::EventSource::Sync);
    // Recognisable values: 3 attempts and a next try 1000 s ahead. A copy that rescheduled the
    // fetch would alter them.
    const vesk::purgatory::SyncQueueEntry marked{std::chrono::steady_clock::now() + 1000s, 3, false};
    rig.purgatory->sync_queue().insert_or_assign("repo", marked);

    auto tx = rig.start(ex);
    // Three rounds of three events make 9 deliveries. The policy is asked about pr_copy and
    // state_copy in each round, 3 x 2 = 6 calls, while all 9 count under "purgatory".
    for (int i = 0; i < 3; ++i)
      for (const auto* e : {&pr_copy, &state_copy, &held}) put(tx, rig.event(*e));
    put(tx, RelayEvent{RelayEvent::Eose{"s1", std::chrono::steady_clock::now()}});
    { auto got = co_await rig.rx->eose.recv_for(10s); CO_ASSERT_TRUE(got.has_value()); }

    EXPECT_EQ(logs.count("Triggering immediate sync"), 0u);
    auto entry = rig.purgatory->sync_queue().get("repo");
    CO_ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->attempts, 3u);
    EXPECT_EQ(entry->next_attempt, marked.next_attempt);
    // The held one never reached the policy.
    EXPECT_EQ(rig.policy->calls.load(), 6);
    EXPECT_EQ(metrics->hydration_events_total->with_labels({kRelay, "stream", "purgatory"}).get(), 9);
  });
}

TEST(SessionProcessor, RelayTextsAreLoggedCutAndClosuresAlwaysForwarded) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    LogCapture logs;
    Rig rig;
    auto tx = rig.start(ex);
    // Mixed case checks that the wording is matched regardless of case. At 19 + 400 = 419
    // characters the text is also longer than the log limit, so it must be cut.
    const std::string long_notice = "Rate LIMIT reached " + std::string(400, 'x');
    // Mentions both a rate limit and a filter count, to show which of the two readings wins.
    const std::string both = "rate limited: max filter count is 5";
    put(tx, RelayEvent{RelayEvent::Notice{long_notice}});
    put(tx, RelayEvent{RelayEvent::Notice{"hello"}});
    put(tx, RelayEvent{RelayEvent::Closed{std::nullopt, std::nullopt, "c1", both}});
    put(tx, RelayEvent{RelayEvent::Closed{std::nullopt, std::nullopt, "c2", long_notice}});
    // The notices were queued before the closures, so receiving both closures also means that the
    // notices have been handled and logged.
    for (const char* sub : {"c1", "c2"}) {
      auto closed = co_await rig.rx->closed.recv_for(10s);
      CO_ASSERT_TRUE(closed.has_value());
      EXPECT_EQ(closed->subscription_id, sub);
      EXPECT_FALSE(closed->generation.has_value());
    }
    const std::string cut = long_notice.substr(0, vs::RELAY_TEXT_LOG_LIMIT);
    EXPECT_EQ(logs.matching("DEBUG Rate limiting NOTICE detected from relay relay=" + std::string(kRelay) +
                            " notice=" + cut)
                  .size(),
              1u);
    // Rules out that the full text was logged: the check above would match a longer line as well
    // if it compares by prefix or substring.
    EXPECT_EQ(logs.count("Rate limiting NOTICE detected from relay relay=" + std::string(kRelay) + " notice=" +
                         long_notice),
              0u);
    EXPECT_EQ(logs.matching("TRACE Relay issued notice relay=" + std::string(kRelay) + " notice=hello").size(), 1u);
    // A filter-count refusal is no rate limit here, though it reads as one.
    EXPECT_EQ(logs.count("Rate limiting CLOSED detected from relay"), 1u);
    EXPECT_EQ(logs.count("Rate limiting CLOSED detected from relay relay=" + std::string(kRelay) + " reason=" + cut),
              1u);
    EXPECT_EQ(logs.count("Relay closed a subscription (not a connection close) relay=" + std::string(kRelay) +
                         " sub_id=c2 reason=" + cut),
              1u);
  });
}

TEST(SessionProcessor, ForgedEventIsRefusedAtTheDoorWhenTheRoadDidNotVerify) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    LogCapture logs;
    Rig rig;
    // Makes the pipeline verify signatures itself, as it must when the connection did not.
    rig.ctx.ingest.road_verified = false;
    vesk::metrics::Registry registry;
    auto metrics = vs::SyncMetrics::register_(registry);
    CO_ASSERT_TRUE(metrics.has_value());
    rig.ctx.metrics = *metrics;
    auto good = note(rig.keys, "good");
    auto fake = note(rig.keys, "", 30618, {{"d", "repo"}});
    fake.content = "forged";
    // Recomputed so that the id matches the changed content again. The signature still belongs to
    // the old id, so checking the id alone would let the event through.
    fake.id = fake.compute_id();
    auto tx = rig.start(ex);
    put(tx, rig.event(fake));
    put(tx, rig.event(good));
    put(tx, RelayEvent{RelayEvent::Eose{"s1", std::chrono::steady_clock::now()}});
    { auto got = co_await rig.rx->eose.recv_for(10s); CO_ASSERT_TRUE(got.has_value()); }
    { const bool is_stored = co_await rig.stored(good); EXPECT_TRUE(is_stored); }
    { const bool is_stored = co_await rig.stored(fake); EXPECT_FALSE(is_stored); }
    // The refusal leaves no entry in the index, unlike the announcement in the batch test: a
    // forged event is not remembered by its id.
    EXPECT_FALSE(rig.index->contains(fake.id));
    // The one call is for the good event; the forged one is turned away before the policy is
    // asked.
    EXPECT_EQ(rig.policy->calls.load(), 1);
    EXPECT_EQ(metrics->hydration_events_total->with_labels({kRelay, "stream", "rejected_invalid"}).get(), 1);
  });
}

// The whole road: a scripted relay sends a forged event on a live
// subscription of a real connection; the session's event loop and this
// processor carry what the pool lets through.
TEST(SessionProcessor, ForgedEventFromAScriptedRelayIsNeverStored) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    LogCapture logs;
    Rig rig;
    auto relay = scripted_relay::ScriptedRelay::create(scripted_relay::stay_silent);
    auto conn = on(ex, relay);
    { auto connected = co_await conn.connect(2); CO_ASSERT_TRUE(connected.has_value()); }
    conn.reset_subscription_budget(std::nullopt);
    // Taken from the live connection's options instead of the rig's default, so the pipeline
    // relies on the pool exactly as far as the pool is set to verify.
    rig.ctx.ingest.road_verified = conn.client()->options().relay.verify_events;
    EXPECT_TRUE(rig.ctx.ingest.road_verified);

    // Wired by hand instead of through Rig::start, because the sending end goes to the
    // connection's event loop and the session runs under the connection's URL.
    auto [tx, events] = platform::async::bounded_channel<RelayEvent>(vs::RELAY_EVENT_CHANNEL_CAPACITY);
    auto loop = [conn, tx = std::move(tx)]() mutable -> asio::awaitable<void> { co_await conn.run_event_loop(std::move(tx)); };
    asio::co_spawn(ex, std::move(loop), asio::detached);
    auto processor = [c = rig.ctx, events = std::move(events), url = conn.relay_url()]() mutable
        -> asio::awaitable<void> { co_await vs::run_session_processor(std::move(c), std::move(url), std::move(events)); };
    asio::co_spawn(ex, std::move(processor), asio::detached);
    { std::function<bool()> done = [&] { return logs.has_message("Starting event loop with relay-level notifications"); }; const bool ok = co_await eventually(done); CO_ASSERT_TRUE(ok); }

    auto filters = kinds(1);
    auto live = co_await conn.subscribe_filters_with_live_permit(std::move(filters), std::nullopt, std::nullopt,
                                                                 std::nullopt);
    CO_ASSERT_TRUE(live.has_value());
    auto good = note(rig.keys, "good");
    auto fake = note(rig.keys, "original");
    fake.content = "forged";
    fake.id = fake.compute_id();
    // Sent under the live subscription's id, like the good event, so that the bad signature is the
    // one thing that sets it apart.
    relay->push(pn::relay_event(*live, fake));
    relay->push(pn::relay_event(*live, good));
    // Pushed last: by the time it reaches the manager, both events have passed through the pool,
    // the event loop and the processor.
    relay->push(pn::relay_eose(*live));
    auto eose = co_await rig.rx->eose.recv_for(10s);
    CO_ASSERT_TRUE(eose.has_value());
    EXPECT_EQ(eose->subscription_id, *live);
    { const bool is_stored = co_await rig.stored(good); EXPECT_TRUE(is_stored); }
    { const bool is_stored = co_await rig.stored(fake); EXPECT_FALSE(is_stored); }
    EXPECT_EQ(rig.policy->calls.load(), 1);

    // Ends the session from the relay's side; the loss has to travel through the event loop and
    // the processor and surface as a disconnect with the connection's URL.
    relay->drop_sessions();
    auto gone = co_await rig.rx->disconnect.recv_for(10s);
    CO_ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->relay_url, conn.relay_url());
  });
}

}  // namespace
