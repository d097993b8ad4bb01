// NIP-77 set reconciliation with a remote relay: whether the relay is worth
// trying, the per-filter rounds with their admission and time limits, and
// what the connection remembers of the relay's answers (unsupported for
// good, or paused by a growing cooldown after transient failures).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "platform/async/oneshot.hpp"
#include "platform/async/task_group.hpp"
#include "platform/base/log.hpp"
#include "src/sync/connection/relay_connection.hpp"
#include "src/sync/support/message_classifiers.hpp"
#include "src/util/text_folding.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace ng = platform::negentropy;
namespace pn = platform::nostr;
namespace pp = platform::pool;
using Clock = std::chrono::steady_clock;
using platform::fail;
using platform::Result;

namespace {

constexpr std::uint8_t kUnsupported = 2;

// Runs `task` as a task of `group` and hands its result to the returned
// receiver, so that the caller can stop waiting at a deadline and abort it.
template <class T>
platform::async::OneshotReceiver<T> spawn_with_reply(platform::async::TaskGroup& group, std::string name,
                                                    std::function<asio::awaitable<T>()> task) {
  auto [tx, rx] = platform::async::oneshot<T>();
  auto body = [task = std::move(task), tx = std::move(tx)]() mutable -> asio::awaitable<void> {
    T value = co_await task();
    auto sent = tx.send(std::move(value));
    (void)sent;  // the caller stopped waiting
  };
  group.spawn(std::move(name), std::move(body));
  return std::move(rx);
}

}  // namespace

NegentropyFailureKind classify_negentropy_failure(std::string_view error) {
  const std::string lower = ascii_lowercase(error);
  if (contains(lower, "not support") || contains(lower, "unsupported")) return NegentropyFailureKind::Unsupported;
  return NegentropyFailureKind::Transient;
}

// ---- the relay's NIP-77 state

asio::awaitable<bool> RelayConnection::supports_negentropy() const {
  if (s_->negentropy_support.load() == kUnsupported) {
    VESK_LOG_TRACE(kRelayConnectionTarget, "Skipping negentropy - relay confirmed not to support NIP-77",
                   lg::field("relay", relay_url_));
    co_return false;
  }
  if (s_->paced_fallback_noticed.load()) {
    VESK_LOG_TRACE(kRelayConnectionTarget, "Skipping negentropy - query-rate budget was exhausted this session",
                   lg::field("relay", relay_url_));
    co_return false;
  }
  bool cooling = false;
  {
    std::lock_guard lk(s_->negentropy_mu);
    cooling = s_->negentropy_cooldown_until && Clock::now() < *s_->negentropy_cooldown_until;
  }
  if (cooling) {
    VESK_LOG_TRACE(kRelayConnectionTarget, "Skipping negentropy - transient-failure cooldown active",
                   lg::field("relay", relay_url_));
    co_return false;
  }
  co_return true;
}

std::optional<std::chrono::seconds> RelayConnection::record_negentropy_transient_failure() const {
  std::lock_guard lk(s_->negentropy_mu);
  const auto now = Clock::now();
  // A failure during a running cooldown neither lengthens nor counts.
  if (s_->negentropy_cooldown_until && now < *s_->negentropy_cooldown_until) return std::nullopt;
  const std::uint32_t before = s_->negentropy_failures.fetch_add(1);
  const auto cooldown = NEGENTROPY_COOLDOWNS[std::min<std::uint32_t>(before, NEGENTROPY_COOLDOWNS.size() - 1)];
  s_->negentropy_cooldown_until = now + cooldown;
  return cooldown;
}

void RelayConnection::mark_negentropy_unsupported() const { s_->negentropy_support.store(kUnsupported); }

bool RelayConnection::mark_negentropy_unsupported_and_should_log() const {
  s_->negentropy_support.store(kUnsupported);
  return !s_->negentropy_unsupported_logged.exchange(true);
}

std::optional<Clock::time_point> RelayConnection::negentropy_cooldown_until() const {
  std::lock_guard lk(s_->negentropy_mu);
  return s_->negentropy_cooldown_until;
}

// ---- one round

