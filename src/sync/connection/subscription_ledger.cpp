// The per-connection ledger of subscription slots: how many REQs the
// current session may hold open, who holds them, and which session a held
// slot belongs to.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/base/log.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "src/sync/manager/bounded_step.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
using platform::fail;
using platform::Result;

namespace {
std::string retired(const std::string& url) { return fmt::format("Subscription session retired for {}", url); }
}  // namespace

// The permits are dropped before the new budget is set up, so the slots of the ended session go
// back to the semaphore they came from. The pacers, the notice flag and the filter cap return to
// their starting state here too, so those values do not carry over into the next session.
void RelayConnection::reset_subscription_budget(std::optional<std::uint32_t> advertised) const {
  clear_subscription_permits();
  s_->query_pacer.reset();
  s_->background_query_pacer.reset();
  s_->paced_fallback_noticed.store(false);
  s_->filters_per_req_cap.store(DEFAULT_MAX_FILTERS_PER_REQ);
  const std::uint32_t budget = advertised.value_or(DEFAULT_SUBSCRIPTION_BUDGET);
  // The comparison guards an unsigned subtraction: a budget at or below the reserve gives 0 usable
  // slots instead of wrapping to a huge number. An advertised 0 stays 0, since the default applies
  // only when nothing was advertised.
  const std::uint32_t usable = budget > RESERVED_SUBSCRIPTION_SLOTS ? budget - RESERVED_SUBSCRIPTION_SLOTS : 0;
  s_->usable_slots.store(usable);
  // Semaphore and generation change under one lock, so an acquirer that copies both under it gets
  // a matching pair.
  std::lock_guard lk(s_->ledger_mu);
  // Closed first: an acquisition still holding the old semaphore fails.
  s_->ledger.semaphore->close();
  s_->ledger.semaphore = std::make_shared<platform::async::Semaphore>(usable);
  s_->ledger.generation += 1;
  VESK_LOG_INFO(kRelayConnectionTarget, "Configured per-connection subscription budget ledger",
                lg::field("relay", relay_url_), lg::field("subscription_budget", budget),
                lg::field("usable_slots", usable), lg::field("advertised", advertised.has_value()));
}

std::uint64_t RelayConnection::current_subscription_generation() const {
  std::lock_guard lk(s_->ledger_mu);
  return s_->ledger.generation;
}

Result<void> RelayConnection::ensure_current_generation(std::uint64_t generation) const {
  if (current_subscription_generation() != generation) return fail(retired(relay_url_));
  return Result<void>{};
}

Result<void> RelayConnection::ensure_current_session(const SessionPermit& permit) const {
  return ensure_current_generation(permit.generation);
}

asio::awaitable<Result<SessionPermit>> RelayConnection::acquire_subscription_slots(std::uint32_t count) const {
  co_return co_await acquire_subscription_slots_within(count, std::nullopt);
}

asio::awaitable<Result<SessionPermit>> RelayConnection::acquire_subscription_slots_within(
    std::uint32_t count, std::optional<std::chrono::milliseconds> limit) const {
  // A shared copy keeps the old semaphore alive across the wait even when a reset puts a new one
  // into the ledger.
  std::shared_ptr<platform::async::Semaphore> semaphore;
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(s_->ledger_mu);
    semaphore = s_->ledger.semaphore;
    generation = s_->ledger.generation;
  }
  // Waited for outside the ledger lock; a reset meanwhile closes this
  // semaphore or moves the generation on, and both are caught below.
  platform::async::Semaphore::Permit permit;
  // Only a timeout leaves here with its own error kind, so callers can tell a full budget from a
  // retired session. Any other failure leaves the permit empty and falls through to the check
  // below.
  if (limit) {
    auto got = co_await semaphore->acquire_for(*limit, count);
    if (!got && got.error().kind() == platform::ErrorKind::Timeout)
      co_return fail(fmt::format("Timed out waiting for {} subscription slots on {}", count, relay_url_),
                     platform::ErrorKind::Timeout);
    if (got) permit = std::move(*got);
  } else {
    permit = co_await semaphore->acquire(count);
  }
  if (!permit) co_return fail(retired(relay_url_));
  SessionPermit out{std::move(permit), generation};
  // A permit can still be granted just before a reset. If generation 4 was read and the ledger now
  // stands at 5, the check fails and the permit is given up together with out.
  if (auto current = ensure_current_session(out); !current) co_return fail(std::move(current).error());
  co_return out;
}

