#pragma once
// The relay-pool client: a registry of relays keyed by exactly the URL each
// was added with, and the operations that address several of them at once.
// Reconnecting and re-subscribing are the caller's decisions; the pool never
// does either by itself.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/pool/authenticator.hpp"
#include "platform/pool/notification.hpp"
#include "platform/pool/options.hpp"
#include "platform/pool/relay.hpp"
#include "platform/pool/transport.hpp"

namespace platform::pool {

struct ClientConfig {
  ClientOptions options{};
  // Null means WebSocketTransport::create_default().
  std::shared_ptr<Transport> transport;
  // Null means AUTH challenges go unanswered.
  std::shared_ptr<Authenticator> authenticator;
};

struct RelayInfo {
  std::string url;
  RelayStatus status;
};

// Per-relay outcome of an operation sent to several relays.
struct Output {
  std::set<std::string> success;              // relays that took it (sent, or accepted)
  std::map<std::string, std::string> failed;  // relay -> reason
};

struct SubscribeOutput : Output {
  std::string subscription_id;
};

struct SendEventOutput : Output {
  pn::EventId event_id;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static std::shared_ptr<Client> create(asio::any_io_executor executor, ClientConfig config = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool has_authenticator() const { return authenticator_ != nullptr; }
  // The options a relay added without its own gets; callers adjust a copy.
  const ClientOptions& options() const { return options_; }

  // ---- registry
  // True when added, false when the URL is already registered. Fails for
  // URLs that are not ws:// or wss://, and after shutdown.
  Result<bool> add_relay(std::string_view url);
  Result<bool> add_relay(std::string_view url, RelayOptions options);
  // The relay, or null when the URL is not registered; fails for an invalid URL.
  Result<std::shared_ptr<Relay>> relay(std::string_view url) const;
  // Disconnects the relay (it reports Terminated), ends its streams and
  // forgets it.
  asio::awaitable<Result<void>> force_remove_relay(std::string url);
  std::vector<RelayInfo> relays() const;

  // ---- connections
  // Connects every registered relay that is not connected and returns once
  // all attempts ended or the window passed.
  asio::awaitable<void> connect(Duration window);
  asio::awaitable<Result<void>> try_connect_relay(std::string url, Duration timeout);
  // Disconnects every relay; each then reports Terminated.
  asio::awaitable<void> disconnect();
  // Disconnects everything, ends every stream and refuses further use.
  asio::awaitable<void> shutdown();

  // ---- subscriptions, over every registered relay (or the given ones)
  asio::awaitable<Result<SubscribeOutput>> subscribe(std::vector<pn::Filter> filters,
                                                     std::optional<std::string> id = std::nullopt,
                                                     std::optional<AutoCloseOptions> auto_close = std::nullopt);
  asio::awaitable<Result<SubscribeOutput>> subscribe_to(std::vector<std::string> urls, std::vector<pn::Filter> filters,
                                                        std::optional<std::string> id = std::nullopt,
                                                        std::optional<AutoCloseOptions> auto_close = std::nullopt);
  asio::awaitable<Result<void>> unsubscribe(std::string id);
  asio::awaitable<Result<void>> unsubscribe_all();

  // Stored events until EOSE from every target, each event once, newest
  // first. Relays that fail or pass the time limit are left out; when none
  // of them completes, the result is the first error.
  asio::awaitable<Result<std::vector<pn::Event>>> fetch_events(std::vector<pn::Filter> filters, Duration timeout);
  asio::awaitable<Result<std::vector<pn::Event>>> fetch_events_from(std::vector<std::string> urls,
                                                                    std::vector<pn::Filter> filters,
                                                                    Duration timeout);

  // Sends the event and gathers the OK replies within the time limit:
  // accepting relays in `success`, refusing (or silent, or unreachable)
  // relays with their reason in `failed`.
  asio::awaitable<Result<SendEventOutput>> send_event(pn::Event event, Duration timeout);
  asio::awaitable<Result<SendEventOutput>> send_event_to(std::vector<std::string> urls, pn::Event event,
                                                         Duration timeout);

  // Notifications of every relay of the client, and a Shutdown at the end.
  NotificationStream notifications() { return hub_->subscribe(); }

 private:
  Client(asio::any_io_executor executor, ClientConfig config);
  Result<std::vector<std::shared_ptr<Relay>>> targets(const std::vector<std::string>& urls) const;
  std::vector<std::shared_ptr<Relay>> all_relays() const;

  const asio::any_io_executor ex_;
  const ClientOptions options_;
  const std::shared_ptr<Transport> transport_;
  const std::shared_ptr<Authenticator> authenticator_;
  const std::shared_ptr<NotificationHub> hub_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Relay>, std::less<>> relays_;  // guarded by mu_
  bool shut_down_ = false;                                            // guarded by mu_
};

}  // namespace platform::pool
