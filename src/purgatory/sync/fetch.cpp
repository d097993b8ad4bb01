/*
 * Chooses clone URLs for a held identifier, runs fetches against them through SyncContext, and
 * hands what arrives to promotion. URL selection and the list of busy domains start from the same
 * filtered candidates, grouped by domain. A pass finds the local repository, takes its lock, reads
 * the needed ids, and then starts one or two fetch tasks that report back through a shared
 * PassFetches. The repository lock is taken before a domain's fetch pass, and code that nests the
 * two has to keep that order. Failures become empty results, not errors.
 */
#include "src/purgatory/sync/fetch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <expected>
#include <map>
#include <mutex>

#include "platform/async/notify.hpp"
#include "platform/base/log.hpp"
#include "src/outbound/policy.hpp"
#include "src/purgatory/sync/context.hpp"
#include "src/purgatory/sync/functions.hpp"
#include "src/purgatory/sync/throttle.hpp"

namespace vesk::purgatory::sync::functions {

namespace {

namespace asio = boost::asio;
namespace lg = platform::log;

constexpr std::string_view kTarget = "vesk_quorl::purgatory::sync::functions";

// The clone URLs of the identifier's announcements (stored and held) and of
// its held pull requests, without those that point at this server.
asio::awaitable<std::expected<std::set<std::string>, std::string>> candidate_urls(SyncContext& context,
                                                                                  const std::string& identifier) {
  auto data = co_await context.fetch_repository_data_with_purgatory(identifier);
  if (!data) co_return std::unexpected(std::move(data.error()));
  std::set<std::string> candidates;
  for (const auto& a : data->announcements) candidates.insert(a.clone_urls.begin(), a.clone_urls.end());
  auto pr_urls = context.collect_pr_clone_urls(identifier);
  candidates.merge(pr_urls);
  if (auto own = context.our_domain())
    std::erase_if(candidates, [&](const std::string& u) { return outbound::url_matches_service(u, *own, false); });
  co_return candidates;
}

// Domain -> its URLs; URLs without a domain are left out.
std::map<std::string, std::vector<std::string>> group_by_domain(const std::set<std::string>& urls) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& u : urls)
    if (auto d = extract_domain(u)) out[*d].push_back(u);
  return out;
}

std::optional<std::string> first_untried(const std::vector<std::string>& urls, const std::set<std::string>& tried) {
  for (const auto& u : urls)
    if (!tried.contains(u)) return u;
  return std::nullopt;
}

// The results of the fetches one pass runs side by side; each fetch runs as
// its own task, so waiting for one never cancels or stalls the other.
struct PassFetches {
  std::mutex mu;
  // An unset slot means the fetch is still running, while an empty vector means it ended and
  // brought nothing; the waiting code relies on that difference. Slot 0 is the primary, slot 1 the
  // hedge.
  std::optional<std::vector<std::string>> results[2];  // guarded by mu
  platform::async::Notify changed;

  bool done(int i) {
    std::lock_guard lock(mu);
    return results[i].has_value();
  }
  // Call once per slot and only after done(i) has returned true, since the optional is
  // dereferenced unchecked. The slot stays set after the move, so done(i) remains true.
  std::vector<std::string> take(int i) {
    std::lock_guard lock(mu);
    return std::move(*results[i]);
  }
};

void start_fetch(const asio::any_io_executor& ex, std::shared_ptr<PassFetches> fetches, int slot,
                 asio::awaitable<std::vector<std::string>> fetch, std::string url) {
  asio::co_spawn(ex, std::move(fetch),
                 [fetches = std::move(fetches), slot, url = std::move(url)](std::exception_ptr e,
                                                                           std::vector<std::string> got) {
                   if (e) {
                     // Only a cancellation at shutdown ends a fetch this way;
                     // the pass sees it as a fetch that brought nothing.
                     VESK_LOG_DEBUG(kTarget, "Fetch failed", lg::field("url", url),
                                    lg::field("error", "the fetch task was stopped"));
                     got.clear();
                   }
                   {
                     // The result must be stored before the notification: a waiter woken earlier
                     // would find the slot unset and go back to sleep, with no further wake-up
                     // from this fetch. The inner scope releases the mutex first, so the woken
                     // waiter need not contend for it.
                     std::lock_guard lock(fetches->mu);
                     fetches->results[slot] = std::move(got);
                   }
                   fetches->changed.notify_all();
                 });
}

