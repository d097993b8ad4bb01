/*
 * Builds the sync manager, wires its channels and runs the single loop that applies their items to
 * it. create fills the manager from its arguments and lets the install functions set it up; run
 * makes the channels, starts the self-subscriber, registers the bootstrap relay and then hands the
 * manager to a SharedSyncManager. From there serve_sync_channels takes one item at a time, locks
 * the manager and dispatches to a handler, so handlers run one after another. The loop returns
 * when the channels are empty and the AddFilters channel has ended; run then broadcasts shutdown
 * and stops its child tasks.
 */
#include "src/sync/manager/sync_manager.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/async/task_group.hpp"
#include "platform/base/log.hpp"
#include "src/nostr/policy/nip34_write_policy.hpp"
#include "src/outbound/policy.hpp"
#include "src/outbound/relay_key.hpp"
#include "src/sync/ingest/session_processor.hpp"
#include "src/sync/manager/self_subscriber.hpp"
#include "src/sync/upkeep/upkeep.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pa = platform::async;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::string_view kLockTarget = "vesk_quorl::sync::lock";
// The loop's lock holders, one a channel, so that hold times show which kind
// of item held the manager.
constexpr std::string_view kLoopDisconnect = "sync_loop:disconnect";
constexpr std::string_view kLoopEose = "sync_loop:eose";
constexpr std::string_view kLoopClosed = "sync_loop:closed";
constexpr std::string_view kLoopMailboxProbe = "sync_loop:mailbox_probe";
constexpr std::string_view kLoopConnectResult = "sync_loop:connect_result";
constexpr std::string_view kLoopHistoryResult = "sync_loop:history_result";
constexpr std::string_view kLoopNip65Result = "sync_loop:nip65_result";
constexpr std::string_view kLoopAddFilters = "sync_loop:add_filters";

// An optional text as "None" or Some("..."), credentials hidden.
lg::Field debug_optional(std::string_view name, const std::optional<std::string>& text) {
  return lg::Field{std::string(name), text ? "Some(\"" + redact_url_userinfo(*text) + "\")" : "None", false};
}

// The arguments are taken by value so that they live in this coroutine's frame while the handler
// is suspended. The handler is a reference into the manager, which the caller keeps locked until
// this returns. Without a handler the item is dropped with a debug line.
template <class Handler, class... A>
asio::awaitable<void> dispatch(SyncManager& manager, const Handler& handler, std::string_view channel, A... args) {
  if (!handler) {
    VESK_LOG_DEBUG(kTarget, "No handler for sync manager item; released", lg::field("channel", channel));
    co_return;
  }
  co_await handler(manager, std::move(args)...);
}

// A closure the local watchdog reported: only one from the relay's current
// session retires its batch; an older session's batches went with it.
asio::awaitable<void> handle_request_timeout(SyncManager& manager, SubscriptionClosedNotification closed) {
  auto key = canonical_relay_key(closed.relay_url);
  // When the URL has no canonical form the raw text is used for the lookup, so the notification
  // simply finds no connection unless one is stored under that text.
  std::string relay = key ? std::move(*key) : closed.relay_url;
  // A timeout stamped with generation 3 is ignored once the connection is at 4, and so is one
  // without a generation. Otherwise a late report could retire a batch that belongs to the new
  // session.
  auto connection = manager.connections.find(relay);
  if (connection == manager.connections.end() || !closed.generation ||
      *closed.generation != connection->second.current_subscription_generation())
    co_return;
  co_await dispatch(manager, manager.handlers.retire_incomplete_request_batch, "request timeout", std::move(relay),
                    std::move(closed.subscription_id));
}

// A relay's CLOSED comes after whatever EOSE it sent before: those queued
// now are applied first, later ones wait their turn.
asio::awaitable<void> handle_relay_closed(SyncManager& manager, pa::Receiver<EoseNotification>& eose,
                                          SubscriptionClosedNotification closed) {
  // The count is fixed before the loop. With two EOSE queued, two are applied, and one that
  // arrives while their handlers run stays for the main loop; a busy relay therefore cannot hold
  // back the closure without end.
  const std::size_t queued = eose.size();
  for (std::size_t i = 0; i < queued; ++i) {
    auto earlier = eose.try_recv();
    if (!earlier) break;
    co_await dispatch(manager, manager.handlers.eose, "end of stored events", std::move(earlier->relay_url),
                      std::move(earlier->subscription_id));
  }
  co_await dispatch(manager, manager.handlers.subscription_closed, "subscription closure", std::move(closed));
}

}  // namespace

