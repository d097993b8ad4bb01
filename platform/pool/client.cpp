#include "platform/pool/client.hpp"

#include "platform/base/log.hpp"
#include "platform/base/log_targets.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/pool/detail/join.hpp"
#include "platform/pool/websocket_transport.hpp"

namespace platform::pool {

namespace lg = platform::log;

std::shared_ptr<Client> Client::create(asio::any_io_executor executor, ClientConfig config) {
  return std::shared_ptr<Client>(new Client(std::move(executor), std::move(config)));
}

Client::Client(asio::any_io_executor executor, ClientConfig config)
    : ex_(std::move(executor)),
      options_(config.options),
      transport_(config.transport ? std::move(config.transport) : WebSocketTransport::create_default()),
      authenticator_(std::move(config.authenticator)),
      hub_(std::make_shared<NotificationHub>(ex_, options_.stream_limits.queue_limits())) {}

Client::~Client() {
  for (auto& r : all_relays()) r->abandon();
  hub_->close_all();
}

Result<bool> Client::add_relay(std::string_view url) { return add_relay(url, options_.relay); }

Result<bool> Client::add_relay(std::string_view url, RelayOptions options) {
  VESK_TRY(auto parsed, parse_ws_url(url));
  std::lock_guard lk(mu_);
  if (shut_down_) return fail("the relay pool was shut down", ErrorKind::Closed);
  if (relays_.contains(url)) return false;
  relays_.emplace(std::string(url), Relay::create(Relay::Parts{std::string(url), std::move(parsed), options,
                                                               transport_, authenticator_, hub_, ex_}));
  VESK_LOG_DEBUG(lg::kRelayPoolRelayTarget, "Added relay", lg::field("relay", url));
  return true;
}

Result<std::shared_ptr<Relay>> Client::relay(std::string_view url) const {
  VESK_TRY_VOID(parse_ws_url(url));
  std::lock_guard lk(mu_);
  auto it = relays_.find(url);
  if (it == relays_.end()) return std::shared_ptr<Relay>{};
  return it->second;
}

asio::awaitable<Result<void>> Client::force_remove_relay(std::string url) {
  VESK_CO_TRY(auto r, relay(url));
  if (!r) co_return fail("relay " + url + " is not registered", ErrorKind::NotFound);
  {
    std::lock_guard lk(mu_);
    auto it = relays_.find(url);
    if (it != relays_.end() && it->second == r) relays_.erase(it);
  }
  co_await r->remove(RelayStatus::Terminated);
  VESK_LOG_DEBUG(lg::kRelayPoolRelayTarget, "Removed relay", lg::field("relay", url));
  co_return Result<void>{};
}

std::vector<RelayInfo> Client::relays() const {
  std::vector<RelayInfo> out;
  for (auto& r : all_relays()) out.push_back(RelayInfo{r->url(), r->status()});
  return out;
}

std::vector<std::shared_ptr<Relay>> Client::all_relays() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<Relay>> out;
  for (auto& [url, r] : relays_) out.push_back(r);
  return out;
}

Result<std::vector<std::shared_ptr<Relay>>> Client::targets(const std::vector<std::string>& urls) const {
  std::vector<std::shared_ptr<Relay>> out;
  for (const auto& u : urls) {
    VESK_TRY(auto r, relay(u));
    if (!r) return fail("relay " + u + " is not registered", ErrorKind::NotFound);
    out.push_back(std::move(r));
  }
  return out;
}

asio::awaitable<void> Client::connect(Duration window) {
  std::vector<std::function<asio::awaitable<bool>()>> jobs;
  for (auto& r : all_relays()) {
    if (r->is_connected()) continue;
    jobs.push_back([r, window]() -> asio::awaitable<bool> { co_return static_cast<bool>(co_await r->connect(window)); });
  }
  co_await detail::join_all<bool>(ex_, std::move(jobs));
}

asio::awaitable<Result<void>> Client::try_connect_relay(std::string url, Duration timeout) {
  VESK_CO_TRY(auto r, relay(url));
  if (!r) co_return fail("relay " + url + " is not registered", ErrorKind::NotFound);
  co_return co_await r->connect(timeout);
}

asio::awaitable<void> Client::disconnect() {
  std::vector<std::function<asio::awaitable<bool>()>> jobs;
  for (auto& r : all_relays())
    jobs.push_back([r]() -> asio::awaitable<bool> { co_await r->disconnect(); co_return true; });
  co_await detail::join_all<bool>(ex_, std::move(jobs));
}

asio::awaitable<void> Client::shutdown() {
  std::vector<std::shared_ptr<Relay>> relays;
  {
    std::lock_guard lk(mu_);
    if (shut_down_) co_return;
    shut_down_ = true;
    for (auto& [url, r] : relays_) relays.push_back(r);
    relays_.clear();
  }
  std::vector<std::function<asio::awaitable<bool>()>> jobs;
  for (auto& r : relays)
    jobs.push_back([r]() -> asio::awaitable<bool> { co_await r->remove(RelayStatus::Shutdown); co_return true; });
  co_await detail::join_all<bool>(ex_, std::move(jobs));
  hub_->publish(Notification{"", Notification::Shutdown{}});
  hub_->close_all();
}

