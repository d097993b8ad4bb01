/*
 * Works through the queue of one relay session and turns its items into ingestion calls and
 * manager notifications. process_session moves the start inputs into a context;
 * run_session_processor then owns that context and the queue, while a SessionItemProcessor borrows
 * both and keeps the throughput window from item to item. An event passes through pagination
 * bookkeeping, ingestion, metrics, a possible immediate fetch and hydration bookkeeping, in that
 * order. The pending batches are shared state and are touched here only under their write lock.
 */
#include "src/sync/ingest/session_processor.hpp"

#include "platform/base/log.hpp"
#include "src/git/repo_paths.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/sync/support/message_classifiers.hpp"
#include "src/sync/support/rejected_index.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::uint64_t kDataLaneDelayLogSeconds = 5;

double seconds(MonoDuration d) { return std::chrono::duration<double>(d).count(); }

// Time since `at`; zero when `at` lies ahead (an injected clock, say).
MonoDuration since(MonoTime now, MonoTime at) { return now > at ? now - at : MonoDuration::zero(); }

// The repository a held event waits for, as the fetch is queued for it: a
// pull request's repository, or a state event's first "d" tag with a value.
std::optional<std::string> fetch_identifier(const pn::Event& event) {
  // Announcements (30617) and kinds not named here give no identifier, so holding one starts no
  // fetch from this processor.
  if (event.kind == 1618 || event.kind == 1619) return git::sync::extract_identifier_from_pr_event(event.tags);
  if (event.kind == 30618) {
    // A "d" tag without a value is passed over: [["d"], ["d", "x"]] gives "x".
    for (const auto& tag : event.tags)
      if (tag.size() >= 2 && tag[0] == "d") return tag[1];
  }
  return std::nullopt;
}

class SessionItemProcessor {
 public:
  // Stores references only, so context, key and receiver have to outlive the processor;
  // run_session_processor keeps all of them in its own frame.
  SessionItemProcessor(SessionProcessorContext& ctx, const std::string& relay, platform::async::Receiver<RelayEvent>& rx)
      : ctx_(ctx), relay_(relay), rx_(rx), window_(ctx.clock) {}

  asio::awaitable<void> handle_event(RelayEvent::Event& item);
  asio::awaitable<void> handle_eose(RelayEvent::Eose& item);
  void handle_notice(const RelayEvent::Notice& item) const;
  asio::awaitable<void> handle_closed(RelayEvent::Closed& item);
  asio::awaitable<void> notify_disconnect();

 private:
  MonoTime now() const { return read_clock(ctx_.clock); }
  // Copies the tracker's current state to the gauge; the tracker itself is not changed.
  void publish_health() const {
    if (ctx_.metrics && ctx_.health_tracker) ctx_.metrics->record_health_state(relay_, ctx_.health_tracker->get_state(relay_));
  }

  // One synchronous pass over the relay's batches under the write lock;
  // never held across ingestion or a send.
  template <class Hook, class Arg>
  asio::awaitable<void> with_relay_batches(const Hook& hook, const std::string& subscription_id, const Arg& arg) {
    // With no hook or no batches the lock is not taken at all.
    if (!hook || !ctx_.pending_batches) co_return;
    auto guard = co_await ctx_.pending_batches->lock.write();
    auto found = ctx_.pending_batches->value.find(relay_);
    // A relay without an entry is skipped, and none is created for it. The hook runs under the
    // lock and is a plain call, so it cannot suspend.
    if (found != ctx_.pending_batches->value.end()) hook(found->second, subscription_id, arg);
  }

  SessionProcessorContext& ctx_;
  const std::string& relay_;
  platform::async::Receiver<RelayEvent>& rx_;
  EventPipelineWindow window_;
};

