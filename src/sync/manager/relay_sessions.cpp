// What a relay's session becomes: the result of its connection attempt
// (stale, private service, failure, success), the session's two tasks and
// its fresh start or quick reconnect, and the three ways a session ends (a
// disconnect the manager asks for, the end of its event loop, the final
// clean-up that starts a clean session when the relay is still needed).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "platform/async/channel.hpp"
#include "platform/base/log.hpp"
#include "src/outbound/naughty_list.hpp"
#include "src/sync/manager/bounded_step.hpp"
#include "src/sync/manager/sync_manager.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pa = platform::async;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::uint64_t kQuickReconnectLimitSecs = 900;
// Taken off a quick reconnect's catch-up start: clocks of two hosts differ
// and an event may carry a time a little before it reached the relay.
constexpr std::uint64_t kCatchUpMarginSecs = 60;

std::uint64_t unix_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void skipped(std::string_view step, const std::string& relay) {
  VESK_LOG_DEBUG(kTarget, "Sync step not available; skipped", lg::field("step", step), lg::field("relay", relay));
}

// Without a session processor the session's items are read and dropped, so
// the event loop never blocks, and the end is reported all the same.
asio::awaitable<void> drain_session(std::string relay, pa::Receiver<RelayEvent> events,
                                    LoopSender<DisconnectNotification> disconnect_tx) {
  for (;;) {
    auto item = co_await events.recv();
    if (!item) break;
  }
  DisconnectNotification notice{std::move(relay)};
  auto sent = co_await disconnect_tx.send(std::move(notice));
  (void)sent;
}

asio::awaitable<void> run_session_event_loop(RelayConnection connection, pa::Sender<RelayEvent> events) {
  co_await connection.run_event_loop(std::move(events));
}

asio::awaitable<void> run_session_processor(SessionProcessor processor, SessionProcessorInputs inputs) {
  co_await processor(std::move(inputs));
}

// Disconnects the relay's connection within the manager's step limit.
asio::awaitable<void> bounded_disconnect(const RelayConnection& connection, const std::string& relay) {
  BoundedWork work = [connection]() -> asio::awaitable<void> { co_await connection.disconnect(); };
  const bool done = co_await run_bounded_step("disconnect", relay, std::move(work));
  (void)done;
}

void forget_pairs(std::set<std::pair<std::string, std::string>>& pairs, const std::string& relay) {
  for (auto it = pairs.lower_bound({relay, std::string()}); it != pairs.end() && it->first == relay;)
    it = pairs.erase(it);
}

template <class Set>
Set kept_in(const Set& confirmed, const Set& needed, const Set* also = nullptr) {
  Set out;
  for (const auto& item : confirmed)
    if (needed.contains(item) || (also && also->contains(item))) out.insert(item);
  return out;
}

}  // namespace

