/*
 * Turns announcements and root events from the server's own relay into index updates plus one
 * AddFilters for each affected relay. run loops over sessions: run_session owns a fresh client,
 * and serve_session subscribes, loads the stored events and then reads the notification stream.
 * Announcements wait in the session's PendingUpdates, while root events of known repositories also
 * reach the shared root-event index at once. On a tick process_batch empties that window, merges
 * it into the repository index under the write lock, and sends after releasing it. The shutdown
 * watcher and the session meet in Stop, whose mutex guards the flag and the client.
 */
#include "src/sync/manager/self_subscriber.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "platform/base/log.hpp"
#include "platform/pool/client.hpp"
#include "platform/pool/in_process_transport.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace pn = platform::nostr;
namespace pp = platform::pool;
namespace lg = platform::log;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync::self_subscriber";
constexpr pn::Kind kAnnouncement = 30617;
constexpr std::chrono::seconds kConnectLimit{10};

// At most five relays, for log lines about many.
std::string relay_sample(const RelayUrlSet& relays) {
  // The set has no order, so a sorted copy is cut to five; the same relays then give the same log
  // text each time.
  std::vector<std::string> sorted(relays.begin(), relays.end());
  std::sort(sorted.begin(), sorted.end());
  if (sorted.size() > 5) sorted.resize(5);
  std::string out = "[";
  for (std::size_t i = 0; i < sorted.size(); ++i) out += (i ? ", " : "") + sorted[i];
  return out + "]";
}

// The text from the scheme's "://" to the first "/".
std::string host_part(std::string_view rest) { return std::string(rest.substr(0, rest.find('/'))); }

}  // namespace

// ---- pending updates

void PendingUpdates::replace_announcement_relays(const std::string& coordinate, const RelayUrlSet& relays) {
  // Both maps are written together, which keeps every announced coordinate present in repos. A
  // second announcement in the same window overwrites the relays of the first, but root event ids
  // already gathered for the coordinate stay.
  repos[coordinate].relays = relays;
  announcement_relays[coordinate] = relays;
}

void PendingUpdates::add_root_event(const std::string& coordinate, const RelayUrlSet& relays, const pn::EventId& id) {
  auto& entry = repos[coordinate];
  // With an announcement {A} queued and a root event carrying {A, B}, the entry keeps {A}. Without
  // a queued announcement the root event's relays are added, so the batch reports them as dirty.
  if (!announcement_relays.contains(coordinate)) entry.relays.insert(relays.begin(), relays.end());
  entry.root_event_ids.insert(id);
}

// Moves the contents out and leaves both maps empty, so events that arrive later start a new
// window.
PendingUpdates PendingUpdates::take() { return std::exchange(*this, PendingUpdates{}); }

// ---- reading events

std::optional<std::string> extract_repo_id(const pn::Event& event) {
  if (event.kind != kAnnouncement) return std::nullopt;
  // The first "d" tag that has a value decides, even when that value is empty; the result then
  // ends in a colon. A bare "d" tag is passed over and the search goes on.
  for (const auto& tag : event.tags)
    if (tag.size() >= 2 && tag[0] == "d") return "30617:" + event.pubkey.hex() + ":" + tag[1];
  return std::nullopt;
}

std::optional<std::string> root_event_repo_ref(const pn::Event& event) {
  for (const auto& tag : event.tags)
    if (tag.size() >= 2 && tag[0] == "a" && !tag[1].empty()) return tag[1];
  return std::nullopt;
}

RelayUrlSet extract_relay_urls(const pn::Event& event) {
  RelayUrlSet out;
  for (const auto& tag : event.tags) {
    // Also guards the iterator arithmetic for "relays" below: begin() + 1 needs at least the tag's
    // name to be there.
    if (tag.size() < 2) continue;
    if (tag[0] == "clone") {
      for (std::size_t i = 1; i < tag.size(); ++i) {
        std::string_view value = tag[i];
        if (value.starts_with("http://")) out.insert("ws://" + host_part(value.substr(7)));
        else if (value.starts_with("https://")) out.insert("wss://" + host_part(value.substr(8)));
      }
    } else if (tag[0] == "relays") {
      out.insert(tag.begin() + 1, tag.end());
    }
  }
  return out;
}

// A union over the window: a relay that serves three changed repositories appears once and so gets
// one AddFilters.
RelayUrlSet dirty_relays(const PendingRepos& repos) {
  RelayUrlSet out;
  for (const auto& [coordinate, needs] : repos) out.insert(needs.relays.begin(), needs.relays.end());
  return out;
}

