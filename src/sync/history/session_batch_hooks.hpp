#pragma once
// What a relay session's event processor records in the relay's pending
// historic batches for each event: its count in the paging state of the
// request it answers, and its arrival in exact-id hydration batches. The
// historic-batch planner fills both; while they are empty no batch tracks
// paging or hydration and the processor skips the bookkeeping.
//
// Each runs under the write lock of the pending-batch map, over the relay's
// batches only, and must not wait for anything.
#include <functional>
#include <string>
#include <vector>

#include "platform/nostr/event.hpp"
#include "src/sync/manager/sync_state.hpp"

namespace vesk::sync {

struct SessionBatchHooks {
  // The event arrived on the subscription: count it in every batch of the
  // relay whose paging state holds that subscription.
  std::function<void(std::vector<PendingBatch>& relay_batches, const std::string& subscription_id,
                     const platform::nostr::Event& event)>
      record_pagination;
  // The event counts as obtained: mark it received in every exact-id
  // hydration batch of the relay that asked for it on that subscription.
  std::function<void(std::vector<PendingBatch>& relay_batches, const std::string& subscription_id,
                     const platform::nostr::EventId& event_id)>
      record_hydration;
};

}  // namespace vesk::sync
