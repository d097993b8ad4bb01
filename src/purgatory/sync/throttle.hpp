#pragma once
// Per-domain limits on the background fetch: at most `max_in_flight` fetch
// passes at once on one remote domain and at most `max_per_window` pass starts
// in any sliding 60 s window. Identifiers whose pass found a domain busy wait
// in that domain's queue and are served round robin whenever a slot frees.
// A FetchPassPermit is one domain slot plus one unit of the background
// pressure gate; the per-repository locks keep two passes off one local
// repository.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/async/mutex.hpp"
#include "platform/async/notify.hpp"
#include "src/outbound/naughty_list.hpp"
#include "src/purgatory/sync/clock.hpp"
#include "src/purgatory/sync/pressure_gate.hpp"
#include "src/util/sharded_map.hpp"

namespace vesk::purgatory::sync {

class SyncContext;
class ThrottleManager;

inline constexpr std::chrono::seconds kDomainWindow{60};
// The limits the server runs with: fetch passes at once on one domain, and
// pass starts on one domain per window.
inline constexpr std::uint32_t kFetchPassesInFlight = 5;
inline constexpr std::uint32_t kFetchPassStartsPerWindow = 60;
// Dead entries of the repository-lock map are pruned from this size on.
inline constexpr std::size_t kRepositoryLockPruneThreshold = 4096;

struct IdentifierQueueState {
  std::set<std::string> tried_urls;  // URLs on this domain already tried for the identifier
  bool in_progress = false;          // a queued-identifier task works on it
};

// The throttle of one remote domain. Every member is called with its
// mutex held (ThrottleManager keeps it behind one); `now` is the monotonic
// time of the call.
class DomainThrottle {
 public:
  DomainThrottle(std::string domain, std::uint32_t max_in_flight, std::uint32_t max_per_window);

  // Starts a pass when both limits allow.
  bool try_start_request(SyncClock::time_point now);
  // When a start could next succeed by the window alone: zero when it could
  // now, nothing while the in-flight limit holds (or with a window of 0).
  std::optional<SyncClock::duration> retry_after(SyncClock::time_point now);
  std::set<std::string> get_tried_urls(const std::string& identifier) const;
  void mark_url_tried(const std::string& identifier, const std::string& url);
  void remove_identifier(const std::string& identifier);

  // Queues the identifier, or merges the URLs into its tried set when it is
  // queued already (its place and in_progress unchanged).
  void enqueue(const std::string& identifier, const std::set<std::string>& tried);
  // The next idle identifier in round-robin order, marked in progress.
  std::optional<std::string> take_next();
  // Clears in_progress of a queued identifier.
  void set_idle(const std::string& identifier);
  // Gives back one slot; in_flight never goes below 0.
  void release();

  // Drops the starts that left the window, oldest first.
  void prune(SyncClock::time_point now);
  // Starts younger than the window, without pruning.
  std::size_t window_count(SyncClock::time_point now) const;
  // Room for a start now, without pruning.
  bool has_capacity(SyncClock::time_point now) const;

  const std::string& domain() const { return domain_; }
  std::uint32_t in_flight() const { return in_flight_; }
  std::size_t next_index() const { return next_index_; }
  const std::vector<std::pair<std::string, IdentifierQueueState>>& queue() const { return queue_; }

 private:
  std::vector<std::pair<std::string, IdentifierQueueState>>::iterator find(const std::string& identifier);
  std::vector<std::pair<std::string, IdentifierQueueState>>::const_iterator find(const std::string& identifier) const;

  std::string domain_;
  std::deque<SyncClock::time_point> recent_starts_;  // oldest first
  std::vector<std::pair<std::string, IdentifierQueueState>> queue_;  // in insertion order
  std::size_t next_index_ = 0;
  std::uint32_t in_flight_ = 0;
  std::uint32_t max_in_flight_;
  std::uint32_t max_per_window_;
};

// One domain slot and one pressure unit. Dropping it gives back the domain
// slot first (which may start the domain's next queued identifier), then the
// pressure unit. A moved-from permit gives back nothing.
class FetchPassPermit {
 public:
  FetchPassPermit(FetchPassPermit&&) noexcept = default;
  FetchPassPermit& operator=(FetchPassPermit&& o) noexcept;
  FetchPassPermit(const FetchPassPermit&) = delete;
  FetchPassPermit& operator=(const FetchPassPermit&) = delete;
  ~FetchPassPermit() { release(); }

  void release() noexcept;
  const std::string& domain() const { return domain_; }

 private:
  friend class ThrottleManager;
  FetchPassPermit(std::string domain, std::shared_ptr<ThrottleManager> manager, BackgroundPressurePermit pressure)
      : pressure_permit_(std::move(pressure)), manager_(std::move(manager)), domain_(std::move(domain)) {}

