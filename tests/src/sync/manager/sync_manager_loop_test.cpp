// The sync manager's loop with recording handlers: the fixed priority among
// ready items, one item per lock hold except for the end-of-stored-events
// drain before a relay's CLOSED, and request-timeout closures that count
// only for the relay's current session.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/pool/pool_fixture.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/eventually.hpp"

namespace vesk::sync {
namespace {

using namespace std::chrono_literals;
using pool_test::run_async;
using testing::eventually;
namespace asio = boost::asio;

// Shared by the handlers and the test body. get() returns a copy made under the lock, so a test
// can compare the list while handlers go on adding to it.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  void add(std::string s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// A manager whose every handler records what it was given.
std::unique_ptr<SyncManager> recording_manager(std::shared_ptr<Recorder> rec) {
  auto made = SyncManager::create(SyncManager::Args{});
  EXPECT_TRUE(made) << made.error().display();
  auto m = std::move(*made);
  // Refers to the handlers inside the manager object. Returning m moves only the pointer, so the
  // handlers set here stay in place, and each holds its own shared pointer to the recorder.
  auto& h = m->handlers;
  h.disconnect = [rec](SyncManager&, DisconnectNotification n) -> asio::awaitable<void> {
    rec->add("disconnect " + n.relay_url);
    co_return;
  };
  h.eose = [rec](SyncManager&, std::string relay, std::string sub) -> asio::awaitable<void> {
    rec->add("eose " + relay + " " + sub);
    co_return;
  };
  h.subscription_closed = [rec](SyncManager&, SubscriptionClosedNotification n) -> asio::awaitable<void> {
    rec->add("closed " + n.relay_url + " " + n.subscription_id);
    co_return;
  };
  // Receives the relay's canonical key, unlike subscription_closed above, which receives the
  // notification with its URL as sent.
  h.retire_incomplete_request_batch = [rec](SyncManager&, std::string relay, std::string sub) -> asio::awaitable<void> {
    rec->add("retire " + relay + " " + sub);
    co_return;
  };
  h.mailbox_probe_result = [rec](SyncManager&, MailboxProbeResult r) -> asio::awaitable<void> {
    rec->add("mailbox " + r.relay);
    co_return;
  };
  h.connect_attempt_result = [rec](SyncManager&, ConnectAttemptResult r) -> asio::awaitable<void> {
    rec->add("connect " + r.relay_key);
    co_return;
  };
  h.history_result = [rec](SyncManager&, HistoryResult r) -> asio::awaitable<void> {
    rec->add("history " + r.relay_key);
    co_return;
  };
  h.nip65_discovery_result = [rec](SyncManager&, Nip65DiscoveryResult r) -> asio::awaitable<void> {
    rec->add("nip65 " + r.relay);
    co_return;
  };
  h.add_filters = [rec](SyncManager&, std::string relay) -> asio::awaitable<void> {
    rec->add("add " + relay);
    co_return;
  };
  return m;
}

// Sends without waiting, so a full or closed channel fails the test at once. The ASSERT returns
// only from this helper; the calling test runs on.
template <class T>
void put(const LoopSender<T>& tx, T value) {
  ASSERT_TRUE(tx.try_send(std::move(value)));
}

// Each item is served under its own hold of the lock, whose release names
// the item's channel.
TEST(SyncManagerLoop, ReadyItemsAreServedInFixedPriorityOrder) {
  // Declared outside the coroutine because the lines are read after run_async has returned.
  vesk::testing::LogCapture logs;
  run_async([](asio::any_io_executor) -> asio::awaitable<void> {
    auto rec = std::make_shared<Recorder>();
    // The loop reaches the manager only through this wrapper, whose lock it takes for each turn.
    auto shared = std::make_shared<SharedSyncManager>(recording_manager(rec));
    auto [tx, rx] = make_sync_channels();
    // Queued lowest priority first, so arrival order would give the reverse.
    put(tx.add_filters, AddFilters{"wss://a", {}, {}});
    put(tx.nip65_result, Nip65DiscoveryResult{"wss://n", {}, {}});
    put(tx.history_result, HistoryResult{"wss://h", "s", std::nullopt, 1});
    put(tx.connect_result, ConnectAttemptResult{"wss://c", 1, {}});
    put(tx.mailbox_probe, MailboxProbeResult{"wss://m", 0, 1, {}});
    put(tx.closed, SubscriptionClosedNotification{"wss://x", "s1", "error: no", std::nullopt, false, std::nullopt});
    put(tx.eose, EoseNotification{"wss://e", "s2"});
    put(tx.disconnect, DisconnectNotification{"wss://d"});
    // A second item on the same channel shows that items of one channel keep their order: a comes
    // before a2.
    put(tx.add_filters, AddFilters{"wss://a2", {}, {}});
    // The loop ends once the last AddFilters sender is gone and its queue
    // is drained; the other channels keep their senders.
    { auto last = std::move(tx.add_filters); }
    // Everything was queued before the loop starts, so all channels are ready at its first choice
    // and priority alone decides. The call can be awaited directly because the loop ends by
    // itself.
    co_await serve_sync_channels(shared, std::move(rx));
    EXPECT_EQ(rec->get(), (std::vector<std::string>{"disconnect wss://d", "eose wss://e s2", "closed wss://x s1",
                                                    "mailbox wss://m", "connect wss://c", "history wss://h",
                                                    "nip65 wss://n", "add wss://a", "add wss://a2"}));
  });
  std::vector<std::string> holders;
  // Cuts out the text between "holder=", which is seven characters long, and " held_us=". From
  // "holder=sync_loop:eose held_us=12" it takes "sync_loop:eose".
  for (const auto& line : logs.matching("TRACE Sync manager lock released"))
    holders.push_back(line.substr(line.find("holder=") + 7, line.find(" held_us=") - line.find("holder=") - 7));
  // Nine items give nine releases. If the loop served two items under one hold, the list would be
  // shorter.
  EXPECT_EQ(holders, (std::vector<std::string>{"sync_loop:disconnect", "sync_loop:eose", "sync_loop:closed",
                                               "sync_loop:mailbox_probe", "sync_loop:connect_result",
                                               "sync_loop:history_result", "sync_loop:nip65_result",
                                               "sync_loop:add_filters", "sync_loop:add_filters"}));
}

TEST(SyncManagerLoop, RelayClosedFirstAppliesTheEndsOfStoredEventsQueuedWhenItIsHandled) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rec = std::make_shared<Recorder>();
    auto shared = std::make_shared<SharedSyncManager>(recording_manager(rec));
    auto [tx, rx] = make_sync_channels();
    auto eose_tx = tx.eose;
    // The first drained EOSE queues a fourth, which must wait for a later turn.
    auto held = co_await shared->lock("test");
    // The handler is replaced while the test holds the lock, so the loop cannot be calling it at
    // that moment. The same hold keeps the loop waiting further down.
    held->handlers.eose = [rec, eose_tx](SyncManager&, std::string relay, std::string sub) -> asio::awaitable<void> {
      rec->add("eose " + relay + " " + sub);
      // Runs in the middle of the drain. If the drain went on until the queue was empty, e4 would
      // be served before the closure; it has to stop at what was queued when it began.
      if (sub == "e1") (void)eose_tx.try_send(EoseNotification{relay, "e4"});
      co_return;
    };
    auto done = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        ex,
        [shared, rx = std::move(rx), done]() mutable -> asio::awaitable<void> {
          co_await serve_sync_channels(shared, std::move(rx));
          *done = true;
        },
        asio::detached);