bool is_own_sync_target(std::string_view url, std::string_view service_domain) {
  return outbound::url_matches_service(url, service_domain, true);
}

// Replaces everything before the authority's last "@" with "***" for logging: "user:pw@host/x"
// becomes "***@host/x". Text without a scheme is read from its start, and text without userinfo
// comes back unchanged.
std::string redact_url_userinfo(std::string_view url) {
  const auto scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The search for "@" stops at the first "/", "?" or "#", so an "@" in a path or query is not
  // mistaken for credentials.
  const auto authority_end = url.find_first_of("/?#", start);
  const auto authority = url.substr(start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                                     : authority_end - start);
  // The last "@" is used because a password may contain one: "u:p@q@host" becomes "***@host",
  // where the first would leave "q" visible.
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(start + at));
}

std::pair<SyncSenders, SyncReceivers> make_sync_channels() {
  // One Notify is shared by the eight senders and the receivers, so the loop can wait on a single
  // ticket instead of on eight channels.
  auto wake = std::make_shared<pa::Notify>();
  auto [add_tx, add_rx] = pa::bounded_channel<AddFilters>(kAddFiltersCapacity);
  auto [dis_tx, dis_rx] = pa::bounded_channel<DisconnectNotification>(kDisconnectCapacity);
  auto [eose_tx, eose_rx] = pa::bounded_channel<EoseNotification>(kEoseCapacity);
  auto [closed_tx, closed_rx] = pa::bounded_channel<SubscriptionClosedNotification>(kClosedCapacity);
  auto [conn_tx, conn_rx] = pa::bounded_channel<ConnectAttemptResult>(kConnectResultCapacity);
  auto [hist_tx, hist_rx] = pa::bounded_channel<HistoryResult>(kHistoryResultCapacity);
  auto [nip65_tx, nip65_rx] = pa::bounded_channel<Nip65DiscoveryResult>(kNip65ResultCapacity);
  auto [probe_tx, probe_rx] = pa::bounded_channel<MailboxProbeResult>(kMailboxProbeCapacity);
  SyncSenders tx{
      LoopSender<AddFilters>(std::move(add_tx), wake),
      LoopSender<DisconnectNotification>(std::move(dis_tx), wake),
      LoopSender<EoseNotification>(std::move(eose_tx), wake),
      LoopSender<SubscriptionClosedNotification>(std::move(closed_tx), wake),
      LoopSender<ConnectAttemptResult>(std::move(conn_tx), wake),
      LoopSender<HistoryResult>(std::move(hist_tx), wake),
      LoopSender<Nip65DiscoveryResult>(std::move(nip65_tx), wake),
      LoopSender<MailboxProbeResult>(std::move(probe_tx), wake),
  };
  // Filled by position, so the order must match the members of SyncReceivers, as the senders above
  // must match SyncSenders.
  SyncReceivers rx{wake,
                   std::move(add_rx),
                   std::move(dis_rx),
                   std::move(eose_rx),
                   std::move(closed_rx),
                   std::move(conn_rx),
                   std::move(hist_rx),
                   std::move(nip65_rx),
                   std::move(probe_rx)};
  return {std::move(tx), std::move(rx)};
}

// ---- the lock

SharedSyncManager::Guard::Guard(pa::AsyncMutex::Guard lock, SyncManager* manager, std::string_view holder)
    : lock_(std::move(lock)), manager_(manager), holder_(holder), since_(std::chrono::steady_clock::now()) {}

SharedSyncManager::Guard::~Guard() {
  if (!manager_) return;
  // The time is taken before unlocking and logged after it, so writing the trace line does not
  // lengthen the hold it reports.
  const auto held = std::chrono::steady_clock::now() - since_;
  lock_.unlock();
  VESK_LOG_TRACE(kLockTarget, "Sync manager lock released", lg::field("holder", holder_),
                 lg::field("held_us", std::chrono::duration_cast<std::chrono::microseconds>(held).count()));
}

asio::awaitable<SharedSyncManager::Guard> SharedSyncManager::lock(std::string_view holder) {
  auto lock = co_await mu_.lock();
  // The guard is built once the mutex is held, and its clock starts there; time spent waiting for
  // the lock is not part of held_us.
  co_return Guard(std::move(lock), manager_.get(), holder);
}

// ---- construction

