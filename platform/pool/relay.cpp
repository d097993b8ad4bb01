#include "platform/pool/relay.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <fmt/format.h>

#include <deque>

#include "platform/base/log.hpp"
#include "platform/base/log_targets.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/negentropy/client_async.hpp"

namespace platform::pool {

namespace lg = platform::log;
using detail::Clock;

namespace {

constexpr std::string_view kTarget = lg::kRelayPoolRelayTarget;

std::string seconds_text(Duration d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

struct Relay::Session {
  Session(std::uint64_t n, std::unique_ptr<WsConnection> c)
      : number(n), conn(std::move(c)), ex(conn->executor()), wake(ex), finished(ex) {}
  const std::uint64_t number;
  std::unique_ptr<WsConnection> conn;
  asio::any_io_executor ex;

  std::mutex mu;
  std::deque<Outgoing> outgoing;  // guarded by mu
  bool writer_done = false;       // guarded by mu
  detail::Signal wake;
  std::atomic<bool> ended{false};
  // The status reported when the session ends: Disconnected unless a
  // disconnect, removal or shutdown asked for the end.
  std::atomic<RelayStatus> end_status{RelayStatus::Disconnected};
  detail::Slot<bool> finished;
};

struct Relay::Subscription {
  std::uint64_t token = 0;
  std::vector<pn::Filter> filters;
  std::optional<AutoCloseOptions> auto_close;
  bool auth_retry_used = false;
  bool awaiting_auth = false;
  Clock::time_point last_activity = Clock::now();
};

// ---------------------------------------------------------------- streams

EventStream::~EventStream() {
  if (!q_ || finished_) return;
  if (auto r = relay_.lock()) r->close_stream_early(id_);
}

asio::awaitable<Result<std::optional<std::shared_ptr<const pn::Event>>>> EventStream::next() {
  return next_until(Clock::time_point::max());
}

asio::awaitable<Result<std::optional<std::shared_ptr<const pn::Event>>>> EventStream::next_until(
    Clock::time_point deadline) {
  using Out = Result<std::optional<std::shared_ptr<const pn::Event>>>;
  if (finished_) co_return Out(std::nullopt);
  bool timed_out = false;
  std::optional<Item> item;
  if (deadline == Clock::time_point::max()) {
    item = co_await q_->pop();
  } else {
    item = co_await q_->pop_until(deadline, timed_out);
  }
  if (timed_out) co_return fail("timed out waiting for stored events", ErrorKind::Timeout);
  if (!item) {
    finished_ = true;
    if (q_->overflowed()) co_return fail("event stream fell too far behind and was ended", ErrorKind::Busy);
    co_return Out(std::nullopt);
  }
  if (!*item) {
    finished_ = true;
    co_return fail(std::move(*item).error());
  }
  co_return Out(std::move(**item));
}

std::optional<Result<std::optional<std::shared_ptr<const pn::Event>>>> EventStream::try_next() {
  using Out = Result<std::optional<std::shared_ptr<const pn::Event>>>;
  if (finished_) return Out(std::nullopt);
  // Read before the pop: nothing is queued after the close.
  const bool closed = q_->closed();
  auto item = q_->try_pop();
  if (!item) {
    if (!closed) return std::nullopt;
    finished_ = true;
    if (q_->overflowed()) return Out(fail("event stream fell too far behind and was ended", ErrorKind::Busy));
    return Out(std::nullopt);
  }
  if (!*item) {
    finished_ = true;
    return Out(fail(std::move(*item).error()));
  }
  return Out(std::move(**item));
}

// ------------------------------------------------------------- lifecycle

std::shared_ptr<Relay> Relay::create(Parts parts) { return std::shared_ptr<Relay>(new Relay(std::move(parts))); }

Relay::Relay(Parts parts)
    : url_(std::move(parts.url)),
      parsed_(std::move(parts.parsed)),
      options_(parts.options),
      transport_(std::move(parts.transport)),
      authenticator_(std::move(parts.authenticator)),
      client_hub_(std::move(parts.client_hub)),
      ex_(std::move(parts.executor)),
      hub_(ex_, options_.stream_limits.queue_limits()) {}

Relay::~Relay() { abandon(); }

void Relay::abandon() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    s = session_;
  }
  if (!s) return;
  s->end_status = RelayStatus::Terminated;
  asio::post(s->ex, [s] { s->conn->abort(); });
}

RelayStatus Relay::status() const {
  std::lock_guard lk(mu_);
  return status_;
}

std::optional<std::string> Relay::last_error() const {
  std::lock_guard lk(mu_);
  return last_error_;
}

bool Relay::is_authenticated() const {
  std::lock_guard lk(mu_);
  return authenticated_;
}

NotificationStream Relay::notifications() { return hub_.subscribe(); }

void Relay::publish_value(decltype(Notification::value) v) {
  Notification n{url_, std::move(v)};
  hub_.publish(n);
  if (client_hub_) client_hub_->publish(n);
}

void Relay::publish(Notification::Event ev) { publish_value(std::move(ev)); }

void Relay::set_status(RelayStatus s, bool publish) {
  {
    std::lock_guard lk(mu_);
    status_ = s;
  }
  if (publish) publish_value(Notification::Status{s});
}

std::shared_ptr<Relay::Session> Relay::current_session() const {
  std::lock_guard lk(mu_);
  return session_;
}

// --------------------------------------------------------------- connect

asio::awaitable<Result<void>> Relay::connect(std::optional<Duration> timeout) {
  const Duration limit = timeout.value_or(options_.connect_timeout);
  bool join = false;
  {
    std::lock_guard lk(mu_);
    if (removed_) co_return fail("relay " + url_ + " was removed from the client", ErrorKind::Closed);
    if (status_ == RelayStatus::Connected && session_) co_return Result<void>{};
    if (connecting_) {
      join = true;
    } else {
      connecting_ = true;
      cancel_connect_.reset();
    }
  }
  if (!join) co_return co_await connect_now(limit);

  // Another task is connecting: wait for its outcome within our own limit.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (!connecting_) {
        if (status_ == RelayStatus::Connected) co_return Result<void>{};
        co_return fail(last_error_.value_or("connection attempt to " + url_ + " failed"), ErrorKind::Io);
      }
    }
    if (Clock::now() >= deadline)
      co_return fail("timed out after " + seconds_text(limit) + " waiting for the connection attempt",
                     ErrorKind::Timeout);
    co_await sleep_for(std::chrono::milliseconds(20));
  }
}