  // Destroyed in reverse order: the domain and manager handle go before the
  // pressure permit.
  BackgroundPressurePermit pressure_permit_;
  std::shared_ptr<ThrottleManager> manager_;
  std::string domain_;
};

// The owned lock of one local repository; the mutex lives as long as a
// holder or a waiter keeps it.
class RepositoryGuard {
 public:
  RepositoryGuard(std::shared_ptr<platform::async::AsyncMutex> mutex, platform::async::AsyncMutex::Guard guard)
      : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
  RepositoryGuard(RepositoryGuard&&) noexcept = default;
  RepositoryGuard& operator=(RepositoryGuard&&) noexcept = default;

 private:
  std::shared_ptr<platform::async::AsyncMutex> mutex_;
  platform::async::AsyncMutex::Guard guard_;  // released before the mutex handle
};

struct ThrottleOptions {
  std::shared_ptr<SyncClock> clock = steady_sync_clock();
  PressureGateOptions pressure;  // its clock is replaced by `clock`
};

class ThrottleManager : public std::enable_shared_from_this<ThrottleManager> {
 public:
  // Also creates the pressure gate, which logs its start line. Queued
  // identifiers are served by detached tasks on `executor` (the server's
  // runtime).
  static std::shared_ptr<ThrottleManager> create(boost::asio::any_io_executor executor, std::uint32_t max_in_flight,
                                                 std::uint32_t max_per_window, ThrottleOptions options = {});

  // Installed once; later calls are ignored.
  void set_context(std::shared_ptr<SyncContext> context);
  void set_git_naughty_list(std::shared_ptr<vesk::sync::NaughtyList> naughty);

  // Never creates a throttle: an unknown domain is not throttled.
  bool is_throttled(const std::string& domain) const;
  // Queues the identifier behind a busy domain with the URLs on it already
  // tried, and starts it when the domain has room.
  void enqueue_identifier(const std::string& domain, const std::string& identifier,
                          const std::set<std::string>& tried_urls);
  // Starts a task for the domain's next idle queued identifier, if any.
  void try_process_next(const std::string& domain);
  boost::asio::awaitable<void> process_queued_identifier(std::string domain, std::string identifier);
  void release_domain_request(const std::string& domain);
  // Waits for a pressure unit and room on the domain, as long as it takes;
  // holds no pressure unit while it waits for the domain.
  boost::asio::awaitable<FetchPassPermit> acquire_fetch_pass(std::string domain);
  boost::asio::awaitable<RepositoryGuard> coordinate_repository(std::filesystem::path path);

  // Runs `fn(DomainThrottle&)` under the domain's mutex, creating the
  // throttle when missing.
  template <class Fn>
  decltype(auto) with_throttle(const std::string& domain, Fn&& fn) {
    auto t = get_or_create_throttle(domain);
    std::lock_guard lock(t->mu);
    return std::forward<Fn>(fn)(t->throttle);
  }

  const std::shared_ptr<BackgroundPressureGate>& pressure_gate() const { return pressure_gate_; }
  const std::shared_ptr<SyncClock>& clock() const { return clock_; }
  std::shared_ptr<SyncContext> context() const;
  std::shared_ptr<vesk::sync::NaughtyList> git_naughty_list() const;
  std::size_t repository_lock_entries() const { return repository_locks_.size(); }
  std::size_t throttle_count() const { return throttles_.size(); }

  struct Private;
  ThrottleManager(Private, boost::asio::any_io_executor executor, std::uint32_t max_in_flight,
                  std::uint32_t max_per_window, ThrottleOptions options);

 private:
  struct LockedThrottle {
    LockedThrottle(std::string domain, std::uint32_t in_flight, std::uint32_t per_window)
        : throttle(std::move(domain), in_flight, per_window) {}
    std::mutex mu;
    DomainThrottle throttle;  // guarded by mu
  };

  std::shared_ptr<LockedThrottle> get_or_create_throttle(const std::string& domain);
  std::shared_ptr<LockedThrottle> find_throttle(const std::string& domain) const;

  ShardedMap<std::string, std::shared_ptr<LockedThrottle>> throttles_;
  std::shared_ptr<BackgroundPressureGate> pressure_gate_;
  platform::async::Notify domain_released_;
  ShardedMap<std::string, std::weak_ptr<platform::async::AsyncMutex>> repository_locks_;
  mutable std::mutex installed_mu_;
  std::shared_ptr<SyncContext> context_;                    // guarded by installed_mu_; set once
  std::shared_ptr<vesk::sync::NaughtyList> git_naughty_list_;  // guarded by installed_mu_; set once
  std::uint32_t max_in_flight_;
  std::uint32_t max_per_window_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<SyncClock> clock_;
};

}  // namespace vesk::purgatory::sync
