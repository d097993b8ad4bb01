// The relay life cycle of the sync manager, driven method by method on a
// manager with real channels: the registration and scheduling gates, the
// handling of connection results, the paced attempts on loopback
// listeners, the session start, the ends of sessions, the target caps and
// the private-mode members and peers.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>

#include <cstdlib>
#include <mutex>

#include "platform/nostr/keys.hpp"
#include "src/metrics/registry.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/sync/manager/bounded_step.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "support/log_capture.hpp"
#include "tests/src/sync/connection_rig.hpp"

namespace vesk::sync {
namespace {

namespace asio = boost::asio;
namespace pa = platform::async;
namespace pn = platform::nostr;
using namespace std::chrono_literals;
using connection_rig::eventually;
using connection_rig::run;
using Clock = std::chrono::steady_clock;

// Whole seconds since the epoch, with the fraction cut off. The session start test subtracts from
// it to fake an earlier disconnect, so two calls on either side of a second's boundary differ by
// one even when they run back to back.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A manager with its loop's senders but no loop: tests call its methods
// and read what reaches the receivers.
struct Rig {
  std::unique_ptr<SyncManager> m;
  // Empty when the rig was built without channels, so a test that reads results or disconnects
  // must use the default second argument.
  std::optional<SyncReceivers> rx;
  metrics::Registry registry;

  // Builds the manager in a fixed order: defaults, tweak, metrics, create, then channels. The
  // checks are EXPECT because a constructor cannot use the ASSERT macros, which return from the
  // function.
  explicit Rig(std::function<void(config::Config&)> tweak = {}, bool with_channels = true) {
    SyncManager::Args args;
    // Most tests use loopback addresses, which an untrusted registration refuses without this
    // flag. The strict rig in the registration test turns it off again to show that refusal.
    args.config.sync_allow_non_global_targets = true;
    args.config.sync_base_backoff_secs = 1;
    args.config.sync_max_backoff_secs = 8;
    args.config.naughty_list_expiration_hours = 12;
    // Runs after the defaults and before create, so a test can override a value set above and the
    // manager is built from the result.
    if (tweak) tweak(args.config);
    auto metrics = SyncMetrics::register_(registry);
    EXPECT_TRUE(metrics);
    args.metrics = *metrics;
    auto made = SyncManager::create(std::move(args));
    EXPECT_TRUE(made) << made.error().display();
    m = std::move(*made);
    // Stopping here leaves the manager without its senders and its shutdown broadcast. That is the
    // condition under which schedule_connect_relay reports that the scheduler is not running.
    if (!with_channels) return;
    auto [tx, receivers] = make_sync_channels();
    // The manager gets the sending ends and the rig keeps the receiving ends. What the loop would
    // normally consume therefore stays queued until the test reads it from rx.
    m->connect_result_tx = tx.connect_result;
    m->disconnect_tx = tx.disconnect;
    m->eose_tx = tx.eose;
    m->closed_tx = tx.closed;
    auto [shutdown_tx, shutdown_rx] = pa::broadcast_channel<ShutdownSignal>(kShutdownCapacity);
    m->shutdown_tx = shutdown_tx;
    rx.emplace(std::move(receivers));
  }

  // The relay's state, copied out (sets do not come back through co_await
  // safely on this compiler).
  asio::awaitable<void> read_state(const std::string& key, std::optional<RelayState>& out) {
    // The copy is made while the read lock is held, and the lock goes when this coroutine ends.
    // The caller can then look at the state and call manager methods without holding the lock.
    auto guard = co_await m->relay_states->lock.read();
    auto it = m->relay_states->value.find(key);
    // An unknown relay clears the output, so a state left from an earlier read cannot pass for a
    // current one. Tests rely on this to see that a relay was forgotten.
    if (it == m->relay_states->value.end()) out.reset();
    else out = it->second;
  }
  asio::awaitable<void> set_status(const std::string& key, RelaySyncStatus status) {
    auto guard = co_await m->relay_states->lock.write();
    // The subscript creates a default state when the relay has none, which lets a test bring back
    // a forgotten relay. For a known relay the status changes and the other fields stay as they
    // were.
    m->relay_states->value[key].status = status;
  }
  // Adds relays to the entry and does not replace the ones already there, while purgatory_only is
  // overwritten by each call. Indexing 17 relays and then one more under the same coordinate gives
  // an entry of 18.
  asio::awaitable<void> index(std::string coordinate, std::vector<std::string> relays, bool purgatory_only = false) {
    auto guard = co_await m->repository_index->lock.write();
    auto& entry = m->repository_index->value[coordinate];
    entry.relays.insert(relays.begin(), relays.end());
    entry.purgatory_only = purgatory_only;
  }
  double gauge(const std::shared_ptr<metrics::GaugeFamily>& family, std::string_view relay) {
    return family->with_labels({relay}).get();
  }
};

// A failed result as an attempt would report it. The token has to match the relay's reservation
// for the manager to take the result, and the error text is what the failure is classified by.
ConnectAttemptResult failed(std::string key, std::uint64_t token, std::string error) {
  return ConnectAttemptResult{std::move(key), token, ConnectAttemptOutcome{ConnectAttemptOutcome::Failed{std::move(error)}}};
}

// ---- registration and scheduling

TEST(RelayRegistration, GatesRefuseOrReuseAndLogOnce) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;

    // Refused keys and private-service relays leave nothing behind.
    const bool v1_ = co_await m.register_relay("WSS://relay.example", false, false);
    CO_ASSERT_FALSE(v1_);
    CO_ASSERT_EQ(logs.count("Rejecting invalid relay registration"), 1u);
    // The set holds the key without a trailing slash and the call passes it with one, so the
    // refusal also shows that the lookup uses the normalized key.
    m.private_service_relays.insert("ws://127.0.0.1:4001");
    const bool v2_ = co_await m.register_relay("ws://127.0.0.1:4001/", false, false);
    CO_ASSERT_FALSE(v2_);
    CO_ASSERT_EQ(logs.count("Skipping registration of QUORL-08 private-service relay"), 1u);
    CO_ASSERT_TRUE(m.connections.empty());

    // New: connection, state, one info line, the tracked gauge; again: no
    // line, and a trusted repeat marks the state trusted.
    const bool v3_ = co_await m.register_relay("ws://127.0.0.1:4003/", false, false);
    CO_ASSERT_TRUE(v3_);
    const bool v4_ = co_await m.register_relay("ws://127.0.0.1:4003", true, false);
    CO_ASSERT_TRUE(v4_);
    CO_ASSERT_EQ(logs.count("Registered new relay for tracking relay=ws://127.0.0.1:4003"), 1u);
    CO_ASSERT_EQ(logs.count("Registered new relay connection"), 1u);
    CO_ASSERT_EQ(rig.m->metrics->relays_tracked_total->get().get(), 1.0);
    std::optional<RelayState> state;
    co_await rig.read_state("ws://127.0.0.1:4003", state);
    CO_ASSERT_TRUE(state && state->trusted && state->status == RelaySyncStatus::Disconnected);