asio::awaitable<Result<void>> Relay::connect_now(Duration limit) {
  set_status(RelayStatus::Connecting);
  VESK_LOG_DEBUG(kTarget, "Connecting to relay", lg::field("relay", url_));
  ConnectOptions co;
  co.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
  co.max_message_size = options_.max_message_size;
  co.keepalive = transport_->support_ping() ? options_.keepalive : std::chrono::milliseconds(0);
  co.addresses = options_.addresses;
  auto strand = asio::make_strand(ex_);
  auto conn = co_await transport_->connect(strand, parsed_, co);

  std::shared_ptr<Session> s;
  RelayStatus reported = RelayStatus::Disconnected;
  std::string failure;
  {
    std::lock_guard lk(mu_);
    connecting_ = false;
    if (!conn) {
      failure = conn.error().display();
      reported = cancel_connect_.value_or(RelayStatus::Disconnected);
      last_error_ = failure;
      status_ = reported;
    } else if (cancel_connect_) {
      failure = "connection attempt to " + url_ + " was cancelled";
      reported = *cancel_connect_;
      status_ = reported;
    } else {
      s = std::make_shared<Session>(next_session_++, std::move(*conn));
      session_ = s;
      authenticated_ = false;
      status_ = RelayStatus::Connected;
      reported = RelayStatus::Connected;
    }
  }
  if (!s) {
    if (conn) {
      std::shared_ptr<WsConnection> c(std::move(*conn));
      auto cex = c->executor();
      asio::post(cex, [c] { c->abort(); });
    }
    VESK_LOG_DEBUG(kTarget, "Relay connection attempt failed", lg::field("relay", url_), lg::field("error", failure));
    publish_value(Notification::Status{reported});
    co_return fail(failure, conn ? ErrorKind::Cancelled : conn.error().kind());
  }
  VESK_LOG_DEBUG(kTarget, "Connected to relay", lg::field("relay", url_));
  publish_value(Notification::Status{RelayStatus::Connected});
  asio::co_spawn(
      s->ex, [self = shared_from_this(), s]() -> asio::awaitable<void> { co_await self->reader_loop(s); },
      asio::detached);
  asio::co_spawn(
      s->ex, [self = shared_from_this(), s]() -> asio::awaitable<void> { co_await self->writer_loop(s); },
      asio::detached);
  co_return Result<void>{};
}

// ------------------------------------------------------------ disconnect

asio::awaitable<void> Relay::disconnect() { co_await remove_or_disconnect(RelayStatus::Terminated, false); }

asio::awaitable<void> Relay::remove(RelayStatus final_status) { co_await remove_or_disconnect(final_status, true); }

}  // namespace platform::pool

namespace platform::pool {

asio::awaitable<void> Relay::remove_or_disconnect(RelayStatus final_status, bool removing) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    if (removing) removed_ = true;
    s = session_;
    if (!s) {
      if (connecting_) cancel_connect_ = final_status;
      status_ = final_status;
    }
  }
  if (s) {
    s->end_status = final_status;
    {
      std::lock_guard lk(s->mu);
      if (!s->writer_done) s->outgoing.emplace_back(WsMessage::close_with(CloseFrame{1000, ""}), nullptr);
    }
    s->wake.notify();
    auto done = co_await s->finished.wait_until(Clock::now() + options_.close_timeout);
    if (!done) end_session(s, "closed on request");
  } else {
    publish_value(Notification::Status{final_status});
  }
  if (final_status == RelayStatus::Shutdown) publish_value(Notification::Shutdown{});
  if (removing) hub_.close_all();
}