asio::awaitable<Result<ng::Summary>> RelayConnection::negentropy_round(pn::Filter filter) const {
  auto s = s_;
  auto admitted = co_await await_background_query_admission(
      "Negentropy round deferred: live subscriptions consume the usable budget", "negentropy");
  if (!admitted) co_return fail(std::move(admitted).error());
  auto permit = co_await s->negentropy_semaphore.acquire();
  if (!permit) co_return fail(fmt::format("Negentropy permits closed for {}", relay_url_));
  auto slot = co_await acquire_subscription_slots(1);
  if (!slot) co_return fail(std::move(slot).error());
  if (!co_await supports_negentropy())
    co_return fail(fmt::format("Negentropy skipped for {}: cooldown active or relay marked unsupported", relay_url_));
  if (auto admitted = ensure_query_admitted(); !admitted) co_return fail(std::move(admitted).error());
  if (auto current = ensure_current_generation(slot->generation); !current) co_return fail(std::move(current).error());

  std::vector<ng::Item> inventory;
  if (auto db = s->local_database) {
    // The store is not asked to stop: a load that outlasts the limit is
    // left to finish on its own and its result dropped.
    platform::async::TaskGroup loader(co_await asio::this_coro::executor);
    using Loaded = corvex::Result<std::vector<corvex::NegentropyItem>>;
    std::function<asio::awaitable<Loaded>()> load = [db, filter]() -> asio::awaitable<Loaded> {
      pn::Filter f = filter;
      co_return co_await db->negentropy_items(std::move(f));
    };
    auto reply = spawn_with_reply(loader, "negentropy inventory", std::move(load));
    auto loaded = co_await reply.recv_for(s->env.timings.negentropy_inventory_timeout);
    if (!loaded) {
      if (loaded.error().kind() == platform::ErrorKind::Timeout)
        co_return fail("Timed out loading local negentropy inventory");
      co_return fail(fmt::format("Failed to load local negentropy inventory: {}", loaded.error().display()));
    }
    if (!*loaded) co_return fail(fmt::format("Failed to load local negentropy inventory: {}", loaded->error().display()));
    inventory.reserve((*loaded)->size());
    for (const auto& item : **loaded) inventory.push_back(ng::make_item(item.created_at, item.id));
  }

  auto relay = s->client->relay(relay_url_);
  if (!relay) co_return fail(relay.error().display());
  if (!*relay) co_return fail(fmt::format("Relay is not registered: {}", relay_url_));
  co_return co_await run_negentropy_diff_with_timeout(std::move(*relay), std::move(filter), std::move(inventory),
                                                      *slot, s->env.timings.negentropy_diff_timeout);
}

