// The end of a historic subscription: the next page of a paged request,
// the delivery check of an exact-id hydration with its retries, its REQ+EOSE
// fallback and bounded recovery, and the completion of a batch once its last
// subscription has ended.
//
// Session processors and history jobs change the same batches at the same
// time, so the pending-batch lock is taken only for bookkeeping and released
// before anything is awaited (the store, the relay, the recovery index, the
// confirmation); a batch is found again by its id after every release, and
// the relay-state lock is never held together with it here.
#include "src/sync/history/end_of_stored_events.hpp"

#include <algorithm>
#include <limits>

#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "src/sync/history/historic_batches.hpp"
#include "src/sync/manager/bounded_step.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/planning/filters.hpp"
#include "src/sync/planning/req_grouping.hpp"
#include "src/util/clock.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;
using platform::Result;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::size_t kSampleSize = 5;

std::string id_sample(const std::vector<pn::EventId>& ids) {
  // Caps the log text when many ids are missing; an empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size() && i < kSampleSize; ++i) {
    if (i > 0) out += ", ";
    out += "\"" + ids[i].hex() + "\"";
  }
  return out + "]";
}

// The batch out of the relay's list, the others keeping their order; a list
// left empty takes the relay's key with it.
std::optional<PendingBatch> take_batch(PendingBatches& batches, const std::string& relay, std::uint64_t batch_id) {
  // The caller must hold the write lock on the pending batches. The batch is moved out before its
  // slot is erased, and the relay's key goes last because erasing it ends the list that the other
  // iterators point into.
  auto list = batches.find(relay);
  if (list == batches.end()) return std::nullopt;
  auto it = std::find_if(list->second.begin(), list->second.end(),
                         [&](const PendingBatch& b) { return b.batch_id == batch_id; });
  if (it == list->second.end()) return std::nullopt;
  PendingBatch taken = std::move(*it);
  list->second.erase(it);
  if (list->second.empty()) batches.erase(list);
  return taken;
}

// The pointer goes into the relay's list, so it holds only while the caller keeps the lock and
// neither adds nor removes batches.
PendingBatch* find_batch(PendingBatches& batches, const std::string& relay, std::uint64_t batch_id) {
  auto list = batches.find(relay);
  if (list == batches.end()) return nullptr;
  for (auto& batch : list->second)
    if (batch.batch_id == batch_id) return &batch;
  return nullptr;
}

// What of `ids` the local store already holds, one query per chunk; a
// chunk whose query fails stays unresolved.
asio::awaitable<void> found_in_store(corvex::SharedCorvex database, const std::string& relay,
                                     const std::vector<pn::EventId>& ids, std::unordered_set<pn::EventId>& found) {
  // Without a database nothing is added to the found set, so the caller goes on treating each id
  // as undelivered.
  if (!database) co_return;
  // With a chunk size of 100, for example, 250 ids become three queries over 0 to 99, 100 to 199
  // and 200 to 249.
  for (std::size_t from = 0; from < ids.size(); from += kLocalHydrationCheckIds) {
    const std::size_t to = std::min(ids.size(), from + kLocalHydrationCheckIds);
    pn::Filter filter;
    for (std::size_t i = from; i < to; ++i) filter.add_id(ids[i]);
    auto stored = co_await database->query(std::move(filter));
    if (!stored) {
      VESK_LOG_WARN(kTarget, "Failed to check local storage for historic hydration; unresolved IDs remain pending",
                    lg::field("relay", relay), lg::field("error", stored.error().display()));
      // One failed chunk does not stop the later ones. Its ids are simply not reported as found,
      // which at worst has them requested again although the store holds them.
      continue;
    }
    for (const auto& event : *stored) found.insert(event.id);
  }
}