void Relay::end_session(const std::shared_ptr<Session>& s, std::string reason) {
  if (s->ended.exchange(true)) return;
  const RelayStatus st = s->end_status.load();
  std::map<std::string, std::shared_ptr<Subscription>> subs;
  std::map<std::string, std::shared_ptr<EventStream::Queue>> collectors;
  std::multimap<std::string, std::shared_ptr<detail::Slot<Result<OkReply>>>> waiters;
  std::map<std::string, std::shared_ptr<detail::Slot<Result<std::string>>>> negs;
  bool current = false;
  {
    std::lock_guard lk(mu_);
    if (session_ == s) {
      current = true;
      session_.reset();
      status_ = st;
      authenticated_ = false;
      subs.swap(subscriptions_);
      collectors.swap(collectors_);
      waiters.swap(ok_waiters_);
      negs.swap(neg_waiters_);
      if (st == RelayStatus::Disconnected) last_error_ = reason;
    }
  }
  std::deque<Outgoing> pending;
  {
    std::lock_guard lk(s->mu);
    s->writer_done = true;
    pending.swap(s->outgoing);
  }
  s->wake.notify();
  asio::post(s->ex, [s] { s->conn->abort(); });
  for (auto& [msg, done] : pending)
    if (done) done->set(fail("relay session with " + url_ + " ended: " + reason, ErrorKind::Closed));
  const std::string why = "relay " + url_ + " disconnected: " + reason;
  for (auto& [id, q] : collectors) {
    q->push(fail(why, ErrorKind::Closed), 0);
    q->close();
  }
  for (auto& [id, w] : waiters) w->set(fail(why, ErrorKind::Closed));
  for (auto& [id, w] : negs) w->set(fail(why, ErrorKind::Closed));
  if (st == RelayStatus::Disconnected) {
    VESK_LOG_INFO(kTarget, "Relay connection ended", lg::field("relay", url_), lg::field("error", reason));
  } else {
    VESK_LOG_DEBUG(kTarget, "Relay connection closed on request", lg::field("relay", url_));
  }
  if (current) publish_value(Notification::Status{st});
  s->finished.set(true);
}

// ------------------------------------------------------------- the wire

asio::awaitable<Result<void>> Relay::send_text(std::shared_ptr<Session> s, std::string text) {
  auto slot = std::make_shared<detail::Slot<Result<void>>>(ex_);
  {
    std::lock_guard lk(s->mu);
    if (s->writer_done) co_return fail("relay " + url_ + " is not connected", ErrorKind::Closed);
    s->outgoing.emplace_back(WsMessage::text(std::move(text)), slot);
  }
  s->wake.notify();
  auto r = co_await slot->wait_until(Clock::now() + options_.send_timeout);
  if (!r && !slot->set(fail("abandoned", ErrorKind::Timeout))) {
    // The writer finished just as the time ran out: its outcome stands.
    r = co_await slot->wait_until(Clock::now());
  }
  if (!r) {
    // The message is marked abandoned above; the writer skips it unless it
    // had started.
    co_return fail("timed out after " + seconds_text(options_.send_timeout) + " sending to relay " + url_,
                   ErrorKind::Timeout);
  }
  co_return std::move(*r);
}

void Relay::send_text_detached(std::string text) {
  auto s = current_session();
  if (!s) return;
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), s, text = std::move(text)]() mutable -> asio::awaitable<void> {
        auto r = co_await self->send_text(s, std::move(text));
        if (!r) VESK_LOG_DEBUG(kTarget, "Failed to send to relay", lg::field("relay", self->url_), lg::field("error", r.error().display()));
      },
      asio::detached);
}

asio::awaitable<void> Relay::writer_loop(std::shared_ptr<Session> s) {
  for (;;) {
    std::optional<Outgoing> item;
    {
      std::lock_guard lk(s->mu);
      if (!s->outgoing.empty()) {
        item.emplace(std::move(s->outgoing.front()));
        s->outgoing.pop_front();
      } else if (s->writer_done) {
        break;
      }
    }
    if (!item) {
      co_await s->wake.wait();
      continue;
    }
    auto& [msg, done] = *item;
    if (done && done->is_set()) continue;  // its sender gave up waiting
    if (msg.type == WsMessage::Type::Text)
      VESK_LOG_TRACE(kTarget, "Sending relay message", lg::field("relay", url_), lg::field("msg", msg.data));
    auto fired = std::make_shared<bool>(false);
    auto finished = std::make_shared<bool>(false);
    asio::steady_timer watchdog(s->ex, options_.send_timeout);
    watchdog.async_wait([s, fired, finished](boost::system::error_code ec) {
      if (!ec && !*finished) {
        *fired = true;
        s->conn->abort();
      }
    });
    auto r = co_await s->conn->send(std::move(msg));
    *finished = true;
    watchdog.cancel();
    if (*fired)
      r = fail("timed out after " + seconds_text(options_.send_timeout) + " writing to relay " + url_,
               ErrorKind::Timeout);
    if (done) done->set(r);
    if (!r) {
      end_session(s, r.error().display());
      break;
    }
  }
}