asio::awaitable<void> wait_done(PassFetches& fetches, int slot) {
  for (;;) {
    // The subscription precedes the check so that a fetch ending between the check and the wait
    // still wakes this coroutine. The loop is needed because both slots share one notification,
    // and a wake-up may belong to the other slot.
    auto ticket = fetches.changed.subscribe();
    if (fetches.done(slot)) co_return;
    co_await ticket.wait();
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> sync_identifier_next_url(SyncContext& context, std::string identifier,
                                                                    std::set<std::string> tried,
                                                                    const ThrottleManager& manager,
                                                                    const vesk::sync::NaughtyList* naughty,
                                                                    std::optional<std::string> only_domain) {
  if (!context.has_pending_events(identifier)) {
    VESK_LOG_DEBUG(kTarget, "No pending events - skipping URL selection", lg::field("identifier", identifier));
    co_return std::nullopt;
  }
  if (context.collect_needed_oids(identifier).empty()) {
    VESK_LOG_DEBUG(kTarget, "No OIDs needed - sync is complete", lg::field("identifier", identifier));
    co_return std::nullopt;
  }
  auto candidates = co_await candidate_urls(context, identifier);
  if (!candidates) {
    VESK_LOG_DEBUG(kTarget, "Failed to fetch repository data", lg::field("identifier", identifier),
                   lg::field("error", candidates.error()));
    co_return std::nullopt;
  }
  if (candidates->empty()) {
    VESK_LOG_DEBUG(kTarget, "No clone URLs available (after filtering our domain)",
                   lg::field("identifier", identifier));
    co_return std::nullopt;
  }
  const auto by_domain = group_by_domain(*candidates);
  if (only_domain) {
    auto it = by_domain.find(*only_domain);
    if (it == by_domain.end()) co_return std::nullopt;
    co_return first_untried(it->second, tried);
  }
  for (const auto& [domain, urls] : by_domain) {
    if (manager.is_throttled(domain)) {
      VESK_LOG_DEBUG(kTarget, "Domain is throttled - skipping", lg::field("identifier", identifier),
                     lg::field("domain", domain));
      continue;
    }
    if (naughty && naughty->is_naughty(domain)) {
      VESK_LOG_DEBUG(kTarget, "Domain is on git naughty list - skipping", lg::field("identifier", identifier),
                     lg::field("domain", domain));
      continue;
    }
    // A domain whose URLs are all tried falls through to the next one. With domain a throttled, b
    // fully tried and c holding one untried URL, the loop skips a, gets nothing from b and returns
    // c's URL.
    if (auto url = first_untried(urls, tried)) co_return url;
  }
  co_return std::nullopt;
}

asio::awaitable<std::vector<ThrottledDomainInfo>> get_throttled_domains_with_untried_urls(
    SyncContext& context, std::string identifier, std::set<std::string> tried, const ThrottleManager& manager,
    const vesk::sync::NaughtyList* naughty) {
  std::vector<ThrottledDomainInfo> out;
  auto candidates = co_await candidate_urls(context, identifier);
  if (!candidates) co_return out;
  for (const auto& [domain, urls] : group_by_domain(*candidates)) {
    // The reverse of the throttle test in sync_identifier_next_url: the domains passed over there
    // are the candidates here.
    if (!manager.is_throttled(domain)) continue;
    if (naughty && naughty->is_naughty(domain)) continue;
    if (!first_untried(urls, tried)) continue;
    out.push_back(ThrottledDomainInfo{domain, urls_on_domain(tried, domain)});
  }
  co_return out;
}

asio::awaitable<RepositoryFetchOutcome> sync_identifier_from_urls(std::vector<std::string> urls,
                                                                  std::shared_ptr<SyncContext> context,
                                                                  std::string identifier,
                                                                  std::shared_ptr<ThrottleManager> manager) {
  // tried_urls stays empty on the early returns below, which tells the caller that no fetch was
  // started.
  RepositoryFetchOutcome outcome;
  auto data = co_await context->fetch_repository_data_with_purgatory(identifier);
  if (!data) {
    VESK_LOG_DEBUG(kTarget, "Failed to fetch repo data", lg::field("identifier", identifier),
                   lg::field("error", data.error()));
    co_return outcome;
  }
  auto target_found = co_await context->find_target_repo(data->announcements);
  if (!target_found) {
    VESK_LOG_DEBUG(kTarget, "No target repo found", lg::field("identifier", identifier));
    co_return outcome;
  }
  const std::filesystem::path target = *target_found;
  // Held for the whole pass: passes on one local repository run one after
  // another, and the needed ids below are read only once it is held.
  auto repository_guard = co_await manager->coordinate_repository(target);
  // Another pass may have brought the objects while this one waited for the lock; the set is then
  // empty and no remote is contacted. The guard stays in the coroutine frame until co_return, so
  // promotion runs under it too.
  const auto needed_set = context->collect_needed_oids(identifier);
  if (needed_set.empty()) {
    VESK_LOG_DEBUG(kTarget, "No OIDs needed - nothing to fetch", lg::field("identifier", identifier));
    co_return outcome;
  }
  auto needed = std::make_shared<const std::vector<std::string>>(needed_set.begin(), needed_set.end());
  // After this filter each URL has a domain, so the comparison below never matches two missing
  // domains.
  urls = urls_with_domain(urls);
  if (urls.empty()) co_return outcome;

  const std::string primary = urls.front();
  const auto primary_domain = extract_domain(primary);
  // The hedge is the first later URL on a different domain. For the URLs a/1, a/2 and b/1 the
  // primary is a/1 and the hedge b/1, while a/2 is left for the final loop. With a single domain
  // it stays unset.
  std::optional<std::string> secondary;
  for (std::size_t i = 1; i < urls.size() && !secondary; ++i)
    if (extract_domain(urls[i]) != primary_domain) secondary = urls[i];

  // Shared by the promotions of this pass so that an id counts once. If the first fetch brings
  // three ids, the second the same three plus one, and promotion succeeds, newly_processed becomes
  // 3 + 1 = 4.
  std::set<std::string> processed;

  const auto& clock = manager->clock();
  const auto ex = co_await asio::this_coro::executor;
  auto fetches = std::make_shared<PassFetches>();
  outcome.tried_urls.push_back(primary);
  // The hedge delay runs from here, so a primary still waiting for its fetch
  // pass is hedged as well.
  const auto hedge_at = clock->now() + kHedgeDelay;
  start_fetch(ex, fetches, 0, fetch_from_url(context, target, primary, needed, manager, false), primary);
  for (;;) {
    auto ticket = fetches->changed.subscribe();
    // Checked before the timer: when both are ready the fetch wins.
    if (fetches->done(0) || clock->now() >= hedge_at) break;
    co_await clock->wait(ticket, hedge_at);
  }
  // A primary that ended before the hedge delay closes the pass even if it brought nothing, and
  // tried_urls then names just that URL. Without a second domain the pass waits for the primary
  // however long it takes.
  if (fetches->done(0) || !secondary) {
    co_await wait_done(*fetches, 0);
    auto got = fetches->take(0);
    outcome.newly_processed += co_await process_unique_fetched(std::move(got), *context, target, processed);
    co_return outcome;
  }

  outcome.tried_urls.push_back(*secondary);
  start_fetch(ex, fetches, 1, fetch_from_url(context, target, *secondary, needed, manager, true), *secondary);
  int first = 0;
  for (;;) {
    auto ticket = fetches->changed.subscribe();
    // Slot 0 is tested first, so the primary wins when both are ready. The earlier result is
    // promoted at once instead of waiting for the slower fetch.
    if (fetches->done(0)) break;
    if (fetches->done(1)) {
      first = 1;
      break;
    }
    co_await ticket.wait();
  }
  auto got_first = fetches->take(first);
  outcome.newly_processed += co_await process_unique_fetched(std::move(got_first), *context, target, processed);
  // The slower fetch is awaited, not cancelled, so its objects are promoted too and it does not go
  // on writing to the repository after the lock is released.
  co_await wait_done(*fetches, 1 - first);
  auto got_second = fetches->take(1 - first);
  outcome.newly_processed += co_await process_unique_fetched(std::move(got_second), *context, target, processed);
  if (outcome.newly_processed > 0) co_return outcome;

  // Both brought nothing new: the remaining URLs one by one.
  for (std::size_t i = 1; i < urls.size(); ++i) {
    // Index 0 was the primary, and this URL already ran as the hedge. The others are awaited
    // directly, so one fetch runs at a time, and the first that brings a new id ends the pass.
    if (urls[i] == *secondary) continue;
    outcome.tried_urls.push_back(urls[i]);
    auto got = co_await fetch_from_url(context, target, urls[i], needed, manager, false);
    outcome.newly_processed += co_await process_unique_fetched(std::move(got), *context, target, processed);
    if (outcome.newly_processed > 0) break;
  }
  co_return outcome;
}

asio::awaitable<std::vector<std::string>> fetch_from_url(std::shared_ptr<SyncContext> context,
                                                         std::filesystem::path repo, std::string url,
                                                         std::shared_ptr<const std::vector<std::string>> oids,
                                                         std::shared_ptr<ThrottleManager> manager, bool hedge) {
  auto domain = extract_domain(url);
  if (!domain) co_return std::vector<std::string>{};
  // The wait for a busy domain happens here, inside the fetch task, which is why the hedge delay
  // counts it. The pass is held until the fetch has ended.
  auto permit = co_await manager->acquire_fetch_pass(*domain);
  const FetchRole role = hedge ? FetchRole::Hedge : FetchRole::Primary;
  auto fetched = co_await context->fetch_oids_with_role(repo, url, *oids, role);
  std::vector<std::string> out;
  if (fetched) {
    out = std::move(*fetched);
  } else {
    VESK_LOG_DEBUG(kTarget, "Fetch failed", lg::field("url", url), lg::field("error", fetched.error().display()));
  }
  permit.release();
  co_return out;
}

asio::awaitable<bool> promote_locally_available(SyncContext& context, const std::string& identifier,
                                                ThrottleManager& manager) {
  auto data = co_await context.fetch_repository_data_with_purgatory(identifier);
  if (!data) co_return false;
  auto target = co_await context.find_target_repo(data->announcements);
  if (!target) co_return false;
  auto repository_guard = co_await manager.coordinate_repository(*target);
  // One needed object with its whole history is enough to call promotion, so the search stops at
  // the first.
  bool present = false;
  for (const auto& oid : context.collect_needed_oids(identifier)) {
    present = co_await context.history_complete(*target, oid);
    if (present) break;
  }
  if (!present) co_return false;
  auto promoted = co_await context.process_newly_available_git_data(*target);
  if (!promoted) {
    VESK_LOG_DEBUG(kTarget, "Failed to process newly available git data",
                   lg::field("error", promoted.error().display()));
    co_return false;
  }
  VESK_LOG_INFO(kTarget, "Promoted held events whose git data is already here", lg::field("identifier", identifier),
                lg::field("states_released", promoted->states_released),
                lg::field("prs_released", promoted->prs_released));
  // True means that promotion ran without an error; both released counts may still be zero.
  co_return true;
}

asio::awaitable<std::uint64_t> process_unique_fetched(std::vector<std::string> fetched, SyncContext& context,
                                                      std::filesystem::path repo, std::set<std::string>& processed) {
  std::set<std::string> fresh;
  for (auto& id : fetched)
    if (!processed.contains(id)) fresh.insert(std::move(id));
  if (fresh.empty()) co_return 0;
  auto promoted = co_await context.process_newly_available_git_data(repo);
  // On failure processed is left unchanged, so the same ids from a later URL still count as new
  // and trigger promotion again.
  if (!promoted) {
    VESK_LOG_DEBUG(kTarget, "Failed to process newly available git data",
                   lg::field("error", promoted.error().display()));
    co_return 0;
  }
  // The size has to be read before merge, which moves the nodes out and leaves fresh empty.
  const std::uint64_t count = fresh.size();
  processed.merge(fresh);
  co_return count;
}

}  // namespace vesk::purgatory::sync::functions