asio::awaitable<Result<ng::Summary>> RelayConnection::run_negentropy_diff_with_timeout(
    std::shared_ptr<pp::Relay> relay, pn::Filter filter, std::vector<ng::Item> inventory, const SessionPermit& slot,
    std::chrono::milliseconds limit) const {
  auto s = s_;
  const auto deadline = Clock::now() + limit;
  const std::uint64_t generation = slot.generation;

  // The reconciliation runs as a task of its own, so that this round can
  // end at its limit or at the unsupported mark and abort it: the abort
  // unwinds the pool's reconciliation, which closes the relay's session.
  platform::async::TaskGroup attempt(co_await asio::this_coro::executor);
  const RelayConnection self = *this;
  std::function<asio::awaitable<Result<ng::Summary>>()> reconcile =
      [self, relay, filter, inventory = std::move(inventory), generation]() mutable
      -> asio::awaitable<Result<ng::Summary>> {
    if (auto admitted = self.ensure_query_admitted(); !admitted) co_return fail(std::move(admitted).error());
    if (auto current = self.ensure_current_generation(generation); !current)
      co_return fail(std::move(current).error());
    pp::NegentropyOptions options;
    options.round_timeout = self.timings().negentropy_reply_timeout;
    co_return co_await relay->reconcile(std::move(filter), std::move(inventory), options);
  };
  auto reply = spawn_with_reply(attempt, "negentropy reconciliation", std::move(reconcile));

  std::optional<Result<ng::Summary>> outcome;
  for (;;) {
    if (s->negentropy_support.load() == kUnsupported) {
      outcome = fail(fmt::format("Relay {} was marked as not supporting NIP-77 by a concurrent sync", relay_url_));
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      outcome = fail(fmt::format("Negentropy diff timed out after {:.3f}s",
                                 std::chrono::duration<double>(limit).count()),
                     platform::ErrorKind::Timeout);
      break;
    }
    const auto wake = std::min<Clock::time_point>(deadline, now + NEGENTROPY_UNSUPPORTED_POLL_INTERVAL);
    auto got = co_await reply.recv_until(wake);
    if (got) {
      outcome = std::move(*got);
      break;
    }
    if (got.error().kind() != platform::ErrorKind::Timeout) {
      // The task ended without a result: only an abort does that.
      outcome = fail(got.error().display());
      break;
    }
  }
  attempt.abort_all();

  if (*outcome) {
    {
      std::lock_guard lk(s->negentropy_mu);
      s->negentropy_failures.store(0);
      s->negentropy_cooldown_until.reset();
    }
    VESK_LOG_DEBUG(kRelayConnectionTarget, "Negentropy diff completed (dry run)", lg::field("relay", relay_url_),
                   lg::field("local_count", (*outcome)->have.size()),
                   lg::field("remote_count", (*outcome)->need.size()));
    co_return std::move(*outcome);
  }

  const std::string error = outcome->error().display();
  if (is_query_rate_limit_message(error)) record_query_rate_limit();
  if (classify_negentropy_failure(error) == NegentropyFailureKind::Unsupported) {
    if (mark_negentropy_unsupported_and_should_log()) {
      VESK_LOG_INFO(kRelayConnectionTarget, "Relay does not support NIP-77; using REQ+EOSE",
                    lg::field("relay", relay_url_), lg::field("error", relay_text_for_log(error)));
    } else {
      VESK_LOG_DEBUG(kRelayConnectionTarget, "Relay repeated its NIP-77 unsupported response",
                     lg::field("relay", relay_url_), lg::field("error", relay_text_for_log(error)));
    }
  } else if (auto cooldown = record_negentropy_transient_failure()) {
    VESK_LOG_WARN(kRelayConnectionTarget, "Transient negentropy failure, pausing NIP-77 and falling back to REQ+EOSE",
                  lg::field("relay", relay_url_), lg::field("error", relay_text_for_log(error)),
                  lg::field("cooldown_secs", cooldown->count()));
  } else {
    VESK_LOG_DEBUG(kRelayConnectionTarget, "Negentropy diff failed during existing cooldown",
                   lg::field("relay", relay_url_), lg::field("error", relay_text_for_log(error)));
  }
  co_return std::move(*outcome);
}

// ---- the stream of rounds

struct NegentropyDiffStream::State {
  State(RelayConnection c, std::vector<pn::Filter> f, asio::any_io_executor ex)
      : conn(std::move(c)), filters(std::move(f)), rounds(ex) {
    auto [tx, rx] = platform::async::unbounded_channel<Item>();
    results_tx.emplace(std::move(tx));
    results.emplace(std::move(rx));
  }
  RelayConnection conn;
  std::vector<pn::Filter> filters;
  std::size_t started = 0;
  std::size_t running = 0;
  std::optional<platform::async::Sender<Item>> results_tx;
  std::optional<platform::async::Receiver<Item>> results;
  // Last: destroyed first, which aborts the rounds still running.
  platform::async::TaskGroup rounds;
};

NegentropyDiffStream::NegentropyDiffStream(std::unique_ptr<State> s) : s_(std::move(s)) {}
NegentropyDiffStream::NegentropyDiffStream(NegentropyDiffStream&&) noexcept = default;
NegentropyDiffStream& NegentropyDiffStream::operator=(NegentropyDiffStream&&) noexcept = default;
NegentropyDiffStream::~NegentropyDiffStream() = default;

asio::awaitable<std::optional<NegentropyDiffStream::Item>> NegentropyDiffStream::next() {
  auto& s = *s_;
  while (s.running < NEGENTROPY_ROUND_CONCURRENCY && s.started < s.filters.size()) {
    auto round = [conn = s.conn, filter = s.filters[s.started], tx = *s.results_tx]() -> asio::awaitable<void> {
      auto result = co_await conn.negentropy_round(filter);
      auto sent = co_await tx.send(std::move(result));
      (void)sent;  // the stream was dropped
    };
    s.rounds.spawn("negentropy round", std::move(round));
    ++s.started;
    ++s.running;
  }
  if (s.running == 0) co_return std::nullopt;
  auto result = co_await s.results->recv();
  if (!result) co_return std::nullopt;  // cannot happen while the stream holds a sender
  --s.running;
  co_return std::move(*result);
}

NegentropyDiffStream RelayConnection::negentropy_sync_diff(Filters filters) const {
  return NegentropyDiffStream(std::make_unique<NegentropyDiffStream::State>(*this, std::move(filters), s_->executor));
}

}  // namespace vesk::sync
