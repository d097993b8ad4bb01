/*
 * Fetches one historic batch from a relay in a coroutine and keeps the table of fetches in flight.
 * HistoryTasks::spawn files a task under the job's subscription id and starts run_history_job,
 * which collects two permits, sleeps through pauses where the job asks for it, calls
 * HistoryJob::run and sends one HistoryResult. run chooses between reconciled ids and plain
 * filters, records the new subscriptions in the pending batch, and then lets admit open them.
 * Erasing a table entry destroys its task group, which is how cancelling works.
 */
#include "src/sync/history/history_jobs.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <set>

#include "platform/async/timer.hpp"
#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/sync/history/historic_batches.hpp"
#include "src/sync/manager/sync_manager.hpp"
#include "src/sync/planning/filters.hpp"
#include "src/sync/support/rejected_index.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;
namespace pa = platform::async;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";
constexpr std::string_view kBatchGone = "Historic batch retired before admission";
// A refused run of a job that waits out pauses, while the relay counts as
// paused without a pause end to wait for, is tried again after this.
constexpr std::chrono::seconds kPausedRetryFloor{1};

asio::awaitable<void> retire_all(RelayConnection connection, std::vector<std::string> ids) {
  for (auto& id : ids) {
    std::string sub = std::move(id);
    co_await connection.retire_subscription(std::move(sub));
  }
}

// A time already reached gives nothing, not zero or a negative length, so a value returned here is
// a wait longer than zero.
std::optional<MonoDuration> remaining_until(std::optional<MonoTime> at, MonoTime now) {
  if (!at || *at <= now) return std::nullopt;
  return *at - now;
}

}  // namespace

AdmissionCleanup::~AdmissionCleanup() {
  // admit empties the list through take() once it settles the ids itself, so only an interrupted
  // admission gets past this check.
  if (ids_.empty()) return;
  // The job was aborted while it sent its REQs: what it may have opened is
  // closed in the background, since a destructor cannot wait.
  auto task = retire_all(connection_, std::move(ids_));
  asio::co_spawn(executor_, std::move(task), asio::detached);
}

std::optional<MonoDuration> remaining_pause_of(const std::optional<RelayHealth>& health, MonoTime now) {
  if (!health || health->request_pause_length == MonoDuration::zero()) return std::nullopt;
  // Ends up as the later of the two request times, skipping unset ones. With a request pause
  // ending in 4 s, a next attempt in 7 s and a policy pause ending in 5 s, first is 7 s, policy is
  // 5 s and the result is 7 s.
  std::optional<MonoTime> d1;
  for (const auto& at : {health->request_pause_until, health->next_attempt_at})
    if (at && (!d1 || *at > *d1)) d1 = at;
  const auto first = remaining_until(d1, now);
  const auto policy = remaining_until(health->policy_pause_until, now);
  if (first && policy) return std::max(*first, *policy);
  return first ? first : policy;
}

std::optional<MonoDuration> HistoryJob::remaining_pause() const {
  if (!health) return std::nullopt;
  return remaining_pause_of(health->get(relay), std::chrono::steady_clock::now());
}

asio::awaitable<void> HistoryJob::admit(std::vector<HistoryGroup> groups, std::optional<std::string>& error) const {
  std::vector<std::string> ids;
  ids.reserve(groups.size());
  for (const auto& g : groups) ids.push_back(g.subscription_id);
  auto executor = co_await asio::this_coro::executor;
  // Must exist before the first send: if the coroutine is destroyed while suspended below, this
  // destructor is what retires the ids.
  AdmissionCleanup guard(executor, connection, std::move(ids));
  for (auto& group : groups) {
    std::optional<std::string> id = group.subscription_id;
    auto filters = std::move(group.filters);
    std::optional<SessionPermit> no_live_permit;
    std::optional<TransientRequestClass> request_class = group.request_class;
    auto sent = co_await connection.subscribe_filters_with_live_permit(std::move(filters), std::move(id),
                                                                       std::move(no_live_permit), request_class);
    if (!sent) {
      error = sent.error().display();
      // Emptying the guard here keeps its destructor from retiring the same ids again. The list
      // also holds the refused group's id and those not sent yet.
      auto opened = guard.take();
      for (auto& retired : opened) {
        std::string sub = std::move(retired);
        co_await connection.retire_subscription(std::move(sub));
      }
      co_return;
    }
  }
  // Everything was accepted, so the list is dropped and the subscriptions stay open when the guard
  // goes away.
  guard.take();
}

