#include "platform/relay/relay.hpp"

#include <algorithm>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/base/log.hpp"
#include "platform/base/log_targets.hpp"
#include "platform/relay/relay_messages.hpp"
#include "platform/relay/session.hpp"
#include "platform/relay/websocket_transport.hpp"

namespace platform::relay {

namespace pn = platform::nostr;

namespace {

// Holds one place under the connection limit.
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::atomic<std::size_t>& n) : n_(&n), held_(n.fetch_add(1) + 1) {}
  ~ConnectionSlot() { n_->fetch_sub(1); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The number of places taken, this one included, when it was taken.
  std::size_t held() const { return held_; }

 private:
  std::atomic<std::size_t>* n_;
  std::size_t held_;
};

}  // namespace

Relay::Relay(std::shared_ptr<corvex::Corvex> database, std::shared_ptr<WritePolicy> policy, RelayLimits limits)
    : database_(std::move(database)), policy_(std::move(policy)), limits_(limits) {}

std::shared_ptr<Relay> Relay::create(std::shared_ptr<corvex::Corvex> database, std::shared_ptr<WritePolicy> policy,
                                     RelayLimits limits) {
  return std::shared_ptr<Relay>(new Relay(std::move(database), std::move(policy), limits));
}

asio::awaitable<RelayResult<void>> Relay::take_connection(WebSocketStream ws, asio::ip::tcp::endpoint client) {
  WebSocketSettings settings;
  settings.max_message_size = limits_.max_message_size;
  settings.write_timeout = limits_.write_timeout;
  co_return co_await serve(make_websocket_transport(std::move(ws), settings), client);
}

asio::awaitable<RelayResult<void>> Relay::serve(std::unique_ptr<MessageTransport> transport,
                                                asio::ip::tcp::endpoint client, SessionOrigin origin) {
  // First, so that the relay outlives the slot below.
  auto self = shared_from_this();
  std::optional<ConnectionSlot> slot;
  if (origin == SessionOrigin::Client) slot.emplace(connections_);
  if (slot && limits_.max_connections && slot->held() > *limits_.max_connections) {
    // Tell the client why before closing.
    auto ex = transport->executor();
    auto* t = transport.get();
    auto refuse = [t]() -> asio::awaitable<void> {
      Message notice{messages::notice("rate-limited: too many connections"), false, false};
      (void)co_await t->write(std::move(notice));
      co_await t->close();
    };
    co_await asio::co_spawn(ex, std::move(refuse), asio::use_awaitable);
    co_return relay_fail(RelayErrorKind::LimitExceeded, "maximum number of connections reached");
  }
  auto ex = transport->executor();
  auto session = std::make_shared<Session>(self, std::move(transport), client, next_session_.fetch_add(1), origin);
  co_return co_await asio::co_spawn(ex, session->run(), asio::use_awaitable);
}

asio::awaitable<RelayResult<corvex::SaveEventStatus>> Relay::add_event(const pn::Event& event) {
  if (auto v = event.verify(); !v) co_return relay_fail(RelayErrorKind::Invalid, v.error().display());
  auto saved = co_await database_->save_event(event);
  if (!saved) co_return relay_fail(RelayErrorKind::Database, saved.error().display());
  if (saved->is_success()) broadcast(event);
  co_return *saved;
}

bool Relay::broadcast(const pn::Event& event) {
  std::vector<std::shared_ptr<LiveSubscription>> targets;
  {
    std::shared_lock lock(subs_mu_);
    targets = subscriptions_.matching(event);
  }
  if (targets.empty()) return false;
  const std::string json = event.to_json();
  bool handed = false;
  for (const auto& sub : targets) {
    auto sink = sub->sink.lock();
    if (!sink) continue;
    std::lock_guard lock(sub->mu);
    if (!sub->live) {
      if (sub->pending.size() < 10000) {
        sub->pending.push_back(event);
        handed = true;
      }
      continue;
    }
    if (sink->push(messages::event_json(sub->id, json))) handed = true;
  }
  return handed;
}

void Relay::broadcast_all(const std::vector<const pn::Event*>& events) {
  if (events.size() == 1) {
    broadcast(*events.front());
    return;
  }
  // Per session: its matching subscriptions with the events they take, in
  // the order broadcasting the events one by one would hand them over.
  struct Share {
    std::shared_ptr<SessionSink> sink;
    std::vector<std::pair<std::size_t, std::shared_ptr<LiveSubscription>>> taken;
  };
  std::vector<Share> shares;
  {
    std::shared_lock lock(subs_mu_);
    for (std::size_t i = 0; i < events.size(); ++i) {
      for (auto& sub : subscriptions_.matching(*events[i])) {
        auto sink = sub->sink.lock();
        if (!sink) continue;
        auto at = std::find_if(shares.begin(), shares.end(), [&](const Share& s) { return s.sink == sink; });
        if (at == shares.end()) at = shares.insert(shares.end(), Share{std::move(sink), {}});
        at->taken.emplace_back(i, std::move(sub));
      }
    }
  }
  std::vector<std::optional<std::string>> json(events.size());
  std::vector<std::string> texts;
  for (auto& share : shares) {
    // As in broadcast(): a subscription's events reach its sink under its
    // lock, or wait in it until it goes live.
    std::unique_lock<std::mutex> held;
    const LiveSubscription* holder = nullptr;
    texts.clear();
    for (auto& [i, sub] : share.taken) {
      if (sub.get() != holder) {
        if (!texts.empty()) share.sink->push_all(texts);
        texts.clear();
        if (held.owns_lock()) held.unlock();
        held = std::unique_lock<std::mutex>(sub->mu);
        holder = sub.get();
      }
      if (!sub->live) {
        if (sub->pending.size() < 10000) sub->pending.push_back(*events[i]);
        continue;
      }
      if (!json[i]) json[i] = events[i]->to_json();
      texts.push_back(messages::event_json(sub->id, *json[i]));
    }
    if (!texts.empty()) share.sink->push_all(texts);
  }
}

}  // namespace platform::relay
