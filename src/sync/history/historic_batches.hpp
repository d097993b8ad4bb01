#pragma once
// The small functions over historic batches that the manager, the history
// jobs, the end-of-stored-events handling and the session processor share.
// Callers hold the write lock of the pending-batch map where a map or a
// relay's batch list is passed.
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/nostr/filter.hpp"
#include "src/sync/history/session_batch_hooks.hpp"
#include "src/sync/manager/sync_state.hpp"
#include "src/sync/planning/descendant_frontier.hpp"

namespace vesk::sync {

// The first batch of the relay (in list order) holding the subscription,
// taken out of the list; a list left empty takes the relay's key with it.
std::optional<PendingBatch> take_batch_containing_subscription(PendingBatches& batches, const std::string& relay,
                                                               const std::string& subscription_id);

// A hydration round of the batch: its subscriptions join the batch's,
// `requested_ids` becomes `requested`, `delivered_ids` an empty set, and a
// retry is counted. The end-of-stored-events form: one filter per id.
void register_negentropy_hydration_attempt(PendingBatch& batch,
                                           const std::vector<std::pair<std::string, platform::nostr::Filter>>& subscriptions,
                                           const std::vector<platform::nostr::EventId>& requested, bool is_retry);
// The history job's form: the filters of each subscription, the ids as a set.
void register_negentropy_hydration_attempt(
    PendingBatch& batch,
    const std::vector<std::pair<std::string, std::vector<platform::nostr::Filter>>>& subscriptions,
    const std::set<platform::nostr::EventId>& requested, bool is_retry);

// One NIP-42 retry per (relay, subscription) at a time: true and recorded
// when it was not recorded, else false and forgotten.
bool reserve_authentication_retry(std::set<std::pair<std::string, std::string>>& auth_retries,
                                  const std::string& relay, const std::string& subscription_id);

// State filters of every repository, repository-tagged filters of the full
// ones and the frontier's coordinates, root-tagged filters of the roots and
// the frontier's ids, in that order.
std::vector<platform::nostr::Filter> packed_historic_filters(const PendingItems& items,
                                                             const DescendantFrontier& frontier);

// The session processor's bookkeeping of historic batches: the paging
// count of each event, and hydration deliveries.
SessionBatchHooks historic_session_batch_hooks();

}  // namespace vesk::sync