std::chrono::milliseconds get_batch_window() {
  const char* test = std::getenv("VESK_TEST");
  return test && std::string_view(test) == "1" ? std::chrono::milliseconds(200) : std::chrono::milliseconds(5000);
}

// ---- the subscriber

// What the shutdown watcher and the running session share.
struct SelfSubscriber::Stop {
  // Held for short reads and writes and released before each co_await, so the watcher and the
  // session cannot block each other while suspended.
  std::mutex mu;
  bool requested = false;                  // guarded by mu
  std::shared_ptr<pp::Client> client;      // guarded by mu; the running session's
  platform::async::Notify wake;            // ends a restart delay early

  bool is_requested() {
    std::lock_guard lock(mu);
    return requested;
  }
};

SelfSubscriber::SelfSubscriber(Parts parts) : parts_(std::move(parts)) {}

// Called once for each session, so a restart gets a new transport as well as a new client.
std::shared_ptr<pp::Transport> SelfSubscriber::make_transport() const {
  if (parts_.transport) return parts_.transport();
  return std::make_shared<pp::InProcessRelayTransport>(parts_.local_relay);
}

// self is taken by value: the coroutine frame owns a share of the subscriber and keeps it alive
// for as long as run is going.
asio::awaitable<void> SelfSubscriber::run(std::shared_ptr<SelfSubscriber> self,
                                          std::optional<platform::async::BroadcastReceiver<ShutdownSignal>> shutdown) {
  auto stop = std::make_shared<Stop>();
  if (shutdown) {
    // Any outcome of the broadcast (a value, its close, a lag) means stop.
    auto watch = [stop, rx = std::move(*shutdown)]() mutable -> asio::awaitable<void> {
      auto got = co_await rx.recv();
      (void)got;
      std::shared_ptr<pp::Client> client;
      {
        // Setting the flag and reading the client under one lock pairs with run_session, which
        // checks the flag and publishes its client under the same lock. Either the watcher sees
        // the client and shuts it down, or the session sees the flag and does not start.
        std::lock_guard lock(stop->mu);
        stop->requested = true;
        client = stop->client;
      }
      stop->wake.notify_all();
      if (client) co_await client->shutdown();
    };
    auto executor = co_await asio::this_coro::executor;
    // The lambda object itself is handed to co_spawn, not the result of calling it. Its captures
    // live in that object, and co_spawn keeps it until the coroutine ends.
    asio::co_spawn(executor, std::move(watch), asio::detached);
  }

  auto delay = self->parts_.first_restart_delay;
  for (;;) {
    const auto started = std::chrono::steady_clock::now();
    auto end = co_await self->run_session(stop);
    // Tested before the end's cause is looked at, because a requested stop also ends the session
    // with a cause such as "client shut down", which would otherwise be logged as a fault and
    // retried.
    if (stop->is_requested()) {
      VESK_LOG_INFO(kTarget, "SelfSubscriber received shutdown signal");
      break;
    }
    // The channel is asked again here because a session can end for another reason just as the
    // consumer goes away; restarting would then serve nobody.
    if (end.loop_gone || self->parts_.action_tx.is_closed()) {
      VESK_LOG_INFO(kTarget, "SelfSubscriber action consumer stopped");
      break;
    }
    // A session that ran for a good while earns a fresh start of the delay.
    if (std::chrono::steady_clock::now() - started >= self->parts_.max_restart_delay)
      delay = self->parts_.first_restart_delay;
    VESK_LOG_ERROR(kTarget, "SelfSubscriber stopped unexpectedly; restarting", lg::field("cause", end.cause),
                   lg::field("retry_in_ms", delay.count()));
    // The ticket is taken before the flag is tested. A stop that arrives between the test and the
    // wait still ends the wait, instead of being noticed after the full delay.
    auto ticket = stop->wake.subscribe();
    if (!stop->is_requested()) co_await ticket.wait_for(delay);
    // With the defaults, quick failures wait 1, 2, 4, 8, 16 and then 30 s, since 32 is capped. A
    // session that lasted at least 30 s puts the next wait back to 1 s.
    delay = std::min(delay * 2, self->parts_.max_restart_delay);
  }
  VESK_LOG_INFO(kTarget, "SelfSubscriber stopped");
}