asio::awaitable<void> HistoryJob::run(std::optional<std::string>& error) const {
  if (groups) {
    // Prepared groups skip both reconciliation and batch registration. They are copied because
    // run_history_job may call run again after a refusal.
    auto given = *groups;
    co_await admit(std::move(given), error);
    co_return;
  }

  bool use_negentropy = false;
  if (allow_negentropy) {
    const bool fit = co_await connection.supports_negentropy();
    use_negentropy = fit;
  }

  std::set<pn::EventId> missing;
  if (use_negentropy) {
    auto reconciled = filters;
    auto stream = connection.negentropy_sync_diff(std::move(reconciled));
    for (;;) {
      auto item = co_await stream.next();
      if (!item) break;
      if (!*item) {
        if (use_negentropy)
          VESK_LOG_DEBUG(kTarget, "Historic reconciliation failed; falling back to REQ+EOSE", lg::field("relay", relay),
                         lg::field("error", item->error().display()));
        // The loop keeps reading until the stream ends. With the flag down, later errors are not
        // logged again, and the ids gathered so far go unused because the filter branch is taken
        // below.
        use_negentropy = false;
        continue;
      }
      for (const auto& id : (*item)->need) missing.insert(pn::EventId(id));
    }
    // The limit is tested on the raw answer, before held and refused ids are subtracted: 50,000
    // ids are still hydrated, 50,001 switch to the filters.
    if (use_negentropy && missing.size() > kMaxHydrationIds) {
      VESK_LOG_WARN(kTarget, "Reconciliation named more ids than a hydration takes; using REQ+EOSE",
                    lg::field("relay", relay), lg::field("batch_id", batch_id), lg::field("id_count", missing.size()),
                    lg::field("max_ids", kMaxHydrationIds));
      use_negentropy = false;
    }
  }

  std::vector<HistoryGroup> planned;
  if (use_negentropy) {
    // Ids already held or already refused need no request. If nothing is left, no group is
    // planned, the batch is still marked as reconciled, and admit succeeds without sending.
    if (purgatory && !missing.empty()) {
      for (const auto& held : purgatory->event_ids()) missing.erase(held);
    }
    if (rejected_index && !missing.empty()) {
      for (const auto& refused : rejected_index->get_all_event_ids()) missing.erase(refused);
    }
    auto it = missing.begin();
    while (it != missing.end()) {
      pn::Filter filter;
      filter.ids.emplace();
      // Cuts the set into requests of at most kHydrationIdsPerReq ids: 650 ids become groups of
      // 300, 300 and 50.
      for (std::size_t n = 0; n < kHydrationIdsPerReq && it != missing.end(); ++n, ++it) filter.ids->insert(*it);
      HistoryGroup group;
      group.filters.push_back(std::move(filter));
      group.request_class = TransientRequestClass::NegentropyHydration;
      planned.push_back(std::move(group));
    }
  } else {
    for (auto& g : group_filters_for_req_with_max(filters, connection.max_filters_per_req())) {
      HistoryGroup group;
      group.filters = std::move(g);
      group.request_class = TransientRequestClass::HistoricPage;
      planned.push_back(std::move(group));
    }
  }
  for (auto& group : planned) group.subscription_id = pn::random_hex32();

  {
    // Registration comes before the first REQ, so a reply that arrives at once finds its
    // subscription in the batch. The block ends before admit, so the lock is not held while
    // sending.
    auto guard = co_await pending_batches->lock.write();
    // Points into the locked map's data, so it must not be used after the guard is released.
    PendingBatch* batch = nullptr;
    if (auto found = pending_batches->value.find(relay); found != pending_batches->value.end()) {
      for (auto& b : found->second)
        if (b.batch_id == batch_id) batch = &b;
    }
    if (!batch) {
      error = std::string(kBatchGone);
      co_return;
    }
    if (use_negentropy) {
      batch->sync_method = SyncMethod::Negentropy;
      std::vector<std::pair<std::string, std::vector<pn::Filter>>> subs;
      subs.reserve(planned.size());
      for (const auto& g : planned) subs.emplace_back(g.subscription_id, g.filters);
      register_negentropy_hydration_attempt(*batch, subs, missing, false);
    } else {
      for (const auto& g : planned) {
        batch->subscriptions.insert(g.subscription_id);
        batch->pagination.insert_or_assign(g.subscription_id, PaginationState::create(g.filters));
      }
    }
  }
  co_await admit(std::move(planned), error);
}