Result<SessionPermit> RelayConnection::try_acquire_subscription_slot() const {
  std::shared_ptr<platform::async::Semaphore> semaphore;
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(s_->ledger_mu);
    semaphore = s_->ledger.semaphore;
    generation = s_->ledger.generation;
  }
  // try_acquire never jumps the queue of waiting acquisitions.
  auto permit = semaphore->try_acquire(1);
  if (!permit) return fail(fmt::format("Live subscription budget exhausted for {}", relay_url_));
  SessionPermit out{std::move(*permit), generation};
  // The same check as in the waiting variant: a reset that came after the slot was taken is
  // reported as a retired session.
  VESK_TRY_VOID(ensure_current_session(out));
  return out;
}

bool RelayConnection::holds_subscription_permit(const std::string& subscription_id) const {
  {
    std::lock_guard lk(s_->transient_mu);
    if (s_->transient_permits.contains(subscription_id)) return true;
  }
  // The two maps are read one after the other, never under both locks, so the answer is a
  // snapshot.
  std::lock_guard lk(s_->live_mu);
  return s_->live_permits.contains(subscription_id);
}

std::optional<RelayConnection::ReleasedLive> RelayConnection::release_live_req_permit(
    const std::string& subscription_id) const {
  // Declared outside the locked block so that the entry, and the permit in it, is destroyed after
  // live_mu is released.
  std::optional<HeldLiveSubscription> removed;
  {
    std::lock_guard lk(s_->live_mu);
    auto it = s_->live_permits.find(subscription_id);
    if (it == s_->live_permits.end()) return std::nullopt;
    removed = std::move(it->second);
    s_->live_permits.erase(it);
  }
  return ReleasedLive{removed->permit.generation, removed->filters.size()};
}

void RelayConnection::clear_subscription_permits() const {
  // Entries are destroyed outside the locks; each returns its slots then.
  std::map<std::string, HeldTransientPermits> transient;
  {
    std::lock_guard lk(s_->transient_mu);
    transient.swap(s_->transient_permits);
  }
  transient.clear();
  std::map<std::string, HeldLiveSubscription> live;
  {
    std::lock_guard lk(s_->live_mu);
    live.swap(s_->live_permits);
  }
}

void RelayConnection::hold_live_req_permit(std::string subscription_id, HeldLiveSubscription held) const {
  // Declared before the guard and so destroyed after it: a displaced entry gives back its slots
  // once live_mu is free.
  std::optional<HeldLiveSubscription> replaced;
  std::lock_guard lk(s_->live_mu);
  // try_emplace leaves held untouched when the id already exists, which is what makes the second
  // move below valid. A repeated id therefore ends up with the new entry.
  auto [it, inserted] = s_->live_permits.try_emplace(std::move(subscription_id), std::move(held));
  if (!inserted) {
    replaced = std::move(it->second);
    it->second = std::move(held);
  }
}

// Goes through every id even after a failure and reports the failures together. With ids a and b
// where only b fails, a is released, b keeps its slot, and the error counts 1 subscription.
asio::awaitable<Result<void>> RelayConnection::close_live_subscriptions(std::vector<std::string> ids) const {
  auto client = s_->client;
  std::vector<std::string> failures;
  for (const auto& id : ids) {
    auto closed = co_await client->unsubscribe(id);
    if (closed) {
      release_live_req_permit(id);
      continue;
    }
    // Kept: the subscription may still be open at the relay.
    VESK_LOG_DEBUG(kRelayConnectionTarget, "Failed to close caller-owned live subscription",
                   lg::field("relay", relay_url_), lg::field("sub_id", id),
                   lg::field("error", closed.error().display()));
    failures.push_back(fmt::format("{}: {}", id, closed.error().display()));
  }
  if (failures.empty()) co_return Result<void>{};
  co_return fail(fmt::format("Failed to close {} live subscriptions on {}: {}", failures.size(), relay_url_,
                             fmt::join(failures, "; ")));
}

namespace {
// Client and id are taken by value, so the coroutine frame owns both and does not depend on the
// caller's variables.
asio::awaitable<void> unsubscribe_ignoring(std::shared_ptr<platform::pool::Client> client, std::string id) {
  auto ignored = co_await client->unsubscribe(std::move(id));
  (void)ignored;
}
}  // namespace

asio::awaitable<void> RelayConnection::close_and_release_live_req_permits(std::vector<std::string> ids) const {
  // Callers wait under the sync manager's lock: each CLOSE is bounded, and
  // the permit goes whether or not its CLOSE went out in time.
  auto client = s_->client;
  // The limit applies per id and the steps run in turn, so five ids that all stall can take about
  // five limits.
  const auto limit = s_->env.timings.manager_step_limit.value_or(manager_step_limit());
  for (const auto& id : ids) {
    BoundedWork work = [client, id]() { return unsubscribe_ignoring(client, id); };
    const bool done = co_await run_bounded_step("live CLOSE", relay_url_, std::move(work), limit);
    (void)done;
    release_live_req_permit(id);
  }
}

}  // namespace vesk::sync
