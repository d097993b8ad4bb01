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

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "src/outbound/policy.hpp"
#include "src/sync/connection/relay_connection_types.hpp"
#include "src/sync/manager/manager_channels.hpp"
#include "src/sync/planning/req_grouping.hpp"
#include "src/sync/support/health.hpp"

namespace vesk::sync {

inline constexpr std::string_view kRelayConnectionTarget = "vesk_quorl::sync::relay_connection";

inline constexpr std::uint32_t DEFAULT_SUBSCRIPTION_BUDGET = 20;
inline constexpr std::uint32_t RESERVED_SUBSCRIPTION_SLOTS = 2;
inline constexpr std::uint32_t DEFAULT_MAX_FILTERS_PER_REQ = 10;
// The part of a known subscription-state limit that live subscriptions must
// leave free for historic work.
inline constexpr std::uint64_t SUBSCRIPTION_BYTE_HEADROOM = kSubscriptionByteHeadroom;
inline constexpr std::chrono::milliseconds TRANSIENT_REQ_WATCHDOG_TIMEOUT{120'000};
inline constexpr std::chrono::milliseconds TRANSIENT_REQ_AUTO_CLOSE_TIMEOUT = TRANSIENT_REQ_WATCHDOG_TIMEOUT;
inline constexpr std::size_t FETCH_EVENTS_MAX_EVENTS = 10'000;
inline constexpr std::size_t NEGENTROPY_ROUND_CONCURRENCY = 4;
inline constexpr std::chrono::milliseconds NEGENTROPY_INVENTORY_TIMEOUT{15'000};
inline constexpr std::chrono::milliseconds NEGENTROPY_DIFF_TIMEOUT{15'000};
inline constexpr std::chrono::milliseconds NEGENTROPY_UNSUPPORTED_POLL_INTERVAL{10};
inline constexpr std::array<std::chrono::seconds, 4> NEGENTROPY_COOLDOWNS{
    std::chrono::seconds(60), std::chrono::seconds(300), std::chrono::seconds(1800), std::chrono::seconds(7200)};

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
  // From a transient request's registration to the watchdog's one check.
  std::chrono::milliseconds transient_req_watchdog_timeout = TRANSIENT_REQ_WATCHDOG_TIMEOUT;
  // The pool's own overall limit on an auto-closing transient REQ.
  std::chrono::milliseconds transient_req_auto_close_timeout = TRANSIENT_REQ_AUTO_CLOSE_TIMEOUT;
  // How long a set of live groups waits for its slots. Transient requests
  // hold slots until they end (at worst until the watchdog), and the caller
  // waits holding the sync manager's lock, so the wait is bounded and then
  // reported as a budget deferral.
  std::chrono::milliseconds live_reservation_wait{5000};
  // Loading the local inventory of one negentropy round.
  std::chrono::milliseconds negentropy_inventory_timeout{NEGENTROPY_INVENTORY_TIMEOUT};
  // One dry-run reconciliation with the relay.
  std::chrono::milliseconds negentropy_diff_timeout{NEGENTROPY_DIFF_TIMEOUT};
  // The pool's own limit on each reply of a reconciliation; longer than
  // the whole round's, so that the round's limit is the one that ends it.
  std::chrono::milliseconds negentropy_reply_timeout{NEGENTROPY_DIFF_TIMEOUT + std::chrono::seconds(5)};
  // How long one CLOSE or REQ of a live extension may take: they are
  // awaited under the sync manager's lock. None: the manager's step limit.
  std::optional<std::chrono::milliseconds> manager_step_limit;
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

// The REQ size of a group: the compact JSON of a REQ carrying the filters
// under a 32-character id, 42 bytes plus one and the JSON length per filter.
std::uint64_t req_size(const std::vector<platform::nostr::Filter>& filters);

// Extends a live set with the filters of `desired_groups` it does not cover
// yet, closing and reopening as few subscriptions as it can. Groups whose id
// is in `excluded_ids` are neither coverage nor retired, full groups are
// never retired; a cap of 0 acts as 1. Pure: the result depends only on the
// inputs, not on their order.
LiveTailReplacement plan_live_tail_extension(const std::vector<LiveGroup>& current_groups,
                                             const std::set<std::string>& excluded_ids,
                                             const std::vector<std::vector<platform::nostr::Filter>>& desired_groups,
                                             std::uint32_t max_filters);

class RelayConnection;

// The results of one reconciliation's rounds, one per filter, in the order
// the rounds finish. Rounds start when the results are first asked for, at
// most NEGENTROPY_ROUND_CONCURRENCY at a time; dropping the stream stops
// the rounds still running.
class NegentropyDiffStream {
 public:
  using Item = platform::Result<platform::negentropy::Summary>;
  NegentropyDiffStream(NegentropyDiffStream&&) noexcept;
  NegentropyDiffStream& operator=(NegentropyDiffStream&&) noexcept;
  ~NegentropyDiffStream();
  // The next finished round, or nullopt when every round has finished.
  boost::asio::awaitable<std::optional<Item>> next();

 private:
  friend class RelayConnection;
  struct State;
  explicit NegentropyDiffStream(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// Upper-case or lower-case "not support" or "unsupported": the relay has no
// NIP-77; anything else may pass.
NegentropyFailureKind classify_negentropy_failure(std::string_view error);

class RelayConnection {
 public:
  // The sync manager loop's closure channel: every item wakes the loop.
  using TimeoutSender = LoopSender<SubscriptionClosedNotification>;
  using Filters = std::vector<platform::nostr::Filter>;
  // Subscribes one live group with its one-slot permit; yields the id.
  using GroupSubscriber =
      std::function<boost::asio::awaitable<platform::Result<std::string>>(Filters filters, SessionPermit permit)>;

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
  // The live set as (id, filters), for the tail planner.
  std::vector<LiveGroup> live_subscription_groups() const;
  std::uint32_t max_filters_per_req() const { return s_->filters_per_req_cap.load(); }

  // ---- the learned budget
  // Stores the subscription-state limit a CLOSED text states (0 makes it
  // unknown again) and returns it.
  std::optional<std::uint64_t> record_subscription_byte_limit(std::string_view closed_text) const;
  std::optional<std::uint64_t> remote_subscription_byte_limit() const;
  // A rate limit that is neither a filter-count refusal nor a byte limit
  // pauses the relay; "too many queries" feeds the query pacer.
  void record_subscription_rate_limit(std::string_view closed_text) const;
  std::uint64_t live_subscription_bytes() const;
  bool can_admit_live_slots(std::size_t new_groups) const;
  bool complete_live_set_fits(std::size_t groups) const;
  // Auxiliary groups leave one usable slot free and, under a known limit,
  // SUBSCRIPTION_BYTE_HEADROOM bytes.
  bool can_admit_auxiliary_live_groups(const std::vector<Filters>& groups) const;
  bool historic_capacity_consumed_by_live() const;
  // Room for one more transient request now: historic capacity beside the
  // live set, a free transient permit (and byte-limit gate, under a learned
  // limit) and a free slot. Reserves nothing.
  bool has_transient_request_room() const;
  // Halves the cap after a refused REQ of `current` filters; never raises
  // it. The new cap when it went down.
  std::optional<std::uint32_t> reduce_max_filters_per_req(std::size_t current) const;

  // ---- live groups and transient requests
  // One REQ: live without a class (with the permit given, else a free
  // slot), transient with one (auto-closing, registered with its watchdog
  // before the REQ leaves). Yields the subscription id.
  boost::asio::awaitable<platform::Result<std::string>> subscribe_filters_with_live_permit(
      Filters filters, std::optional<std::string> subscription_id, std::optional<SessionPermit> live_permit,
      std::optional<TransientRequestClass> request_class) const;
  boost::asio::awaitable<platform::Result<std::string>> subscribe_filters_with_id(
      std::string subscription_id, Filters filters, std::optional<TransientRequestClass> request_class) const;
  // All groups or none: the slots are reserved together, and a group that
  // fails closes the groups this call opened.
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> subscribe_live_filter_groups_with(
      std::vector<Filters> groups, GroupSubscriber subscribe) const;
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> subscribe_live_filter_groups(
      std::vector<Filters> groups) const;
  // Closes the whole live set and opens `groups` instead; when they cannot
  // be opened the previous groups are opened again.
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> replace_live_filter_groups_with(
      std::vector<Filters> groups, GroupSubscriber subscribe) const;
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> replace_live_filter_groups(
      std::vector<Filters> groups) const;
  // Adds the filters of `desired_groups` that the live set lacks, closing
  // and reopening only a tail of it, within the usable slots and a learned
  // byte limit; `auxiliary_ids` are never retired. Each CLOSE and REQ is
  // bounded, and after a failed step what was closed is opened again. The
  // ids of the new subscriptions.
  boost::asio::awaitable<platform::Result<std::vector<std::string>>> extend_live_filter_groups_minimally(
      std::vector<Filters> desired_groups, std::vector<std::string> auxiliary_ids) const;
  // CLOSE through the pool; the permit map is not touched.
  boost::asio::awaitable<void> unsubscribe_live(std::string subscription_id) const;
  // Gate (under a known byte limit), slot, transient permit; never waits
  // for a transient permit while holding a slot.
  boost::asio::awaitable<platform::Result<HeldTransientPermits>> acquire_transient_permits(
      TransientRequestClass request_class) const;
  // Closes every subscription through the pool (a failure is only logged)
  // and releases every permit.
  boost::asio::awaitable<void> unsubscribe_all() const;
  // Releases both permits of the id, then closes it through the pool.
  boost::asio::awaitable<platform::Result<void>> retire_auth_refused_subscription(std::string subscription_id) const;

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

  // ---- transient requests
  // Registers a transient request (replacing one under the same id) and
  // starts its watchdog.
  void hold_transient_req_permit(std::string subscription_id, HeldTransientPermits held) const;
  void record_transient_req_event(const std::string& subscription_id) const;
  void release_transient_req_permit(const std::string& subscription_id) const;
  // Releases the record only when it is of `generation`, and then reports
  // the request as failed to the health tracker.
  bool release_transient_req_permit_for_generation(const std::string& subscription_id,
                                                   std::uint64_t generation) const;
  boost::asio::awaitable<void> close_and_release_transient_req_permit(std::string subscription_id) const;
  // A subscription the relay closed or the caller gives up: CLOSE, then
  // release. A transient request whose CLOSE cannot be sent keeps its slot.
  boost::asio::awaitable<void> retire_subscription(std::string subscription_id) const;
  // The watchdog's check of one registration.
  boost::asio::awaitable<void> expire_transient_request(std::string subscription_id, std::uint64_t generation) const;

  // ---- query-start pacing
  platform::Result<void> ensure_query_admitted() const;
  boost::asio::awaitable<platform::Result<void>> await_query_start() const;
  boost::asio::awaitable<void> await_background_query_start() const;
  // A background query's start: pacing, then room beside the live
  // subscriptions; a refusal logs `deferred_line` and fails with
  // "No {capacity} capacity for {relay}".
  boost::asio::awaitable<platform::Result<void>> await_background_query_admission(std::string_view deferred_line,
                                                                                  std::string_view capacity) const;
  void record_query_rate_limit() const;
  QueryPacingState query_pacing_state() const { return s_->query_pacer.state(); }
  bool paced_fallback_noticed() const { return s_->paced_fallback_noticed.load(); }

  // ---- negentropy reconciliation
  // Whether a reconciliation may be tried now.
  boost::asio::awaitable<bool> supports_negentropy() const;
  NegentropyDiffStream negentropy_sync_diff(Filters filters) const;
  // One round's dry-run reconciliation, within `limit`.
  boost::asio::awaitable<platform::Result<platform::negentropy::Summary>> run_negentropy_diff_with_timeout(
      std::shared_ptr<platform::pool::Relay> relay, platform::nostr::Filter filter,
      std::vector<platform::negentropy::Item> inventory, const SessionPermit& slot,
      std::chrono::milliseconds limit) const;
  // The new cooldown, or nothing while one is running.
  std::optional<std::chrono::seconds> record_negentropy_transient_failure() const;
  void mark_negentropy_unsupported() const;
  // True only the first time for this connection.
  bool mark_negentropy_unsupported_and_should_log() const;
  std::uint32_t negentropy_failures() const { return s_->negentropy_failures.load(); }
  std::optional<std::chrono::steady_clock::time_point> negentropy_cooldown_until() const;

  // ---- one-shot fetches
  // The stored events matching `filter`, each once, newest first (equal
  // times by id), once the relay has sent its end of stored events.
  boost::asio::awaitable<platform::Result<std::vector<platform::nostr::Event>>> fetch_events(
      platform::nostr::Filter filter, std::chrono::milliseconds timeout) const;

  // ---- the session event loop
  // Turns the relay's notifications into RelayEvent items on `sender` until
  // the relay disconnects or terminates, its notifications end, or the
  // receiver is gone; then releases every slot of the connection.
  boost::asio::awaitable<void> run_event_loop(platform::async::Sender<RelayEvent> sender) const;

 private:
  friend class NegentropyDiffStream;
  struct Shared {
    explicit Shared(RelayConnectionEnv e)
        : env(std::move(e)), query_pacer(env.timings), background_query_pacer(env.timings) {}
    // Read-only after construction.
    const RelayConnectionEnv env;
    boost::asio::any_io_executor executor;  // where watchdogs run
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
  // Each group as a live subscription of its own permit.
  GroupSubscriber live_group_subscriber() const;
  // The slots, waiting at most `limit` when one is given (then failing with
  // ErrorKind::Timeout).
  boost::asio::awaitable<platform::Result<SessionPermit>> acquire_subscription_slots_within(
      std::uint32_t count, std::optional<std::chrono::milliseconds> limit) const;
  // One round of negentropy_sync_diff.
  boost::asio::awaitable<platform::Result<platform::negentropy::Summary>> negentropy_round(
      platform::nostr::Filter filter) const;
  // The event loop's companion: subscription housekeeping on its own
  // notification stream.
  boost::asio::awaitable<void> run_event_loop_companion(platform::pool::NotificationStream stream) const;
  // The collection of fetch_events, without its time limit.
  boost::asio::awaitable<platform::Result<std::vector<platform::nostr::Event>>> collect_fetch(
      std::shared_ptr<platform::pool::Relay> relay, platform::pool::NotificationStream& notifications,
      platform::nostr::Filter filter, std::string subscription_id,
      std::chrono::steady_clock::time_point deadline) const;
  // connect, yielding the addresses it was pinned to (empty: none).
  boost::asio::awaitable<platform::Result<std::vector<boost::asio::ip::address>>> connect_pinned(
      std::uint64_t timeout_secs) const;

  std::string relay_url_;
  std::shared_ptr<RelayHealthTracker> health_tracker_;
  std::shared_ptr<Shared> s_;
};

}  // namespace vesk::sync
