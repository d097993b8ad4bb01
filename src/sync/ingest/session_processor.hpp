#pragma once
// The event processor of one relay session: takes the items the
// connection's event loop queues, strictly one after the other, hands every
// event to ingestion, does the per-event batch bookkeeping, forwards ends of
// stored events and closures to the manager loop only after the events
// queued before them, and reports the session's end exactly once.
//
// It runs beside the event loop, never takes the manager mutex and works on
// copies of the manager's shared handles. A full manager channel makes it
// wait (and so, through the session channel, the event loop), never drop.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "platform/async/channel.hpp"
#include "src/sync/connection/relay_connection_types.hpp"
#include "src/sync/history/session_batch_hooks.hpp"
#include "src/sync/ingest/sync_pipeline.hpp"
#include "src/sync/manager/manager_channels.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/support/health.hpp"
#include "src/sync/support/metrics.hpp"
#include "src/util/clock.hpp"

namespace vesk::sync {

// What a session's processor is given; it owns all of it for its life.
struct SessionProcessorContext {
  // Ingestion's handles. Set road_verified only when the session's pool
  // connection verifies events (its verify_events option).
  IngestHandles ingest;
  SharedPendingBatches pending_batches;
  // Empty: nothing is recorded.
  std::optional<SyncMetrics> metrics;
  // Read only, for the health gauge after a rate-limit text.
  std::shared_ptr<RelayHealthTracker> health_tracker;
  // Empty senders: the notification is dropped.
  std::optional<LoopSender<EoseNotification>> eose_tx;
  std::optional<LoopSender<SubscriptionClosedNotification>> closed_tx;
  std::optional<LoopSender<DisconnectNotification>> disconnect_tx;
  SessionBatchHooks batch_hooks;
  // Queue delays, processing times and the throughput window; empty means
  // the steady clock.
  MonoClock clock;
};

// Ingestion's handles over the manager's (for every road that feeds the
// pipeline); `road_verified` as IngestHandles says.
IngestHandles ingest_handles(const SyncManager& manager, bool road_verified);

// Runs until a shutdown item (items behind it are dropped) or the end of the
// session channel; either way one DisconnectNotification is sent.
boost::asio::awaitable<void> run_session_processor(SessionProcessorContext context, std::string relay_key,
                                                   platform::async::Receiver<RelayEvent> events);

// The processor the session start runs: the one above over the handles the
// start hands over. SyncManager::create installs it as the session step.
boost::asio::awaitable<void> process_session(SessionProcessorInputs inputs);

}  // namespace vesk::sync