    // Discovery-only only for a new connection; a sync registration ends it.
    const bool v5_ = co_await m.register_relay("ws://127.0.0.1:4003", false, true);
    CO_ASSERT_TRUE(v5_);
    CO_ASSERT_FALSE(m.nip65_discovery_connections.contains("ws://127.0.0.1:4003"));
    const bool v6_ = co_await m.register_relay("ws://127.0.0.1:4004", false, true);
    CO_ASSERT_TRUE(v6_);
    CO_ASSERT_TRUE(m.nip65_discovery_connections.contains("ws://127.0.0.1:4004"));
    const bool v7_ = co_await m.register_relay("ws://127.0.0.1:4004", false, false);
    CO_ASSERT_TRUE(v7_);
    CO_ASSERT_FALSE(m.nip65_discovery_connections.contains("ws://127.0.0.1:4004"));

    // Loopback is not a global target: refused once with a warning, then
    // silently; the operator's trusted relay is not checked.
    Rig strict([](config::Config& c) { c.sync_allow_non_global_targets = false; });
    const bool v8_ = co_await strict.m->register_relay("ws://127.0.0.1:4005", false, false);
    CO_ASSERT_FALSE(v8_);
    const bool v9_ = co_await strict.m->register_relay("ws://127.0.0.1:4005", false, false);
    CO_ASSERT_FALSE(v9_);
    CO_ASSERT_EQ(logs.count("Rejecting event-directed sync relay target"), 1u);
    CO_ASSERT_TRUE(strict.m->rejected_outbound_targets.contains("ws://127.0.0.1:4005"));
    // The key is already in the rejected set at this point, and the trusted registration succeeds
    // all the same, so an earlier refusal does not block the operator's own relay.
    const bool v10_ = co_await strict.m->register_relay("ws://127.0.0.1:4005", true, false);
    CO_ASSERT_TRUE(v10_);
  });
}

TEST(RelayScheduling, EachGateLogsAndStartsNothing) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    const std::string key = "ws://127.0.0.1:4010";
    struct Case {
      std::function<asio::awaitable<void>()> setup;
      std::string line;
    };
    const bool v11_ = co_await m.register_relay(key, false, false);
    CO_ASSERT_TRUE(v11_);
    // Two different refusals: the first target cannot be parsed as a relay URL, while the second
    // is well formed but was never registered and so has no connection to use.
    co_await m.schedule_connect_relay("http://x://y");
    CO_ASSERT_EQ(logs.count("Rejecting invalid sync relay target"), 1u);
    co_await m.schedule_connect_relay("ws://127.0.0.1:4011");
    CO_ASSERT_EQ(logs.count("No RelayConnection registered"), 1u);

    // Syncing and Connecting both end at the status gate, before a token is reserved. The log
    // capture is shared, so the two calls add up to a count of 2.
    co_await rig.set_status(key, RelaySyncStatus::Syncing);
    co_await m.schedule_connect_relay(key);
    co_await rig.set_status(key, RelaySyncStatus::Connecting);
    co_await m.schedule_connect_relay(key);
    CO_ASSERT_EQ(logs.count("Relay does not need another connection attempt"), 2u);

    // An attempt still in flight keeps its token; the relay stays Connecting.
    co_await rig.set_status(key, RelaySyncStatus::Disconnected);
    // A token planted by hand stands for an attempt in flight. The call finds it, starts no second
    // attempt, and leaves the relay as Connecting, since the running attempt will still report its
    // result.
    m.queued_connection_attempts[key] = 7;
    co_await m.schedule_connect_relay(key);
    CO_ASSERT_EQ(logs.count("Connection attempt already queued"), 1u);
    std::optional<RelayState> v12_;
    co_await rig.read_state(key, v12_);
    CO_ASSERT_TRUE(v12_->status == RelaySyncStatus::Connecting);
    // Cleared so that the check for an empty map further down proves that the next two gates
    // reserved nothing.
    m.queued_connection_attempts.clear();

    // The relay is still Connecting from the step above, yet the private-service line appears and
    // not the status line. So this gate, like the naughty list gate after it, is asked before the
    // status gate.
    m.private_service_relays.insert(key);
    co_await m.schedule_connect_relay(key);
    CO_ASSERT_EQ(logs.count("Suppressing connection attempt for QUORL-08 private-service relay"), 1u);
    m.private_service_relays.clear();
    // Recorded straight into the list, without a failed connection. The private-service set is
    // emptied first, because otherwise that gate would stop the call before the list is asked.
    m.health_tracker->naughty_list()->record(key, NaughtyCategory::DnsLookupFailed, "failed to lookup address");
    co_await m.schedule_connect_relay(key);
    CO_ASSERT_EQ(logs.count("Suppressing connection attempt for naughty relay"), 1u);
    CO_ASSERT_TRUE(m.queued_connection_attempts.empty());

    // A fresh manager without channels. The relay is registered and Disconnected there, so the
    // call gets as far as finding no sender for the result.
    Rig idle({}, false);
    const bool v13_ = co_await idle.m->register_relay(key, false, false);
    CO_ASSERT_TRUE(v13_);
    co_await idle.m->schedule_connect_relay(key);
    CO_ASSERT_EQ(logs.count("Connection scheduler is not running"), 1u);
  });
}

// The counter is raised before use, so the first token is 1. A refused reservation uses up no
// number, which is why b gets 2. After a's token is taken, its next one is 3 and not 1 again, so a
// late result of the first attempt cannot match the new reservation.
TEST(RelayScheduling, TokensStartAtOneAndOnlyTheCurrentOneIsTaken) {
  std::unordered_map<std::string, std::uint64_t> attempts;
  std::uint64_t counter = 0;
  EXPECT_EQ(reserve_connect_attempt(attempts, counter, "a"), std::optional<std::uint64_t>(1));
  EXPECT_EQ(reserve_connect_attempt(attempts, counter, "a"), std::nullopt);
  EXPECT_EQ(reserve_connect_attempt(attempts, counter, "b"), std::optional<std::uint64_t>(2));
  // A wrong token leaves the reservation in place: a is still held after the call with 2, and the
  // call with 1 then takes it. A relay without a reservation gives false as well.
  EXPECT_FALSE(take_connect_attempt(attempts, "a", 2));
  EXPECT_FALSE(take_connect_attempt(attempts, "c", 1));
  EXPECT_TRUE(take_connect_attempt(attempts, "a", 1));
  EXPECT_FALSE(take_connect_attempt(attempts, "a", 1));
  EXPECT_EQ(reserve_connect_attempt(attempts, counter, "a"), std::optional<std::uint64_t>(3));
}

