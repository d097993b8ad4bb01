/*
 * Decides when a fetch pass against a domain may start and hands the freed room to identifiers
 * waiting in that domain's queue. A pass enters through acquire_fetch_pass, which loops until the
 * pressure gate and the domain both admit it, and the permit it returns gives both back on
 * destruction. That release wakes the waiting passes and may spawn a detached task for the next
 * queued identifier, which tries one URL. Throttle state is touched only under the domain's mutex,
 * which is never held across a co_await or a call to try_process_next.
 */
#include "src/purgatory/sync/throttle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

#include "platform/base/log.hpp"
#include "src/purgatory/sync/context.hpp"
#include "src/purgatory/sync/fetch.hpp"

namespace vesk::purgatory::sync {

namespace {

namespace asio = boost::asio;
namespace lg = platform::log;

constexpr std::string_view kTarget = "vesk_quorl::purgatory::sync::throttle";

// A start later than `now` counts as age zero, so it stays inside the window instead of giving a
// negative age.
SyncClock::duration age(SyncClock::time_point now, SyncClock::time_point start) {
  return now > start ? now - start : SyncClock::duration::zero();
}

// The body of a detached queued-identifier task; it owns its arguments.
asio::awaitable<void> run_queued_identifier(std::shared_ptr<ThrottleManager> manager, std::string domain,
                                            std::string identifier) {
  // The member coroutine holds only a raw `this`, so the `manager` parameter in this frame keeps
  // the object alive until the task ends.
  co_await manager->process_queued_identifier(std::move(domain), std::move(identifier));
}

}  // namespace

// ---------------------------------------------------------------- DomainThrottle

DomainThrottle::DomainThrottle(std::string domain, std::uint32_t max_in_flight, std::uint32_t max_per_window)
    : domain_(std::move(domain)), max_in_flight_(max_in_flight), max_per_window_(max_per_window) {}

// Looking at the front alone is enough because starts are appended in time order. A start exactly
// 60 s old is dropped here and also not counted by window_count, so the two agree on the boundary.
void DomainThrottle::prune(SyncClock::time_point now) {
  while (!recent_starts_.empty() && age(now, recent_starts_.front()) >= kDomainWindow) recent_starts_.pop_front();
}

std::size_t DomainThrottle::window_count(SyncClock::time_point now) const {
  return static_cast<std::size_t>(std::count_if(recent_starts_.begin(), recent_starts_.end(),
                                                [&](auto start) { return age(now, start) < kDomainWindow; }));
}

bool DomainThrottle::has_capacity(SyncClock::time_point now) const {
  return in_flight_ < max_in_flight_ && window_count(now) < max_per_window_;
}

bool DomainThrottle::try_start_request(SyncClock::time_point now) {
  prune(now);
  if (in_flight_ >= max_in_flight_) return false;
  if (window_count(now) >= max_per_window_) return false;
  // The two counters move apart from here: release() lowers in_flight_ but leaves the recorded
  // start. With limits of 5 and 60, five passes that finish quickly leave in_flight_ at 0 while
  // still using 5 of the 60 starts.
  ++in_flight_;
  recent_starts_.push_back(now);
  return true;
}

std::optional<SyncClock::duration> DomainThrottle::retry_after(SyncClock::time_point now) {
  prune(now);
  if (in_flight_ >= max_in_flight_) return std::nullopt;
  // The deque size equals the window count here because prune has just run.
  if (recent_starts_.size() < max_per_window_) return SyncClock::duration::zero();
  // Reached only with a window limit of 0, where no amount of waiting would admit a start.
  if (recent_starts_.empty()) return std::nullopt;
  auto oldest = age(now, recent_starts_.front());
  // One start leaving the window makes room. If the oldest of 60 starts is 45 s old, the answer is
  // 15 s.
  return oldest >= kDomainWindow ? SyncClock::duration::zero() : SyncClock::duration(kDomainWindow) - oldest;
}

auto DomainThrottle::find(const std::string& identifier) -> decltype(queue_)::iterator {
  return std::find_if(queue_.begin(), queue_.end(), [&](const auto& e) { return e.first == identifier; });
}

auto DomainThrottle::find(const std::string& identifier) const -> decltype(queue_)::const_iterator {
  return std::find_if(queue_.begin(), queue_.end(), [&](const auto& e) { return e.first == identifier; });
}

// Returns a copy, so the caller can keep using it after the mutex is dropped. An unknown
// identifier gives an empty set.
std::set<std::string> DomainThrottle::get_tried_urls(const std::string& identifier) const {
  auto it = find(identifier);
  return it == queue_.end() ? std::set<std::string>{} : it->second.tried_urls;
}

void DomainThrottle::mark_url_tried(const std::string& identifier, const std::string& url) {
  if (auto it = find(identifier); it != queue_.end()) it->second.tried_urls.insert(url);
}

void DomainThrottle::set_idle(const std::string& identifier) {
  if (auto it = find(identifier); it != queue_.end()) it->second.in_progress = false;
}

void DomainThrottle::remove_identifier(const std::string& identifier) {
  auto it = find(identifier);
  if (it == queue_.end()) return;
  const auto removed_at = static_cast<std::size_t>(it - queue_.begin());
  queue_.erase(it);
  // Returning here also keeps the modulo below from dividing by zero.
  if (queue_.empty()) {
    next_index_ = 0;
    return;
  }
  // Keeps the round-robin position on the same entry after the erase shifts the later ones down.
  // With next_index_ 2, removing entry 0 gives 1. Removing entry 2 of three leaves two entries,
  // and 2 % 2 wraps to 0.
  std::size_t next = removed_at < next_index_ ? next_index_ - 1 : next_index_;
  next_index_ = next % queue_.size();
}

void DomainThrottle::enqueue(const std::string& identifier, const std::set<std::string>& tried) {
  if (auto it = find(identifier); it != queue_.end()) {
    it->second.tried_urls.insert(tried.begin(), tried.end());
    return;
  }
  queue_.emplace_back(identifier, IdentifierQueueState{tried, false});
}

std::optional<std::string> DomainThrottle::take_next() {
  const std::size_t n = queue_.size();
  for (std::size_t k = 0; k < n; ++k) {
    // The scan visits each entry once, starting at next_index_ and wrapping. With n = 3 and
    // next_index_ 2 the order is 2, 0, 1.
    const std::size_t pos = (next_index_ + k) % n;
    auto& [identifier, state] = queue_[pos];
    if (state.in_progress) continue;
    // Marked under the caller's lock, so a second call cannot hand out the same identifier before
    // set_idle clears the flag.
    state.in_progress = true;
    next_index_ = pos + 1 == n ? 0 : pos + 1;
    return identifier;
  }
  return std::nullopt;
}

void DomainThrottle::release() {
  if (in_flight_ > 0) --in_flight_;
}

// ---------------------------------------------------------------- FetchPassPermit

FetchPassPermit& FetchPassPermit::operator=(FetchPassPermit&& o) noexcept {
  // A defaulted assignment would overwrite manager_ without giving the old domain slot back, so
  // the old permit is released explicitly first. The self check keeps that release from emptying
  // the permit being assigned.
  if (this != &o) {
    release();
    pressure_permit_ = std::move(o.pressure_permit_);
    manager_ = std::move(o.manager_);
    domain_ = std::move(o.domain_);
  }
  return *this;
}

void FetchPassPermit::release() noexcept {
  // The domain slot first: its release may already start the domain's next
  // queued identifier, which then waits for the pressure unit freed below.
  if (auto manager = std::move(manager_)) {
    // manager_ was emptied before this call, so a second release(), such as the destructor's after
    // an explicit one, does not return the slot twice.
    manager->release_domain_request(domain_);
    domain_.clear();
  }
  pressure_permit_.release();
}

// ---------------------------------------------------------------- ThrottleManager

struct ThrottleManager::Private {};

std::shared_ptr<ThrottleManager> ThrottleManager::create(asio::any_io_executor executor, std::uint32_t max_in_flight,
                                                         std::uint32_t max_per_window, ThrottleOptions options) {
  return std::make_shared<ThrottleManager>(Private{}, std::move(executor), max_in_flight, max_per_window,
                                           std::move(options));
}

ThrottleManager::ThrottleManager(Private, asio::any_io_executor executor, std::uint32_t max_in_flight,
                                 std::uint32_t max_per_window, ThrottleOptions options)
    : max_in_flight_(max_in_flight),
      max_per_window_(max_per_window),
      executor_(std::move(executor)),
      clock_(options.clock ? std::move(options.clock) : steady_sync_clock()) {
  // The gate and the throttles must measure time on one clock. The gate is created in the body
  // because pressure_gate_ is declared before clock_ and its initializer would run before clock_
  // exists.
  options.pressure.clock = clock_;
  pressure_gate_ = BackgroundPressureGate::create(std::move(options.pressure));
}

void ThrottleManager::set_context(std::shared_ptr<SyncContext> context) {
  std::lock_guard lock(installed_mu_);
  if (!context_) context_ = std::move(context);
}

void ThrottleManager::set_git_naughty_list(std::shared_ptr<vesk::sync::NaughtyList> naughty) {
  std::lock_guard lock(installed_mu_);
  if (!git_naughty_list_) git_naughty_list_ = std::move(naughty);
}

std::shared_ptr<SyncContext> ThrottleManager::context() const {
  std::lock_guard lock(installed_mu_);
  return context_;
}

std::shared_ptr<vesk::sync::NaughtyList> ThrottleManager::git_naughty_list() const {
  std::lock_guard lock(installed_mu_);
  return git_naughty_list_;
}

std::shared_ptr<ThrottleManager::LockedThrottle> ThrottleManager::find_throttle(const std::string& domain) const {
  return throttles_.get(domain).value_or(nullptr);
}

std::shared_ptr<ThrottleManager::LockedThrottle> ThrottleManager::get_or_create_throttle(const std::string& domain) {
  if (auto t = find_throttle(domain)) return t;
  // An entry another task inserted meanwhile is kept.
  throttles_.insert_or_update(
      domain, [&] { return std::make_shared<LockedThrottle>(domain, max_in_flight_, max_per_window_); },
      [](std::shared_ptr<LockedThrottle>&) {});
  // Looked up again so that a task that lost the insertion race gets the winner's entry. Entries
  // are never erased from throttles_, so with_throttle can dereference the result unchecked.
  return find_throttle(domain);
}

bool ThrottleManager::is_throttled(const std::string& domain) const {
  auto t = find_throttle(domain);
  if (!t) return false;
  // The answer is a snapshot that can be outdated once the lock drops; only try_start_request
  // actually claims a slot.
  std::lock_guard lock(t->mu);
  return !t->throttle.has_capacity(clock_->now());
}

void ThrottleManager::enqueue_identifier(const std::string& domain, const std::string& identifier,
                                         const std::set<std::string>& tried_urls) {
  // The lambda returns only the verdict, because try_process_next locks the same non-recursive
  // mutex and would deadlock if called inside it.
  const bool can_start = with_throttle(domain, [&](DomainThrottle& t) {
    t.enqueue(identifier, tried_urls);
    return t.has_capacity(clock_->now());
  });
  if (can_start) try_process_next(domain);
}

void ThrottleManager::try_process_next(const std::string& domain) {
  auto t = find_throttle(domain);
  if (!t) return;
  std::optional<std::string> identifier;
  {
    std::lock_guard lock(t->mu);
    identifier = t->throttle.take_next();
  }
  if (!identifier) return;
  // Spawning claims no domain slot. The identifier is already marked in progress, so the task must
  // end by idling or removing it, or take_next would skip it from then on.
  asio::co_spawn(executor_, run_queued_identifier(shared_from_this(), domain, std::move(*identifier)),
                 asio::detached);
}

// Handles one turn of a queued identifier. Without a context it goes back to idle, with no untried
// URL left it leaves the queue, and otherwise one URL is tried and the identifier stays queued for
// a later turn.
asio::awaitable<void> ThrottleManager::process_queued_identifier(std::string domain, std::string identifier) {
  auto ctx = context();
  auto t = find_throttle(domain);
  if (!ctx) {
    VESK_LOG_DEBUG(kTarget, "No sync context set - cannot process queued identifier", lg::field("domain", domain),
                   lg::field("identifier", identifier));
    if (t) {
      std::lock_guard lock(t->mu);
      t->throttle.set_idle(identifier);
    }
    co_return;
  }
  std::set<std::string> tried;
  if (t) {
    std::lock_guard lock(t->mu);
    tried = t->throttle.get_tried_urls(identifier);
  }
  auto naughty = git_naughty_list();
  std::optional<std::string> only_domain = domain;
  auto url = co_await functions::sync_identifier_next_url(*ctx, identifier, std::move(tried), *this, naughty.get(),
                                                          std::move(only_domain));
  if (!url) {
    VESK_LOG_DEBUG(kTarget, "No more URLs for identifier on this domain - removing from queue",
                   lg::field("domain", domain), lg::field("identifier", identifier));
    if (t) {
      std::lock_guard lock(t->mu);
      t->throttle.remove_identifier(identifier);
    }
    // The removal freed no slot; start the next idle identifier regardless.
    try_process_next(domain);
    co_return;
  }
  VESK_LOG_DEBUG(kTarget, "Processing queued identifier - fetching from URL", lg::field("domain", domain),
                 lg::field("identifier", identifier), lg::field("url", *url));
  std::vector<std::string> urls{*url};
  co_await functions::sync_identifier_from_urls(std::move(urls), ctx, identifier, shared_from_this());
  if (t) {
    std::lock_guard lock(t->mu);
    // The URL is marked whatever the outcome of the pass. Marking and idling share one lock, so
    // the next turn cannot begin with a tried set that lacks this URL.
    t->throttle.mark_url_tried(identifier, *url);
    t->throttle.set_idle(identifier);
  }
}

void ThrottleManager::release_domain_request(const std::string& domain) {
  auto t = find_throttle(domain);
  if (!t) {
    domain_released_.notify_all();
    return;
  }
  bool can_start = false;
  {
    std::lock_guard lock(t->mu);
    t->throttle.release();
    const auto now = clock_->now();
    t->throttle.prune(now);
    // A returned slot does not guarantee room, since the window may still be full. The queue may
    // also hold only identifiers in progress, in which case take_next finds nothing.
    can_start = t->throttle.has_capacity(now) && !t->throttle.queue().empty();
  }
  // One Notify serves all domains, so waiters for other domains wake too and simply check their
  // own again.
  domain_released_.notify_all();
  if (can_start) try_process_next(domain);
}

// Waiting passes hold no reserved place: after each wake the loop starts over with a new ticket
// and competes for both the gate unit and the domain slot.
asio::awaitable<FetchPassPermit> ThrottleManager::acquire_fetch_pass(std::string domain) {
  for (;;) {
    // Registered before any check, so a release in between still wakes us.
    auto ticket = domain_released_.subscribe();
    BackgroundPressurePermit pressure = co_await pressure_gate_->acquire();
    auto t = get_or_create_throttle(domain);
    std::optional<SyncClock::duration> retry;
    bool started = false;
    {
      std::lock_guard lock(t->mu);
      const auto now = clock_->now();
      started = t->throttle.try_start_request(now);
      if (!started) retry = t->throttle.retry_after(now);
    }
    if (started) co_return FetchPassPermit(std::move(domain), shared_from_this(), std::move(pressure));
    // No gate unit is held while waiting for the domain.
    pressure.release();
    std::optional<SyncClock::time_point> deadline;
    // Without a retry time the in-flight limit is what blocks, and only a release can help, so no
    // deadline is set. The clock is read again after the lock, so the deadline never falls before
    // the oldest start leaves the window.
    if (retry) deadline = clock_->now() + *retry;
    co_await clock_->wait(ticket, deadline);
  }
}

asio::awaitable<RepositoryGuard> ThrottleManager::coordinate_repository(std::filesystem::path path) {
  // Entries are weak and stay in the map after their mutex dies, so a large map is swept before
  // adding more. Live locks survive the sweep, and the map may therefore exceed the threshold.
  if (repository_locks_.size() >= kRepositoryLockPruneThreshold)
    repository_locks_.erase_if([](const std::string&, const std::weak_ptr<platform::async::AsyncMutex>& w) {
      return w.expired();
    });
  // The key is the path text as given, so callers exclude each other only when they spell the path
  // alike. Reviving or replacing the mutex inside the upsert lets concurrent callers share one.
  auto mutex = repository_locks_.upsert(path.string(), [](std::weak_ptr<platform::async::AsyncMutex>& w) {
    auto m = w.lock();
    if (!m) {
      m = std::make_shared<platform::async::AsyncMutex>();
      w = m;
    }
    return m;
  });
  // The map is left before the wait: no shard lock is held meanwhile.
  auto guard = co_await mutex->lock();
  // The local strong reference kept the mutex alive during the wait and now moves into the guard,
  // since the map's weak entry would not keep it.
  co_return RepositoryGuard(std::move(mutex), std::move(guard));
}

}  // namespace vesk::purgatory::sync
