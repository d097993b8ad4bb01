#pragma once
// Fetching the missing objects of a held repository identifier from the
// clone URLs of its announcements and held pull requests: choosing the next
// URL worth trying, one sync pass over a list of URLs (a hedge on another
// domain when the first fetch runs long, then the rest one by one), the
// single-URL fetch under a fetch pass of its domain, and handing newly
// fetched objects to promotion once each.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "src/outbound/naughty_list.hpp"

namespace vesk::purgatory::sync {
class SyncContext;
class ThrottleManager;
}  // namespace vesk::purgatory::sync

namespace vesk::purgatory::sync::functions {

// How long the first fetch of a pass runs before a hedge on another domain
// starts; counted from its start, including its wait for a fetch pass.
inline constexpr std::chrono::seconds kHedgeDelay{30};

struct RepositoryFetchOutcome {
  std::vector<std::string> tried_urls;  // in the order their fetches started
  std::uint64_t newly_processed = 0;    // distinct fetched ids handed to promotion
};

// A busy domain of an identifier and the URLs on it already tried.
struct ThrottledDomainInfo {
  std::string domain;
  std::set<std::string> tried_urls;
};

// One clone URL of the identifier worth trying now, not in `tried`, never
// this server's own. With `only_domain`, the first untried URL on that domain
// (throttle and naughty list not asked); without it, one on a domain that is
// neither throttled nor on the naughty list (a null list bars nothing).
boost::asio::awaitable<std::optional<std::string>> sync_identifier_next_url(
    SyncContext& context, std::string identifier, std::set<std::string> tried, const ThrottleManager& manager,
    const vesk::sync::NaughtyList* naughty, std::optional<std::string> only_domain);

// The busy (throttled), not naughty domains of the identifier's clone URLs
// that still have a URL outside `tried`, each with the URLs of `tried` on it.
boost::asio::awaitable<std::vector<ThrottledDomainInfo>> get_throttled_domains_with_untried_urls(
    SyncContext& context, std::string identifier, std::set<std::string> tried, const ThrottleManager& manager,
    const vesk::sync::NaughtyList* naughty);

// One sync pass over the URLs, under the lock of the local target repository.
boost::asio::awaitable<RepositoryFetchOutcome> sync_identifier_from_urls(std::vector<std::string> urls,
                                                                         std::shared_ptr<SyncContext> context,
                                                                         std::string identifier,
                                                                         std::shared_ptr<ThrottleManager> manager);

// One fetch under a fetch pass of the URL's domain: the ids it brought, empty
// on any failure.
boost::asio::awaitable<std::vector<std::string>> fetch_from_url(std::shared_ptr<SyncContext> context,
                                                                std::filesystem::path repo, std::string url,
                                                                std::shared_ptr<const std::vector<std::string>> oids,
                                                                std::shared_ptr<ThrottleManager> manager, bool hedge);

// Promotes the identifier's held events whose objects the local repository
// holds already (a push that landed while the server died before it could
// release them), under the repository's lock; whether it promoted.
boost::asio::awaitable<bool> promote_locally_available(SyncContext& context, const std::string& identifier,
                                                       ThrottleManager& manager);

// Hands the fetched ids not yet in `processed` to promotion; on success they
// join `processed` and their number is returned, on failure 0.
boost::asio::awaitable<std::uint64_t> process_unique_fetched(std::vector<std::string> fetched, SyncContext& context,
                                                             std::filesystem::path repo,
                                                             std::set<std::string>& processed);

}  // namespace vesk::purgatory::sync::functions