// A loopback listener that accepts and never answers, noting its first
// accept.
struct Listener {
  // Port 0 lets the system choose a free port, which the tests read back from local_endpoint.
  // Fixed numbers could collide with another process.
  explicit Listener(asio::any_io_executor ex)
      : acceptor(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  // Closing the acceptor completes the pending accept with an error, which is what ends
  // accept_into. The held sockets are closed too, so the connecting side sees the end of its
  // connections.
  void close() {
    std::lock_guard lk(mu);
    boost::system::error_code ec;
    acceptor.close(ec);
    for (auto& s : held) s->close(ec);
  }
  std::mutex mu;
  asio::ip::tcp::acceptor acceptor;
  // Keeps the accepted sockets open. A dropped socket would close its connection, and the attempt
  // would then fail at once and not run into its time limit.
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held;  // guarded by mu
  std::optional<Clock::time_point> first_accept;             // guarded by mu
};

// Takes the pointer by value, so the coroutine's frame keeps the listener alive while an accept is
// pending, even after the test has let go of its own copy.
asio::awaitable<void> accept_into(std::shared_ptr<Listener> l) {
  for (;;) {
    auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<asio::ip::tcp::socket>(executor);
    boost::system::error_code ec;
    // The error goes into ec and is not thrown, so a closed acceptor ends the loop quietly.
    co_await l->acceptor.async_accept(*socket, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Taken after the wait and released at the end of the round, so the lock is never held across
    // a co_await, where it would block close and the test's own reads.
    std::lock_guard lk(l->mu);
    // Kept from the first connection on, so that a later connection to the same port cannot move
    // the start time the pacing test measures.
    if (!l->first_accept) l->first_accept = Clock::now();
    l->held.push_back(socket);
  }
}

// Nine relays that accept connections and never answer: the first eight
// attempts start 250 ms apart, the ninth only once an attempt has ended.
TEST(ConnectionAttempts, NineRelaysShareEightPermitsAndStartAQuarterSecondApart) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    std::vector<std::shared_ptr<Listener>> listeners;
    for (int i = 0; i < 9; ++i) {
      auto l = std::make_shared<Listener>(ex);
      asio::co_spawn(ex, accept_into(l), asio::detached);
      listeners.push_back(std::move(l));
    }

    Rig rig;
    // The listeners never answer the information request, so an attempt ends as Failed after about
    // 1.5 seconds. The results then arrive well within the 30 seconds allowed for each receive.
    rig.m->connection_env.timings.nip11_fetch_timeout = 1500ms;
    std::vector<std::string> keys;
    // The port in the key is the one the system assigned, which ties each relay to its own
    // listener.
    for (auto& l : listeners) keys.push_back("ws://127.0.0.1:" + std::to_string(l->acceptor.local_endpoint().port()));
    for (const auto& key : keys) {
      const bool v14_ = co_await rig.m->register_relay(key, false, false);
      CO_ASSERT_TRUE(v14_);
      co_await rig.m->schedule_connect_relay(key);
    }
    std::vector<Clock::time_point> results;
    // A set, so a token used twice would leave fewer than nine entries and fail the size check
    // below.
    std::set<std::uint64_t> tokens;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto result = co_await rig.rx->connect_result.recv_for(30s);
      CO_ASSERT_TRUE(result);
      results.push_back(Clock::now());
      tokens.insert(result->token);
      CO_ASSERT_TRUE(std::holds_alternative<ConnectAttemptOutcome::Failed>(result->outcome.value));
    }
    CO_ASSERT_EQ(tokens.size(), 9u);

    std::vector<Clock::time_point> starts;
    for (auto& l : listeners) {
      // The accept loop writes this field under the same mutex, so the read takes it too.
      std::lock_guard lk(l->mu);
      CO_ASSERT_TRUE(l->first_accept.has_value());
      starts.push_back(*l->first_accept);
    }
    // The attempts need not start in the order of the listeners, and the gaps make sense only
    // between neighbours in time.
    std::sort(starts.begin(), starts.end());
    // A start is seen when the test's accept runs, which a loaded machine
    // delays by some milliseconds: one seen late makes the next gap look
    // short by as much. So each gap has room for that, and the eight paced
    // starts together must span seven full intervals less that room once.
    for (std::size_t i = 1; i < starts.size(); ++i)
      EXPECT_GE(starts[i] - starts[i - 1], 200ms) << "start " << i;
    // Eight starts have seven gaps between them: 7 times 250 ms is 1750 ms, less 50 ms of room
    // gives a lower bound of 1700 ms.
    EXPECT_GE(starts[7] - starts[0], 7 * 250ms - 50ms);
    // The ninth waited for a permit: its start came after the first result.
    EXPECT_GE(starts[8] + 20ms, results.front());
    for (auto& l : listeners) l->close();
  });
}

// Shutdown wins over both waits of an attempt: nothing is reported, the
// reservation stays, and what the abandoned wait still obtains (a permit, a
// connection) is given back.
TEST(ConnectionAttempts, ShutdownEndsAnAttemptWaitingForAPermitOrConnecting) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Rig rig;
    auto& m = *rig.m;
    // Longer than the steps that follow take, so that an attempt in its connect step ends because
    // of the shutdown and not because its request timed out first.
    rig.m->connection_env.timings.nip11_fetch_timeout = 3000ms;
    // Takes all eight permits, so the attempt scheduled below cannot pass its first wait.
    auto taken = m.connect_permits->try_acquire(8);
    CO_ASSERT_TRUE(taken.has_value());
    const std::string waiting = "ws://127.0.0.1:4090";
    const bool v_w = co_await m.register_relay(waiting, false, false);
    CO_ASSERT_TRUE(v_w);
    co_await m.schedule_connect_relay(waiting);
    // The shutdown must find the attempt already waiting. Sent sooner, it could arrive before the
    // wait began and the test would show something else.
    const bool queued = co_await eventually([&] { return m.connect_permits->waiting() == 1; });
    CO_ASSERT_TRUE(queued);
    // The shutdown goes out before the permits are released. In the reverse order the attempt
    // could get a permit and go on to connect.
    m.shutdown_tx->send(ShutdownSignal{});
    co_await connection_rig::pause(300ms);
    taken->release();
    // The abandoned wait got the permit later and returned it.
    const bool returned = co_await eventually([&] { return m.connect_permits->available() == 8; });
    CO_ASSERT_TRUE(returned);
    auto none = co_await rig.rx->connect_result.recv_for(300ms);
    CO_ASSERT_FALSE(none.has_value());
    CO_ASSERT_TRUE(m.queued_connection_attempts.contains(waiting));

    // A new broadcast for the next attempt, which is inside its connect
    // step (the relay never answers its information request) at shutdown.
    auto [shutdown_tx, shutdown_rx] = pa::broadcast_channel<ShutdownSignal>(kShutdownCapacity);
    m.shutdown_tx = shutdown_tx;
    auto listener = std::make_shared<Listener>(ex);
    asio::co_spawn(ex, accept_into(listener), asio::detached);
    const std::string connecting = "ws://127.0.0.1:" + std::to_string(listener->acceptor.local_endpoint().port());
    const bool v_c = co_await m.register_relay(connecting, false, false);
    CO_ASSERT_TRUE(v_c);
    co_await m.schedule_connect_relay(connecting);
    // The listener's first accept shows that the attempt has a permit and has opened its
    // connection, so the next shutdown falls into the second of the two waits.
    const bool reached = co_await eventually([&] {
      std::lock_guard lk(listener->mu);
      return listener->first_accept.has_value();
    });
    CO_ASSERT_TRUE(reached);
    m.shutdown_tx->send(ShutdownSignal{});
    const bool freed = co_await eventually([&] { return m.connect_permits->available() == 8; });
    CO_ASSERT_TRUE(freed);
    // Four seconds outlast the 3000 ms limit of the request. An attempt that had survived the
    // shutdown would time out and report within this wait, so silence shows that it really ended.
    auto nothing = co_await rig.rx->connect_result.recv_for(4s);
    CO_ASSERT_FALSE(nothing.has_value());
    listener->close();
    // Gives the accept loop a moment to wake with the error and return before the test's coroutine
    // ends.
    co_await connection_rig::pause(100ms);
  });
}

// ---- connection results