asio::awaitable<void> run_history_job(HistoryJob job, std::shared_ptr<pa::Semaphore> relay_permits,
                                      std::shared_ptr<pa::Semaphore> shared_permits,
                                      LoopSender<HistoryResult> sender) {
  // Held across retries, which keeps other jobs for this relay queued. It is taken before the
  // shared permit, so a job waiting for its relay does not use up one of the shared slots.
  auto relay_permit = co_await relay_permits->acquire();
  if (!relay_permit) co_return;
  std::optional<std::string> error;
  bool retried = false;
  for (;;) {
    if (job.wait_out_pauses) {
      bool waited = false;
      // Health is read again after each sleep, because a pause may have been extended in the
      // meantime.
      for (;;) {
        auto pause = job.remaining_pause();
        if (!pause) break;
        co_await pa::sleep_for(*pause + kPauseWaitMargin);
        waited = true;
      }
      if (retried && !waited) co_await pa::sleep_for(kPausedRetryFloor);
    }
    {
      // Scoped to the run alone: the permit is back in the pool before any pause wait, so a paused
      // relay does not hold up jobs for others.
      auto permit = co_await shared_permits->acquire();
      if (!permit) co_return;
      // run writes the error only on failure, so a text left from a refused try would make a later
      // success look failed.
      error.reset();
      co_await job.run(error);
    }
    if (error && job.wait_out_pauses && job.health && job.health->is_subscription_paused(job.relay)) {
      VESK_LOG_DEBUG(kTarget, "Historic job refused while the relay is paused; running again after the pause",
                     lg::field("relay", job.relay), lg::field("batch_id", job.batch_id),
                     lg::field("error", *error));
      retried = true;
      continue;
    }
    break;
  }
  // Released before the send, so the relay's next job can start even if the result has to wait for
  // room in the channel.
  relay_permit.release();
  HistoryResult result{job.relay, job.subscription_id, std::move(error), job.batch_id};
  auto sent = co_await sender.send(std::move(result));
  (void)sent;
}

void HistoryTasks::spawn(asio::any_io_executor executor, HistoryJob job, LoopSender<HistoryResult> sender) {
  std::shared_ptr<pa::Semaphore> relay_semaphore;
  // Jobs for one relay must share one single-permit semaphore, so it is borrowed from an entry
  // still in the table. A second job for the same relay then waits in run_history_job until the
  // first releases it.
  for (const auto& [id, task] : jobs_)
    if (task.relay == job.relay) {
      relay_semaphore = task.relay_semaphore;
      break;
    }
  if (!relay_semaphore) relay_semaphore = std::make_shared<pa::Semaphore>(1);
  Task task;
  task.relay = job.relay;
  task.relay_semaphore = relay_semaphore;
  task.batch_id = job.batch_id;
  task.handle = std::make_unique<pa::TaskGroup>(executor);
  // Copied now because the job is moved into the coroutine on the next line.
  const std::string key = job.subscription_id;
  auto body = run_history_job(std::move(job), relay_semaphore, semaphore_, std::move(sender));
  task.handle->spawn("history job", std::move(body));
  // An entry already filed under this id is replaced, and destroying its task group aborts the
  // older job.
  jobs_.insert_or_assign(key, std::move(task));
}

void HistoryTasks::cancel_relay(const std::string& relay) {
  // A job erased in the middle of admission has its subscriptions retired by AdmissionCleanup.
  std::erase_if(jobs_, [&](const auto& entry) { return entry.second.relay == relay; });
}

std::size_t HistoryTasks::cancel_batch(const std::string& relay, std::uint64_t batch_id) {
  return std::erase_if(jobs_,
                       [&](const auto& entry) { return entry.second.relay == relay && entry.second.batch_id == batch_id; });
}

// Erasing also destroys the task group, so calling this before the job has sent its result would
// abort it. An unknown id is ignored.
void HistoryTasks::complete(const std::string& subscription_id) { jobs_.erase(subscription_id); }

}  // namespace vesk::sync