// The arguments are taken by value, so they live in the coroutine's frame for as long as the
// request is awaited. The request goes out without a live permit and under the fallback request
// class; the result is the subscription id or the error.
asio::awaitable<Result<std::string>> subscribe_fallback(RelayConnection connection, std::vector<pn::Filter> filters,
                                                        std::string subscription_id) {
  std::optional<std::string> id = std::move(subscription_id);
  std::optional<SessionPermit> no_live_permit;
  std::optional<TransientRequestClass> request_class = TransientRequestClass::NegentropyFallback;
  auto sent = co_await connection.subscribe_filters_with_live_permit(std::move(filters), std::move(id),
                                                                     std::move(no_live_permit), request_class);
  co_return sent;
}

// Hands the ids to bounded recovery with the relay's current failure flag;
// the relay's total of pending ids.
asio::awaitable<std::size_t> register_for_recovery(SyncManager& m, const std::string& relay, std::uint64_t batch_id,
                                                   const std::vector<pn::EventId>& missing) {
  // A relay without a state entry is registered as having had no failures.
  bool had_failures = false;
  {
    auto guard = co_await m.relay_states->lock.read();
    if (auto it = m.relay_states->value.find(relay); it != m.relay_states->value.end())
      had_failures = it->second.had_failures;
  }
  RecoveryRegistration registered;
  {
    // This is a blocking mutex, so nothing may be awaited while it is held; the relay-state guard
    // has already been released in the block above.
    std::lock_guard lk(m.missing_events->mu);
    registered = m.missing_events->index.register_ids(relay, batch_id, missing, had_failures,
                                                      std::chrono::steady_clock::now());
  }
  if (registered.dropped > 0)
    VESK_LOG_WARN(kTarget, "Missing-event recovery is full for relay; ids not kept", lg::field("relay", relay),
                  lg::field("batch_id", batch_id), lg::field("dropped", registered.dropped),
                  lg::field("pending_recovery", registered.pending));
  co_return registered.pending;
}

// Completes the batch when it is still pending; another path may have
// confirmed, retired or removed it meanwhile.
asio::awaitable<void> complete_by_id(SyncManager& m, const std::string& relay, std::uint64_t batch_id) {
  // Taking the batch out under the write lock settles who completes it: a second caller with the
  // same id finds nothing and returns, so this path cannot confirm one batch twice. The
  // confirmation itself is awaited after the guard is gone.
  std::optional<PendingBatch> taken;
  {
    auto guard = co_await m.pending_batches->lock.write();
    taken = take_batch(m.pending_batches->value, relay, batch_id);
  }
  if (!taken) co_return;
  std::string target = relay;
  PendingBatch batch = std::move(*taken);
  co_await m.confirm_batch(std::move(target), std::move(batch));
}

// What the first lock hold decided; the rest runs without the lock.
enum class EoseStep : std::uint8_t { Nothing, NextPage, Confirm, Retry, Recover, Fallback };

}  // namespace

bool hydration_incompatible(std::uint64_t requested, std::uint64_t delivered) {
  // Small batches never count as incompatible, whatever was delivered. For 1000 requested ids, if
  // that reaches the minimum size, 100 delivered gives 10000 <= 10000 and is incompatible, while
  // 101 gives 10100 and is not. Saturating products keep huge counts from wrapping round to small
  // values.
  return requested >= kMaterialHydrationIds && saturating_mul(delivered, 100) <= saturating_mul(requested, 10);
}