TEST(ConnectResults, StaleChangedFailedAndPrivateServiceResults) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    const std::string key = "ws://127.0.0.1:4020";
    const bool v15_ = co_await m.register_relay(key, false, false);
    CO_ASSERT_TRUE(v15_);
    // Puts the relay into a state and reserves a token as scheduling would, but starts no real
    // attempt. The result is dereferenced unchecked, so the relay must have no open reservation
    // when this is called.
    auto reserve = [&](RelaySyncStatus status) -> asio::awaitable<std::uint64_t> {
      co_await rig.set_status(key, status);
      co_return *reserve_connect_attempt(m.queued_connection_attempts, m.next_connect_token, key);
    };
    auto failures = [&] { return m.health_tracker->get_failure_count(key); };
    auto attempts = [&](std::string_view result) {
      return m.metrics->connection_attempts_total->with_labels({key, result}).get();
    };

    // Overtaken token, or a relay no longer connecting: nothing changes.
    auto token = co_await reserve(RelaySyncStatus::Connecting);
    // The token is one above the reserved one, so the result belongs to another attempt. The
    // reservation stays for its own result, which is why the test clears the map by hand before it
    // reserves again.
    co_await m.handle_connect_attempt_result(failed(key, token + 1, "Connection refused"));
    CO_ASSERT_EQ(logs.count("Ignoring stale connection attempt result"), 1u);
    CO_ASSERT_TRUE(m.queued_connection_attempts.contains(key));
    m.queued_connection_attempts.clear();
    // Here the token matches but the relay is already Syncing. The result is ignored and counts no
    // failure, yet it uses up the reservation: the next reserve succeeds without the map being
    // cleared.
    token = co_await reserve(RelaySyncStatus::Syncing);
    co_await m.handle_connect_attempt_result(failed(key, token, "Connection refused"));
    CO_ASSERT_EQ(logs.count("Ignoring connection result after lifecycle state changed"), 1u);
    CO_ASSERT_EQ(failures(), 0u);
    std::optional<RelayState> v16_;
    co_await rig.read_state(key, v16_);
    CO_ASSERT_TRUE(v16_->status == RelaySyncStatus::Syncing);

    // A success whose connection is not connected is a failure.
    token = co_await reserve(RelaySyncStatus::Connecting);
    // The relay was registered but never connected, so the reported success does not fit the state
    // of its connection. The handler checks this and turns the result into an ordinary transient
    // failure.
    ConnectAttemptResult stale{key, token, ConnectAttemptOutcome{ConnectAttemptOutcome::Connected{}}};
    co_await m.handle_connect_attempt_result(std::move(stale));
    CO_ASSERT_EQ(logs.count("Rejecting stale connection success after relay disconnected during setup"), 1u);
    CO_ASSERT_EQ(logs.count("Connection failed (transient issue, backoff active) relay=" + key +
                            " error=Relay disconnected before connection setup completed"),
                 1u);
    CO_ASSERT_EQ(failures(), 1u);
    CO_ASSERT_EQ(attempts("failure"), 1.0);
    std::optional<RelayState> v17_;
    co_await rig.read_state(key, v17_);
    CO_ASSERT_TRUE(v17_->status == RelaySyncStatus::Disconnected);
    // A transient failure keeps the connection object, so that the relay can be tried again after
    // its backoff.
    CO_ASSERT_TRUE(m.connections.contains(key));

    // Persistent: warned once, then debug; the text is classified unchanged.
    for (int i = 0; i < 2; ++i) {
      token = co_await reserve(RelaySyncStatus::Connecting);
      co_await m.handle_connect_attempt_result(
          failed(key, token, "Failed to connect to relay: failed to lookup address information"));
    }
    CO_ASSERT_EQ(logs.count("Relay has persistent configuration issue, added to naughty list"), 1u);
    CO_ASSERT_EQ(logs.count("Naughty relay failure (already tracked)"), 1u);
    // One failure from the rejected success and two from the loop. A relay on the naughty list
    // still has its failures counted.
    CO_ASSERT_EQ(failures(), 3u);

    // A private service is forgotten, warned about once, refused from then on.
    for (int i = 0; i < 2; ++i) {
      // In the second round the relay has already been forgotten, and setting the status creates
      // its state anew. The result must remove that state again, without a second warning.
      token = co_await reserve(RelaySyncStatus::Connecting);
      ConnectAttemptResult service{key, token, ConnectAttemptOutcome{ConnectAttemptOutcome::PrivateService{}}};
      co_await m.handle_connect_attempt_result(std::move(service));
      std::optional<RelayState> v18_;
      co_await rig.read_state(key, v18_);
      CO_ASSERT_FALSE(v18_.has_value());
    }
    CO_ASSERT_EQ(logs.count("Relay advertises QUORL-08 private service; excluding it from public sync"), 1u);
    CO_ASSERT_FALSE(m.connections.contains(key));
    // The count was 3 before the loop, so forgetting the relay also dropped its health record.
    CO_ASSERT_EQ(m.health_tracker->get_failure_count(key), 0u);
    const bool v19_ = co_await m.register_relay(key, false, false);
    CO_ASSERT_FALSE(v19_);
  });
}

// ---- session start