asio::awaitable<void> SessionItemProcessor::handle_event(RelayEvent::Event& item) {
  // Divides waiting from working: received at 10 s, started at 12 s and done at 13 s gives a queue
  // delay of 2 s and a processing time of 1 s. The latter includes waiting for the batch lock.
  const MonoTime started = now();
  const MonoDuration queue_delay = since(started, item.received_at);
  const pn::Event& event = *item.event;

  // Recorded for each event before it is judged, so refused events count for pagination too.
  co_await with_relay_batches(ctx_.batch_hooks.record_pagination, item.subscription_id, event);

  // A refused repository event the index knows already costs one lookup.
  ProcessResult outcome = ProcessResult::rejected(RejectionCategory::Cached);
  // Only the two repository kinds take this shortcut. It skips the pipeline alone; the outcome
  // stays Cached and still goes through the metrics, hydration and window steps below.
  const bool known_refusal =
      (event.kind == 30617 || event.kind == 30618) && ctx_.ingest.index && ctx_.ingest.index->contains(event.id);
  if (!known_refusal) {
    outcome = co_await SyncManager::process_event_static(relay_, event, ctx_.ingest, PersistenceSource::RelaySync);
  }

  if (ctx_.metrics) {
    // Each event is counted twice under "stream": once as delivered and once under its outcome.
    ctx_.metrics->record_hydration_events(relay_, "stream", "delivered", 1);
    ctx_.metrics->record_hydration_events(relay_, "stream", outcome.hydration_outcome(), 1);
    if (outcome == ProcessResult::saved()) ctx_.metrics->events_synced_total->get().inc();
  }

  // Only an event this run held: a copy of a held one leaves its fetch as
  // it is scheduled.
  if (outcome.newly_held() && ctx_.ingest.purgatory) {
    if (auto identifier = fetch_identifier(event)) {
      if (event.kind == 30618)
        VESK_LOG_DEBUG(kTarget, "Triggering immediate sync for synced state event in purgatory",
                       lg::field("event_id", event.id.hex()), lg::field("identifier", *identifier));
      else
        VESK_LOG_DEBUG(kTarget, "Triggering immediate sync for synced PR event in purgatory",
                       lg::field("event_id", event.id.hex()), lg::field("identifier", *identifier));
      ctx_.ingest.purgatory->enqueue_sync_immediate(*identifier);
    }
  }

  // Asked after ingestion, because the answer depends on the refused index, which ingestion may
  // just have changed. Without an index no hydration is recorded.
  if (ctx_.batch_hooks.record_hydration && ctx_.ingest.index &&
      outcome.is_hydration_accounted(event.id, *ctx_.ingest.index)) {
    co_await with_relay_batches(ctx_.batch_hooks.record_hydration, item.subscription_id, event.id);
  }

  window_.record(outcome.pipeline_outcome(), queue_delay, since(now(), started));
  window_.report_if_due(relay_, rx_.size());
}

asio::awaitable<void> SessionItemProcessor::handle_eose(RelayEvent::Eose& item) {
  const MonoTime at = now();
  if (whole_seconds_since(at, item.received_at) >= kDataLaneDelayLogSeconds)
    VESK_LOG_INFO(kTarget, "EOSE reached sync manager after data-lane delay", lg::field("relay", relay_),
                  lg::field("sub_id", item.subscription_id),
                  lg::field("data_lane_delay_seconds", seconds(since(at, item.received_at))),
                  lg::field("queue_depth", rx_.size()), lg::field("queue_capacity", kSessionEventQueueCapacity));
  VESK_LOG_DEBUG(kTarget, "EOSE received, notifying SyncManager", lg::field("relay", relay_),
                 lg::field("sub_id", item.subscription_id));
  if (!ctx_.eose_tx) co_return;
  // The subscription id is moved out here, after the log lines that still need it.
  EoseNotification notification{relay_, std::move(item.subscription_id)};
  // A manager loop that has ended takes nothing more; the session goes on.
  auto sent = co_await ctx_.eose_tx->send(std::move(notification));
  (void)sent;
}

void SessionItemProcessor::handle_notice(const RelayEvent::Notice& item) const {
  // The relay's text is outside input: it is logged cut.
  if (is_rate_limit_message(item.message)) {
    VESK_LOG_DEBUG(kTarget, "Rate limiting NOTICE detected from relay", lg::field("relay", relay_),
                   lg::field("notice", relay_text_for_log(item.message)));
    // A rate-limit notice only refreshes the gauge; it is not passed on to the manager.
    publish_health();
    return;
  }
  VESK_LOG_TRACE(kTarget, "Relay issued notice", lg::field("relay", relay_),
                 lg::field("notice", relay_text_for_log(item.message)));
}