asio::awaitable<SelfSubscriber::SessionEnd> SelfSubscriber::run_session(std::shared_ptr<Stop> stop) {
  pp::ClientConfig config;
  // The own relay hands out only events it verified when they came in; a
  // second check here would double the signature work of every event.
  if (!parts_.transport) config.options.relay.verify_events = false;
  config.transport = make_transport();
  auto executor = co_await asio::this_coro::executor;
  auto client = pp::Client::create(executor, std::move(config));
  {
    std::lock_guard lock(stop->mu);
    // The client exists but was not published or connected yet, so the session can leave without
    // going through the shutdown below.
    if (stop->requested) co_return SessionEnd{false, "shutdown"};
    stop->client = client;
  }
  auto end = co_await serve_session(client);
  {
    // The client is withdrawn before it is shut down, and the shutdown is awaited outside the
    // lock. Every end of serve_session passes through here, so no session leaves its client
    // running.
    std::lock_guard lock(stop->mu);
    stop->client.reset();
  }
  co_await client->shutdown();
  co_return end;
}

asio::awaitable<SelfSubscriber::SessionEnd> SelfSubscriber::serve_session(std::shared_ptr<pp::Client> client) {
  const std::string& url = parts_.url;
  auto added = client->add_relay(url);
  if (!added) {
    VESK_LOG_ERROR(kTarget, "Failed to add own relay for self-subscription", lg::field("url", url),
                   lg::field("error", added.error().display()));
    co_return SessionEnd{false, "failed to add own relay: " + added.error().display()};
  }
  // Taken before subscribing, so nothing the subscription delivers is missed.
  auto stream = client->notifications();
  std::string target = url;
  // The connect outcome is not examined; the subscription result below decides whether the session
  // goes on.
  auto connected = co_await client->try_connect_relay(std::move(target), kConnectLimit);
  (void)connected;

  pn::Filter filter;
  for (pn::Kind k : {1617, 1618, 1621, 10317, 30617}) filter.add_kind(static_cast<pn::Kind>(k));
  std::vector<pn::Filter> filters{std::move(filter)};
  // Persistent: no id of ours, never closed automatically.
  std::optional<std::string> no_id;
  std::optional<pp::AutoCloseOptions> no_auto_close;
  auto subscribed = co_await client->subscribe(std::move(filters), std::move(no_id), std::move(no_auto_close));
  // Collects the refusal text from three cases: the call failed, the relay is listed as failed, or
  // it is in neither list. Success of the call alone is not enough, as it reports an outcome for
  // each relay.
  std::string refused;
  if (!subscribed) refused = subscribed.error().display();
  else if (!subscribed->success.contains(url))
    refused = subscribed->failed.contains(url) ? subscribed->failed.at(url) : "the own relay took no subscription";
  if (!refused.empty()) {
    VESK_LOG_ERROR(kTarget, "Failed to subscribe to own relay for self-subscription", lg::field("error", refused));
    co_return SessionEnd{false, "failed to subscribe to own relay: " + refused};
  }

  VESK_LOG_INFO(kTarget, "SelfSubscriber started", lg::field("url", url), lg::field("domain", parts_.domain));
  const auto window = get_batch_window();
  PendingUpdates pending;
  // Loading comes after subscribing, so an event stored meanwhile is found by the query, the
  // stream or both. Seeing it twice does no harm: relays are replaced and ids go into a set.
  co_await load_existing_events(pending);
  const bool closed_at_start = co_await process_batch(pending);
  if (closed_at_start) co_return SessionEnd{true, "action channel closed"};

  // The deadline is a fixed point in time that arriving events do not move, so a steady flow of
  // them cannot postpone the batch by restarting the window.
  auto next_tick = std::chrono::steady_clock::now() + window;
  for (;;) {
    auto next = co_await stream.next_until(next_tick);
    if (!next) {
      if (next.error().kind() != platform::ErrorKind::Timeout)
        co_return SessionEnd{false, "notification stream failed: " + next.error().display()};
      // Counted from the previous tick, not from now, so the time a batch takes does not shift the
      // schedule: with a 5 s window the ticks stay at 5, 10 and 15 s.
      next_tick += window;
      // Asked even when nothing is pending, so a quiet session also notices that the manager's
      // loop has gone.
      if (parts_.action_tx.is_closed()) co_return SessionEnd{true, "action channel closed"};
      if (pending.empty()) continue;
      const bool closed = co_await process_batch(pending);
      if (closed) co_return SessionEnd{true, "action channel closed"};
      continue;
    }
    if (!*next) {
      VESK_LOG_INFO(kTarget, "SelfSubscriber notification stream ended");
      // An overflow means notifications were lost. Ending the session makes run start another,
      // whose full load reads the store again.
      const bool overflowed = stream.overflowed();
      co_return SessionEnd{false, overflowed ? "notification stream overflowed" : "notification stream ended"};
    }
    pp::Notification& n = **next;
    if (auto* ev = std::get_if<pp::Notification::Event>(&n.value)) {
      const pn::Event& event = *ev->event;
      if (event.kind == kAnnouncement) {
        auto repo_id = extract_repo_id(event);
        if (!repo_id) continue;
        auto relays = extract_relay_urls(event);
        // The repository index is left alone until the tick. Root events that arrive before then
        // find the repository through pending.
        pending.replace_announcement_relays(*repo_id, relays);
        VESK_LOG_DEBUG(kTarget, "[DIAG] Queued 30617 announcement for batch processing",
                       lg::field("event_id", event.id.hex()), lg::field("repo_id", *repo_id),
                       lg::field("relay_count", relays.size()), lg::field("relay_sample", relay_sample(relays)));
      } else {
        VESK_LOG_TRACE(kTarget, "Received root event", lg::field("kind", event.kind),
                       lg::field("event_id", event.id.hex()));
        co_await handle_root_event(event, pending);
      }
    } else if (auto* status = std::get_if<pp::Notification::Status>(&n.value)) {
      // The pool never reconnects by itself: a session that ended is gone.
      if (n.relay_url == url && (status->status == pp::RelayStatus::Disconnected ||
                                 status->status == pp::RelayStatus::Terminated))
        co_return SessionEnd{false, "own relay session ended"};
    } else if (std::holds_alternative<pp::Notification::Shutdown>(n.value)) {
      VESK_LOG_INFO(kTarget, "SelfSubscriber received shutdown notification");
      co_return SessionEnd{false, "client shut down"};
    }
    // Relay messages (EOSE, NOTICE, CLOSED, ...) need nothing.
  }
}