asio::awaitable<Result<SubscribeOutput>> Client::subscribe(std::vector<pn::Filter> filters,
                                                           std::optional<std::string> id,
                                                           std::optional<AutoCloseOptions> auto_close) {
  std::vector<std::string> urls;
  for (auto& r : all_relays()) urls.push_back(r->url());
  co_return co_await subscribe_to(std::move(urls), std::move(filters), std::move(id), std::move(auto_close));
}

asio::awaitable<Result<SubscribeOutput>> Client::subscribe_to(std::vector<std::string> urls,
                                                              std::vector<pn::Filter> filters,
                                                              std::optional<std::string> id,
                                                              std::optional<AutoCloseOptions> auto_close) {
  if (filters.empty()) co_return fail("cannot subscribe without filters", ErrorKind::InvalidInput);
  VESK_CO_TRY(auto relays, targets(urls));
  if (relays.empty()) co_return fail("the relay pool holds no relay to subscribe on", ErrorKind::NotFound);
  SubscribeOutput out;
  out.subscription_id = id.value_or(pn::random_hex32());
  using R = std::pair<std::string, Result<std::string>>;
  std::vector<std::function<asio::awaitable<R>()>> jobs;
  for (auto& r : relays) {
    jobs.push_back([r, filters, sid = out.subscription_id, auto_close]() -> asio::awaitable<R> {
      auto res = co_await r->subscribe(filters, sid, auto_close);
      co_return R(r->url(), std::move(res));
    });
  }
  auto results = co_await detail::join_all<R>(ex_, std::move(jobs));
  for (auto& [url, res] : results) {
    if (res) out.success.insert(url);
    else out.failed[url] = res.error().display();
  }
  co_return out;
}

asio::awaitable<Result<void>> Client::unsubscribe(std::string id) {
  Result<void> out;
  for (auto& r : all_relays()) {
    auto res = co_await r->unsubscribe(id);
    if (!res && out) out = std::move(res);
  }
  co_return out;
}

asio::awaitable<Result<void>> Client::unsubscribe_all() {
  Result<void> out;
  for (auto& r : all_relays()) {
    auto res = co_await r->unsubscribe_all();
    if (!res && out) out = std::move(res);
  }
  co_return out;
}

asio::awaitable<Result<std::vector<pn::Event>>> Client::fetch_events(std::vector<pn::Filter> filters, Duration timeout) {
  std::vector<std::string> urls;
  for (auto& r : all_relays()) urls.push_back(r->url());
  auto out = co_await fetch_events_from(std::move(urls), std::move(filters), timeout);
  co_return out;
}

asio::awaitable<Result<std::vector<pn::Event>>> Client::fetch_events_from(std::vector<std::string> urls,
                                                                          std::vector<pn::Filter> filters,
                                                                          Duration timeout) {
  if (filters.empty()) co_return fail("cannot fetch without filters", ErrorKind::InvalidInput);
  VESK_CO_TRY(auto relays, targets(urls));
  if (relays.empty()) co_return fail("the relay pool holds no relay to fetch from", ErrorKind::NotFound);
  using R = Result<std::vector<pn::Event>>;
  std::vector<std::function<asio::awaitable<R>()>> jobs;
  for (auto& r : relays)
    jobs.push_back([r, filters, timeout]() -> asio::awaitable<R> {
      auto res = co_await r->fetch_events(filters, timeout);
      co_return res;
    });
  std::set<pn::Event, pn::EventOrder> found;
  std::optional<Error> first_error;
  bool any = false;
  auto results = co_await detail::join_all<R>(ex_, std::move(jobs));
  for (auto& res : results) {
    if (!res) {
      if (!first_error) first_error = res.error();
      continue;
    }
    any = true;
    for (auto& e : *res) found.insert(std::move(e));
  }
  if (!any) co_return fail(std::move(*first_error));
  co_return std::vector<pn::Event>(found.begin(), found.end());
}

asio::awaitable<Result<SendEventOutput>> Client::send_event(pn::Event event, Duration timeout) {
  std::vector<std::string> urls;
  for (auto& r : all_relays()) urls.push_back(r->url());
  auto out = co_await send_event_to(std::move(urls), std::move(event), timeout);
  co_return out;
}

asio::awaitable<Result<SendEventOutput>> Client::send_event_to(std::vector<std::string> urls, pn::Event event,
                                                               Duration timeout) {
  VESK_CO_TRY(auto relays, targets(urls));
  if (relays.empty()) co_return fail("the relay pool holds no relay to send to", ErrorKind::NotFound);
  SendEventOutput out;
  out.event_id = event.id;
  using R = std::pair<std::string, Result<OkReply>>;
  std::vector<std::function<asio::awaitable<R>()>> jobs;
  for (auto& r : relays)
    jobs.push_back([r, event, timeout]() -> asio::awaitable<R> {
      auto res = co_await r->send_event(event, timeout);
      co_return R(r->url(), std::move(res));
    });
  auto results = co_await detail::join_all<R>(ex_, std::move(jobs));
  for (auto& [url, res] : results) {
    if (!res) out.failed[url] = res.error().display();
    else if (res->accepted) out.success.insert(url);
    else out.failed[url] = res->message;
  }
  co_return out;
}

}  // namespace platform::pool