    // The loop takes the CLOSED and waits for the lock; three EOSE arrive
    // meanwhile, then someone else queues for the lock behind the loop.
    put(tx.closed, SubscriptionClosedNotification{"wss://r", "c1", "error: gone", std::nullopt, false, std::nullopt});
    // One waiter means that the loop has already taken the CLOSED off its channel. Were the EOSE
    // items queued before that, the normal priority would serve them first and the drain would not
    // be tested.
    CO_ASSERT_TRUE(co_await eventually([&] { return shared->waiting() == 1; }));
    for (const char* sub : {"e1", "e2", "e3"}) put(tx.eose, EoseNotification{"wss://r", sub});
    asio::co_spawn(
        ex,
        [shared, rec]() -> asio::awaitable<void> {
          auto m = co_await shared->lock("intruder");
          // The lock is held until this coroutine ends, so the entry marks exactly where its turn
          // falls between those of the loop.
          rec->add("intruder");
        },
        asio::detached);
    // Fixes the order of the waiters before the lock is released: the loop first, the intruder
    // second. The loop can ask for its next turn only after that, so e4 lands behind the intruder.
    CO_ASSERT_TRUE(co_await eventually([&] { return shared->waiting() == 2; }));
    { auto release = std::move(held); }

    // Six entries: four EOSE, one closure and the intruder.
    CO_ASSERT_TRUE(co_await eventually([&] { return rec->get().size() == 6; }));
    // e1..e3 and the closure in one hold; e4 after the intruder's turn.
    EXPECT_EQ(rec->get(), (std::vector<std::string>{"eose wss://r e1", "eose wss://r e2", "eose wss://r e3",
                                                    "closed wss://r c1", "intruder", "eose wss://r e4"}));