// Fills the first window from the store. A failed query is logged and ends the load early, but
// what was gathered so far stays in pending and the session carries on with live events.
asio::awaitable<void> SelfSubscriber::load_existing_events(PendingUpdates& pending) {
  VESK_LOG_INFO(kTarget, "Loading all events from database");
  std::size_t announcements_loaded = 0, root_events_processed = 0;
  auto report = [&] {
    VESK_LOG_INFO(kTarget, "Processed existing events from database",
                  lg::field("announcements_loaded", announcements_loaded),
                  lg::field("root_events_processed", root_events_processed));
  };

  pn::Filter announcements;
  announcements.add_kind(kAnnouncement);
  auto stored = co_await parts_.database->query(std::move(announcements));
  if (!stored) {
    VESK_LOG_ERROR(kTarget, "Failed to query announcements from database", lg::field("error", stored.error().display()));
    report();
    co_return;
  }
  VESK_LOG_INFO(kTarget, "Loaded announcements from database", lg::field("count", stored->size()));
  for (const auto& event : *stored) {
    auto repo_id = extract_repo_id(event);
    if (!repo_id) continue;
    pending.replace_announcement_relays(*repo_id, extract_relay_urls(event));
    ++announcements_loaded;
  }

  // Root events come second because the loop below accepts just those whose repository the
  // announcements have already put into pending.
  pn::Filter roots;
  roots.add_kind(1617).add_kind(1618).add_kind(1621);
  auto root_events = co_await parts_.database->query(std::move(roots));
  if (!root_events) {
    VESK_LOG_ERROR(kTarget, "Failed to query root events from database",
                   lg::field("error", root_events.error().display()));
    report();
    co_return;
  }
  VESK_LOG_INFO(kTarget, "Loaded root events from database", lg::field("count", root_events->size()));
  for (const auto& event : *root_events) {
    auto repo_ref = root_event_repo_ref(event);
    if (!repo_ref) continue;
    auto found = pending.repos.find(*repo_ref);
    if (found == pending.repos.end()) continue;
    RelayUrlSet relays = found->second.relays;
    {
      auto guard = co_await parts_.root_event_index->lock.write();
      parts_.root_event_index->value.insert_or_assign(event.id, RootEventRecord{*repo_ref, event.id, event.pubkey});
    }
    // Each repository here came from an announcement, so add_root_event takes the id and ignores
    // the relays.
    pending.add_root_event(*repo_ref, relays, event.id);
    ++root_events_processed;
  }
  report();
}