asio::awaitable<void> SyncManager::handle_connect_attempt_result(ConnectAttemptResult result) {
  const std::string key = std::move(result.relay_key);
  const std::uint64_t token = result.token;
  if (!take_connect_attempt(queued_connection_attempts, key, token)) {
    VESK_LOG_DEBUG(kTarget, "Ignoring stale connection attempt result", lg::field("relay", key),
                   lg::field("token", token));
    co_return;
  }
  std::optional<RelaySyncStatus> status;
  {
    auto guard = co_await relay_states->lock.read();
    if (auto it = relay_states->value.find(key); it != relay_states->value.end()) status = it->second.status;
  }
  if (status != RelaySyncStatus::Connecting) {
    VESK_LOG_DEBUG(kTarget, "Ignoring connection result after lifecycle state changed", lg::field("relay", key),
                   lg::field("token", token));
    // Asked to disconnect while connecting: no session will end to finish
    // the disconnect, so it is finished here.
    if (status == RelaySyncStatus::Disconnecting) {
      auto found = connections.find(key);
      if (found != connections.end() && std::holds_alternative<ConnectAttemptOutcome::Connected>(result.outcome.value)) {
        RelayConnection connection = found->second;
        co_await bounded_disconnect(connection, key);
      }
      co_await complete_ended_session(key, false);
    }
    co_return;
  }

  auto& outcome = result.outcome.value;
  if (std::holds_alternative<ConnectAttemptOutcome::Connected>(outcome)) {
    bool alive = false;
    auto found = connections.find(key);
    if (found != connections.end()) {
      RelayConnection connection = found->second;
      std::function<asio::awaitable<bool>()> check = [connection]() -> asio::awaitable<bool> {
        co_return co_await connection.is_connected();
      };
      std::optional<bool> connected;
      const bool answered = co_await run_bounded_value<bool>("is_connected", key, std::move(check), connected);
      alive = answered && *connected;
    }
    if (!alive) {
      VESK_LOG_WARN(kTarget, "Rejecting stale connection success after relay disconnected during setup",
                    lg::field("relay", key));
      outcome = ConnectAttemptOutcome::Failed{"Relay disconnected before connection setup completed"};
    }
  }

  if (std::holds_alternative<ConnectAttemptOutcome::PrivateService>(outcome)) {
    if (private_service_relays.insert(key).second)
      VESK_LOG_WARN(kTarget, "Relay advertises QUORL-08 private service; excluding it from public sync",
                    lg::field("relay", key));
    {
      auto guard = co_await relay_states->lock.write();
      relay_states->value.erase(key);
    }
    {
      auto guard = co_await pending_batches->lock.write();
      pending_batches->value.erase(key);
    }
    connections.erase(key);
    nip65_discovery_connections.erase(key);
    health_tracker->forget_relay(key);
    if (metrics) metrics->forget_relay(key);
    co_return;
  }

  if (auto* failed = std::get_if<ConnectAttemptOutcome::Failed>(&outcome)) {
    const auto& naughty = health_tracker->naughty_list();
    if (auto category = classify_naughty_error(failed->error)) {
      if (naughty) {
        const auto label = naughty_category_label(*category);
        if (naughty->record(key, *category, failed->error))
          VESK_LOG_WARN(kTarget, "Relay has persistent configuration issue, added to naughty list",
                        lg::field("relay", key), lg::field("category", label), lg::field("error", failed->error));
        else
          VESK_LOG_DEBUG(kTarget, "Naughty relay failure (already tracked)", lg::field("relay", key),
                         lg::field("category", label));
      }
    } else {
      VESK_LOG_DEBUG(kTarget, "Connection failed (transient issue, backoff active)", lg::field("relay", key),
                     lg::field("error", failed->error));
    }
    {
      auto guard = co_await relay_states->lock.write();
      if (auto it = relay_states->value.find(key); it != relay_states->value.end())
        it->second.status = RelaySyncStatus::Disconnected;
    }
    health_tracker->record_failure(key);
    if (metrics) {
      metrics->record_connection_attempt(key, false);
      metrics->record_connection_status(key, 0);
      metrics->record_health_state(key, health_tracker->get_state(key));
    }
    co_return;
  }

  const RelayLimitHints hints = std::get<ConnectAttemptOutcome::Connected>(outcome).hints;
  // A relay's own document is only a claim: it names a peer whose members
  // join ours, and whose git server gets our credential, only when the
  // operator listed the relay as a peer.
  const bool peer = hints.private_service && private_peer_relays.contains(key);
  if (peer && hints.relay_pubkey) peer_owner_keys.insert_or_assign(key, *hints.relay_pubkey);
  else peer_owner_keys.erase(key);
  if (quorl08_peers) {
    if (auto peer_key = private_::Quorl08Peers::peer_key(key)) {
      if (peer) {
        if (quorl08_peers->insert(*peer_key))
          VESK_LOG_INFO(kTarget, "Confirmed QUORL-08 peer; Git fetches will carry credentials",
                        lg::field("relay", key));
      } else {
        quorl08_peers->remove(*peer_key);
      }
    }
  }
  if (private_access) co_await reconcile_private_membership();
  if (auto found = connections.find(key); found != connections.end())
    found->second.reset_subscription_budget(hints.max_subscriptions);
  if (steps.seed_page_limit) steps.seed_page_limit(*this, key, hints);
  else skipped("seed_page_limit", key);
  health_tracker->record_success(key);
  if (metrics) metrics->record_connection_attempt(key, true);
  if (steps.mailbox_connected) steps.mailbox_connected(*this, key);
  else skipped("mailbox_connected", key);
  std::string relay = key;
  co_await handle_connect_or_reconnect(std::move(relay));
}