// Works in stages: list the undelivered ids under the read lock, look them up in the store with no
// lock, choose one step under the write lock, then carry that step out unlocked. What the last
// stage needs is moved or copied out of the batch while the write lock is held.
asio::awaitable<void> SyncManager::handle_eose(std::string relay, std::string subscription_id) {
  // Used only to choose the wording of a trace message below, so it does not matter if the status
  // changes after this read.
  bool disconnecting = false;
  {
    auto guard = co_await relay_states->lock.read();
    if (auto it = relay_states->value.find(relay); it != relay_states->value.end())
      disconnecting = it->second.status == RelaySyncStatus::Disconnecting;
  }

  // Ids of a hydration that ends with this subscription and are not
  // delivered yet: the store may have them from elsewhere already.
  std::vector<pn::EventId> unresolved;
  {
    auto guard = co_await pending_batches->lock.read();
    if (auto list = pending_batches->value.find(relay); list != pending_batches->value.end()) {
      for (const auto& batch : list->second) {
        // Only the last open subscription matters here: while others are open, missing ids can
        // still arrive through them, and the store lookup would come too early.
        if (batch.sync_method != SyncMethod::Negentropy || batch.subscriptions.size() != 1 ||
            !batch.subscriptions.contains(subscription_id))
          continue;
        if (batch.requested_ids && batch.delivered_ids)
          for (const auto& id : *batch.requested_ids)
            if (!batch.delivered_ids->contains(id)) unresolved.push_back(id);
        break;
      }
    }
  }
  // Gives the store queries a settled id order, whatever order the set yields.
  std::sort(unresolved.begin(), unresolved.end());
  std::unordered_set<pn::EventId> found_locally;
  if (!unresolved.empty()) co_await found_in_store(database, relay, unresolved, found_locally);

  EoseStep step = EoseStep::Nothing;
  std::uint64_t batch_id = 0;
  std::optional<PendingBatch> finished;
  std::vector<HistoryGroup> queries;
  std::vector<pn::EventId> missing;
  std::uint64_t retry_count = 0;
  bool retries_exhausted = false;
  PendingItems fallback_items;
  {
    // The batch may have changed or gone during the store lookup, so relay list and holder are
    // searched afresh. Nothing is awaited from here until the guard is released, which keeps the
    // references and iterators below valid.
    auto guard = co_await pending_batches->lock.write();
    auto list = pending_batches->value.find(relay);
    if (list == pending_batches->value.end()) {
      if (disconnecting)
        VESK_LOG_TRACE(kTarget, "EOSE received during disconnect cleanup - ignoring", lg::field("relay", relay),
                       lg::field("sub_id", subscription_id));
      else
        VESK_LOG_TRACE(kTarget, "EOSE received after batch already completed (late or duplicate EOSE)",
                       lg::field("relay", relay), lg::field("sub_id", subscription_id));
      co_return;
    }
    auto& batches = list->second;
    auto holder = std::find_if(batches.begin(), batches.end(),
                               [&](const PendingBatch& b) { return b.subscriptions.contains(subscription_id); });
    if (holder == batches.end()) {
      VESK_LOG_TRACE(kTarget, "EOSE received for subscription not tracked in batch (live subscription or late EOSE)",
                     lg::field("relay", relay), lg::field("sub_id", subscription_id));
      co_return;
    }
    PendingBatch& batch = *holder;
    batch_id = batch.batch_id;
    // Once the id is erased, a repeated EOSE for the same subscription finds no holder and ends in
    // the trace branch above.
    batch.subscriptions.erase(subscription_id);
    VESK_LOG_DEBUG(kTarget, "EOSE processed for subscription", lg::field("relay", relay),
                   lg::field("sub_id", subscription_id), lg::field("batch_id", batch_id),
                   lg::field("remaining_subs", batch.subscriptions.size()));

    // Extracting removes the paging state of the ended subscription and hands it over in one go.
    // The node is empty for a subscription that was not paged, and the batch then goes straight to
    // the completion check.
    if (auto node = batch.pagination.extract(subscription_id)) {
      // An unknown limit is entered only when the relay has none yet; later pages reuse the stored
      // entry.
      auto& limit = page_limits.try_emplace(relay, RelayPageLimit::unknown()).first->second;
      auto following = PaginationState::next_page(std::move(node.mapped()), limit, relay, batch_id);
      if (following) {
        // What that second held beyond the page is not fetched.
        if (following->stepped_past_second) batch.failed = true;
        // The count belongs to the batch, so all its paged subscriptions share it. With a limit of
        // 3, counts 0, 1 and 2 each allow another page and 3 does not. No step is set then, so the
        // batch can still complete below, marked as failed.
        if (batch.pages_fetched >= kMaxPagesPerBatch) {
          batch.failed = true;
          VESK_LOG_WARN(kTarget, "Historic batch reached its page limit; completing it as failed",
                        lg::field("relay", relay), lg::field("batch_id", batch_id),
                        lg::field("pages", batch.pages_fetched), lg::field("max_pages", kMaxPagesPerBatch));
        } else {
          ++batch.pages_fetched;
          HistoryGroup page;
          page.subscription_id = pn::random_hex32();
          page.filters = following->filters();
          page.request_class = following->request_class();
          VESK_LOG_INFO(kTarget, "Grouped subscription hit pagination threshold, fetching next page",
                        lg::field("relay", relay), lg::field("sub_id", subscription_id),
                        lg::field("batch_id", batch_id), lg::field("filter_count", page.filters.size()));
          // The new id joins the batch before its request is sent. Otherwise the batch could look
          // finished when another subscription ends, and the page's own EOSE might find no holder.
          batch.subscriptions.insert(page.subscription_id);
          batch.pagination.insert_or_assign(page.subscription_id, std::move(*following));
          queries.push_back(std::move(page));
          step = EoseStep::NextPage;
        }
      }
    }

    // With a next page planned or other subscriptions still open, the batch just waits; the EOSE
    // that empties the set comes through here again.
    if (step == EoseStep::Nothing && batch.subscriptions.empty()) {
      const bool hydration =
          batch.sync_method == SyncMethod::Negentropy && batch.requested_ids && batch.delivered_ids;
      if (hydration) {
        const auto& requested = *batch.requested_ids;
        auto& delivered = *batch.delivered_ids;
        // Tested against the batch's present request, since these ids were collected before the
        // lock was taken again.
        for (const auto& id : found_locally)
          if (requested.contains(id)) delivered.insert(id);
        // Delivered and waiting for a dependency: nothing to ask again.
        if (rejected_index)
          for (const auto& id : requested)
            if (!delivered.contains(id) && rejected_index->is_dependency_pending(id)) delivered.insert(id);
        for (const auto& id : requested)
          if (!delivered.contains(id)) missing.push_back(id);
        std::sort(missing.begin(), missing.end());
      }
      // A batch that is no id hydration leaves the missing list empty as well, so it is confirmed
      // here without a delivery check.
      if (missing.empty()) {
        step = EoseStep::Confirm;
      } else {
        // Both id sets can be dereferenced without a test, because only a hydration can have put
        // ids in the missing list.
        const std::uint64_t requested_count = batch.requested_ids->size();
        // Counts ids found in the store and ids waiting for a dependency too, not just what this
        // relay sent.
        const std::uint64_t received_count = batch.delivered_ids->size();
        // The first round's counts are kept and reused later, so the relay is judged on its first
        // answer and not on a retry that asks only for the leftovers.
        const auto judged = batch.initial_hydration.value_or(std::make_pair(requested_count, received_count));
        if (batch.retry_count == 0) batch.initial_hydration = judged;
        retry_count = batch.retry_count;
        // The first round may always try again; a later one only if something was delivered.
        // Example with 1000 ids, taken as a material batch: 600 at first and then an empty retry
        // leads to recovery, since 60000 > 10000; 0 at first and then an empty retry leads to the
        // fallback, since 0 <= 10000.
        if (batch.retry_count == 0 || received_count != 0) {
          if (batch.retry_count >= kMaxHydrationRetries) {
            retries_exhausted = true;
            step = EoseStep::Recover;
          } else {
            VESK_LOG_WARN(kTarget,
                          "Negentropy sync incomplete - relay returned fewer events than requested. This may "
                          "indicate a relay limit on ID-based queries. Retrying missing events.",
                          lg::field("relay", relay), lg::field("batch_id", batch_id),
                          lg::field("retry_count", batch.retry_count), lg::field("requested_count", requested_count),
                          lg::field("received_count", received_count), lg::field("missing_count", missing.size()),
                          lg::field("missing_ids_sample", id_sample(missing)));
            std::vector<std::pair<std::string, pn::Filter>> chunks;
            for (std::size_t from = 0; from < missing.size(); from += kHydrationRetryIdsPerReq) {
              const std::size_t to = std::min(missing.size(), from + kHydrationRetryIdsPerReq);
              pn::Filter by_id;
              for (std::size_t i = from; i < to; ++i) by_id.add_id(missing[i]);
              chunks.emplace_back(pn::random_hex32(), std::move(by_id));
            }
            // Needs the lock, as it works on the batch itself. The queries built next carry the
            // same subscription ids as these chunks, so the EOSE of a chunk can be matched to the
            // batch.
            register_negentropy_hydration_attempt(batch, chunks, missing, true);
            for (auto& [id, filter] : chunks)
              queries.push_back(HistoryGroup{id, std::vector<pn::Filter>{filter}, TransientRequestClass::NegentropyRetry});
            step = EoseStep::Retry;
          }
        } else if (!hydration_incompatible(judged.first, judged.second)) {
          // The first answer was good enough or the batch too small to judge, so the relay is not
          // marked and only the leftover ids go to recovery.
          step = EoseStep::Recover;
        } else {
          VESK_LOG_INFO(kTarget,
                        "Negentropy exact-ID hydration delivered at most 10% of a material batch. Marking relay as "
                        "incompatible with negentropy hydration and falling back to REQ+EOSE.",
                        lg::field("relay", relay), lg::field("batch_id", batch_id),
                        lg::field("retry_count", batch.retry_count), lg::field("requested_count", requested_count),
                        lg::field("missing_count", missing.size()), lg::field("initial_requested_count", judged.first),
                        lg::field("initial_received_count", judged.second),
                        lg::field("missing_ids_sample", id_sample(missing)));
          // The mark is set through the map entry itself; a relay that no longer has a connection
          // is skipped.
          if (auto found = connections.find(relay); found != connections.end())
            found->second.mark_negentropy_unsupported();
          // Copied, not moved: the batch stays pending while the fallback requests are opened
          // without the lock, and other code may take it meanwhile.
          fallback_items = batch.items;
          step = EoseStep::Fallback;
        }
      }
    }
    // Only a confirmed batch leaves the list here. Recovery and the fallback leave it pending,
    // without subscriptions, and look it up by id again later.
    if (step == EoseStep::Confirm) {
      finished = std::move(batch);
      batches.erase(holder);
      if (batches.empty()) pending_batches->value.erase(list);
    }
  }

  switch (step) {
    case EoseStep::Nothing:
      co_return;
    case EoseStep::NextPage: {
      std::string target = relay;
      co_await spawn_history_queries(std::move(target), std::move(queries), batch_id, true);
      co_return;
    }
    case EoseStep::Retry: {
      std::string target = relay;
      co_await spawn_history_queries(std::move(target), std::move(queries), batch_id, false);
      co_return;
    }
    case EoseStep::Confirm: {
      std::string target = relay;
      PendingBatch batch = std::move(*finished);
      co_await confirm_batch(std::move(target), std::move(batch));
      co_return;
    }
    case EoseStep::Recover: {
      // The ids are registered before the batch is completed, so they are already in the recovery
      // index when the confirmation runs.
      const std::size_t pending = co_await register_for_recovery(*this, relay, batch_id, missing);
      if (retries_exhausted)
        VESK_LOG_WARN(kTarget, "Negentropy hydration retries exhausted; scheduling bounded missing-event recovery",
                      lg::field("relay", relay), lg::field("batch_id", batch_id),
                      lg::field("retry_count", retry_count), lg::field("missing_count", missing.size()),
                      lg::field("pending_recovery", pending));
      else
        VESK_LOG_WARN(kTarget,
                      "Negentropy residual retry made no progress; retaining NIP-77 and scheduling bounded "
                      "missing-event recovery",
                      lg::field("relay", relay), lg::field("batch_id", batch_id),
                      lg::field("retry_count", retry_count), lg::field("missing_count", missing.size()),
                      lg::field("pending_recovery", pending));
      co_await complete_by_id(*this, relay, batch_id);
      co_return;
    }
    case EoseStep::Fallback:
      break;
  }

  // The relay's exact-id hydration is unfit: the batch's own items again,
  // by plain REQ until end of stored events.
  const std::vector<pn::Filter> filters =
      build_sync_level_aware_filters(fallback_items.full_repos, fallback_items.state_only_repos,
                                     fallback_items.root_events, Since{});
  std::vector<std::string> opened;
  if (auto found = connections.find(relay); found != connections.end() && !filters.empty()) {
    // A copy, so the awaits in the loop do not depend on the map entry staying in place. The
    // closure below likewise captures its connection, group and id by value.
    RelayConnection connection = found->second;
    const FilterGroups groups = group_filters_for_req(filters);
    for (const auto& group : groups) {
      std::string id = pn::random_hex32();
      std::function<asio::awaitable<Result<std::string>>()> work = [connection, group, id]() {
        return subscribe_fallback(connection, group, id);
      };
      std::optional<Result<std::string>> out;
      const bool answered =
          co_await run_bounded_value<Result<std::string>>("fallback REQ", relay, std::move(work), out);
      // Must be tested before the result is read, as a request that ran out of time leaves no
      // value to look at. A failed group is only logged and the remaining groups are still tried.
      if (!answered) {
        VESK_LOG_ERROR(kTarget, "Failed to create REQ+EOSE fallback subscription", lg::field("relay", relay),
                       lg::field("batch_id", batch_id), lg::field("error", std::string_view("REQ timed out")));
        continue;
      }
      if (!*out) {
        VESK_LOG_ERROR(kTarget, "Failed to create REQ+EOSE fallback subscription", lg::field("relay", relay),
                       lg::field("batch_id", batch_id), lg::field("error", out->error().display()));
        continue;
      }
      opened.push_back(std::move(**out));
    }
  }
  // One opened group is enough to switch the batch; groups that failed are not tried again here.
  if (!opened.empty()) {
    auto guard = co_await pending_batches->lock.write();
    // If the batch went away while the requests were being opened, nothing is changed.
    if (PendingBatch* batch = find_batch(pending_batches->value, relay, batch_id)) {
      batch->sync_method = SyncMethod::ReqEose;
      // Without the id sets the batch no longer counts as a hydration, so its last EOSE leads to
      // confirmation instead of another delivery check.
      batch->requested_ids.reset();
      batch->delivered_ids.reset();
      batch->retry_count = 0;
      batch->subscriptions.insert(opened.begin(), opened.end());
      VESK_LOG_INFO(kTarget, "Switched batch to REQ+EOSE fallback, waiting for EOSE", lg::field("relay", relay),
                    lg::field("batch_id", batch_id), lg::field("fallback_subs", opened.size()),
                    lg::field("missing_events", missing.size()));
    }
    co_return;
  }
  // Reached when no fallback subscription was opened: the connection is gone, the items gave no
  // filters, or each request failed. The missing ids go to recovery first and the batch is then
  // completed, so it does not stay pending with nothing left to end it.
  const std::size_t pending = co_await register_for_recovery(*this, relay, batch_id, missing);
  if (!filters.empty())
    VESK_LOG_ERROR(kTarget,
                   "Failed to create REQ+EOSE fallback subscriptions - completing batch with partial results; "
                   "bounded missing-event recovery scheduled",
                   lg::field("relay", relay), lg::field("batch_id", batch_id),
                   lg::field("missing_count", missing.size()), lg::field("pending_recovery", pending));
  else
    VESK_LOG_INFO(kTarget, "Batch has no semantic fallback filters; bounded missing-event recovery scheduled",
                  lg::field("relay", relay), lg::field("batch_id", batch_id),
                  lg::field("missing_count", missing.size()), lg::field("pending_recovery", pending));
  co_await complete_by_id(*this, relay, batch_id);
}

void install_end_of_stored_events(SyncManager& manager) {
  // The closure hands back the coroutine without awaiting it. Both strings are moved into the
  // coroutine's own parameters, but the manager is held by reference and must outlive the call.
  manager.handlers.eose = [](SyncManager& m, std::string relay, std::string subscription_id) {
    return m.handle_eose(std::move(relay), std::move(subscription_id));
  };
}

}  // namespace vesk::sync
