#include "src/nostr/relay_identity_publication.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <map>

#include "platform/base/log.hpp"
#include "platform/nostr/message.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/pool/authenticator.hpp"
#include "platform/pool/client.hpp"

namespace vesk::nostr::relay_identity {

namespace asio = boost::asio;
namespace pn = platform::nostr;
namespace pp = platform::pool;
using platform::log::field;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTarget = "vesk_quorl::relay_identity";
constexpr auto kConnectWindow = 10s;
constexpr auto kFetchTimeout = 10s;
constexpr auto kSendTimeout = 10s;

bool test_timings() {
  const char* v = std::getenv("VESK_TEST");
  return v && std::string_view(v) == "1";
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  if (d <= 0ms) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

struct Item {
  pn::Event event;
  bool pending = false;
};

// Seeds an event found on a user-index relay; a failure is only logged.
asio::awaitable<void> adopt(PublicationTask& task, const pn::Event& event) {
  auto seeded = co_await seed_local_event(*task.local_relay, task.gate.get(), event, kProvenanceUserIndex);
  if (!seeded) VESK_LOG_ERROR(kTarget, "Failed to adopt relay-owner identity locally", field("error", seeded.error().display()));
}

pn::Filter owner_filter(const pn::PublicKey& owner, std::set<pn::Kind> kinds) {
  pn::Filter f;
  f.authors = std::set<pn::PublicKey>{owner};
  f.kinds = std::move(kinds);
  return f;
}

// The check phase: one successful fetch from the reachable relays.
asio::awaitable<std::vector<pn::Event>> check_user_indexes(pp::Client& client, const pn::PublicKey& owner,
                                                           const std::set<pn::Kind>& kinds) {
  std::chrono::milliseconds delay = 0ms;
  for (;;) {
    co_await sleep_for(delay);
    delay = next_retry_delay(delay);
    co_await client.connect(kConnectWindow);
    std::vector<std::string> reachable;
    for (const auto& info : client.relays())
      if (info.status == pp::RelayStatus::Connected) reachable.push_back(info.url);
    if (reachable.empty()) {
      VESK_LOG_WARN(kTarget, "No user-index relay reachable; deferring relay-owner identity publication");
      continue;
    }
    // Named first: a braced temporary inside a co_await is destroyed twice by this compiler.
    std::vector<pn::Filter> filters{owner_filter(owner, kinds)};
    auto fetched = co_await client.fetch_events_from(std::move(reachable), std::move(filters), kFetchTimeout);
    if (!fetched) {
      VESK_LOG_WARN(kTarget, "Cannot check user-index relays for an existing relay-owner identity; retrying",
                    field("error", fetched.error().display()));
      continue;
    }
    co_return std::move(*fetched);
  }
}

// One send of `event` to `url`; true when the event is settled there.
asio::awaitable<bool> deliver(pp::Client& client, const std::string& url, const pn::Event& event) {
  const std::string id = event.id.hex();
  auto relay = client.relay(url);
  if (!relay || !*relay) {
    std::string error = relay ? "the relay is not registered" : relay.error().display();
    VESK_LOG_WARN(kTarget, "Failed to publish relay-owner identity event to user-index relay", field("relay", url),
                  field("event_id", id), field("kind", event.kind), field("error", error));
    co_return false;
  }
  auto sent = co_await (*relay)->send_event(event, kSendTimeout);
  if (!sent) {
    if (sent.error().kind() == platform::ErrorKind::Timeout) {
      VESK_LOG_WARN(kTarget, "Timed out publishing relay-owner identity event to user-index relay",
                    field("relay", url), field("event_id", id), field("kind", event.kind));
    } else {
      VESK_LOG_WARN(kTarget, "Failed to publish relay-owner identity event to user-index relay", field("relay", url),
                    field("event_id", id), field("kind", event.kind), field("error", sent.error().display()));
    }
    co_return false;
  }
  if (sent->accepted) {
    VESK_LOG_INFO(kTarget, "Published relay-owner identity event to user-index relay", field("relay", url),
                  field("event_id", id), field("kind", event.kind));
    co_return true;
  }
  switch (classify_refusal(sent->message)) {
    case RefusalOutcome::AlreadyStored:
      VESK_LOG_INFO(kTarget, "User-index relay already stores relay-owner identity event", field("relay", url),
                    field("event_id", id), field("kind", event.kind));
      co_return true;
    case RefusalOutcome::Permanent:
      VESK_LOG_WARN(kTarget, "User-index relay permanently rejected relay-owner identity event", field("relay", url),
                    field("event_id", id), field("kind", event.kind), field("failure", sent->message));
      co_return true;
    case RefusalOutcome::Retry:
      break;
  }
  VESK_LOG_WARN(kTarget, "User-index relay did not acknowledge relay-owner identity event", field("relay", url),
                field("event_id", id), field("kind", event.kind), field("failures", url + ": " + sent->message));
  co_return false;
}

}  // namespace

std::chrono::milliseconds index_retry_initial_interval() { return test_timings() ? 200ms : 60000ms; }
std::chrono::milliseconds index_retry_max_interval() { return test_timings() ? 2000ms : 900000ms; }

std::chrono::milliseconds next_retry_delay(std::chrono::milliseconds last) {
  return std::clamp(2 * last, index_retry_initial_interval(), index_retry_max_interval());
}

RefusalOutcome classify_refusal(std::string_view message) {
  auto split = pn::split_prefixed(message);
  if (!split.prefix) return RefusalOutcome::Retry;
  using Code = pn::MachineReadablePrefix::Code;
  switch (split.prefix->code()) {
    case Code::Duplicate: return RefusalOutcome::AlreadyStored;
    case Code::Pow:
    case Code::Blocked:
    case Code::Invalid:
    case Code::Unsupported:
    case Code::Restricted: return RefusalOutcome::Permanent;
    default: return RefusalOutcome::Retry;
  }
}

asio::awaitable<void> publish_to_user_indexes(PublicationTask task) {
  pp::ClientConfig client_config;
  client_config.transport = task.transport;
  client_config.authenticator = std::make_shared<pp::SignerAuthenticator>(task.keys);
  auto client = pp::Client::create(co_await asio::this_coro::executor, std::move(client_config));

  std::set<std::string> registered;
  for (const auto& url : task.relays) {
    auto added = client->add_relay(url);
    if (!added) {
      VESK_LOG_WARN(kTarget, "Cannot register user-index relay for relay-owner identity publication",
                    field("relay", url), field("error", added.error().display()));
      continue;
    }
    registered.insert(url);
  }
  if (registered.empty()) {
    co_await client->shutdown();
    co_return;
  }

  std::vector<Item> items;
  for (auto& e : task.plan.stored) items.push_back({std::move(e), false});
  for (auto& e : task.plan.pending) items.push_back({std::move(e), true});
  if (items.empty()) {
    co_await client->shutdown();
    co_return;
  }
  const pn::PublicKey owner = items.front().event.pubkey;
  std::set<pn::Kind> kinds;
  for (const auto& item : items) kinds.insert(item.event.kind);

  const std::vector<pn::Event> received = co_await check_user_indexes(*client, owner, kinds);

  std::vector<pn::Event> to_publish;
  for (auto& item : items) {
    if (auto remote = newest_owner_event_of_kind(received, owner, item.event.kind)) {
      VESK_LOG_INFO(kTarget,
                    "User-index relays already hold a relay-owner identity of this kind; adopting it instead of "
                    "publishing",
                    field("kind", remote->kind), field("event_id", remote->id.hex()));
      co_await adopt(task, *remote);
      continue;
    }
    if (item.pending) {
      auto seeded = co_await seed_local_event(*task.local_relay, task.gate.get(), item.event, kProvenanceGenerated);
      if (!seeded) {
        VESK_LOG_ERROR(kTarget, "Failed to seed relay-owner identity locally", field("error", seeded.error().display()));
        continue;
      }
      if (!*seeded) continue;
    }
    to_publish.push_back(std::move(item.event));
  }
  if (to_publish.empty()) {
    co_await client->shutdown();
    co_return;
  }

  std::map<std::string, std::set<pn::EventId>> delivery;
  for (const auto& url : registered)
    for (const auto& e : to_publish) delivery[url].insert(e.id);

  std::chrono::milliseconds delay = 0ms;
  while (!delivery.empty()) {
    co_await sleep_for(delay);
    delay = next_retry_delay(delay);
    co_await client->connect(kConnectWindow);
    for (auto it = delivery.begin(); it != delivery.end();) {
      const std::string& url = it->first;
      auto& open = it->second;
      for (const auto& e : to_publish) {
        if (!open.contains(e.id)) continue;
        std::vector<std::string> target{url};
        std::vector<pn::Filter> filters{owner_filter(e.pubkey, {e.kind})};
        auto fetched = co_await client->fetch_events_from(std::move(target), std::move(filters), kFetchTimeout);
        if (!fetched) {
          VESK_LOG_WARN(kTarget, "Cannot verify user-index relay before publishing relay-owner identity; keeping it pending",
                        field("relay", url), field("kind", e.kind), field("error", fetched.error().display()));
          continue;
        }
        if (auto remote = newest_owner_event_of_kind(*fetched, e.pubkey, e.kind)) {
          open.erase(e.id);
          VESK_LOG_INFO(kTarget,
                        "User-index relay already has a relay-owner identity of this kind; adopting it instead of "
                        "publishing",
                        field("relay", url), field("kind", e.kind), field("event_id", remote->id.hex()));
          co_await adopt(task, *remote);
          continue;
        }
        const bool settled = co_await deliver(*client, url, e);
        if (settled) open.erase(e.id);
      }
      if (open.empty()) it = delivery.erase(it);
      else ++it;
    }
  }
  co_await client->shutdown();
}

bool spawn_user_index_publication(const config::Config& config, IdentityPublicationPlan plan,
                                  platform::relay::RelayHandle local_relay,
                                  std::shared_ptr<lifecycle::DeletionGate> gate, platform::async::TaskGroup& tasks) {
  if (config.private_mode) {
    VESK_LOG_INFO(kTarget, "Private mode enabled; relay-owner identity stays local and is not published");
    return false;
  }
  if (plan.stored.empty() && plan.pending.empty()) return false;
  std::set<std::string> relays;
  for (const auto& entry : config.parse_user_index_relays()) {
    auto url = pn::RelayUrl::parse(entry);
    if (!url) {
      VESK_LOG_WARN(kTarget, "Cannot publish relay-owner identity to invalid user-index relay", field("relay", entry),
                    field("error", url.error().display()));
      continue;
    }
    relays.insert(url->normalized());
  }
  if (relays.empty()) return false;
  auto keys = config.relay_owner_keys();
  if (!keys) {
    VESK_LOG_ERROR(kTarget, "Cannot initialize relay-owner identity publisher", field("error", keys.error().display()));
    return false;
  }
  PublicationTask task{std::move(plan), std::move(relays), std::move(*keys), std::move(local_relay), std::move(gate),
                       nullptr};
  tasks.spawn("relay-owner identity publication", publish_to_user_indexes(std::move(task)));
  return true;
}

}  // namespace vesk::nostr::relay_identity