TEST(SessionStart, FirstShortLongAndDiscoveryConnections) {
  struct Case {
    std::string name;
    // How long ago the last session ended, or nothing for a relay that has had none. The cases at
    // 899 and 900 seconds sit on both sides of the limit between a quick reconnect and a fresh
    // start.
    std::optional<std::uint64_t> away_secs;
    bool discovery = false;
    std::string line;
  } cases[] = {
      {"first", std::nullopt, false, "First connection - initiating fresh_start"},
      {"899", 899, false, "Short disconnection - initiating quick_reconnect relay=ws://127.0.0.1:4030 disconnect_secs=899"},
      {"900", 900, false, "Long disconnection - initiating fresh_start relay=ws://127.0.0.1:4030 disconnect_secs=900"},
      {"discovery", std::nullopt, true, "NIP-65 discovery connection ready without repository sync"},
  };
  for (const auto& c : cases) {
    run([&c](asio::any_io_executor) -> asio::awaitable<void> {
      testing::LogCapture logs;
      Rig rig;
      auto& m = *rig.m;
      const std::string key = "ws://127.0.0.1:4030";
      const bool v20_ = co_await m.register_relay(key, false, c.discovery);
      CO_ASSERT_TRUE(v20_);
      std::vector<std::string> steps;
      std::optional<std::uint64_t> history_since;
      std::optional<std::uint64_t> catch_up_since;
      PendingItems caught_up;
      m.steps.start_announcement_sync = [&](SyncManager&, std::string) -> asio::awaitable<void> {
        steps.push_back("announcements");
        co_return;
      };
      m.steps.resume_live_coverage = [&](SyncManager&, std::string, std::uint64_t) -> asio::awaitable<bool> {
        steps.push_back("live");
        co_return true;
      };
      m.steps.sync_generic_history = [&](SyncManager&, std::string,
                                         std::optional<std::uint64_t> since) -> asio::awaitable<void> {
        steps.push_back("generic");
        history_since = since;
        co_return;
      };
      m.steps.catch_up_history = [&](SyncManager&, std::string, PendingItems items,
                                     std::uint64_t since) -> asio::awaitable<void> {
        steps.push_back("catch-up");
        caught_up = std::move(items);
        catch_up_since = since;
        co_return;
      };
      m.steps.recompute = [&](SyncManager&, std::string) -> asio::awaitable<void> {
        steps.push_back("recompute");
        co_return;
      };
      std::string processed;
      // Reads events until the channel ends and then sends the disconnect notice itself, so the
      // notice follows everything the session delivered. With a processor in place, reporting the
      // end is the processor's part.
      m.steps.session_processor = [&processed](SessionProcessorInputs in) -> asio::awaitable<void> {
        processed = in.relay_key;
        for (;;) {
          auto item = co_await in.events.recv();
          if (!item) break;
        }
        DisconnectNotification end{in.relay_key};
        auto sent = co_await in.disconnect_tx.send(std::move(end));
        (void)sent;
      };
      // Keep clear of a second boundary: the test reads the clock too.
      while (std::chrono::system_clock::now().time_since_epoch() % 1s > 500ms) {
        co_await connection_rig::pause(20ms);
      }
      {
        auto guard = co_await m.relay_states->lock.write();
        RelayState& s = m.relay_states->value[key];
        s.status = RelaySyncStatus::Connecting;
        // Leftovers as from an earlier session, set in every case. A quick reconnect must hand the
        // repository on as catch-up work, while a fresh start must clear it.
        s.announcements_synced = true;
        s.full_repos.insert("30617:aa:one");
        // Left unset for the first and the discovery case. The missing time, and not the empty
        // history, is what makes a connection count as the first one.
        if (c.away_secs) s.disconnected_at = unix_now() - *c.away_secs;
      }
      // Read after disconnected_at was set, so that time is never later than this value less the
      // seconds away. The upper bound on the start of the history depends on that order.
      const std::uint64_t before = unix_now();
      co_await m.handle_connect_or_reconnect(key);
      EXPECT_EQ(logs.count(c.line), 1u) << c.name;
      CO_ASSERT_EQ(logs.count("Event loop and processor spawned for connected relay"), 1u);
      std::optional<RelayState> state;
      co_await rig.read_state(key, state);
      CO_ASSERT_TRUE(state && state->status == RelaySyncStatus::Syncing && !state->disconnected_at);
      // The gauge encodes the state as a number and reads 2 once the relay is Syncing.
      CO_ASSERT_EQ(rig.gauge(m.metrics->relay_connected, key), 2.0);

      // The session ran its processor, which reported the end.
      auto end = co_await rig.rx->disconnect.recv_for(10s);
      CO_ASSERT_TRUE(end && end->relay_url == key);
      CO_ASSERT_EQ(processed, key);

      if (c.discovery) {
        // A discovery connection runs its session and processor like the others, but none of the
        // repository steps.
        CO_ASSERT_TRUE(steps.empty());
      } else if (c.away_secs == 899u) {
        const std::vector<std::string> quick{"live", "generic", "catch-up", "recompute"};
        CO_ASSERT_TRUE(steps == quick);
        // From when the session ended, less a minute's margin.
        CO_ASSERT_TRUE(history_since && catch_up_since && *history_since == *catch_up_since);
        // With a clock of 1000000 the session ended at 999101, and a minute's margin makes the
        // start 999041. The second check allows it to lie up to two seconds earlier.
        EXPECT_LE(*catch_up_since, before - 899 - 60);
        EXPECT_GE(*catch_up_since + 2, before - 899 - 60);
        CO_ASSERT_TRUE(caught_up.full_repos.contains("30617:aa:one"));
      } else {
        const std::vector<std::string> fresh{"announcements", "recompute"};
        CO_ASSERT_TRUE(steps == fresh);
        // The repository seeded above is gone, so a fresh start does not treat earlier
        // confirmations as still valid.
        CO_ASSERT_TRUE(state->full_repos.empty());
      }
    });
  }
}

TEST(SessionStart, WithoutAProcessorTheSessionIsDrainedAndItsEndReported) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    rig.m->steps.session_processor = nullptr;
    const std::string key = "ws://127.0.0.1:4031";
    // Registered for discovery only, so no repository steps are due and the processor is the one
    // step whose absence is logged.
    const bool v21_ = co_await rig.m->register_relay(key, false, true);
    CO_ASSERT_TRUE(v21_);
    co_await rig.m->handle_connect_or_reconnect(key);
    // The notice still has to come. Without it the manager would never learn that the session
    // ended, and the relay would stay Syncing.
    auto end = co_await rig.rx->disconnect.recv_for(10s);
    CO_ASSERT_TRUE(end && end->relay_url == key);
    CO_ASSERT_EQ(logs.count("Sync step not available; skipped step=session_processor"), 1u);
  });
}

// ---- ends of sessions

TEST(SessionEnds, DisconnectRelayTwiceAndOnADisconnectedRelay) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    const std::string key = "ws://127.0.0.1:4040";
    const bool v22_ = co_await m.register_relay(key, false, false);
    CO_ASSERT_TRUE(v22_);
    co_await rig.set_status(key, RelaySyncStatus::Syncing);
    // The first call only marks the relay as Disconnecting, because a Syncing relay has a session
    // whose end is still to come. The second finds that mark and changes nothing.
    co_await m.disconnect_relay(key);
    co_await m.disconnect_relay(key);
    CO_ASSERT_EQ(logs.count("Disconnect initiated, waiting for event loop termination"), 1u);
    CO_ASSERT_EQ(logs.count("Relay disconnect already in progress"), 1u);
    std::optional<RelayState> v23_;
    co_await rig.read_state(key, v23_);
    CO_ASSERT_TRUE(v23_->status == RelaySyncStatus::Disconnecting);
    // The session's end completes it.
    co_await m.handle_disconnect(key);
    CO_ASSERT_EQ(logs.count("Event loop terminated for intentional disconnect, completing cleanup"), 1u);
    std::optional<RelayState> v24_;
    co_await rig.read_state(key, v24_);
    CO_ASSERT_FALSE(v24_.has_value());

    const std::string idle = "ws://127.0.0.1:4041";
    const bool v25_ = co_await m.register_relay(idle, false, false);
    CO_ASSERT_TRUE(v25_);
    // A Disconnected relay has no session to wait for, so the same call cleans up at once and
    // removes both connection and state.
    co_await m.disconnect_relay(idle);
    CO_ASSERT_EQ(logs.count("Ended relay session cleanup complete relay=" + idle), 1u);
    CO_ASSERT_FALSE(m.connections.contains(idle));
    std::optional<RelayState> v26_;
    co_await rig.read_state(idle, v26_);
    CO_ASSERT_FALSE(v26_.has_value());
  });
}