asio::awaitable<void> Relay::reader_loop(std::shared_ptr<Session> s) {
  for (;;) {
    auto r = co_await s->conn->receive();
    if (!r) {
      end_session(s, r.error().display());
      break;
    }
    if (!*r) {
      auto frame = s->conn->closed_by_peer();
      end_session(s, frame ? fmt::format("the relay closed the session (code {}{}{})", frame->code,
                                         frame->reason.empty() ? "" : ": ", frame->reason)
                           : std::string("the relay closed the session"));
      break;
    }
    WsMessage m = std::move(**r);
    if (m.data.size() > options_.max_message_size) {
      end_session(s, "relay message exceeds the limit of " + std::to_string(options_.max_message_size) + " bytes");
      break;
    }
    if (m.type != WsMessage::Type::Text) {
      VESK_LOG_DEBUG(kTarget, "Ignored a binary relay message", lg::field("relay", url_));
      continue;
    }
    VESK_LOG_TRACE(kTarget, "Received relay message", lg::field("relay", url_), lg::field("msg", m.data));
    auto parsed = parse_relay_message(m.data);
    if (!parsed) {
      if (parsed.error().kind() == ErrorKind::InvalidInput) {
        VESK_LOG_WARN(kTarget, "Dropped a relay event that cannot be read", lg::field("relay", url_),
                      lg::field("error", parsed.error().display()), lg::field("msg", m.data));
        continue;
      }
      VESK_LOG_WARN(kTarget, "Relay sent a malformed message; closing the session", lg::field("relay", url_),
                    lg::field("error", parsed.error().display()), lg::field("msg", m.data));
      end_session(s, "malformed relay message: " + parsed.error().display());
      break;
    }
    if (!*parsed) {
      VESK_LOG_DEBUG(kTarget, "Ignored a relay message of unknown type", lg::field("relay", url_),
                     lg::field("msg", m.data));
      continue;
    }
    handle(s, std::move(**parsed));
  }
}

// ------------------------------------------------------ relay messages

void Relay::handle(const std::shared_ptr<Session>& s, RelayMessage message) {
  if (auto* ev = std::get_if<RelayEvent>(&message)) {
    handle_event(std::move(*ev));
    return;
  }
  if (auto* m = std::get_if<RelayEose>(&message)) {
    handle_eose(*m);
    return;
  }
  if (auto* m = std::get_if<RelayClosed>(&message)) {
    handle_closed(s, *m);
    return;
  }
  if (auto* m = std::get_if<RelayOk>(&message)) handle_ok(*m);
  if (auto* m = std::get_if<RelayNegMsg>(&message)) {
    std::shared_ptr<detail::Slot<Result<std::string>>> w;
    {
      std::lock_guard lk(mu_);
      if (auto it = neg_waiters_.find(m->subscription_id); it != neg_waiters_.end()) w = it->second;
    }
    if (w) w->set(m->message);
  }
  if (auto* m = std::get_if<RelayNegErr>(&message)) fail_negentropy(m->subscription_id, "NEG-ERR: " + m->message);
  if (auto* m = std::get_if<RelayNotice>(&message)) {
    std::string lower = m->message;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Relays without NIP-77 answer NEG-OPEN with a NOTICE.
    if (lower.find("neg") != std::string::npos) fail_negentropy("", "NOTICE: " + m->message);
  }
  std::optional<std::string> challenge;
  if (auto* m = std::get_if<RelayAuth>(&message)) challenge = m->challenge;
  publish_value(Notification::Message{std::move(message)});
  if (challenge && authenticator_) {
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), s, c = std::move(*challenge)]() mutable -> asio::awaitable<void> {
          co_await self->answer_auth(s, std::move(c));
        },
        asio::detached);
  }
}

