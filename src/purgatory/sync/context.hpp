#pragma once
// The purgatory fetch's view of the rest of the system (SyncContext) and its
// production form (RealSyncContext): the held events of an identifier, the
// local repository to fetch into, the objects it still lacks, one fetch pass
// against one clone URL, and promotion of what the new objects complete.
// RealSyncContext also serves the integrity repair as its source of missing
// objects.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/nostr/keys.hpp"
#include "src/authorization/integrity/reconcile.hpp"
#include "src/authorization/repository_data.hpp"
#include "src/git/integrity/family_repair_source.hpp"
#include "src/outbound/naughty_list.hpp"
#include "src/outbound/policy.hpp"
#include "src/private/peers.hpp"
#include "src/purgatory/purgatory.hpp"
#include "src/purgatory/sync/budget.hpp"
#include "src/purgatory/sync/hardened_git.hpp"

namespace vesk::purgatory::sync {

// What promotion did with the objects a fetch brought.
struct PromotionSummary {
  std::uint64_t states_released = 0;
  std::uint64_t prs_released = 0;
  std::uint64_t repos_synced = 0;
  std::vector<std::string> errors;
};

// Promotion of the held events that a repository's objects now complete
// (git-data promotion provides it).
using PromoteNewGitData = std::function<boost::asio::awaitable<platform::Result<PromotionSummary>>(
    std::filesystem::path repo_path)>;

using FetchedOids = GitResult<std::vector<std::string>>;

class SyncContext {
 public:
  virtual ~SyncContext() = default;