TEST(SessionEnds, UnexpectedEndsRetireOrKeepTheRelay) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    const std::string unowned = "ws://127.0.0.1:4050";
    const std::string needed = "ws://127.0.0.1:4051";
    const std::string bootstrap = "ws://127.0.0.1:4052";
    const bool v27_ = co_await m.register_relay(unowned, false, false);
    CO_ASSERT_TRUE(v27_);
    const bool v28_ = co_await m.register_relay(needed, false, false);
    CO_ASSERT_TRUE(v28_);
    const bool v29_ = co_await m.register_relay(bootstrap, true, false);
    CO_ASSERT_TRUE(v29_);
    // Listed with a trailing slash while the relay is registered without one. The ownership check
    // must treat the two as the same relay.
    std::vector<std::string> relays1_{needed + "/"};
    std::string coordinate1_ = "30617:aa:one";
    co_await rig.index(coordinate1_, relays1_);
    std::vector<std::string> relays2_{needed};
    std::string coordinate2_ = "30617:aa:two";
    co_await rig.index(coordinate2_, relays2_);
    const std::vector<std::string> all{unowned, needed, bootstrap};
    for (const auto& key : all) {
      auto guard = co_await m.relay_states->lock.write();
      RelayState& s = m.relay_states->value[key];
      s.status = RelaySyncStatus::Syncing;
      // Confirmed: one repository still listed, one no longer.
      s.full_repos.insert("30617:aa:one");
      // No index entry has this coordinate, so it must be dropped when the session ends, while the
      // one still listed for this relay is kept.
      s.full_repos.insert("30617:aa:gone");
    }
    // A retry that belongs to the ended session. Left in place, it would be carried over to a
    // subscription of the next one.
    m.auth_retries.insert({needed, "sub"});

    // Neither trusted nor listed by a repository, so nothing asks for this relay any more and its
    // connection is removed.
    co_await m.handle_disconnect(unowned);
    CO_ASSERT_EQ(logs.count("Naturally ended relay session is no longer owned; retiring without reconnect"), 1u);
    CO_ASSERT_FALSE(m.connections.contains(unowned));

    // Still needed: kept for the reconnect with what it confirmed and is
    // still wanted, not with work it never finished.
    co_await m.handle_disconnect(needed);
    std::optional<RelayState> state;
    co_await rig.read_state(needed, state);
    CO_ASSERT_TRUE(state && state->status == RelaySyncStatus::Disconnected && state->disconnected_at);
    CO_ASSERT_TRUE(state->full_repos.size() == 1 && state->full_repos.contains("30617:aa:one"));
    CO_ASSERT_TRUE(m.connections.contains(needed));
    CO_ASSERT_TRUE(m.auth_retries.empty());
    // An end that nobody asked for counts as a failure, so it feeds the relay's backoff.
    CO_ASSERT_EQ(m.health_tracker->get_failure_count(needed), 1u);
    CO_ASSERT_EQ(logs.count("Unexpected disconnect handling complete relay=" + needed), 1u);

    // The operator's relay is kept although no repository lists it.
    co_await m.handle_disconnect(bootstrap);
    co_await rig.read_state(bootstrap, state);
    CO_ASSERT_TRUE(state && state->status == RelaySyncStatus::Disconnected && state->full_repos.empty());
    CO_ASSERT_TRUE(m.connections.contains(bootstrap));
  });
}

TEST(SessionEnds, AForgottenRelayStillListedStartsACleanSession) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    const std::string key = "ws://127.0.0.1:4060";
    std::vector<std::string> relays3_{key};
    std::string coordinate3_ = "30617:aa:one";
    co_await rig.index(coordinate3_, relays3_);
    const bool v30_ = co_await m.register_relay(key, false, false);
    CO_ASSERT_TRUE(v30_);
    // Called directly, as at the end of a session. The relay is forgotten first, then found in the
    // index again, registered anew and scheduled, which is why it ends as Connecting with a token
    // reserved.
    co_await m.complete_ended_session(key, false);
    CO_ASSERT_EQ(logs.count("Relay remains shared by current repository announcements; starting a clean session"), 1u);
    std::optional<RelayState> state;
    co_await rig.read_state(key, state);
    CO_ASSERT_TRUE(state && state->status == RelaySyncStatus::Connecting);
    CO_ASSERT_TRUE(m.queued_connection_attempts.contains(key));
  });
}

// A relay told to disconnect while connecting never stays Disconnecting:
// its result finishes the disconnect.
TEST(SessionEnds, AResultForADisconnectingRelayFinishesTheDisconnect) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    auto& m = *rig.m;
    const std::string key = "ws://127.0.0.1:4070";
    const bool v31_ = co_await m.register_relay(key, false, false);
    CO_ASSERT_TRUE(v31_);
    co_await rig.set_status(key, RelaySyncStatus::Connecting);
    auto token = *reserve_connect_attempt(m.queued_connection_attempts, m.next_connect_token, key);
    // No session exists yet whose end could complete the disconnect. The relay waits as
    // Disconnecting for the result of the attempt, and the reservation must stay so that this
    // result is accepted.
    co_await m.disconnect_relay(key);
    std::optional<RelayState> v32_;
    co_await rig.read_state(key, v32_);
    CO_ASSERT_TRUE(v32_->status == RelaySyncStatus::Disconnecting);
    // A success with the right token. It must not start a session for a relay that is meant to go,
    // so it leads to the cleanup instead.
    ConnectAttemptResult late{key, token, ConnectAttemptOutcome{ConnectAttemptOutcome::Connected{}}};
    co_await m.handle_connect_attempt_result(std::move(late));
    std::optional<RelayState> v33_;
    co_await rig.read_state(key, v33_);
    CO_ASSERT_FALSE(v33_.has_value());
    CO_ASSERT_FALSE(m.connections.contains(key));
    CO_ASSERT_EQ(logs.count("Ended relay session cleanup complete"), 1u);
  });
}

// ---- targets

TEST(SyncTargets, CapsPerEntryAndInAllKeepTheSmallestAndMostNamed) {
  RepoSyncIndex index;
  auto& wide = index["30617:aa:wide"];
  // Twenty relays, r100 to r119, against a cap of 16 per entry. The smallest keys stay, r100 to
  // r115, and four are left out. The trailing slashes are gone in the targets' keys.
  for (int i = 0; i < 20; ++i) wide.relays.insert("wss://r" + std::to_string(100 + i) + ".example/");
  std::vector<std::string> left_out;
  auto targets = capped_relay_targets(index, {}, left_out);
  ASSERT_EQ(targets.size(), 16u);
  EXPECT_TRUE(targets.contains("wss://r100.example"));
  EXPECT_TRUE(targets.contains("wss://r115.example"));
  EXPECT_FALSE(targets.contains("wss://r116.example"));
  EXPECT_EQ(left_out.size(), 4u);

  // 300 relays of one entry each, one named by three entries and one only
  // by the inbox overlay: the most named and then the smallest keys stay.
  index.clear();
  for (int i = 0; i < 300; ++i) index["30617:aa:" + std::to_string(i)].relays.insert("wss://s" + std::to_string(1000 + i) + ".example");
  for (int i = 0; i < 3; ++i) index["30617:bb:" + std::to_string(i)].relays.insert("wss://zz.example");
  // An overlay entry without events still makes its relay a target. There are 302 candidates: 300
  // single relays, the one named three times and this one.
  discovery::RootOverlay overlay{{"wss://inbox.example", {}}};
  targets = capped_relay_targets(index, overlay, left_out);
  EXPECT_EQ(targets.size(), MAX_TARGET_RELAYS);
  // This key sorts after all the others and would be the first to go by name. Being named by three
  // entries puts it ahead of the relays named once.
  EXPECT_TRUE(targets.contains("wss://zz.example"));
  EXPECT_TRUE(targets.contains("wss://inbox.example"));
  EXPECT_TRUE(targets.contains("wss://s1000.example"));
  EXPECT_FALSE(targets.contains("wss://s1299.example"));
  // Counted from this call alone. The four relays left out by the first call are no longer in the
  // list, so the function starts it afresh.
  EXPECT_EQ(left_out.size(), 302u - MAX_TARGET_RELAYS);
}

// Ids that differ exactly when n differs, since the other bytes are zero.
pn::EventId id_of(std::uint8_t n) {
  pn::EventId id;
  id.bytes.fill(0);
  id.bytes[31] = n;
  return id;
}