void Relay::handle_event(RelayEvent ev) {
  if (options_.verify_events) {
    if (auto v = ev.event->verify(); !v) {
      VESK_LOG_WARN(kTarget, "Dropped a relay event that failed verification", lg::field("relay", url_),
                    lg::field("sub_id", ev.subscription_id), lg::field("error", v.error().display()));
      return;
    }
  }
  std::shared_ptr<EventStream::Queue> collector;
  {
    std::lock_guard lk(mu_);
    auto it = subscriptions_.find(ev.subscription_id);
    if (it == subscriptions_.end()) {
      VESK_LOG_TRACE(kTarget, "Ignored an event of an unknown subscription", lg::field("relay", url_),
                     lg::field("sub_id", ev.subscription_id));
      return;
    }
    it->second->last_activity = Clock::now();
    if (auto c = collectors_.find(ev.subscription_id); c != collectors_.end()) collector = c->second;
  }
  if (collector) {
    if (collector->push(ev.event, ev.event->json_size() + 64) == EventStream::Queue::Push::Overflowed)
      VESK_LOG_WARN(kTarget, "Event stream fell too far behind and was ended", lg::field("relay", url_),
                    lg::field("sub_id", ev.subscription_id));
  }
  publish(Notification::Event{std::move(ev.subscription_id), std::move(ev.event)});
}

void Relay::handle_eose(const RelayEose& m) {
  std::shared_ptr<EventStream::Queue> collector;
  bool close = false;
  {
    std::lock_guard lk(mu_);
    auto it = subscriptions_.find(m.subscription_id);
    if (it != subscriptions_.end()) {
      if (it->second->auto_close && it->second->auto_close->on_eose) close = true;
      if (auto c = collectors_.find(m.subscription_id); c != collectors_.end()) {
        collector = std::move(c->second);
        collectors_.erase(c);
        close = true;
      }
      if (close) subscriptions_.erase(it);
    }
  }
  publish_value(Notification::Message{m});
  if (collector) collector->close();
  if (close) send_text_detached(to_json(CloseMessage{m.subscription_id}));
}

void Relay::handle_closed(const std::shared_ptr<Session>& s, const RelayClosed& m) {
  fail_negentropy(m.subscription_id, "CLOSED: " + m.message);
  bool retry_now = false;
  bool retry_later = false;
  std::shared_ptr<EventStream::Queue> collector;
  {
    std::lock_guard lk(mu_);
    auto it = subscriptions_.find(m.subscription_id);
    if (it != subscriptions_.end()) {
      auto& sub = *it->second;
      if (authenticator_ && is_auth_required_text(m.message) && !sub.auth_retry_used) {
        // One more try once authenticated; a second refusal ends it.
        sub.auth_retry_used = true;
        if (authenticated_) {
          retry_now = true;
        } else {
          sub.awaiting_auth = true;
          retry_later = true;
        }
      } else {
        subscriptions_.erase(it);
        if (auto c = collectors_.find(m.subscription_id); c != collectors_.end()) {
          collector = std::move(c->second);
          collectors_.erase(c);
        }
      }
    }
  }
  VESK_LOG_DEBUG(kTarget, "Relay closed a subscription", lg::field("relay", url_),
                 lg::field("sub_id", m.subscription_id), lg::field("message", m.message),
                 lg::field("auth_retry", retry_now || retry_later));
  publish_value(Notification::Message{m});
  if (collector) {
    collector->push(fail("relay closed the subscription: " + m.message, ErrorKind::Closed), 0);
    collector->close();
  }
  if (retry_now) {
    std::vector<std::string> ids{m.subscription_id};
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), session = s, ids = std::move(ids)]() -> asio::awaitable<void> {
          co_await self->resend_after_auth(session, ids);
        },
        asio::detached);
  }
}

void Relay::handle_ok(const RelayOk& m) {
  std::string key = m.event_id;
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::shared_ptr<detail::Slot<Result<OkReply>>>> waiters;
  {
    std::lock_guard lk(mu_);
    auto [b, e] = ok_waiters_.equal_range(key);
    for (auto it = b; it != e; ++it) waiters.push_back(it->second);
    ok_waiters_.erase(b, e);
  }
  for (auto& w : waiters) w->set(OkReply{m.accepted, m.message});
}

void Relay::drop_ok_waiter(const std::string& event_id, const std::shared_ptr<detail::Slot<Result<OkReply>>>& slot) {
  std::lock_guard lk(mu_);
  auto [b, e] = ok_waiters_.equal_range(event_id);
  for (auto it = b; it != e; ++it) {
    if (it->second == slot) {
      ok_waiters_.erase(it);
      return;
    }
  }
}

asio::awaitable<Result<OkReply>> Relay::exchange_ok(std::shared_ptr<Session> s, std::string text,
                                                    std::string event_id, Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  auto slot = std::make_shared<detail::Slot<Result<OkReply>>>(ex_);
  {
    std::lock_guard lk(mu_);
    if (session_ != s) co_return fail("relay " + url_ + " is not connected", ErrorKind::Closed);
    ok_waiters_.emplace(event_id, slot);
  }
  auto sent = co_await send_text(s, std::move(text));
  if (!sent) {
    drop_ok_waiter(event_id, slot);
    co_return fail(std::move(sent).error());
  }
  auto reply = co_await slot->wait_until(deadline);
  if (!reply) {
    drop_ok_waiter(event_id, slot);
    co_return fail("timed out after " + seconds_text(timeout) + " waiting for the OK of relay " + url_,
                   ErrorKind::Timeout);
  }
  co_return std::move(*reply);
}

