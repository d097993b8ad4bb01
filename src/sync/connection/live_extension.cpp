// The minimum-churn extension of a connection's core live coverage: only a
// tail of the live set is closed and reopened with the new filters, within
// the usable slots and a learned byte limit, and what was closed is opened
// again when a later step fails. Every CLOSE and REQ here is awaited while
// the sync manager's lock is held, so each is bounded: a step past its
// deadline is that step's failure, and the manager goes on.
#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "platform/base/log.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "src/sync/manager/bounded_step.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pn = platform::nostr;
namespace pp = platform::pool;
using platform::fail;
using platform::Result;
using Filters = RelayConnection::Filters;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";

std::chrono::milliseconds step_limit(const RelayConnection& conn) {
  return conn.timings().manager_step_limit.value_or(manager_step_limit());
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// ---- one bounded REQ

// A REQ whose caller stopped waiting may still go through later; it is then
// closed again, so it holds no slot and no coverage its caller does not
// know about.
struct LateReq {
  std::mutex mu;
  bool abandoned = false;                     // guarded by mu
  std::optional<Result<std::string>> result;  // guarded by mu
};

asio::awaitable<void> run_live_req(RelayConnection conn, Filters filters, std::shared_ptr<SessionPermit> permit,
                                   std::shared_ptr<LateReq> late) {
  std::optional<SessionPermit> held = std::move(*permit);
  auto opened = co_await conn.subscribe_filters_with_live_permit(std::move(filters), std::nullopt, std::move(held),
                                                                std::nullopt);
  bool close_again = false;
  {
    std::lock_guard lk(late->mu);
    if (late->abandoned) close_again = opened.has_value();
    else late->result = opened;
  }
  if (!close_again) co_return;
  VESK_LOG_DEBUG(kTarget, "Closing a live REQ that went through after its deadline", lg::field("relay", conn.relay_url()),
                 lg::field("sub_id", *opened));
  std::vector<std::string> ids;
  ids.push_back(*opened);
  co_await conn.close_and_release_live_req_permits(std::move(ids));
}

asio::awaitable<Result<std::string>> bounded_live_req(RelayConnection conn, Filters filters, SessionPermit permit) {
  auto late = std::make_shared<LateReq>();
  auto held = std::make_shared<SessionPermit>(std::move(permit));
  const auto limit = step_limit(conn);
  BoundedWork work = [conn, filters = std::move(filters), held, late]() {
    return run_live_req(conn, filters, held, late);
  };
  const bool finished = co_await run_bounded_step("live REQ", conn.relay_url(), std::move(work), limit);
  (void)finished;  // the result, or its absence, is what counts
  std::optional<Result<std::string>> out;
  {
    std::lock_guard lk(late->mu);
    if (late->result) out = std::move(late->result);
    else late->abandoned = true;
  }
  if (out) co_return std::move(*out);
  co_return fail(fmt::format("Live REQ on {} timed out after {} ms", conn.relay_url(), limit.count()),
                 platform::ErrorKind::Timeout);
}

// The groups as live subscriptions, all or none, each REQ bounded. `ids`
// gets the new ids, `error` the failure.
asio::awaitable<bool> open_live_groups(RelayConnection conn, std::vector<Filters> groups,
                                       std::vector<std::string>& ids, std::string& error) {
  if (groups.empty()) co_return true;
  RelayConnection::GroupSubscriber subscribe = [conn](Filters filters, SessionPermit permit) {
    return bounded_live_req(conn, std::move(filters), std::move(permit));
  };
  auto opened = co_await conn.subscribe_live_filter_groups_with(std::move(groups), std::move(subscribe));
  if (!opened) {
    error = opened.error().display();
    co_return false;
  }
  ids = std::move(*opened);
  co_return true;
}

// ---- one bounded CLOSE

asio::awaitable<Result<void>> unsubscribe_on(std::shared_ptr<pp::Client> client, std::string id) {
  co_return co_await client->unsubscribe(std::move(id));
}

// True when the CLOSE of `id` went out; otherwise `failure` is the id, a
// colon and a space, then the reason. The pool answers success for an id it
// does not track and while not connected, so every error it gives, and the
// deadline, is a failed CLOSE.
asio::awaitable<bool> bounded_close(RelayConnection conn, std::string id, std::string& failure) {
  const auto limit = step_limit(conn);
  auto client = conn.client();
  std::function<asio::awaitable<Result<void>>()> work = [client, id]() { return unsubscribe_on(client, id); };
  std::optional<Result<void>> out;
  const bool finished =
      co_await run_bounded_value<Result<void>>("live CLOSE", conn.relay_url(), std::move(work), out, limit);
  if (!finished) {
    failure = fmt::format("{}: CLOSE timed out after {} ms", id, limit.count());
    co_return false;
  }
  if (!*out) {
    failure = fmt::format("{}: {}", id, out->error().display());
    co_return false;
  }
  co_return true;
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> RelayConnection::extend_live_filter_groups_minimally(
    std::vector<Filters> desired_groups, std::vector<std::string> auxiliary_ids) const {
  std::size_t new_filter_count = 0;
  for (const auto& g : desired_groups) new_filter_count += g.size();

  // One hold of the live-permit lock; nothing is awaited under it.
  const std::vector<LiveGroup> snapshot = live_subscription_groups();
  const std::set<std::string> auxiliary(auxiliary_ids.begin(), auxiliary_ids.end());
  LiveTailReplacement plan = plan_live_tail_extension(snapshot, auxiliary, desired_groups, max_filters_per_req());
  std::vector<std::string> new_ids;
  if (plan.empty()) co_return new_ids;

  const std::size_t retired_count = plan.retired_groups.size();
  const std::size_t replacement_count = plan.replacement_groups.size();
  const std::size_t preserved_count = saturating_sub(snapshot.size(), retired_count);
  const std::size_t released_slots = saturating_sub(retired_count, replacement_count);
  const std::size_t additional_slots = saturating_sub(replacement_count, retired_count);

  // Both budgets are checked before anything is closed.
  const std::size_t needed = preserved_count + replacement_count;
  if (!complete_live_set_fits(needed))
    co_return fail(fmt::format("Minimum-churn live extension needs {} of {} usable slots for {}", needed,
                               usable_slots(), relay_url_));
  if (const auto limit = remote_subscription_byte_limit()) {
    std::set<std::string> retired_ids;
    for (const auto& g : plan.retired_groups) retired_ids.insert(g.subscription_id);
    std::uint64_t projected = 0;
    for (const auto& g : snapshot)
      if (!retired_ids.contains(g.subscription_id)) projected = saturating_add(projected, req_size(g.filters));
    for (const auto& g : plan.replacement_groups) projected = saturating_add(projected, req_size(g));
    if (projected > std::numeric_limits<std::uint64_t>::max() - SUBSCRIPTION_BYTE_HEADROOM ||
        projected + SUBSCRIPTION_BYTE_HEADROOM > *limit)
      co_return fail(
          fmt::format("Minimum-churn live extension exceeds the learned subscription-state limit for {}", relay_url_));
  }

  // Retire the tail in plan order; a slot is free again once its CLOSE went.
  std::optional<std::string> close_failure;
  for (const auto& g : plan.retired_groups) {
    std::string failure;
    const bool closed = co_await bounded_close(*this, g.subscription_id, failure);
    if (!closed) {
      close_failure = std::move(failure);
      break;
    }
    release_live_req_permit(g.subscription_id);
  }

  if (close_failure) {
    // What is no longer live was closed: exactly that is opened again.
    std::set<std::string> still_live;
    for (const auto& g : live_subscription_groups()) still_live.insert(g.subscription_id);
    std::vector<Filters> closed_groups;
    for (const auto& g : plan.retired_groups)
      if (!still_live.contains(g.subscription_id)) closed_groups.push_back(g.filters);
    std::vector<std::string> restored_ids;
    std::string restore_error;
    const bool restored = co_await open_live_groups(*this, std::move(closed_groups), restored_ids, restore_error);
    if (restored) co_return fail(fmt::format("Minimum-churn CLOSE failed; prior tail restored: {}", *close_failure));
    co_return fail(fmt::format("Minimum-churn CLOSE failed ({}); prior tail restoration failed ({})", *close_failure,
                               restore_error));
  }

  std::string open_error;
  const bool opened = co_await open_live_groups(*this, plan.replacement_groups, new_ids, open_error);
  if (!opened) {
    std::vector<Filters> closed_groups;
    for (const auto& g : plan.retired_groups) closed_groups.push_back(g.filters);
    std::vector<std::string> restored_ids;
    std::string restore_error;
    const bool restored = co_await open_live_groups(*this, std::move(closed_groups), restored_ids, restore_error);
    if (restored) co_return fail(fmt::format("Minimum-churn live extension failed; prior tail restored: {}", open_error));
    co_return fail(fmt::format("Minimum-churn live extension failed ({}); prior tail restoration failed ({})",
                               open_error, restore_error));
  }

  VESK_LOG_INFO(kTarget, "Extended core live coverage with minimum churn", lg::field("relay", relay_url_),
                lg::field("new_filter_count", new_filter_count), lg::field("preserved_group_count", preserved_count),
                lg::field("retired_group_count", retired_count),
                lg::field("replacement_group_count", replacement_count),
                lg::field("released_slot_count", released_slots),
                lg::field("additional_slot_count", additional_slots));
  co_return new_ids;
}

}  // namespace vesk::sync