asio::awaitable<void> SyncManager::handle_connect_or_reconnect(std::string relay) {
  std::optional<std::uint64_t> disconnected_at;
  {
    auto guard = co_await relay_states->lock.read();
    if (auto it = relay_states->value.find(relay); it != relay_states->value.end())
      disconnected_at = it->second.disconnected_at;
  }
  const std::uint64_t now = unix_now();
  {
    auto guard = co_await relay_states->lock.write();
    RelayState& state = relay_states->value[relay];
    state.status = RelaySyncStatus::Syncing;
    state.connected_at = now;
    state.disconnected_at.reset();
  }
  if (metrics) {
    metrics->record_connection_status(relay, 2);
    metrics->relays_connected_total->get().inc();
  }
  auto found = connections.find(relay);
  if (found == connections.end()) {
    VESK_LOG_ERROR(kTarget, "No RelayConnection found for connected relay", lg::field("relay", relay));
    co_return;
  }

  RelayConnection connection = found->second;
  if (closed_tx) connection.set_timeout_sender(*closed_tx);
  auto [events_tx, events_rx] = pa::bounded_channel<RelayEvent>(RELAY_EVENT_CHANNEL_CAPACITY);
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, run_session_event_loop(connection, std::move(events_tx)), asio::detached);
  if (steps.session_processor && eose_tx && closed_tx && disconnect_tx) {
    SessionProcessorInputs inputs{.relay_key = relay,
                                  .events = std::move(events_rx),
                                  .write_policy = write_policy,
                                  .local_relay = local_relay,
                                  .database = database,
                                  .pending_batches = pending_batches,
                                  .rejected_index = rejected_index,
                                  .health_tracker = health_tracker,
                                  .metrics = metrics,
                                  .eose_tx = *eose_tx,
                                  .closed_tx = *closed_tx,
                                  .disconnect_tx = *disconnect_tx,
                                  .purgatory = purgatory,
                                  .batch_hooks = session_batch_hooks,
                                  .road_verified = connection.client() &&
                                                   connection.client()->options().relay.verify_events};
    SessionProcessor processor = steps.session_processor;
    asio::co_spawn(executor, run_session_processor(std::move(processor), std::move(inputs)), asio::detached);
  } else if (disconnect_tx) {
    skipped("session_processor", relay);
    asio::co_spawn(executor, drain_session(relay, std::move(events_rx), *disconnect_tx), asio::detached);
  } else {
    VESK_LOG_ERROR(kTarget, "Session channels are not available; the session's end goes unreported",
                   lg::field("relay", relay));
  }
  VESK_LOG_INFO(kTarget, "Event loop and processor spawned for connected relay", lg::field("relay", relay));

  if (nip65_discovery_connections.contains(relay)) {
    VESK_LOG_INFO(kTarget, "NIP-65 discovery connection ready without repository sync", lg::field("relay", relay));
    co_return;
  }
  if (!disconnected_at) {
    VESK_LOG_INFO(kTarget, "First connection - initiating fresh_start", lg::field("relay", relay));
    co_await fresh_start(std::move(relay));
    co_return;
  }
  const std::uint64_t disconnect_secs = now > *disconnected_at ? now - *disconnected_at : 0;
  if (disconnect_secs < kQuickReconnectLimitSecs) {
    VESK_LOG_INFO(kTarget, "Short disconnection - initiating quick_reconnect", lg::field("relay", relay),
                  lg::field("disconnect_secs", disconnect_secs));
    co_await quick_reconnect(std::move(relay), disconnect_secs);
  } else {
    VESK_LOG_INFO(kTarget, "Long disconnection - initiating fresh_start", lg::field("relay", relay),
                  lg::field("disconnect_secs", disconnect_secs));
    co_await fresh_start(std::move(relay));
  }
}

