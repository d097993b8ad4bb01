// Registering remote relays and starting their connection attempts. An
// attempt runs as a task of its own: it waits for one of the permits all
// attempts share, keeps connection starts a fixed spacing apart across all
// relays, connects, and reports one ConnectAttemptResult to the manager
// loop. Both of its waits give way to the manager's shutdown.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <limits>
#include <mutex>

#include "platform/async/notify.hpp"
#include "platform/async/timer.hpp"
#include "platform/base/log.hpp"
#include "src/outbound/policy.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/sync/manager/sync_manager.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pa = platform::async;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr auto kConnectionStartSpacing = std::chrono::milliseconds(250);
// How often a waiting attempt looks at the shutdown broadcast.
constexpr auto kShutdownPoll = std::chrono::milliseconds(50);

// One value produced by a task of its own, taken at most once: by the
// waiter, or, when the waiter gave up first, by the discard step.
template <class T>
struct Completion {
  std::mutex mu;
  std::optional<T> value;  // guarded by mu
  // Set by a waiter that leaves on shutdown; from then on complete_into stores nothing here and
  // hands its value to the discard step.
  bool abandoned = false;  // guarded by mu
  pa::Notify ready;
};

// The result goes into an optional instead of being returned. A producer that leaves it empty
// gives the waiter nothing to take, and the waiter then goes on until the shutdown.
template <class T>
using Produce = std::function<asio::awaitable<void>(std::optional<T>&)>;
template <class T>
using Discard = std::function<asio::awaitable<void>(T)>;

// Both callables are held by value in this frame, because the coroutines they start read the
// lambdas' captures for as long as they run.
template <class T>
asio::awaitable<void> complete_into(std::shared_ptr<Completion<T>> completion, Produce<T> produce,
                                    Discard<T> discard) {
  std::optional<T> value;
  co_await produce(value);
  bool late = false;
  {
    std::lock_guard lk(completion->mu);
    // Reading abandoned and storing the value under one lock gives the value exactly one owner:
    // either it is stored before the waiter leaves and the waiter takes it, or the waiter has left
    // and it stays here for the discard.
    late = completion->abandoned;
    if (!late) completion->value = std::move(value);
  }
  completion->ready.notify_one();
  // With an empty discard the late value is simply destroyed with this frame, which is all a
  // permit needs.
  if (late && value && discard) co_await discard(std::move(*value));
}

// Whether the manager is shutting down: a signal, a closed broadcast or a
// receiver that fell behind all count.
asio::awaitable<bool> shutdown_seen(pa::BroadcastReceiver<ShutdownSignal>& shutdown) {
  // The deadline is the present moment, so this polls the broadcast and does not wait for a
  // signal.
  auto signal = co_await shutdown.recv_until(Clock::now());
  if (signal) co_return true;
  co_return signal.error().kind() != platform::ErrorKind::Timeout;
}

// Runs `produce` and waits for its value or the shutdown, whichever comes
// first. The two never race inside one awaitable: the value lands in a
// completion under its own mutex and the broadcast is polled between waits
// for it. False on shutdown; a value produced later goes to `discard`.
template <class T>
asio::awaitable<bool> first_before_shutdown(pa::BroadcastReceiver<ShutdownSignal>& shutdown, Produce<T> produce,
                                            Discard<T> discard, std::optional<T>& out) {
  // Shared ownership, because after a shutdown the producing task may still be running when this
  // frame is gone.
  auto completion = std::make_shared<Completion<T>>();
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, complete_into<T>(completion, std::move(produce), std::move(discard)), asio::detached);
  for (;;) {
    // The ticket is taken before the value is looked at, so a value stored after that look still
    // cuts the wait below short.
    auto ticket = completion->ready.subscribe();
    {
      std::lock_guard lk(completion->mu);
      if (completion->value) {
        out = std::move(completion->value);
        co_return true;
      }
    }
    const bool stop = co_await shutdown_seen(shutdown);
    if (stop) {
      // The value may have arrived while the broadcast was polled. It wins over the shutdown here;
      // otherwise it would be neither returned nor discarded. Setting abandoned under the same
      // lock closes the gap between this look and the task's store.
      std::lock_guard lk(completion->mu);
      if (completion->value) {
        out = std::move(completion->value);
        co_return true;
      }
      completion->abandoned = true;
      co_return false;
    }
    // Whether a wake-up or the timeout ended the wait makes no difference, as the loop checks both
    // the value and the broadcast again. A shutdown sent 20 ms into a wait is noticed about 30 ms
    // later.
    const bool woke = co_await ticket.wait_for(kShutdownPoll);
    (void)woke;
  }
}

