// Connecting a relay connection: the outbound check (bounded), the client's
// relay entry, the connect and the wait for the connected status, and the
// attempt the sync manager runs around them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include "platform/async/oneshot.hpp"
#include "platform/async/timer.hpp"
#include "platform/base/log.hpp"
#include "src/sync/connection/relay_connection.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;
namespace pp = platform::pool;
using Clock = std::chrono::steady_clock;
using platform::fail;
using platform::Result;

namespace {

template <class T, class Make>
asio::awaitable<void> deliver(Make make, platform::async::OneshotSender<T> tx) {
  tx.send(co_await make());
}

// Runs make() in a task of its own and waits for its value until the
// deadline. Work that cannot be cancelled (a name lookup on the blocking
// pool) then finishes in the background and its value is dropped.
template <class T, class Make>
asio::awaitable<std::optional<T>> run_until(Make make, Clock::time_point deadline) {
  auto [tx, rx] = platform::async::oneshot<T>();
  asio::co_spawn(co_await asio::this_coro::executor, deliver<T, Make>(std::move(make), std::move(tx)), asio::detached);
  auto got = co_await rx.recv_until(deadline);
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

std::chrono::milliseconds at_least_zero(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

asio::awaitable<outbound::Vetted<outbound::ResolvedTarget>> RelayConnection::authorize_target(
    std::chrono::milliseconds limit) const {
  using Answer = outbound::Vetted<outbound::ResolvedTarget>;
  auto s = s_;
  auto url = relay_url_;
  auto make = [s, url]() -> asio::awaitable<Answer> {
    if (s->env.resolve) co_return co_await s->env.resolve(url);
    co_return co_await s->outbound_policy.authorize_resolved(outbound::OutboundTargetKind::Relay, url);
  };
  auto answer = co_await run_until<Answer>(std::move(make), Clock::now() + limit);
  // No DNS keyword here: a slow resolver is a transient failure, not a name
  // that does not exist.
  if (!answer)
    co_return std::unexpected(
        fmt::format("host name resolution timed out after {:.3f}s", std::chrono::duration<double>(limit).count()));
  co_return std::move(*answer);
}

asio::awaitable<RelayLimitHints> RelayConnection::preflight_limit_hints() const { co_return co_await fetch_limit_hints(); }

asio::awaitable<RelayLimitHints> RelayConnection::fetch_limit_hints() const {
  std::vector<asio::ip::address> addresses;
  if (s_->enforce_outbound_policy) {
    // Never a GET to an address the outbound check has not approved; the
    // connect that follows reports a refusal.
    auto target = co_await authorize_target(s_->env.timings.preflight_resolve_timeout);
    if (!target) co_return RelayLimitHints{};
    addresses = std::move(target->addresses);
  }
  co_return co_await fetch_limit_hints_at(std::move(addresses));
}

asio::awaitable<Result<void>> RelayConnection::connect(std::uint64_t timeout_secs) const {
  auto pinned = co_await connect_pinned(timeout_secs);
  if (!pinned) co_return fail(std::move(pinned).error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::vector<asio::ip::address>>> RelayConnection::connect_pinned(
    std::uint64_t timeout_secs) const {
  const std::uint64_t capped = std::min<std::uint64_t>(timeout_secs, 365ull * 24 * 3600);
  const auto limit = std::chrono::seconds(static_cast<std::int64_t>(capped));
  // One deadline for the whole connect, the outbound check included.
  const auto deadline = Clock::now() + limit;
  const auto timed_out = [&] {
    return fail(fmt::format("Timed out connecting to relay {} after {} seconds", relay_url_, timeout_secs));
  };

  std::vector<asio::ip::address> addresses;
  if (s_->enforce_outbound_policy) {
    auto target = co_await authorize_target(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (!target) {
      VESK_LOG_WARN(kRelayConnectionTarget, "Rejecting event-directed relay target", lg::field("url", relay_url_),
                    lg::field("reason", target.error()));
      co_return fail(fmt::format("Outbound target policy rejected relay {}: {}", relay_url_, target.error()));
    }
    addresses = std::move(target->addresses);
  }

  // A fresh relay entry for this session, pinned to the vetted addresses.
  auto client = s_->client;
  auto url = relay_url_;
  auto prepare = [client, url, addresses]() -> asio::awaitable<Result<std::shared_ptr<pp::Relay>>> {
    auto existing = client->relay(url);
    if (!existing) co_return fail(existing.error().display());
    if (*existing) {
      auto removed = co_await client->force_remove_relay(url);
      if (!removed)
        co_return fail(fmt::format("Failed to retire relay session {}: {}", url, removed.error().display()));
    }
    auto options = client->options().relay;
    options.addresses = addresses;
    if (auto added = client->add_relay(url, options); !added)
      co_return fail(fmt::format("Failed to add relay {}: {}", url, added.error().display()));
    auto found = client->relay(url);
    if (!found) co_return fail(fmt::format("Failed to get relay {}: {}", url, found.error().display()));
    if (!*found) co_return fail(fmt::format("Relay {} was not added to the client", url));
    co_return std::move(*found);
  };
  auto prepared = co_await run_until<Result<std::shared_ptr<pp::Relay>>>(std::move(prepare), deadline);
  if (!prepared) co_return timed_out();
  if (!*prepared) co_return fail(std::move(*prepared).error());
  auto relay = std::move(**prepared);

  auto connected = co_await client->try_connect_relay(url, at_least_zero(deadline));
  if (!connected)
    co_return fail(fmt::format("Failed to connect to relay {}: {}", relay_url_, connected.error().display()));

  // wait_for_connected_status
  for (;;) {
    const auto status = relay->status();
    if (status == pp::RelayStatus::Connected) break;
    if (!pp::is_connecting_status(status))
      co_return fail(fmt::format("Relay {} entered terminal status {} before connecting", relay_url_,
                                 pp::status_name(status)));
    if (Clock::now() >= deadline) co_return timed_out();
    co_await platform::async::sleep_until(std::min(deadline, Clock::now() + s_->env.timings.connected_status_poll));
  }
  VESK_LOG_INFO(kRelayConnectionTarget, "Connected to relay", lg::field("url", relay_url_));
  co_return addresses;
}

asio::awaitable<ConnectAttemptOutcome> RelayConnection::attempt_connection(std::uint64_t connect_timeout_secs,
                                                                           bool private_mode) const {
  if (!private_mode) {
    auto preflight = co_await preflight_limit_hints();
    if (preflight.private_service) co_return ConnectAttemptOutcome{ConnectAttemptOutcome::PrivateService{}};
  }
  // A base backoff of 0 would leave no time to connect at all.
  auto pinned = co_await connect_pinned(std::max<std::uint64_t>(connect_timeout_secs, 1));
  if (!pinned) co_return ConnectAttemptOutcome{ConnectAttemptOutcome::Failed{pinned.error().display()}};
  auto hints = co_await fetch_limit_hints_at(std::move(*pinned));
  co_return ConnectAttemptOutcome{ConnectAttemptOutcome::Connected{std::move(hints)}};
}

}  // namespace vesk::sync
