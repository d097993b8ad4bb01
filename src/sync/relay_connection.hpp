#pragma once
// One sync connection to one remote relay. The sync manager keeps one per
// relay URL for the life of the relay's record and clones it freely into its
// tasks: every clone shares one set of state, so a connection behaves as one
// object. It wraps a relay-pool client that holds only this relay and
// answers NIP-42 challenges with the relay owner's keys, and carries the
// connection's admission state: the subscription slot ledger, query-start
// pacing, the learned subscription-size budget, transient-request
// bookkeeping and the negentropy state.
//
// Log lines have the target "vesk_quorl::sync::relay_connection".
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/async/channel.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/pool/client.hpp"
#include "platform/pool/http_client.hpp"
#include "platform/pool/tls_client.hpp"
#include "src/outbound/policy.hpp"
#include "src/sync/health.hpp"
#include "src/sync/relay_connection_types.hpp"

namespace vesk::sync {

inline constexpr std::string_view kRelayConnectionTarget = "vesk_quorl::sync::relay_connection";

inline constexpr std::uint32_t DEFAULT_SUBSCRIPTION_BUDGET = 20;
inline constexpr std::uint32_t RESERVED_SUBSCRIPTION_SLOTS = 2;
inline constexpr std::uint32_t DEFAULT_MAX_FILTERS_PER_REQ = 10;

// The connection's time limits and pacing figures; tests shorten them.
struct RelayConnectionTimings {
  std::chrono::milliseconds connected_status_poll{25};
  std::chrono::milliseconds nip11_fetch_timeout{3000};
  // Name resolution of the outbound check before the first information
  // fetch; `connect` bounds its own by its time limit.
  std::chrono::milliseconds preflight_resolve_timeout{3000};
  std::size_t nip11_max_body = 64 * 1024;
  std::chrono::milliseconds query_pacing_initial_interval{600};
  std::chrono::milliseconds query_pacing_max_interval{10'000};
  std::chrono::milliseconds query_rate_limit_debounce{60'000};
  std::chrono::milliseconds query_rate_limit_cooldown{65'000};
  std::chrono::milliseconds background_query_spacing{1000};
};

// The outbound check with name resolution, as a seam: tests answer a host
// name with loopback addresses without a resolver.
using TargetResolver =
    std::function<boost::asio::awaitable<outbound::Vetted<outbound::ResolvedTarget>>(std::string url)>;

// Where the connection's outbound traffic goes through.
struct RelayConnectionEnv {
  // Null: the system trust store. Shared by the WebSocket transport and the
  // information-document GETs.
  std::shared_ptr<platform::pool::TlsClientContext> tls;
  // Null: the WebSocket transport over `tls`.
  std::shared_ptr<platform::pool::Transport> transport;
  // Null: the outbound policy's resolved authorisation.
  TargetResolver resolve;
  RelayConnectionTimings timings{};
};

// Foreground query pacing state; every field empty means no pacing.
struct QueryPacingState {
  std::optional<std::chrono::steady_clock::duration> interval;
  std::optional<std::chrono::steady_clock::time_point> last_start;
  std::optional<std::chrono::steady_clock::time_point> last_rate_limit;
  std::optional<std::chrono::steady_clock::time_point> cooldown_until;
};

// Lets foreground query starts through freely until the relay reports a
// query rate limit; then refuses them for a cooldown and afterwards spaces
// them by an interval that doubles with each further episode.
class QueryStartPacer {
 public:
  explicit QueryStartPacer(const RelayConnectionTimings& timings) : timings_(timings) {}
  // Nothing, or the cooldown still to run.
  boost::asio::awaitable<std::optional<std::chrono::steady_clock::duration>> wait_for_start();
  // The new interval when this limit escalated the pacing.
  std::optional<std::chrono::steady_clock::duration> record_rate_limit();
  void reset();
  QueryPacingState state() const;

 private:
  const RelayConnectionTimings& timings_;
  platform::async::AsyncMutex gate_;  // held by one starter across its wait
  mutable std::mutex mu_;
  QueryPacingState state_;  // guarded by mu_
};

// Keeps background query starts a fixed spacing apart.
class BackgroundQueryPacer {
 public:
  explicit BackgroundQueryPacer(const RelayConnectionTimings& timings) : timings_(timings) {}
  boost::asio::awaitable<void> wait_for_start();
  void reset();

 private:
  const RelayConnectionTimings& timings_;
  platform::async::AsyncMutex gate_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_start_;  // guarded by mu_
};

// The current slot session: its semaphore and its number.
struct SubscriptionLedgerSession {
  std::shared_ptr<platform::async::Semaphore> semaphore;
  std::uint64_t generation = 0;
};

class RelayConnection {
 public:
  using TimeoutSender = platform::async::Sender<SubscriptionClosedNotification>;

  // A connection to `relay_url` (normalised), not connected yet. With keys
  // the client answers AUTH challenges with them.
  static RelayConnection new_with_database(boost::asio::any_io_executor executor, std::string relay_url,
                                           std::shared_ptr<corvex::Corvex> local_database,
                                           std::optional<platform::nostr::Keys> keys, bool enforce_outbound_policy,
                                           bool allow_non_global_targets, RelayConnectionEnv env = {});

  // Every clone reports into `tracker` from now on.
  RelayConnection with_health_tracker(std::shared_ptr<RelayHealthTracker> tracker) &&;
  void set_timeout_sender(std::optional<TimeoutSender> sender);

  // "wss://" in front unless the text starts with "ws://" or "wss://".
  static std::string normalize_url(std::string_view url);

  const std::string& relay_url() const { return relay_url_; }
  const std::shared_ptr<RelayHealthTracker>& health_tracker() const { return health_tracker_; }
  const std::shared_ptr<platform::pool::Client>& client() const { return s_->client; }
  bool nip42_authenticator_enabled() const { return s_->nip42_authenticator_enabled; }
  bool enforce_outbound_policy() const { return s_->enforce_outbound_policy; }
  const outbound::OutboundTargetPolicy& outbound_policy() const { return s_->outbound_policy; }
  const std::shared_ptr<corvex::Corvex>& local_database() const { return s_->local_database; }
  const RelayConnectionTimings& timings() const { return s_->env.timings; }

  // ---- connecting
  // Runs one attempt: the information preflight (skipped in private mode),
  // connect, and the information fetch after connecting, at the addresses
  // connect was pinned to. The time limit of connect is
  // `connect_timeout_secs`, at least 1 s.
  boost::asio::awaitable<ConnectAttemptOutcome> attempt_connection(std::uint64_t connect_timeout_secs,
                                                                   bool private_mode) const;
  // Connects within `timeout_secs` (the outbound check included) to the
  // addresses the check approved. Fails with a text naming the relay.
  boost::asio::awaitable<platform::Result<void>> connect(std::uint64_t timeout_secs) const;
  // The hints of the relay's information document; never fails (default
  // hints). With the outbound policy enforced the GET goes only to the
  // addresses the check approves (default hints on a refusal).
  boost::asio::awaitable<RelayLimitHints> preflight_limit_hints() const;
  boost::asio::awaitable<RelayLimitHints> fetch_limit_hints() const;
  boost::asio::awaitable<void> disconnect() const;
  boost::asio::awaitable<bool> is_connected() const;

  std::vector<std::vector<platform::nostr::Filter>> live_filter_groups() const;
  std::uint32_t max_filters_per_req() const { return s_->filters_per_req_cap.load(); }

  // ---- the slot ledger
  void reset_subscription_budget(std::optional<std::uint32_t> advertised_max_subscriptions) const;
  std::uint64_t current_subscription_generation() const;
  platform::Result<void> ensure_current_generation(std::uint64_t generation) const;
  platform::Result<void> ensure_current_session(const SessionPermit& permit) const;
  boost::asio::awaitable<platform::Result<SessionPermit>> acquire_subscription_slots(std::uint32_t count) const;
  platform::Result<SessionPermit> try_acquire_subscription_slot() const;
  bool holds_subscription_permit(const std::string& subscription_id) const;
  struct ReleasedLive {
    std::uint64_t generation = 0;
    std::size_t filter_count = 0;
  };
  std::optional<ReleasedLive> release_live_req_permit(const std::string& subscription_id) const;
  void clear_subscription_permits() const;
  boost::asio::awaitable<platform::Result<void>> close_live_subscriptions(std::vector<std::string> ids) const;
  boost::asio::awaitable<void> close_and_release_live_req_permits(std::vector<std::string> ids) const;
  std::uint32_t usable_slots() const { return s_->usable_slots.load(); }
  // Registers a live subscription's slot (the REQ paths of live groups).
  void hold_live_req_permit(std::string subscription_id, HeldLiveSubscription held) const;
  // Registers a transient request's permits.
  void hold_transient_req_permit(std::string subscription_id, HeldTransientPermits held) const;

  // ---- query-start pacing
  platform::Result<void> ensure_query_admitted() const;
  boost::asio::awaitable<platform::Result<void>> await_query_start() const;
  boost::asio::awaitable<void> await_background_query_start() const;
  void record_query_rate_limit() const;
  QueryPacingState query_pacing_state() const { return s_->query_pacer.state(); }
  bool paced_fallback_noticed() const { return s_->paced_fallback_noticed.load(); }

 private:
  struct Shared {
    explicit Shared(RelayConnectionEnv e)
        : env(std::move(e)), query_pacer(env.timings), background_query_pacer(env.timings) {}
    // Read-only after construction.
    const RelayConnectionEnv env;
    std::shared_ptr<platform::pool::Client> client;
    std::shared_ptr<platform::pool::HttpClient> http;
    std::shared_ptr<corvex::Corvex> local_database;
    bool enforce_outbound_policy = false;
    outbound::OutboundTargetPolicy outbound_policy;
    bool nip42_authenticator_enabled = false;

    // Negentropy (reconciliation) state.
    std::atomic<bool> negentropy_unsupported_logged{false};
    std::atomic<std::uint8_t> negentropy_support{0};  // 0 = unknown
    std::atomic<std::uint32_t> negentropy_failures{0};
    std::mutex negentropy_mu;
    std::optional<std::chrono::steady_clock::time_point> negentropy_cooldown_until;  // guarded by negentropy_mu
    platform::async::Semaphore negentropy_semaphore{4};

    // The slot ledger.
    std::mutex ledger_mu;
    SubscriptionLedgerSession ledger;  // guarded by ledger_mu
    std::atomic<std::uint32_t> usable_slots{DEFAULT_SUBSCRIPTION_BUDGET - RESERVED_SUBSCRIPTION_SLOTS};
    mutable std::mutex live_mu;
    std::map<std::string, HeldLiveSubscription> live_permits;  // guarded by live_mu
    mutable std::mutex transient_mu;
    std::map<std::string, HeldTransientPermits> transient_permits;  // guarded by transient_mu

    // Transient requests and the learned subscription-size budget.
    platform::async::Semaphore transient_request_semaphore{5};
    std::atomic<std::uint64_t> subscription_byte_limit{0};  // 0 = unknown
    platform::async::Semaphore transient_byte_limit_gate{1};
    std::atomic<std::uint32_t> filters_per_req_cap{DEFAULT_MAX_FILTERS_PER_REQ};

    std::mutex timeout_mu;
    std::optional<TimeoutSender> timeout_sender;  // guarded by timeout_mu

    QueryStartPacer query_pacer;
    BackgroundQueryPacer background_query_pacer;
    std::atomic<bool> paced_fallback_noticed{false};
  };

  RelayConnection(std::string relay_url, std::shared_ptr<RelayHealthTracker> tracker, std::shared_ptr<Shared> s)
      : relay_url_(std::move(relay_url)), health_tracker_(std::move(tracker)), s_(std::move(s)) {}

  // The outbound check of relay_url_, bounded by `limit`.
  boost::asio::awaitable<outbound::Vetted<outbound::ResolvedTarget>> authorize_target(
      std::chrono::milliseconds limit) const;
  boost::asio::awaitable<RelayLimitHints> fetch_limit_hints_at(
      std::vector<boost::asio::ip::address> addresses) const;
  // connect, yielding the addresses it was pinned to (empty: none).
  boost::asio::awaitable<platform::Result<std::vector<boost::asio::ip::address>>> connect_pinned(
      std::uint64_t timeout_secs) const;

  std::string relay_url_;
  std::shared_ptr<RelayHealthTracker> health_tracker_;
  std::shared_ptr<Shared> s_;
};

}  // namespace vesk::sync