// Everything an attempt needs, copied out of the manager so that the task never reads the
// manager's own maps. schedule_connect_relay fills it by position, so a change in the order of the
// fields must be made there too.
struct AttemptTask {
  std::string relay;
  // Goes back unchanged in the result, so that take_connect_attempt can tell this attempt from
  // another one for the same relay.
  std::uint64_t token = 0;
  RelayConnection connection;
  LoopSender<ConnectAttemptResult> results;
  pa::BroadcastReceiver<ShutdownSignal> shutdown;
  std::shared_ptr<pa::Semaphore> permits;
  std::shared_ptr<SyncManager::LastConnectionStart> last_start;
  std::shared_ptr<RelayHealthTracker> health;
  bool private_mode = false;
  std::uint64_t connect_timeout_secs = 1;
};

// begin_connect_attempt: a permit, then the spacing from the previous start
// of any relay (the last-start lock is held across the sleep, so starts are
// serialised), then the attempt counts.
asio::awaitable<void> begin_connect_attempt(std::shared_ptr<pa::Semaphore> permits,
                                            std::shared_ptr<SyncManager::LastConnectionStart> last_start,
                                            std::shared_ptr<RelayHealthTracker> health, std::string relay,
                                            std::optional<pa::Semaphore::Permit>& out) {
  // The permit comes before the last-start lock, so an attempt that is queued for a permit does
  // not block the starts of those that already have one.
  auto permit = co_await permits->acquire();
  {
    auto guard = co_await last_start->lock.lock();
    // With the last start at 1000 ms, an attempt arriving at 1100 ms sleeps until 1250 ms, and one
    // queued behind it on the lock starts no earlier than 1500 ms. The very first start has no
    // predecessor and does not sleep.
    if (last_start->at) co_await pa::sleep_until(*last_start->at + kConnectionStartSpacing);
    // Taken after the sleep, so the next attempt is spaced from the real start and not from the
    // time this one arrived.
    last_start->at = Clock::now();
  }
  health->record_attempt(relay);
  out.emplace(std::move(permit));
}

// Two stages, each raced against the shutdown: getting the permit and start slot, then connecting.
// The permit is held through the connection and the report, so a full result channel also delays
// attempts still waiting for a permit.
asio::awaitable<void> run_connect_attempt(AttemptTask task) {
  // The lambda copies its handles instead of referring to the task, because after a shutdown it
  // can go on running when this frame has ended.
  Produce<pa::Semaphore::Permit> begin = [permits = task.permits, last = task.last_start, health = task.health,
                                          relay = task.relay](std::optional<pa::Semaphore::Permit>& out)
      -> asio::awaitable<void> { co_await begin_connect_attempt(permits, last, health, relay, out); };
  std::optional<pa::Semaphore::Permit> permit;
  const bool begun = co_await first_before_shutdown<pa::Semaphore::Permit>(task.shutdown, std::move(begin), {}, permit);
  // Shut down while waiting: nothing is sent and the reservation stays.
  if (!begun) co_return;

  Produce<ConnectAttemptOutcome> connect = [connection = task.connection, timeout = task.connect_timeout_secs,
                                            private_mode = task.private_mode](
                                               std::optional<ConnectAttemptOutcome>& out) -> asio::awaitable<void> {
    auto outcome = co_await connection.attempt_connection(timeout, private_mode);
    out.emplace(std::move(outcome));
  };
  // A connection that succeeds after the shutdown is closed again.
  Discard<ConnectAttemptOutcome> discard = [connection = task.connection](ConnectAttemptOutcome outcome)
      -> asio::awaitable<void> {
    // Other outcomes leave no open connection to close.
    if (std::holds_alternative<ConnectAttemptOutcome::Connected>(outcome.value)) co_await connection.disconnect();
  };
  std::optional<ConnectAttemptOutcome> outcome;
  const bool connected =
      co_await first_before_shutdown<ConnectAttemptOutcome>(task.shutdown, std::move(connect), std::move(discard), outcome);
  // This disconnect acts at once on whatever the attempt has opened so far; the discard step
  // covers a connection completed after it.
  if (!connected) {
    co_await task.connection.disconnect();
    co_return;
  }
  ConnectAttemptResult result{task.relay, task.token, std::move(*outcome)};
  auto sent = co_await task.results.send(std::move(result));
  // The send fails once the loop is gone, and then nobody else would take over or close the
  // connection.
  if (!sent) co_await task.connection.disconnect();
  // The permit goes with this frame.
}

}  // namespace