platform::Result<std::unique_ptr<SyncManager>> SyncManager::create(Args args) {
  // A failure below returns the error and destroys the half-filled manager with this pointer,
  // before the install functions have seen it.
  auto manager = std::make_unique<SyncManager>();
  SyncManager& m = *manager;
  m.bootstrap_relay = std::move(args.bootstrap_relay);
  m.service_domain = std::move(args.service_domain);
  m.database = std::move(args.database);
  m.write_policy = std::move(args.write_policy);
  m.purgatory = std::move(args.purgatory);
  m.local_relay = std::move(args.local_relay);
  // Must come before the member, health tracker and peer relay steps, which read m.config and not
  // args.
  m.config = std::move(args.config);
  m.rejected_index = std::move(args.rejected_index);
  // Without a write policy the participant index keeps its default.
  if (m.write_policy) m.participant_author_index = m.write_policy->participant_index();
  auto members = m.config.parse_private_members();
  if (!members)
    return platform::fail(
        std::move(members).error().context("private members were validated before SyncManager construction"));
  m.configured_private_members.insert(members->begin(), members->end());
  m.private_access = std::move(args.private_access);
  m.quorl08_peers = std::move(args.quorl08_peers);
  m.health_tracker = RelayHealthTracker::from_config(m.config);
  m.metrics = std::move(args.metrics);
  auto peers = m.config.parse_private_peer_relays();
  if (!peers)
    return platform::fail(
        std::move(peers).error().context("private peer relays were validated before SyncManager construction"));
  m.private_peer_relays.insert(peers->begin(), peers->end());
  m.connection_env = std::move(args.connection_env);
  // The install functions receive the manager after its collaborators and parsed configuration are
  // in place, so they may read them.
  install_relay_lifecycle(m);
  install_live_coverage(m);
  m.steps.session_processor = process_session;
  m.startup.start_periodic_tasks = start_sync_upkeep_tasks;
  install_historic_batches(m);
  install_sync_planning(m);
  install_end_of_stored_events(m);
  install_subscription_closures(m);
  install_purgatory_sync(m);
  install_nip65_discovery(m);
  return manager;
}

// ---- running

asio::awaitable<void> SyncManager::run(std::unique_ptr<SyncManager> manager) {
  // The reference stays valid when the unique_ptr is moved further down, since the move changes
  // the owner and not the object's address.
  SyncManager& m = *manager;
  VESK_LOG_INFO(kTarget, "SyncManager starting", debug_optional("bootstrap_relay", m.bootstrap_relay),
                lg::field("service_domain", m.service_domain));

  auto [tx, rx] = make_sync_channels();
  m.history_result_tx = tx.history_result;
  auto [shutdown_tx, first_shutdown_rx] = pa::broadcast_channel<ShutdownSignal>(kShutdownCapacity);
  const std::string own_url = "ws://" + m.config.bind_address + m.config.public_path("/");

  auto executor = co_await asio::this_coro::executor;
  // The manager's own tasks end with it.
  pa::TaskGroup children(executor);
  SelfSubscriber::Parts parts{m.local_relay,
                              own_url,
                              m.service_domain,
                              m.repository_index,
                              m.root_event_index,
                              std::move(tx.add_filters),
                              m.database,
                              {}};
  auto subscriber = std::make_shared<SelfSubscriber>(std::move(parts));
  // The shutdown subscription is made here, before the loop starts, so the broadcast at the end of
  // run reaches the subscriber.
  children.spawn("self-subscriber", SelfSubscriber::run(subscriber, shutdown_tx.subscribe()));

  // The senders are stored before the bootstrap relay is registered, so the hooks called there
  // already find them in the manager.
  m.disconnect_tx = tx.disconnect;
  m.eose_tx = tx.eose;
  m.closed_tx = std::move(tx.closed);
  m.connect_result_tx = std::move(tx.connect_result);
  m.nip65_result_tx = std::move(tx.nip65_result);
  m.mailbox_probe_tx = std::move(tx.mailbox_probe);
  m.shutdown_tx = shutdown_tx;

  // None of the outcomes here stops the start: an invalid target, a missing registration hook or a
  // refused registration just leaves the manager without a scheduled bootstrap connection.
  if (m.bootstrap_relay) {
    auto key = canonical_relay_key(*m.bootstrap_relay);
    if (!key) {
      VESK_LOG_WARN(kTarget, "Rejecting invalid bootstrap relay target",
                    lg::field("relay", redact_url_userinfo(*m.bootstrap_relay)),
                    lg::field("error", key.error().display()));
    } else if (!m.startup.register_relay) {
      VESK_LOG_DEBUG(kTarget, "Relay registration not available; bootstrap relay left unregistered",
                     lg::field("relay", *key));
    } else {
      // The hooks take the key by move, so each call gets its own copy and the original remains
      // for the second one.
      std::string relay = *key;
      const bool registered = co_await m.startup.register_relay(m, std::move(relay), true, false);
      if (registered && m.startup.schedule_connect_relay) {
        std::string scheduled = *key;
        co_await m.startup.schedule_connect_relay(m, std::move(scheduled));
      }
    }
  }

  // Copied out while the manager is still directly reachable. After the next line it belongs to
  // the shared wrapper and is to be reached through its lock.
  auto start_periodic_tasks = m.startup.start_periodic_tasks;
  auto shared = std::make_shared<SharedSyncManager>(std::move(manager));
  if (start_periodic_tasks) start_periodic_tasks(shared, children, shutdown_tx);

  co_await serve_sync_channels(shared, std::move(rx));
  // The periodic tasks are told first; what still runs is then stopped.
  shutdown_tx.send(ShutdownSignal{});
  // Awaited so that the child tasks have finished before the locals they were given go out of
  // scope.
  co_await children.shutdown();
}