asio::awaitable<void> SyncManager::fresh_start(std::string relay) {
  if (steps.cancel_history) steps.cancel_history(*this, relay);
  else skipped("cancel_history", relay);
  VESK_LOG_INFO(kTarget, "Starting fresh_start", lg::field("relay", relay));
  if (steps.cancel_deferred_consolidation) steps.cancel_deferred_consolidation(*this, relay, "fresh start");
  else skipped("cancel_deferred_consolidation", relay);
  bool had_batches = false;
  {
    auto guard = co_await pending_batches->lock.write();
    had_batches = pending_batches->value.erase(relay) > 0;
  }
  if (had_batches) VESK_LOG_DEBUG(kTarget, "Cleared pending batches in fresh_start", lg::field("relay", relay));

  bool connected = false;
  {
    auto guard = co_await relay_states->lock.write();
    if (auto it = relay_states->value.find(relay); it != relay_states->value.end()) {
      RelayState& state = it->second;
      const std::size_t repos = state.full_repos.size() + state.state_only_repos.size();
      const std::size_t events = state.root_events.size();
      state.clear_sync_state();
      if (repos + events > 0)
        VESK_LOG_DEBUG(kTarget, "Cleared sync state in fresh_start", lg::field("relay", relay),
                       lg::field("repos_cleared", repos), lg::field("events_cleared", events));
      connected = state.status == RelaySyncStatus::Syncing || state.status == RelaySyncStatus::Connected ||
                  state.status == RelaySyncStatus::ConnectedHistoricSyncFailures;
    }
  }
  if (!connected) co_return;

  if (steps.start_announcement_sync) {
    std::string target = relay;
    co_await steps.start_announcement_sync(*this, std::move(target));
  } else {
    skipped("start_announcement_sync", relay);
  }
  if (steps.recompute) {
    std::string target = relay;
    co_await steps.recompute(*this, std::move(target));
  } else {
    skipped("recompute", relay);
  }
}

asio::awaitable<void> SyncManager::quick_reconnect(std::string relay, std::uint64_t disconnect_secs) {
  if (steps.cancel_history) steps.cancel_history(*this, relay);
  else skipped("cancel_history", relay);
  if (steps.cancel_deferred_consolidation) steps.cancel_deferred_consolidation(*this, relay, "quick reconnect");
  else skipped("cancel_deferred_consolidation", relay);
  {
    auto guard = co_await pending_batches->lock.write();
    pending_batches->value.erase(relay);
  }
  if (metrics) metrics->record_health_state(relay, health_tracker->get_state(relay));

  bool announcements_synced = false;
  PendingItems confirmed;
  {
    auto guard = co_await relay_states->lock.read();
    if (auto it = relay_states->value.find(relay); it != relay_states->value.end()) {
      announcements_synced = it->second.announcements_synced;
      confirmed.full_repos = it->second.full_repos;
      confirmed.state_only_repos = it->second.state_only_repos;
      confirmed.root_events = it->second.root_events;
    }
  }

  if (steps.resume_live_coverage) {
    std::string target = relay;
    const bool fitted = co_await steps.resume_live_coverage(*this, std::move(target), disconnect_secs);
    if (!fitted) {
      VESK_LOG_WARN(kTarget, "Complete live coverage did not fit on reconnect; historic work deferred",
                    lg::field("relay", relay));
      co_return;
    }
  } else {
    skipped("resume_live_coverage", relay);
  }

  // Live subscriptions ask only for what comes next, so what was published
  // during the absence is fetched from the moment the session ended.
  const std::uint64_t now = unix_now();
  const std::uint64_t back = disconnect_secs + kCatchUpMarginSecs;
  const std::uint64_t since = now > back ? now - back : 0;
  if (steps.sync_generic_history) {
    std::string target = relay;
    std::optional<std::uint64_t> from;
    if (announcements_synced) from = since;
    co_await steps.sync_generic_history(*this, std::move(target), from);
  } else {
    skipped("sync_generic_history", relay);
  }
  if (!confirmed.empty()) {
    if (steps.catch_up_history) {
      std::string target = relay;
      co_await steps.catch_up_history(*this, std::move(target), std::move(confirmed), since);
    } else {
      skipped("catch_up_history", relay);
    }
  }
  if (steps.recompute) {
    std::string target = relay;
    co_await steps.recompute(*this, std::move(target));
  } else {
    skipped("recompute", relay);
  }
}