// Gives out a new token and records it under the key, or nothing while that key still has a
// reservation. With the counter at 4, a free key gets 5 and the counter becomes 5; a second call
// for that key returns nullopt and leaves the counter at 5.
std::optional<std::uint64_t> reserve_connect_attempt(std::unordered_map<std::string, std::uint64_t>& attempts,
                                                     std::uint64_t& counter, const std::string& key) {
  if (attempts.contains(key)) return std::nullopt;
  // Wrapping round to 0 would hand out tokens again, and an old result could then match a newer
  // reservation, so the process stops instead.
  if (counter == std::numeric_limits<std::uint64_t>::max()) {
    VESK_LOG_ERROR(kTarget, "connect attempt token exhausted");
    std::abort();
  }
  ++counter;
  attempts.emplace(key, counter);
  return counter;
}

// Ends a reservation only for the token that made it. If the key holds 7, a result carrying 5
// returns false and leaves the entry in place; 7 returns true once, and a repeat returns false
// because the entry is gone.
bool take_connect_attempt(std::unordered_map<std::string, std::uint64_t>& attempts, const std::string& key,
                          std::uint64_t token) {
  auto it = attempts.find(key);
  if (it == attempts.end() || it->second != token) return false;
  attempts.erase(it);
  return true;
}

// True means the relay is tracked, whether newly or from before; false means it was refused. It
// has to succeed before schedule_connect_relay can do anything for the address, since that needs
// both the connection and the state entry made here.
asio::awaitable<bool> SyncManager::register_relay(std::string address, bool trusted, bool discovery_only) {
  auto canonical = canonical_relay_key(address);
  if (!canonical) {
    VESK_LOG_WARN(kTarget, "Rejecting invalid relay registration", lg::field("relay", redact_url_userinfo(address)),
                  lg::field("error", canonical.error().display()));
    co_return false;
  }
  const std::string key = std::move(*canonical);
  if (!config.private_mode && private_service_relays.contains(key)) {
    VESK_LOG_TRACE(kTarget, "Skipping registration of QUORL-08 private-service relay", lg::field("relay", key));
    co_return false;
  }
  // A full registration lifts the discovery-only mark even from an existing connection. The
  // reverse does not happen: the mark is set only where a connection is created, so a later
  // discovery-only call cannot downgrade a relay.
  if (!discovery_only) nip65_discovery_connections.erase(key);

  if (!connections.contains(key)) {
    if (!trusted) {
      outbound::OutboundTargetPolicy policy{config.sync_allow_non_global_targets};
      auto vetted = policy.authorize(outbound::OutboundTargetKind::Relay, key);
      if (!vetted) {
        // insert reports whether the key is new, so a target that keeps turning up in events is
        // warned about once, though it is refused each time.
        if (rejected_outbound_targets.insert(key).second)
          VESK_LOG_WARN(kTarget, "Rejecting event-directed sync relay target", lg::field("relay", key),
                        lg::field("reason", vetted.error()));
        co_return false;
      }
    }
    std::optional<platform::nostr::Keys> owner_keys;
    // Missing keys do not stop the registration; the connection is built with no owner keys.
    if (auto keys = config.relay_owner_keys()) {
      owner_keys = std::move(*keys);
    } else {
      VESK_LOG_WARN(kTarget, "Relay owner key unavailable; outbound NIP-42 authentication disabled for this connection",
                    lg::field("relay", key), lg::field("error", keys.error().display()));
    }
    auto executor = co_await asio::this_coro::executor;
    auto connection = RelayConnection::new_with_database(executor, key, database, std::move(owner_keys), !trusted,
                                                         config.sync_allow_non_global_targets, connection_env)
                          .with_health_tracker(health_tracker);
    connections.emplace(key, std::move(connection));
    if (discovery_only) nip65_discovery_connections.insert(key);
    VESK_LOG_DEBUG(kTarget, "Registered new relay connection", lg::field("relay", key));
  }

  {
    auto guard = co_await relay_states->lock.write();
    auto& states = relay_states->value;
    // Trust is only ever raised here: an untrusted registration of a trusted relay leaves it
    // trusted. Returning at this point also keeps the tracked-relays metric at one increment per
    // state entry.
    if (auto it = states.find(key); it != states.end()) {
      if (trusted) it->second.trusted = true;
      co_return true;
    }
    RelayState state;
    state.trusted = trusted;
    states.emplace(key, std::move(state));
  }
  if (metrics) {
    metrics->relays_tracked_total->get().inc();
    metrics->set_relay_connected(key, 0);
  }
  VESK_LOG_INFO(kTarget, "Registered new relay for tracking", lg::field("relay", key));
  co_return true;
}