// Places a live root event: a repository in the shared index is preferred, then one queued in this
// window; with neither, the event is dropped and no index changes.
asio::awaitable<void> SelfSubscriber::handle_root_event(const pn::Event& event, PendingUpdates& pending) {
  auto repo_ref = root_event_repo_ref(event);
  if (!repo_ref) {
    VESK_LOG_DEBUG(kTarget, "Ignoring root event without a usable 'a' tag", lg::field("event_id", event.id.hex()));
    co_return;
  }
  RelayUrlSet relays;
  {
    // A write lock, because a known repository receives the id right here. The relays are copied
    // out so that they can be used after the lock is released.
    auto guard = co_await parts_.repository_index->lock.write();
    auto& index = parts_.repository_index->value;
    if (auto known = index.find(*repo_ref); known != index.end()) {
      known->second.root_event_ids.insert(event.id);
      relays = known->second.relays;
    } else if (auto queued = pending.repos.find(*repo_ref); queued != pending.repos.end()) {
      relays = queued->second.relays;
    } else {
      VESK_LOG_DEBUG(kTarget, "Root event references unknown repo", lg::field("event_id", event.id.hex()),
                     lg::field("repo_ref", *repo_ref));
      co_return;
    }
  }
  {
    // Taken after the repository lock is released; the two index locks are not nested, which rules
    // out a lock-order deadlock between them here.
    auto guard = co_await parts_.root_event_index->lock.write();
    parts_.root_event_index->value.insert_or_assign(event.id, RootEventRecord{*repo_ref, event.id, event.pubkey});
  }
  // Queued even when the index already has the id, because the next batch must still mark the
  // repository's relays dirty for the manager.
  pending.add_root_event(*repo_ref, relays, event.id);
  VESK_LOG_DEBUG(kTarget, "Added root event to index and pending for Layer 3 filter creation",
                 lg::field("event_id", event.id.hex()), lg::field("repo_ref", *repo_ref),
                 lg::field("relay_count", relays.size()));
}

asio::awaitable<bool> SelfSubscriber::process_batch(PendingUpdates& pending) {
  // Emptied before the first suspension, so the caller's window is clean whichever way this
  // returns. An empty batch sends nothing and counts as "not closed".
  PendingUpdates batch = pending.take();
  if (batch.empty()) co_return false;
  VESK_LOG_INFO(kTarget, "Processing batch of repo updates", lg::field("repo_count", batch.repos.size()));
  if (lg::enabled(lg::Level::Debug, kTarget))
    for (const auto& [repo_id, needs] : batch.repos)
      VESK_LOG_DEBUG(kTarget, "Discovered repo with relay URLs", lg::field("repo_id", repo_id),
                     lg::field("relay_count", needs.relays.size()), lg::field("relay_sample", relay_sample(needs.relays)));

  RelayUrlSet dirty = dirty_relays(batch.repos);
  {
    auto guard = co_await parts_.repository_index->lock.write();
    auto& index = parts_.repository_index->value;
    for (auto& [repo_id, needs] : batch.repos) {
      auto& entry = index[repo_id];
      entry.purgatory_only = false;
      // If the index holds {A, B} and the announcement names {B, C}, the entry becomes {B, C} and
      // dirty becomes {A, B, C}, so A is recomputed without this repository.
      if (auto announced = batch.announcement_relays.find(repo_id); announced != batch.announcement_relays.end()) {
        // A relay the announcement dropped is recomputed too.
        dirty.insert(entry.relays.begin(), entry.relays.end());
        entry.relays = std::move(announced->second);
      } else {
        // Without an announcement in the window, relays can be added but not removed.
        entry.relays.insert(needs.relays.begin(), needs.relays.end());
      }
      entry.root_event_ids.insert(needs.root_event_ids.begin(), needs.root_event_ids.end());
      VESK_LOG_DEBUG(kTarget, "Updated repo sync needs", lg::field("repo_id", repo_id),
                     lg::field("relay_count", entry.relays.size()),
                     lg::field("event_count", entry.root_event_ids.size()));
    }
  }

  // Sent after the index lock is released: the channel is bounded, so a send may wait for the
  // manager's loop, and other users of the index should not have to wait with it.
  for (const auto& relay : dirty) {
    AddFilters action;
    action.relay_url = relay;
    auto sent = co_await parts_.action_tx.send(std::move(action));
    if (!sent) {
      VESK_LOG_DEBUG(kTarget, "Stopped batch after SyncManager action channel closed");
      // The remaining relays are not reported, though the index keeps the merge. True makes the
      // session end with loop_gone, and run then stops without a retry.
      co_return true;
    }
    VESK_LOG_DEBUG(kTarget, "Marked relay dirty for SyncManager recomputation", lg::field("relay", relay));
  }
  co_return false;
}

}  // namespace vesk::sync
