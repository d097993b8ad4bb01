/*
 * Scripts a sync context for tests: setters describe repositories and fetch outcomes, the
 * overridden methods answer from that script, and lists and counters record what the code under
 * test asked for. One mutex guards the script and the records, since both sides may run on
 * different threads. A repository has to be added before a fetch can credit ids to it, because the
 * fetch finds it through the path that add_repo registered. Ids that a fetch brings leave the
 * needed set, so a later collect_needed_oids sees the progress. A held fetch sleeps on a notifier
 * until release names its URL.
 */
#pragma once
// A SyncContext whose repositories, needed objects and remote fetches a test
// scripts: a fetch can bring chosen ids, fail, or hang until released.
#include <boost/asio/awaitable.hpp>

#include <deque>
#include <map>
#include <mutex>

#include "platform/async/notify.hpp"
#include "src/purgatory/sync/context.hpp"

namespace vesk::purgatory::sync::testing {

class FakeSyncContext : public SyncContext {
 public:
  // A URL without a plan gets these defaults: its fetch succeeds at once and brings nothing. The
  // hold is served before fail is looked at, so a plan with both set hangs first and then fails.
  struct FetchPlan {
    std::vector<std::string> brings;  // of the requested ids, those it brings
    bool fail = false;
    bool hold = false;  // waits for release(url)
  };

  explicit FakeSyncContext(std::filesystem::path root) : root_(std::move(root)) {}

  // An identifier with one announcement listing `clone_urls` and pending
  // events that need `needed` (one made-up id by default).
  void add_repo(const std::string& identifier, std::vector<std::string> clone_urls,
                std::set<std::string> needed = {"1111111111111111111111111111111111111111"}) {
    std::lock_guard lock(mu_);
    nostr::events::RepositoryAnnouncement a;
    a.identifier = identifier;
    a.clone_urls = std::move(clone_urls);
    // Adding an identifier again replaces just its announcements and needed ids; pending,
    // has_target, data_error and pr_urls stay as earlier setters left them.
    repos_[identifier].announcements = {a};
    repos_[identifier].needed = std::move(needed);
    // A fetch is handed a path, not an identifier, and needs this reverse entry to find the
    // repository whose needed set it shrinks.
    by_path_[target_of(identifier)] = identifier;
  }
  std::filesystem::path target_of(const std::string& identifier) const { return root_ / (identifier + ".git"); }

  void set_pending(const std::string& identifier, bool pending) {
    edit(identifier, [&](Repo& r) { r.pending = pending; });
  }
  void set_pr_urls(const std::string& identifier, std::set<std::string> urls) {
    edit(identifier, [&](Repo& r) { r.pr_urls = std::move(urls); });
  }
  void set_has_target(const std::string& identifier, bool has) {
    edit(identifier, [&](Repo& r) { r.has_target = has; });
  }
  void set_data_error(const std::string& identifier, bool fail) {
    edit(identifier, [&](Repo& r) { r.data_error = fail; });
  }
  void set_own_domain(std::optional<std::string> d) {
    std::lock_guard lock(mu_);
    own_domain_ = std::move(d);
  }
  void plan(const std::string& url, FetchPlan p) {
    std::lock_guard lock(mu_);
    plans_[url] = std::move(p);
  }
  // Results of the coming promotions in order (success once they run out).
  void promotion_results(std::deque<bool> results) {
    std::lock_guard lock(mu_);
    // Replaces whatever is left of an earlier script instead of adding to it.
    promotion_results_ = std::move(results);
  }
  // The URL stays in released_, so a release made before the fetch begins is not lost, and later
  // held fetches of the same URL pass straight through.
  void release(const std::string& url) {
    {
      std::lock_guard lock(mu_);
      released_.insert(url);
    }
    // Comes after the insert, so a woken fetch finds its URL, and outside the lock, so that fetch
    // need not wait for this thread to let go of mu_.
    changed_.notify_all();
  }

  // The URLs in the order their fetches were called, including those still held and those that
  // failed.
  std::vector<std::string> fetched_urls() const {
    std::lock_guard lock(mu_);
    return fetched_;
  }
  std::vector<FetchRole> roles() const {
    std::lock_guard lock(mu_);
    return roles_;
  }
  int promotions() const {
    std::lock_guard lock(mu_);
    return promotions_;
  }
  int data_reads() const {
    std::lock_guard lock(mu_);
    return data_reads_;
  }