// The cheaper derivations the periodic tasks use say what the full one says,
// caps, state-only entries and the inbox overlay included.
TEST(SyncTargets, KeysThreadKeysAndOneRelaysItemsAgreeWithTheFullDerivation) {
  RepoSyncIndex index;
  for (int i = 0; i < 300; ++i) {
    auto& e = index["30617:aa:" + std::to_string(i)];
    // The remainder makes the keys run from s1000 to s1279, and the last 20 entries name s1000 to
    // s1019 a second time. Some relays therefore rank higher by being named twice, while the
    // shared relay is named by all 300.
    e.relays.insert("wss://s" + std::to_string(1000 + i % 280) + ".example");
    e.relays.insert("wss://shared.example");
    // The ids from the index run from 0 to 199, so the overlay's 201 and 202 below cannot be
    // confused with them.
    e.root_event_ids.insert(id_of(static_cast<std::uint8_t>(i % 200)));
    e.purgatory_only = i % 7 == 0;
  }
  // Its one entry is purgatory_only, so the relay is a target but has neither full repositories
  // nor root events and must be missing from the thread keys.
  auto& state_only = index["30617:bb:held"];
  state_only.relays.insert("wss://held.example");
  state_only.purgatory_only = true;
  discovery::RootOverlay overlay{{"wss://inbox.example", {id_of(201)}},
                                 {"wss://empty-inbox.example", {}},
                                 {"wss://shared.example", {id_of(202)}}};
  std::vector<std::string> full_left_out, left_out;
  const auto targets = capped_relay_targets(index, overlay, full_left_out);

  std::set<std::string> keys, threaded;
  for (const auto& [key, needs] : targets) {
    keys.insert(key);
    // The expected thread keys are worked out from the full derivation: a relay counts if it has a
    // full repository or a root event to follow.
    if (!needs.full_repos.empty() || !needs.root_events.empty()) threaded.insert(key);
  }
  EXPECT_EQ(capped_relay_target_keys(index, overlay, left_out), keys);
  EXPECT_EQ(left_out, full_left_out);
  EXPECT_EQ(capped_thread_target_keys(index, overlay, left_out), threaded);
  EXPECT_EQ(left_out, full_left_out);
  EXPECT_FALSE(threaded.contains("wss://held.example"));
  EXPECT_FALSE(threaded.contains("wss://empty-inbox.example"));

  // One relay for each kind of need: named by every numbered entry, known from the overlay,
  // state-only, named twice by entries that are both purgatory_only (7 and 287), last in order of
  // name among the numbered ones, and not a target at all.
  for (const std::string relay : {"wss://shared.example", "wss://inbox.example", "wss://held.example",
                                  "wss://s1007.example", "wss://s1279.example", "wss://nowhere.example"}) {
    SCOPED_TRACE(relay);
    const auto it = targets.find(relay);
    const auto one = capped_relay_target_items(index, overlay, relay, left_out);
    EXPECT_EQ(one.has_value(), it != targets.end());
    // A relay that is no target is compared as an empty set of items on both sides. The check
    // above tells that case from a target that merely has nothing to ask for.
    const PendingItems expected = it == targets.end() ? PendingItems{} : it->second;
    const PendingItems got = one.value_or(PendingItems{});
    EXPECT_EQ(got.full_repos, expected.full_repos);
    EXPECT_EQ(got.state_only_repos, expected.state_only_repos);
    EXPECT_EQ(got.root_events, expected.root_events);
    EXPECT_EQ(left_out, full_left_out);
  }
}

TEST(SyncTargets, TheCapIsWarnedOncePerChange) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    Rig rig;
    std::vector<std::string> relays;
    // One more than the cap of 16 per entry, so r116 is the relay left out.
    for (int i = 0; i < 17; ++i) relays.push_back("wss://r" + std::to_string(100 + i) + ".example");
    std::string wide = "30617:aa:wide";
    co_await rig.index(wide, relays);
    RelayTargets targets;
    co_await rig.m->derive_targets(targets);
    // Nothing changed since the first pass, so this one must add no warning.
    co_await rig.m->derive_targets(targets);
    CO_ASSERT_EQ(logs.count("Sync targets capped count=1 relay_sample=wss://r116.example"), 1u);
    std::vector<std::string> relays4_{"wss://r099.example"};
    std::string coordinate4_ = "30617:aa:wide";
    // Adds r099 to the 17 already there. It sorts first and pushes out r115 as well, so two relays
    // are left out and the warning comes again with the new count.
    co_await rig.index(coordinate4_, relays4_);
    co_await rig.m->derive_targets(targets);
    CO_ASSERT_EQ(logs.count("Sync targets capped count=2"), 1u);
    CO_ASSERT_EQ(targets.size(), 16u);
  });
}

// The periodic tasks' key sets are kept between passes: every change of the
// index or of the inbox overlay must show in the next one.
TEST(SyncTargets, KeptKeySetsFollowEveryChangeOfTheIndexAndTheOverlay) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    Rig rig;
    auto& m = *rig.m;
    std::set<std::string> keys, thread_keys;
    std::vector<std::string> one{"wss://one.example"};
    std::string repo = "30617:aa:repo";
    co_await rig.index(repo, one);
    // The result replaces what the caller's set held. The later steps reuse the same sets and
    // would otherwise still see keys that are gone.
    co_await m.derive_target_keys(keys);
    co_await m.derive_thread_target_keys(thread_keys);
    CO_ASSERT_EQ(keys, (std::set<std::string>{"wss://one.example"}));
    CO_ASSERT_EQ(thread_keys, keys);

    std::vector<std::string> two{"wss://two.example"};
    std::string held = "30617:aa:held";
    // A purgatory_only entry makes its relay a target but not a thread target, so the two kept
    // sets must differ from here on.
    co_await rig.index(held, two, true);
    co_await m.derive_target_keys(keys);
    co_await m.derive_thread_target_keys(thread_keys);
    CO_ASSERT_EQ(keys, (std::set<std::string>{"wss://one.example", "wss://two.example"}));
    CO_ASSERT_EQ(thread_keys, (std::set<std::string>{"wss://one.example"}));

    // Changed directly in the member, with no call that could announce it. The next pass has to
    // notice the change by itself.
    m.inbox_root_overlay["wss://inbox.example"].insert(id_of(9));
    co_await m.derive_thread_target_keys(thread_keys);
    CO_ASSERT_EQ(thread_keys, (std::set<std::string>{"wss://inbox.example", "wss://one.example"}));
    m.inbox_root_overlay.clear();
    {
      // The lock is released at the end of the block, before the derivations below need it.
      auto guard = co_await m.repository_index->lock.write();
      m.repository_index->value.erase(repo);
    }
    co_await m.derive_target_keys(keys);
    co_await m.derive_thread_target_keys(thread_keys);
    CO_ASSERT_EQ(keys, (std::set<std::string>{"wss://two.example"}));
    // The remaining entry is purgatory_only and the overlay is empty, so no relay has threads to
    // follow.
    CO_ASSERT_TRUE(thread_keys.empty());
  });
}

// ---- private mode