// Returns as soon as the attempt's task is spawned; the outcome reaches the loop later as a
// ConnectAttemptResult. The cheap refusals come first, before any status is changed.
asio::awaitable<void> SyncManager::schedule_connect_relay(std::string address) {
  auto canonical = canonical_relay_key(address);
  if (!canonical) {
    VESK_LOG_WARN(kTarget, "Rejecting invalid sync relay target", lg::field("relay", redact_url_userinfo(address)),
                  lg::field("error", canonical.error().display()));
    co_return;
  }
  const std::string key = std::move(*canonical);
  if (const auto& naughty = health_tracker->naughty_list(); naughty && naughty->is_naughty(key)) {
    VESK_LOG_DEBUG(kTarget, "Suppressing connection attempt for naughty relay", lg::field("relay", key));
    co_return;
  }
  if (!config.private_mode && private_service_relays.contains(key)) {
    VESK_LOG_DEBUG(kTarget, "Suppressing connection attempt for QUORL-08 private-service relay",
                   lg::field("relay", key));
    co_return;
  }
  if (!connect_result_tx) {
    VESK_LOG_ERROR(kTarget, "Connection scheduler is not running", lg::field("relay", key));
    co_return;
  }
  auto found = connections.find(key);
  if (found == connections.end()) {
    VESK_LOG_ERROR(kTarget, "No RelayConnection registered", lg::field("relay", key));
    co_return;
  }
  // A copy, because the task outlives this call and the iterator need not stay valid across the
  // wait for the lock below.
  RelayConnection connection = found->second;

  {
    auto guard = co_await relay_states->lock.write();
    auto it = relay_states->value.find(key);
    // The check and the change to Connecting happen under one write lock, so of two calls for the
    // same relay only one gets past this point.
    if (it == relay_states->value.end() || it->second.status != RelaySyncStatus::Disconnected) {
      VESK_LOG_TRACE(kTarget, "Relay does not need another connection attempt", lg::field("relay", key));
      co_return;
    }
    it->second.status = RelaySyncStatus::Connecting;
  }
  auto token = reserve_connect_attempt(queued_connection_attempts, next_connect_token, key);
  if (!token) {
    VESK_LOG_TRACE(kTarget, "Connection attempt already queued", lg::field("relay", key));
    co_return;
  }
  if (metrics) metrics->record_connection_status(key, 1);
  if (!shutdown_tx) {
    VESK_LOG_ERROR(kTarget, "Connection scheduler has no shutdown signal", lg::field("relay", key));
    co_return;
  }
  // The shutdown subscription is made here and not inside the task, so that a signal sent before
  // the task first runs still reaches it. The tracker's base backoff serves as the connect timeout
  // in seconds.
  AttemptTask task{key,
                   *token,
                   std::move(connection),
                   *connect_result_tx,
                   shutdown_tx->subscribe(),
                   connect_permits,
                   last_connection_start,
                   health_tracker,
                   config.private_mode,
                   health_tracker->base_backoff_secs()};
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_connect_attempt(std::move(task)), asio::detached);
}

}  // namespace vesk::sync
