// Retiring a discovery-only connection once neither NIP-65 discovery nor
// mailbox probing has anything due on it. A relay registered for repository
// sync is never touched here. Runs under the manager mutex; the connection
// check and the disconnect are bounded.
#include "platform/base/log.hpp"
#include "src/sync/manager/sync_manager.hpp"

namespace vesk::sync {

namespace asio = boost::asio;
namespace lg = platform::log;

namespace {

constexpr std::string_view kTarget = "vesk_quorl::sync";

}  // namespace

asio::awaitable<void> SyncManager::retire_idle_nip65_discovery_source(std::string relay) {
  if (!nip65_discovery_connections.contains(relay)) co_return;
  if (health_tracker->get_failure_count(relay) != 0) co_return;
  if (health_tracker->is_subscription_paused(relay)) co_return;
  if (auto found = connections.find(relay); found != connections.end()) {
    RelayConnection connection = found->second;
    const bool alive = co_await discovery_connection_alive(connection, relay);
    if (!alive) co_return;
  }
  auto& d = nip65_discovery;
  const MonoTime now = std::chrono::steady_clock::now();
  for (const auto& [author, relays] : d.author_query_relays) {
    if (!relays.contains(relay)) continue;
    if (d.author_queries_in_flight.contains({relay, author}) || d.author_query_due(relay, author, now)) co_return;
  }
  if (d.mailbox_probes_in_flight.contains(relay)) co_return;
  if (d.has_mailbox_scope(relay)) {
    auto due = d.mailbox_probe_due_at.find(relay);
    if (due == d.mailbox_probe_due_at.end() || due->second <= now) co_return;
  }
  const bool pending = co_await has_pending_batches(relay);
  if (pending) co_return;
  // The awaits above may have seen the relay promoted to repository sync.
  if (!nip65_discovery_connections.contains(relay)) co_return;
  VESK_LOG_DEBUG(kTarget, "Retiring idle NIP-65 control-plane connection", lg::field("relay", relay));
  co_await disconnect_relay(std::move(relay));
}

}  // namespace vesk::sync