asio::awaitable<void> Relay::answer_auth(std::shared_ptr<Session> s, std::string challenge) {
  auto failed = [this](std::string reason) {
    VESK_LOG_WARN(kTarget, "Authentication to relay failed", lg::field("relay", url_), lg::field("error", reason));
    publish_value(Notification::AuthenticationFailed{std::move(reason)});
  };
  auto ev = co_await authenticator_->sign_auth(url_, challenge);
  if (!ev) {
    failed("cannot sign the AUTH event: " + ev.error().display());
    co_return;
  }
  const std::string id = ev->id.hex();
  std::string text = to_json(ClientMessage(AuthMessage{std::move(*ev)}));
  auto reply = co_await exchange_ok(s, std::move(text), id, options_.auth_timeout);
  if (!reply) {
    failed(reply.error().display());
    co_return;
  }
  if (!reply->accepted) {
    failed(reply->message.empty() ? std::string("the relay refused the AUTH event") : reply->message);
    co_return;
  }
  std::vector<std::string> retry;
  {
    std::lock_guard lk(mu_);
    if (session_ != s) co_return;
    authenticated_ = true;
    for (auto& [sid, sub] : subscriptions_) {
      if (sub->awaiting_auth) {
        sub->awaiting_auth = false;
        retry.push_back(sid);
      }
    }
  }
  VESK_LOG_DEBUG(kTarget, "Authenticated to relay", lg::field("relay", url_));
  publish_value(Notification::Authenticated{});
  if (!retry.empty()) co_await resend_after_auth(s, std::move(retry));
}

asio::awaitable<void> Relay::resend_after_auth(std::shared_ptr<Session> s, std::vector<std::string> ids) {
  for (auto& id : ids) {
    std::vector<pn::Filter> filters;
    {
      std::lock_guard lk(mu_);
      if (session_ != s) co_return;
      auto it = subscriptions_.find(id);
      if (it == subscriptions_.end()) continue;
      filters = it->second->filters;
    }
    std::string text = to_json(ReqMessage{id, std::move(filters)});
    auto r = co_await send_text(s, std::move(text));
    if (!r) {
      VESK_LOG_WARN(kTarget, "Failed to repeat a subscription after authentication", lg::field("relay", url_),
                    lg::field("sub_id", id), lg::field("error", r.error().display()));
    } else {
      VESK_LOG_DEBUG(kTarget, "Repeated a subscription after authentication", lg::field("relay", url_),
                     lg::field("sub_id", id));
    }
  }
}

// -------------------------------------------------------- subscriptions

std::uint64_t Relay::track_subscription(const std::string& id, std::vector<pn::Filter> filters,
                                        std::optional<AutoCloseOptions> auto_close,
                                        std::shared_ptr<EventStream::Queue> collector) {
  auto sub = std::make_shared<Subscription>();
  sub->filters = std::move(filters);
  sub->auto_close = std::move(auto_close);
  std::shared_ptr<EventStream::Queue> replaced;
  std::lock_guard lk(mu_);
  sub->token = next_token_++;
  subscriptions_[id] = sub;
  if (auto c = collectors_.find(id); c != collectors_.end()) {
    replaced = std::move(c->second);
    collectors_.erase(c);
  }
  if (collector) collectors_[id] = std::move(collector);
  if (replaced) {
    replaced->push(fail("subscription " + id + " was replaced", ErrorKind::Closed), 0);
    replaced->close();
  }
  return sub->token;
}

void Relay::untrack_if(const std::string& id, std::uint64_t token) {
  std::shared_ptr<EventStream::Queue> collector;
  {
    std::lock_guard lk(mu_);
    auto it = subscriptions_.find(id);
    if (it == subscriptions_.end() || it->second->token != token) return;
    subscriptions_.erase(it);
    if (auto c = collectors_.find(id); c != collectors_.end()) {
      collector = std::move(c->second);
      collectors_.erase(c);
    }
  }
  if (collector) collector->close();
}

void Relay::forget_subscription(const std::string& id, std::optional<std::string> collector_error) {
  std::shared_ptr<EventStream::Queue> collector;
  {
    std::lock_guard lk(mu_);
    subscriptions_.erase(id);
    if (auto c = collectors_.find(id); c != collectors_.end()) {
      collector = std::move(c->second);
      collectors_.erase(c);
    }
  }
  if (collector) {
    if (collector_error) collector->push(fail(*collector_error, ErrorKind::Closed), 0);
    collector->close();
  }
}

asio::awaitable<Result<void>> Relay::send_msg(const ClientMessage& message) {
  if (auto* req = std::get_if<ReqMessage>(&message)) {
    if (current_session()) track_subscription(req->subscription_id, req->filters, std::nullopt);
  } else if (auto* close = std::get_if<CloseMessage>(&message)) {
    forget_subscription(close->subscription_id, "subscription " + close->subscription_id + " was closed");
  }
  return send_text_now(to_json(message));
}