asio::awaitable<void> SyncManager::disconnect_relay(std::string relay) {
  std::optional<RelaySyncStatus> noted;
  {
    auto guard = co_await relay_states->lock.read();
    if (auto it = relay_states->value.find(relay); it != relay_states->value.end()) noted = it->second.status;
  }
  if (noted == RelaySyncStatus::Disconnecting) {
    VESK_LOG_DEBUG(kTarget, "Relay disconnect already in progress", lg::field("relay", relay));
    co_return;
  }
  VESK_LOG_INFO(kTarget, "Initiating disconnect for empty relay", lg::field("relay", relay));
  bool marked = false;
  {
    auto guard = co_await relay_states->lock.write();
    if (auto it = relay_states->value.find(relay); it != relay_states->value.end()) {
      it->second.status = RelaySyncStatus::Disconnecting;
      it->second.disconnected_at = unix_now();
      marked = true;
    }
  }
  if (marked) VESK_LOG_DEBUG(kTarget, "Marked relay as Disconnecting", lg::field("relay", relay));
  if (auto found = connections.find(relay); found != connections.end()) {
    RelayConnection connection = found->second;
    co_await bounded_disconnect(connection, relay);
    VESK_LOG_DEBUG(kTarget, "Initiated connection disconnect", lg::field("relay", relay));
  }
  if (metrics) metrics->record_connection_status(relay, 5);
  if (noted == RelaySyncStatus::Disconnected) {
    co_await complete_ended_session(std::move(relay), false);
    co_return;
  }
  VESK_LOG_INFO(kTarget, "Disconnect initiated, waiting for event loop termination", lg::field("relay", relay));
}

asio::awaitable<void> SyncManager::complete_ended_session(std::string relay, bool was_connected) {
  if (steps.cancel_history) steps.cancel_history(*this, relay);
  else skipped("cancel_history", relay);
  if (metrics) metrics->record_connection_status(relay, 0);
  {
    auto guard = co_await relay_states->lock.write();
    relay_states->value.erase(relay);
  }
  {
    auto guard = co_await pending_batches->lock.write();
    pending_batches->value.erase(relay);
  }
  connections.erase(relay);
  nip65_discovery_connections.erase(relay);
  if (steps.clear_missing_events) steps.clear_missing_events(*this, relay);
  else skipped("clear_missing_events", relay);
  health_tracker->forget_relay(relay);
  if (metrics) {
    if (was_connected) metrics->relays_connected_total->get().dec();
    metrics->forget_relay(relay);
  }
  VESK_LOG_INFO(kTarget, "Ended relay session cleanup complete", lg::field("relay", relay));

  RelayTargets targets;
  co_await derive_targets(targets);
  if (!targets.contains(relay)) co_return;
  std::string address = relay;
  const bool registered = co_await register_relay(std::move(address), false, false);
  if (!registered) co_return;
  VESK_LOG_INFO(kTarget, "Relay remains shared by current repository announcements; starting a clean session",
                lg::field("relay", relay));
  co_await schedule_connect_relay(std::move(relay));
}