// Each round handles at most one item and starts again from the top, so the order of the checks is
// a priority: with one AddFilters and three disconnects queued, the disconnects go first. The lock
// is released between items, which gives other holders a turn.
asio::awaitable<void> serve_sync_channels(std::shared_ptr<SharedSyncManager> shared, SyncReceivers rx) {
  for (;;) {
    // Registered before polling: an item sent after the poll wakes the wait.
    auto ticket = rx.wake->subscribe();
    if (auto item = rx.disconnect.try_recv()) {
      // The guard lives to the end of the block, so the manager stays locked while the handler is
      // suspended. The other branches follow the same pattern, each with its own holder name.
      auto m = co_await shared->lock(kLoopDisconnect);
      co_await dispatch(*m, m->handlers.disconnect, "disconnect", std::move(*item));
      continue;
    }
    if (auto item = rx.eose.try_recv()) {
      auto m = co_await shared->lock(kLoopEose);
      co_await dispatch(*m, m->handlers.eose, "end of stored events", std::move(item->relay_url),
                        std::move(item->subscription_id));
      continue;
    }
    if (auto item = rx.closed.try_recv()) {
      auto m = co_await shared->lock(kLoopClosed);
      // The two kinds of closure part here: a local timeout is checked against the session's
      // generation, while a relay's own closure first drains the EOSE queue under this same lock.
      if (item->request_timeout) co_await handle_request_timeout(*m, std::move(*item));
      else co_await handle_relay_closed(*m, rx.eose, std::move(*item));
      continue;
    }
    if (auto item = rx.mailbox_probe.try_recv()) {
      auto m = co_await shared->lock(kLoopMailboxProbe);
      co_await dispatch(*m, m->handlers.mailbox_probe_result, "mailbox probe result", std::move(*item));
      continue;
    }
    if (auto item = rx.connect_result.try_recv()) {
      auto m = co_await shared->lock(kLoopConnectResult);
      co_await dispatch(*m, m->handlers.connect_attempt_result, "connect attempt result", std::move(*item));
      continue;
    }
    if (auto item = rx.history_result.try_recv()) {
      auto m = co_await shared->lock(kLoopHistoryResult);
      co_await dispatch(*m, m->handlers.history_result, "history result", std::move(*item));
      continue;
    }
    if (auto item = rx.nip65_result.try_recv()) {
      auto m = co_await shared->lock(kLoopNip65Result);
      co_await dispatch(*m, m->handlers.nip65_discovery_result, "NIP-65 discovery result", std::move(*item));
      continue;
    }
    if (auto item = rx.add_filters.try_recv()) {
      auto m = co_await shared->lock(kLoopAddFilters);
      // Only the relay is read; the filters and items are recomputed.
      co_await dispatch(*m, m->handlers.add_filters, "AddFilters", std::move(item->relay_url));
      // Runs under the same lock as the call before it, so discovery sees the state that the
      // recomputation left, with no other item in between.
      co_await dispatch(*m, m->handlers.discovery_after_add_filters, "AddFilters discovery");
      continue;
    }
    // Reached after all eight channels came up empty in this round. The end is read from
    // AddFilters because the manager itself holds senders for the other seven, which keeps those
    // open while it lives.
    if (rx.add_filters.ended()) co_return;
    // A wake does not say which channel has an item, so the next round polls them all again from
    // the top.
    co_await ticket.wait();
  }
}

}  // namespace vesk::sync