asio::awaitable<Result<void>> Relay::send_text_now(std::string text) {
  auto s = current_session();
  if (!s) co_return fail("relay " + url_ + " is not connected", ErrorKind::Closed);
  co_return co_await send_text(s, std::move(text));
}

asio::awaitable<Result<std::string>> Relay::subscribe(std::vector<pn::Filter> filters, std::optional<std::string> id,
                                                      std::optional<AutoCloseOptions> auto_close) {
  if (filters.empty()) co_return fail("cannot subscribe without filters", ErrorKind::InvalidInput);
  auto s = current_session();
  if (!s) co_return fail("relay " + url_ + " is not connected", ErrorKind::Closed);
  std::string sid = id.value_or(pn::random_hex32());
  std::string text = to_json(ReqMessage{sid, filters});
  const auto token = track_subscription(sid, std::move(filters), auto_close);
  auto r = co_await send_text(s, std::move(text));
  if (!r) {
    untrack_if(sid, token);
    co_return fail(std::move(r).error());
  }
  if (auto_close && auto_close->timeout) {
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), sid, token, d = *auto_close->timeout]() -> asio::awaitable<void> {
          co_await self->auto_close_after(sid, token, d, false);
        },
        asio::detached);
  }
  if (auto_close && auto_close->idle_timeout) {
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), sid, token, d = *auto_close->idle_timeout]() -> asio::awaitable<void> {
          co_await self->auto_close_after(sid, token, d, true);
        },
        asio::detached);
  }
  co_return sid;
}

asio::awaitable<void> Relay::auto_close_after(std::string id, std::uint64_t token, Duration after, bool idle) {
  Duration wait = after;
  for (;;) {
    co_await sleep_for(wait);
    {
      std::lock_guard lk(mu_);
      auto it = subscriptions_.find(id);
      if (it == subscriptions_.end() || it->second->token != token) co_return;
      if (idle) {
        const auto quiet = Clock::now() - it->second->last_activity;
        if (quiet < after) {
          wait = after - quiet;
          continue;
        }
      }
    }
    break;
  }
  VESK_LOG_DEBUG(kTarget, idle ? "Closing an idle subscription" : "Closing a subscription at its time limit",
                 lg::field("relay", url_), lg::field("sub_id", id));
  untrack_if(id, token);
  send_text_detached(to_json(CloseMessage{id}));
}

asio::awaitable<Result<void>> Relay::unsubscribe(std::string id) {
  bool tracked = false;
  std::shared_ptr<EventStream::Queue> collector;
  {
    std::lock_guard lk(mu_);
    tracked = subscriptions_.erase(id) > 0;
    if (auto c = collectors_.find(id); c != collectors_.end()) {
      collector = std::move(c->second);
      collectors_.erase(c);
    }
  }
  if (collector) {
    collector->push(fail("subscription " + id + " was closed", ErrorKind::Closed), 0);
    collector->close();
  }
  if (!tracked) co_return Result<void>{};
  auto s = current_session();
  if (!s) co_return Result<void>{};  // nothing is open at the relay without a session
  std::string text = to_json(CloseMessage{id});
  co_return co_await send_text(s, std::move(text));
}

asio::awaitable<Result<void>> Relay::unsubscribe_all() {
  Result<void> out;
  for (auto& id : subscription_ids()) {
    auto r = co_await unsubscribe(id);
    if (!r && out) out = std::move(r);
  }
  co_return out;
}

bool Relay::has_subscription(const std::string& id) const {
  std::lock_guard lk(mu_);
  return subscriptions_.contains(id);
}

std::vector<std::string> Relay::subscription_ids() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (auto& [id, sub] : subscriptions_) out.push_back(id);
  return out;
}

void Relay::close_stream_early(const std::string& id) {
  bool tracked = false;
  {
    std::lock_guard lk(mu_);
    tracked = subscriptions_.erase(id) > 0;
    collectors_.erase(id);
  }
  if (tracked) send_text_detached(to_json(CloseMessage{id}));
}

// ---------------------------------------------------- events and fetches

asio::awaitable<Result<OkReply>> Relay::send_event(pn::Event event, Duration timeout) {
  auto s = current_session();
  if (!s) co_return fail("relay " + url_ + " is not connected", ErrorKind::Closed);
  const std::string id = event.id.hex();
  std::string text = to_json(ClientMessage(EventMessage{std::move(event)}));
  co_return co_await exchange_ok(s, std::move(text), id, timeout);
}