    // With nothing queued the closure is handled at once.
    put(tx.closed, SubscriptionClosedNotification{"wss://r", "c2", "error: gone", std::nullopt, false, std::nullopt});
    CO_ASSERT_TRUE(co_await eventually([&] { return rec->get().size() == 7; }));
    EXPECT_EQ(rec->get().back(), "closed wss://r c2");
    { auto last = std::move(tx.add_filters); }
    CO_ASSERT_TRUE(co_await eventually([&] { return done->load(); }));
  });
}

TEST(SyncManagerLoop, RequestTimeoutRetiresOnlyABatchOfTheRelaysCurrentSession) {
  run_async([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto rec = std::make_shared<Recorder>();
    auto manager = recording_manager(rec);
    const std::string url = "ws://127.0.0.1:9/";
    // The connections map is keyed by this canonical form, while the notifications below carry the
    // plain URL. The loop has to convert the URL before it can find the connection.
    const std::string key = *canonical_relay_key(url);
    auto connection = RelayConnection::new_with_database(ex, url, nullptr, std::nullopt, false, true);
    const std::uint64_t current = connection.current_subscription_generation();
    // Stores a copy and keeps the local one, which is still needed to shut the client down at the
    // end. This has to happen before the manager is moved into the shared wrapper.
    manager->connections.emplace(key, connection);
    auto shared = std::make_shared<SharedSyncManager>(std::move(manager));
    auto [tx, rx] = make_sync_channels();

    struct Case {
      std::string relay;
      std::optional<std::uint64_t> generation;
      std::string sub;
    };
    // Only the last case meets every condition. The first has no generation to compare, the second
    // is off by one from the current generation, and the third has the right number but a relay
    // without a connection.
    const std::vector<Case> cases = {
        {url, std::nullopt, "no-generation"},
        {url, current + 1, "stale"},
        {"ws://127.0.0.1:10/", current, "no-connection"},
        {url, current, "current"},
    };
    // The true flag marks the closure as a request timeout; the other tests pass false and reach
    // subscription_closed instead.
    for (const auto& c : cases)
      put(tx.closed, SubscriptionClosedNotification{c.relay, c.sub, "", c.generation, true, std::nullopt});
    { auto last = std::move(tx.add_filters); }
    co_await serve_sync_channels(shared, std::move(rx));
    // The three rejected closures leave no trace at all, not even a "closed" entry, so a timeout
    // that does not count is dropped and not passed to the other handler.
    EXPECT_EQ(rec->get(), (std::vector<std::string>{"retire " + key + " current"}));
    co_await connection.client()->shutdown();
  });
}

// A daily re-sync or fresh start forgets what was confirmed, not how the
// relay is connected.
TEST(RelayState, ClearSyncStateKeepsStatusTrustAndConnectionTimes) {
  RelayState s;
  s.status = RelaySyncStatus::Connected;
  s.trusted = true;
  // The three times differ, so a mix-up between the fields would show in the checks.
  s.connected_at = 100;
  s.disconnected_at = 50;
  s.historic_completed_at = 200;
  s.full_repos = {"30617:a:b"};
  s.state_only_repos = {"30617:a:c"};
  // A default id is enough, as only the emptiness of the set is checked afterwards.
  s.root_events.insert(platform::nostr::EventId{});
  // All three flags start as true, so one that clear_sync_state() forgot would still be set below.
  s.announcements_synced = s.historic_sync_complete = s.had_failures = true;
  s.clear_sync_state();
  EXPECT_EQ(s.status, RelaySyncStatus::Connected);
  EXPECT_TRUE(s.trusted);
  EXPECT_EQ(s.connected_at, 100u);
  EXPECT_EQ(s.disconnected_at, 50u);
  // The time must be absent, not zero: an optional holding 0 would count as true here and fail.
  EXPECT_FALSE(s.historic_completed_at);
  EXPECT_TRUE(s.full_repos.empty() && s.state_only_repos.empty() && s.root_events.empty());
  EXPECT_FALSE(s.announcements_synced || s.historic_sync_complete || s.had_failures);
}

}  // namespace
}  // namespace vesk::sync