  std::set<std::string> collect_pr_clone_urls(const std::string& identifier) const override {
    std::lock_guard lock(mu_);
    auto it = repos_.find(identifier);
    return it == repos_.end() ? std::set<std::string>{} : it->second.pr_urls;
  }
  boost::asio::awaitable<std::expected<git::authorization::RepositoryData, std::string>>
  fetch_repository_data_with_purgatory(std::string identifier) override {
    // The guard may span this whole body because nothing in it suspends. A co_await added under it
    // could resume on another thread, which must not unlock a std::mutex it did not lock.
    std::lock_guard lock(mu_);
    // Counted before the error check, so a read that fails counts as well.
    ++data_reads_;
    auto it = repos_.find(identifier);
    if (it == repos_.end() || it->second.data_error) co_return std::unexpected(std::string("database unavailable"));
    git::authorization::RepositoryData d;
    d.announcements = it->second.announcements;
    co_return d;
  }
  std::set<std::string> collect_needed_oids(const std::string& identifier) const override {
    std::lock_guard lock(mu_);
    auto it = repos_.find(identifier);
    return it == repos_.end() ? std::set<std::string>{} : it->second.needed;
  }
  boost::asio::awaitable<bool> history_complete(std::filesystem::path, std::string) override { co_return false; }
  boost::asio::awaitable<FetchedOids> fetch_oids_with_role(std::filesystem::path repo_path, std::string url,
                                                           std::vector<std::string> oids, FetchRole role) override {
    FetchPlan p;
    {
      std::lock_guard lock(mu_);
      // Recorded before any hold, so a test can wait until a fetch has begun while it still hangs.
      fetched_.push_back(url);
      roles_.push_back(role);
      // The plan is copied out, so the rest of the fetch can read it without the lock and a later
      // plan() call does not alter a fetch already running.
      if (auto it = plans_.find(url); it != plans_.end()) p = it->second;
    }
    while (p.hold) {
      // The ticket is taken before released_ is looked at, so that a release falling between the
      // look and the wait is not missed.
      auto ticket = changed_.subscribe();
      {
        std::lock_guard lock(mu_);
        // The lock ends with this block; held across the wait below, it would keep release() from
        // ever recording the URL.
        if (released_.contains(url)) break;
      }
      co_await ticket.wait();
    }
    if (p.fail) co_return std::unexpected(GitCommandError{platform::Error("remote hung up unexpectedly"), {}});
    std::vector<std::string> got;
    std::lock_guard lock(mu_);
    // For a path that was not registered, both lookups create entries: the ids are still reported
    // as brought, but no scripted repository loses them.
    auto& repo = repos_[by_path_[repo_path]];
    // Goes through the requested ids, so one that is planned but not asked for is not reported:
    // asked for X with a plan of X and Y, the fetch returns X. The needed set is not consulted, so
    // two fetches that were both asked for X can both report it.
    for (const auto& id : oids)
      if (std::find(p.brings.begin(), p.brings.end(), id) != p.brings.end()) {
        got.push_back(id);
        repo.needed.erase(id);
      }
    co_return got;
  }
  boost::asio::awaitable<platform::Result<PromotionSummary>> process_newly_available_git_data(
      std::filesystem::path) override {
    std::lock_guard lock(mu_);
    // Refused promotions count too.
    ++promotions_;
    bool ok = true;
    // Each call uses up one scripted result. With {false}, the first promotion is refused and the
    // second succeeds.
    if (!promotion_results_.empty()) {
      ok = promotion_results_.front();
      promotion_results_.pop_front();
    }
    if (!ok) co_return platform::fail("promotion refused");
    co_return PromotionSummary{};
  }
  bool has_pending_events(const std::string& identifier) const override {
    std::lock_guard lock(mu_);
    auto it = repos_.find(identifier);
    return it != repos_.end() && it->second.pending;
  }
  boost::asio::awaitable<std::optional<std::filesystem::path>> find_target_repo(
      std::vector<nostr::events::RepositoryAnnouncement> announcements) override {
    std::lock_guard lock(mu_);
    if (announcements.empty()) co_return std::nullopt;
    // Just the first announcement decides which repository is meant.
    auto it = repos_.find(announcements.front().identifier);
    if (it == repos_.end() || !it->second.has_target) co_return std::nullopt;
    co_return target_of(it->first);
  }
  std::optional<std::string> our_domain() const override {
    std::lock_guard lock(mu_);
    return own_domain_;
  }

 private:
  // The defaults describe a repository that is ready to sync: events pending, a local target,
  // readable data. A test then switches off the one condition it is about.
  struct Repo {
    std::vector<nostr::events::RepositoryAnnouncement> announcements;
    std::set<std::string> needed, pr_urls;
    bool pending = true, has_target = true, data_error = false;
  };
  // Runs fn with mu_ held, so fn must not call a member that locks mu_ again. An unknown
  // identifier gets a default repository here, but no entry in by_path_.
  template <class Fn>
  void edit(const std::string& identifier, Fn&& fn) {
    std::lock_guard lock(mu_);
    fn(repos_[identifier]);
  }

  std::filesystem::path root_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::map<std::string, Repo> repos_;                           // guarded by mu_
  std::map<std::filesystem::path, std::string> by_path_;        // guarded by mu_
  std::map<std::string, FetchPlan> plans_;                      // guarded by mu_
  std::set<std::string> released_;                              // guarded by mu_
  std::vector<std::string> fetched_;                            // guarded by mu_
  std::vector<FetchRole> roles_;                                // guarded by mu_
  std::deque<bool> promotion_results_;                          // guarded by mu_
  std::optional<std::string> own_domain_;                       // guarded by mu_
  int promotions_ = 0, data_reads_ = 0;                         // guarded by mu_
  // Used without mu_: release() notifies after unlocking, and held fetches wait with the lock
  // dropped.
  platform::async::Notify changed_;
};

}  // namespace vesk::purgatory::sync::testing