  // URLs of the "clone" tags of the pull-request events held for the identifier.
  virtual std::set<std::string> collect_pr_clone_urls(const std::string& identifier) const = 0;
  virtual boost::asio::awaitable<std::expected<git::authorization::RepositoryData, std::string>>
  fetch_repository_data_with_purgatory(std::string identifier) = 0;
  // Every ref target of the held state events and the commits of the held
  // pull requests of the identifier.
  virtual std::set<std::string> collect_needed_oids(const std::string& identifier) const = 0;
  // The object is in the repository with its whole history.
  virtual boost::asio::awaitable<bool> history_complete(std::filesystem::path repo_path, std::string oid) = 0;
  // One fetch pass as the purgatory sync loop runs it.
  boost::asio::awaitable<FetchedOids> fetch_oids(std::filesystem::path repo_path, std::string url,
                                                 std::vector<std::string> oids);
  // One fetch pass: the requested ids now present with their whole
  // history, or why the pass failed.
  virtual boost::asio::awaitable<FetchedOids> fetch_oids_with_role(std::filesystem::path repo_path, std::string url,
                                                                   std::vector<std::string> oids, FetchRole role) = 0;
  virtual boost::asio::awaitable<platform::Result<PromotionSummary>> process_newly_available_git_data(
      std::filesystem::path repo_path) = 0;
  virtual bool has_pending_events(const std::string& identifier) const = 0;
  // The repository of the first announcement that exists on disk.
  virtual boost::asio::awaitable<std::optional<std::filesystem::path>> find_target_repo(
      std::vector<nostr::events::RepositoryAnnouncement> announcements) = 0;
  virtual std::optional<std::string> our_domain() const = 0;
};

// What RealSyncContext is built from besides the purgatory and the database.
struct SyncContextParts {
  std::filesystem::path git_data_path;
  std::optional<std::string> own_domain;
  // Shared with the sync loop; optional only for callers without one.
  std::shared_ptr<vesk::sync::NaughtyList> naughty_list;
  // Private mode: the confirmed private peers and the owner's keys that sign
  // the credential sent to them.
  std::optional<private_::Quorl08Peers> quorl08_peers;
  std::optional<platform::nostr::Keys> owner_keys;
  // `sync_allow_non_global_targets`: vetting is off (tests, closed networks).
  bool allow_non_global_targets = false;
  PromoteNewGitData promote;
  GitWatchdogTimings watchdog;
};

class RealSyncContext final : public SyncContext,
                              public git::integrity::FamilyRepairSource,
                              public git::authorization_integrity::AuthoritativeEvents {
 public:
  // One pass's counters.
  struct PassCounts {
    std::uint64_t needed = 0, advertised_tips = 0, residual_attempted = 0, residual_missing = 0,
                  residual_skipped = 0, fetched = 0;
  };

  RealSyncContext(Purgatory purgatory, corvex::SharedCorvex database, SyncContextParts parts);

  std::set<std::string> collect_pr_clone_urls(const std::string& identifier) const override;
  boost::asio::awaitable<std::expected<git::authorization::RepositoryData, std::string>>
  fetch_repository_data_with_purgatory(std::string identifier) override;
  std::set<std::string> collect_needed_oids(const std::string& identifier) const override;
  boost::asio::awaitable<bool> history_complete(std::filesystem::path repo_path, std::string oid) override;
  boost::asio::awaitable<FetchedOids> fetch_oids_with_role(std::filesystem::path repo_path, std::string url,
                                                           std::vector<std::string> oids, FetchRole role) override;
  boost::asio::awaitable<platform::Result<PromotionSummary>> process_newly_available_git_data(
      std::filesystem::path repo_path) override;
  bool has_pending_events(const std::string& identifier) const override;
  boost::asio::awaitable<std::optional<std::filesystem::path>> find_target_repo(
      std::vector<nostr::events::RepositoryAnnouncement> announcements) override;
  std::optional<std::string> our_domain() const override { return parts_.own_domain; }

  // The integrity repair's source.
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> fetch_missing_oids(
      std::filesystem::path repo_path, std::string clone_url, std::vector<std::string> oids) override;
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> accepted_clone_urls(
      std::string identifier) override;
  // What the authorization-integrity check reads. Every stored pull-request
  // event; error "Database query failed: <error>".
  boost::asio::awaitable<platform::Result<std::vector<platform::nostr::Event>>> accepted_pr_events_for_integrity()
      override;
  boost::asio::awaitable<platform::Result<git::authorization::RepositoryData>> accepted_repository_data_for_integrity(
      std::string identifier) override;
  std::vector<platform::nostr::Event> held_state_events(const std::string& identifier) const override;
  git::authorization_integrity::HeldPrEntries held_pr_entries() const override;
  std::optional<std::string> service_address() const override { return parts_.own_domain; }

  GitCommandBudget& budget() { return budget_; }
  // The counters of the most recent pass that reached its end (tests).
  PassCounts last_pass_counts() const;

 private:
  struct ResidualEntry {
    std::chrono::steady_clock::time_point last_use;
    std::uint64_t fingerprint = 0;
    std::set<std::string> not_available;
  };

  std::set<std::string> residual_skip_set(const std::string& url, std::uint64_t fingerprint);
  void remember_not_available(const std::string& url, std::uint64_t fingerprint, const std::string& oid);
  std::optional<std::string> credential_for(const std::string& url, bool& warned) const;

  Purgatory purgatory_;
  corvex::SharedCorvex database_;
  SyncContextParts parts_;
  outbound::OutboundTargetPolicy policy_;
  GitCommandBudget budget_;
  mutable std::mutex residual_mu_;
  std::map<std::string, ResidualEntry> residual_;  // guarded by residual_mu_
  PassCounts last_counts_;                         // guarded by residual_mu_
};

// The "host:port:addr,addr" entry that pins git's connection to the vetted
// addresses; IPv6 addresses (and an IPv6 host) in brackets.
std::string pinning_entry(const outbound::ResolvedTarget& target);

inline constexpr std::size_t kResidualFetchesPerPass = 2;
inline constexpr std::size_t kResidualMemoryEntries = 1024;
inline constexpr std::chrono::seconds kResidualMemoryLifetime{1800};

}  // namespace vesk::purgatory::sync