asio::awaitable<Result<EventStream>> Relay::stream_events(std::vector<pn::Filter> filters,
                                                          std::optional<std::string> id) {
  if (filters.empty()) co_return fail("cannot subscribe without filters", ErrorKind::InvalidInput);
  auto s = current_session();
  if (!s) co_return fail("relay " + url_ + " is not connected", ErrorKind::Closed);
  std::string sid = id.value_or(pn::random_hex32());
  auto q = std::make_shared<EventStream::Queue>(ex_, options_.stream_limits.queue_limits());
  std::string text = to_json(ReqMessage{sid, filters});
  const auto token = track_subscription(sid, std::move(filters), std::nullopt, q);
  auto r = co_await send_text(s, std::move(text));
  if (!r) {
    untrack_if(sid, token);
    co_return fail(std::move(r).error());
  }
  co_return EventStream(weak_from_this(), std::move(sid), std::move(q));
}

asio::awaitable<Result<std::vector<pn::Event>>> Relay::fetch_events(std::vector<pn::Filter> filters,
                                                                    Duration timeout) {
  const auto deadline = Clock::now() + timeout;
  VESK_CO_TRY(auto stream, co_await stream_events(std::move(filters)));
  std::set<pn::Event, pn::EventOrder> found;
  for (;;) {
    auto item = co_await stream.next_until(deadline);
    if (!item) {
      if (!item && item.error().kind() == ErrorKind::Timeout)
        co_return fail("timed out after " + seconds_text(timeout) + " before the end of stored events from " + url_,
                       ErrorKind::Timeout);
      co_return fail(std::move(item).error());
    }
    if (!*item) break;
    found.insert(***item);
  }
  co_return std::vector<pn::Event>(found.begin(), found.end());
}

// ------------------------------------------------------------- NIP-77

void Relay::fail_negentropy(const std::string& subscription_id, std::string reason) {
  std::vector<std::shared_ptr<detail::Slot<Result<std::string>>>> waiters;
  {
    std::lock_guard lk(mu_);
    if (subscription_id.empty()) {
      for (auto& [id, w] : neg_waiters_) waiters.push_back(w);
    } else if (auto it = neg_waiters_.find(subscription_id); it != neg_waiters_.end()) {
      waiters.push_back(it->second);
    }
  }
  for (auto& w : waiters) w->set(fail(reason, ErrorKind::Protocol));
}

asio::awaitable<Result<std::string>> Relay::negentropy_round(std::shared_ptr<Session> s, std::string id,
                                                             std::string text, Duration timeout) {
  auto slot = std::make_shared<detail::Slot<Result<std::string>>>(ex_);
  {
    std::lock_guard lk(mu_);
    if (session_ != s) co_return fail("relay " + url_ + " is not connected", ErrorKind::Closed);
    neg_waiters_[id] = slot;
  }
  const auto deadline = Clock::now() + timeout;
  auto sent = co_await send_text(s, std::move(text));
  std::optional<Result<std::string>> reply;
  if (sent) reply = co_await slot->wait_until(deadline);
  {
    std::lock_guard lk(mu_);
    if (auto it = neg_waiters_.find(id); it != neg_waiters_.end() && it->second == slot) neg_waiters_.erase(it);
  }
  if (!sent) co_return fail(std::move(sent).error());
  if (!reply)
    co_return fail("timed out after " + seconds_text(timeout) + " waiting for the negentropy reply of relay " + url_,
                   ErrorKind::Timeout);
  co_return std::move(*reply);
}

asio::awaitable<Result<platform::negentropy::Summary>> Relay::reconcile(pn::Filter filter,
                                                                        std::vector<platform::negentropy::Item> inventory,
                                                                        NegentropyOptions options) {
  namespace ng = platform::negentropy;
  auto s = current_session();
  if (!s) co_return fail("relay " + url_ + " is not connected", ErrorKind::Closed);
  const std::string id = pn::random_hex32();
  ng::normalize(inventory);
  auto round = [this, s, &id, &filter, &options](ng::Step step, std::string_view hex) {
    std::string text = step == ng::Step::Open ? to_json(NegOpenMessage{id, filter, std::string(hex)})
                                              : to_json(NegMsgMessage{id, std::string(hex)});
    return negentropy_round(s, id, std::move(text), options.round_timeout);
  };
  ng::ClientOptions client_options;
  client_options.frame_size_limit = options.frame_size_limit;
  // The relay keeps a session open until NEG-CLOSE, so it is sent however
  // this ends: a result, an error, or a caller that stops waiting (its
  // cancellation unwinds this frame).
  struct CloseOnExit {
    std::weak_ptr<Relay> relay;
    const std::string& id;
    ~CloseOnExit() {
      if (auto r = relay.lock()) r->send_text_detached(to_json(NegCloseMessage{id}));
    }
  } close_on_exit{weak_from_this(), id};
  auto summary = co_await ng::reconcile_async(std::move(inventory), round, client_options);
  if (summary) {
    VESK_LOG_DEBUG(kTarget, "Negentropy reconciliation finished", lg::field("relay", url_),
                   lg::field("have", summary->have.size()), lg::field("need", summary->need.size()));
  }
  co_return summary;
}

}  // namespace platform::pool