asio::awaitable<void> SessionItemProcessor::handle_closed(RelayEvent::Closed& item) {
  VESK_LOG_DEBUG(kTarget, "Relay closed a subscription (not a connection close)", lg::field("relay", relay_),
                 lg::field("sub_id", item.subscription_id), lg::field("reason", relay_text_for_log(item.message)));
  // A refusal over filter count or subscription size can also read like a rate limit. Those do not
  // refresh the gauge, but they are forwarded below like any other closure.
  if (is_rate_limit_message(item.message) && !is_filter_count_refusal(item.message) &&
      !subscription_state_byte_limit(item.message)) {
    VESK_LOG_DEBUG(kTarget, "Rate limiting CLOSED detected from relay", lg::field("relay", relay_),
                   lg::field("reason", relay_text_for_log(item.message)));
    publish_health();
  }
  if (!ctx_.closed_tx) co_return;
  SubscriptionClosedNotification notification;
  notification.relay_url = relay_;
  notification.subscription_id = std::move(item.subscription_id);
  // The manager gets the full text; only the logged copies are cut. The move has to follow the
  // checks and logs above, which read it.
  notification.message = std::move(item.message);
  // Generation and filter count are taken from the item as it was queued, not looked up now, since
  // the subscription may have changed while the item waited.
  notification.generation = item.live_generation;
  notification.filter_count = item.live_filter_count;
  notification.request_timeout = false;
  auto sent = co_await ctx_.closed_tx->send(std::move(notification));
  (void)sent;
}

asio::awaitable<void> SessionItemProcessor::notify_disconnect() {
  if (!ctx_.disconnect_tx) co_return;
  DisconnectNotification notification{relay_};
  auto sent = co_await ctx_.disconnect_tx->send(std::move(notification));
  (void)sent;
}

}  // namespace

// The manager is const here, so its handles are copied and it keeps its own.
IngestHandles ingest_handles(const SyncManager& manager, bool road_verified) {
  IngestHandles handles;
  handles.database = manager.database;
  handles.policy = manager.write_policy;
  handles.local_relay = manager.local_relay;
  handles.index = manager.rejected_index;
  handles.purgatory = manager.purgatory;
  handles.road_verified = road_verified;
  return handles;
}

// The arguments are taken by value so that they live in the coroutine frame across each
// suspension; the processor points into them.
asio::awaitable<void> run_session_processor(SessionProcessorContext context, std::string relay_key,
                                            platform::async::Receiver<RelayEvent> events) {
  SessionItemProcessor processor(context, relay_key, events);
  for (;;) {
    auto item = co_await events.recv();
    // An empty item means the channel has closed. This exit and the shutdown branch each notify
    // once and return at once, which keeps the disconnect single.
    if (!item) {
      VESK_LOG_INFO(kTarget, "Event channel closed, notifying SyncManager of disconnect", lg::field("relay", relay_key));
      co_await processor.notify_disconnect();
      co_return;
    }
    // Each item is handled completely before the next is taken.
    if (auto* event = std::get_if<RelayEvent::Event>(&item->value)) {
      co_await processor.handle_event(*event);
    } else if (auto* eose = std::get_if<RelayEvent::Eose>(&item->value)) {
      co_await processor.handle_eose(*eose);
    } else if (auto* notice = std::get_if<RelayEvent::Notice>(&item->value)) {
      processor.handle_notice(*notice);
    } else if (auto* closed = std::get_if<RelayEvent::Closed>(&item->value)) {
      co_await processor.handle_closed(*closed);
    } else {
      // This branch takes whatever the tests above did not match. A new kind of RelayEvent without
      // its own branch would end the session here.
      VESK_LOG_INFO(kTarget, "Relay shutdown detected", lg::field("relay", relay_key));
      co_await processor.notify_disconnect();
      // What is still queued goes with the receiver, unprocessed.
      co_return;
    }
  }
}

asio::awaitable<void> process_session(SessionProcessorInputs inputs) {
  // The clock is left unset, so sessions started this way measure with the steady clock.
  SessionProcessorContext ctx;
  ctx.ingest.database = std::move(inputs.database);
  ctx.ingest.policy = std::move(inputs.write_policy);
  ctx.ingest.local_relay = std::move(inputs.local_relay);
  ctx.ingest.index = std::move(inputs.rejected_index);
  ctx.ingest.purgatory = std::move(inputs.purgatory);
  ctx.ingest.road_verified = inputs.road_verified;
  ctx.pending_batches = std::move(inputs.pending_batches);
  ctx.metrics = std::move(inputs.metrics);
  ctx.health_tracker = std::move(inputs.health_tracker);
  ctx.eose_tx = std::move(inputs.eose_tx);
  ctx.closed_tx = std::move(inputs.closed_tx);
  ctx.disconnect_tx = std::move(inputs.disconnect_tx);
  ctx.batch_hooks = std::move(inputs.batch_hooks);
  std::string relay = std::move(inputs.relay_key);
  // Awaited rather than spawned, so process_session finishes only when the session's processing
  // has ended.
  co_await run_session_processor(std::move(ctx), std::move(relay), std::move(inputs.events));
}

}  // namespace vesk::sync