asio::awaitable<void> SyncManager::handle_disconnect(std::string relay) {
  if (steps.cancel_history) steps.cancel_history(*this, relay);
  else skipped("cancel_history", relay);
  if (steps.forget_session_coverage) steps.forget_session_coverage(*this, relay);
  else skipped("forget_session_coverage", relay);
  forget_pairs(auth_retries, relay);

  bool initiated = false;
  bool trusted = false;
  {
    auto guard = co_await relay_states->lock.read();
    if (auto it = relay_states->value.find(relay); it != relay_states->value.end()) {
      initiated = it->second.status == RelaySyncStatus::Disconnecting;
      trusted = it->second.trusted;
    }
  }
  if (steps.cancel_deferred_consolidation) steps.cancel_deferred_consolidation(*this, relay, "relay disconnect");
  else skipped("cancel_deferred_consolidation", relay);
  if (initiated) {
    VESK_LOG_INFO(kTarget, "Event loop terminated for intentional disconnect, completing cleanup",
                  lg::field("relay", relay));
    co_await complete_ended_session(std::move(relay), true);
    co_return;
  }

  PendingItems needs;
  {
    RelayTargets targets;
    co_await derive_targets(targets);
    if (auto it = targets.find(relay); it != targets.end()) {
      needs = std::move(it->second);
    } else {
      // A relay NIP-65 discovery still reads, or the operator's own
      // (trusted) relay, stays owned with nothing to carry.
      const bool discovery = steps.is_discovery_target && steps.is_discovery_target(*this, relay);
      if (!discovery && !trusted) {
        VESK_LOG_INFO(kTarget, "Naturally ended relay session is no longer owned; retiring without reconnect",
                      lg::field("relay", relay));
        co_await complete_ended_session(std::move(relay), true);
        co_return;
      }
    }
  }
  VESK_LOG_WARN(kTarget, "Unexpected relay disconnect detected", lg::field("relay", relay));

  bool found_state = false;
  std::size_t full_tracked = 0;
  std::size_t state_only_tracked = 0;
  {
    auto guard = co_await relay_states->lock.write();
    if (auto it = relay_states->value.find(relay); it != relay_states->value.end()) {
      RelayState& state = it->second;
      // Only what the relay confirmed and is still wanted stays confirmed;
      // unfinished work is asked for again after the reconnect.
      state.full_repos = kept_in(state.full_repos, needs.full_repos);
      state.state_only_repos = kept_in(state.state_only_repos, needs.state_only_repos, &needs.full_repos);
      state.root_events = kept_in(state.root_events, needs.root_events);
      state.status = RelaySyncStatus::Disconnected;
      state.disconnected_at = unix_now();
      full_tracked = state.full_repos.size();
      state_only_tracked = state.state_only_repos.size();
      found_state = true;
    }
  }
  if (found_state)
    VESK_LOG_INFO(kTarget, "Relay state updated to disconnected", lg::field("relay", relay),
                  lg::field("full_repos_tracked", full_tracked), lg::field("state_only_repos_tracked", state_only_tracked));
  else
    VESK_LOG_DEBUG(kTarget, "No RelayState found for disconnected relay", lg::field("relay", relay));

  bool had_batches = false;
  {
    auto guard = co_await pending_batches->lock.write();
    had_batches = pending_batches->value.erase(relay) > 0;
  }
  if (had_batches)
    VESK_LOG_DEBUG(kTarget, "Cleared pending sync batches for disconnected relay", lg::field("relay", relay));
  VESK_LOG_DEBUG(kTarget, "Keeping RelayConnection in HashMap for reconnection", lg::field("relay", relay));

  health_tracker->record_failure(relay);
  const HealthState health = health_tracker->get_state(relay);
  if (metrics) {
    metrics->record_connection_status(relay, 0);
    metrics->relays_connected_total->get().dec();
    metrics->record_health_state(relay, health);
  }
  VESK_LOG_INFO(kTarget, "Unexpected disconnect handling complete", lg::field("relay", relay),
                lg::field("health_state", health_state_name(health)));
}

void install_relay_lifecycle(SyncManager& manager) {
  manager.handlers.connect_attempt_result = [](SyncManager& m, ConnectAttemptResult result) {
    return m.handle_connect_attempt_result(std::move(result));
  };
  manager.handlers.disconnect = [](SyncManager& m, DisconnectNotification notice) {
    return m.handle_disconnect(std::move(notice.relay_url));
  };
  manager.startup.register_relay = [](SyncManager& m, std::string relay, bool trusted, bool discovery_only) {
    return m.register_relay(std::move(relay), trusted, discovery_only);
  };
  manager.startup.schedule_connect_relay = [](SyncManager& m, std::string relay) {
    return m.schedule_connect_relay(std::move(relay));
  };
}

}  // namespace vesk::sync