TEST(PrivateMembership, OnlyAcceptedRepositoriesRelaysAddTheirPeersUnderCanonicalKeys) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    const auto configured = pn::Keys::generate().public_key();
    const auto peer = pn::Keys::generate().public_key();
    const auto held = pn::Keys::generate().public_key();
    Rig rig;
    auto& m = *rig.m;
    std::vector<pn::PublicKey> members(1, configured);
    // Access starts with the configured member alone. The two peers' keys are known to the manager
    // but give no membership until an accepted repository lists their relay.
    m.private_access = private_::PrivateAccess::create(members);
    m.configured_private_members.insert(configured);
    m.peer_owner_keys.emplace("wss://peer.example", peer);
    m.peer_owner_keys.emplace("wss://held.example", held);
    // Written as announcements write them; only the accepted one counts.
    std::vector<std::string> relays5_{"wss://PEER.example:443/"};
    std::string coordinate5_ = "30617:aa:one";
    co_await rig.index(coordinate5_, relays5_);
    std::vector<std::string> relays6_{"wss://held.example"};
    std::string coordinate6_ = "30617:aa:two";
    co_await rig.index(coordinate6_, relays6_, true);
    co_await m.reconcile_private_membership();
    CO_ASSERT_TRUE(m.private_access->contains(peer));
    CO_ASSERT_FALSE(m.private_access->contains(held));
    // The configured member and the one peer. The relay listed by the purgatory_only entry adds
    // nobody.
    CO_ASSERT_EQ(m.private_access->len(), 2u);
    // The second pass arrives at the same members and logs nothing, so the line counted below
    // belongs to the first.
    co_await m.reconcile_private_membership();
    CO_ASSERT_EQ(logs.count("Reconciled QUORL-08 service membership configured_members=1 accepted_relay_count=1 "
                            "effective_members=2"),
                 1u);
  });
}

TEST(PrivatePeers, OnlyAListedRelayBecomesAPeer) {
  for (const bool listed : {false, true}) {
    run([listed](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto relay = scripted_relay::ScriptedRelay::create();
      const std::string key = connection_rig::kUrl;
      Rig rig([&](config::Config& c) {
        // Listed with a trailing slash, so a match also shows that the option is normalized before
        // it is compared with the relay's key.
        if (listed) c.private_peer_relays = key + "/";
      });
      auto& m = *rig.m;
      m.connection_env.transport = relay->transport();
      m.quorl08_peers.emplace();
      const bool v34_ = co_await m.register_relay(key, true, false);
      CO_ASSERT_TRUE(v34_);
      // Connected over the scripted transport first, because a reported success is rejected when
      // the connection is not actually up.
      auto v35_ = co_await m.connections.at(key).connect(2);
      CO_ASSERT_TRUE(v35_);
      co_await rig.set_status(key, RelaySyncStatus::Connecting);
      auto token = *reserve_connect_attempt(m.queued_connection_attempts, m.next_connect_token, key);
      // Both runs give the same hints, a private service with a key. The configuration alone
      // therefore decides whether the relay becomes a peer.
      RelayLimitHints hints;
      hints.private_service = true;
      hints.relay_pubkey = pn::Keys::generate().public_key();
      ConnectAttemptResult result{key, token, ConnectAttemptOutcome{ConnectAttemptOutcome::Connected{hints}}};
      co_await m.handle_connect_attempt_result(std::move(result));
      CO_ASSERT_EQ(m.peer_owner_keys.contains(key), listed);
      CO_ASSERT_EQ(m.quorl08_peers->contains("127.0.0.1:9"), listed);
      std::optional<RelayState> v36_;
      co_await rig.read_state(key, v36_);
      // The session starts in both runs: an unlisted relay is still used as a trusted relay, just
      // not as a peer.
      CO_ASSERT_TRUE(v36_->status == RelaySyncStatus::Syncing);
      co_await m.connections.at(key).disconnect();
      (void)ex;
    });
  }
}

TEST(PrivatePeers, TheOptionTakesWssAndWsOnlyForNonGlobalTargets) {
  struct Case {
    // A comma-separated list, in which spaces around an entry and a trailing slash are accepted.
    // An empty value is valid too and simply names no peers.
    std::string value;
    bool allow_non_global;
    // The same loopback address appears twice and differs only in the flag. The refused forms are
    // an address without a scheme, a foreign scheme, credentials in the URL and a missing host.
    bool ok;
  } cases[] = {
      {"", false, true},
      {"wss://peer.example, wss://other.example/", false, true},
      {"ws://127.0.0.1:7000", false, false},
      {"ws://127.0.0.1:7000", true, true},
      {"peer.example", false, false},
      {"https://peer.example", false, false},
      {"wss://user:pw@peer.example", false, false},
      {"wss://", false, false},
  };
  for (const auto& c : cases) {
    config::Config config;
    config.private_peer_relays = c.value;
    config.sync_allow_non_global_targets = c.allow_non_global;
    auto parsed = config.parse_private_peer_relays();
    EXPECT_EQ(parsed.has_value(), c.ok) << c.value;
  }
  config::Config config;
  config.private_peer_relays = "wss://Peer.example:443/";
  // Entries come back in canonical form, so they can be compared directly with the keys relays are
  // registered under.
  EXPECT_EQ(*config.parse_private_peer_relays(), std::vector<std::string>{"wss://peer.example"});
}

// ---- the bounded step

TEST(BoundedStep, AStalledStepFailsAtItsDeadlineAndTheCallerGoesOn) {
  run([](asio::any_io_executor) -> asio::awaitable<void> {
    testing::LogCapture logs;
    // Signalled only at the end of the test, so the step below cannot finish by itself and has to
    // be ended by its limit.
    auto never = std::make_shared<pa::Notify>();
    BoundedWork stalled = [never]() -> asio::awaitable<void> { co_await never->notified(); };
    const auto start = Clock::now();
    const bool v37_ = co_await run_bounded_step("close", "wss://slow.example", std::move(stalled), 200ms);
    CO_ASSERT_FALSE(v37_);
    EXPECT_GE(Clock::now() - start, 200ms);
    // The lower bound shows that the full limit was waited out, the upper one that the caller did
    // not stay with the stalled work. It is wide so that a slow machine does not fail it.
    EXPECT_LT(Clock::now() - start, 5s);
    CO_ASSERT_EQ(logs.count("Relay operation timed out under the sync manager lock step=close "
                            "relay=wss://slow.example timeout_ms=200"),
                 1u);
    std::function<asio::awaitable<bool>()> quick = []() -> asio::awaitable<bool> { co_return true; };
    // The answer is kept apart from the return value, which only says whether the step finished in
    // time. A step that answers false can so be told from one that timed out.
    std::optional<bool> answer;
    const bool v38_ = co_await run_bounded_value<bool>("is_connected", "wss://x.example", std::move(quick), answer, 5s);
    CO_ASSERT_TRUE(v38_);
    CO_ASSERT_TRUE(answer == true);
    // Wakes the stalled work if it is still waiting, so that nothing is left behind on the
    // notifier.
    never->notify_all();
  });
}

TEST(BoundedStep, TheLimitIsTenSecondsOrTwoInTestMode) {
  const char* was = std::getenv("VESK_TEST");
  // Copied into a string, because the pointer from getenv may no longer be valid once the
  // environment is changed below.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ::unsetenv("VESK_TEST");
  EXPECT_EQ(manager_step_limit(), 10s);
  ::setenv("VESK_TEST", "true", 1);
  // The value true does not switch to the short limit, but 1 does. The limit follows each change
  // made here, so it is read from the environment on every call.
  EXPECT_EQ(manager_step_limit(), 10s);
  ::setenv("VESK_TEST", "1", 1);
  EXPECT_EQ(manager_step_limit(), 2s);
  // Puts the variable back for the tests that run later in this process. One that was not set is
  // removed again and not left as an empty string.
  if (saved) ::setenv("VESK_TEST", saved->c_str(), 1);
  else ::unsetenv("VESK_TEST");
}

}  // namespace
}  // namespace vesk::sync
