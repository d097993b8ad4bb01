#include "platform/relay/session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <unordered_set>

#include "platform/base/log.hpp"
#include "platform/base/log_targets.hpp"
#include "platform/nostr/kinds.hpp"
#include "platform/relay/event_pipeline.hpp"
#include "platform/relay/negentropy_sessions.hpp"
#include "platform/relay/relay.hpp"
#include "platform/relay/relay_messages.hpp"

namespace platform::relay {

namespace json = boost::json;
namespace pn = platform::nostr;
using log::kRelayServerConnectionTarget;

namespace {

// Stored events are queued no further ahead of the socket than this.
constexpr std::size_t kStoredBacklog = 256 * 1024;
// ... and handed to the writer in chunks of about this size.
constexpr std::size_t kStoredChunk = 64 * 1024;
// Live events that may wait for one subscription's EOSE.
constexpr std::size_t kMaxPendingLive = 10000;

std::optional<std::string_view> string_at(const json::array& a, std::size_t i) {
  if (i >= a.size() || !a[i].is_string()) return std::nullopt;
  const auto& s = a[i].get_string();
  return std::string_view(s.data(), s.size());
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

Session::Session(std::shared_ptr<Relay> relay, std::unique_ptr<MessageTransport> transport,
                 asio::ip::tcp::endpoint client, std::uint64_t id, SessionOrigin origin)
    : relay_(std::move(relay)),
      transport_(std::move(transport)),
      client_(client),
      id_(id),
      origin_(origin),
      sink_(std::make_shared<SessionSink>(relay_->limits().max_queued_bytes)),
      negentropy_(std::make_unique<NegentropySessions>(relay_->limits())),
      event_tokens_(relay_->limits().events_per_minute),
      tokens_at_(std::chrono::steady_clock::now()) {
  // The pipeline's tasks end before run() returns, so `this` outlives them.
  auto has_subscriptions = [this] { return !subscriptions_.empty(); };
  events_ = std::make_shared<EventPipeline>(relay_, sink_, client_, transport_->executor(),
                                            std::move(has_subscriptions));
}

Session::~Session() = default;

void Session::send(std::string text) { sink_->push(std::move(text)); }

asio::awaitable<RelayResult<void>> Session::run() {
  auto self = shared_from_this();
  asio::co_spawn(
      transport_->executor(),
      [self]() -> asio::awaitable<void> { co_await self->sink_->run_writer(*self->transport_); },
      asio::detached);
  events_->start();

  RelayResult<void> result;
  for (;;) {
    auto msg = co_await transport_->read();
    if (!msg) {
      if (!sink_->is_cut_off()) {
        // An internal subscriber that drops its pipe (as one does when the
        // server stops) is reported by its owner, from the result.
        if (origin_ == SessionOrigin::Client)
          VESK_LOG_ERROR(kRelayServerConnectionTarget,
                         std::string(log::kRoutineDisconnectPrefix) + " " + msg.error().message(),
                         log::field("peer", endpoint_text(client_)));
        result = relay_fail(RelayErrorKind::IO, msg.error().message());
      } else {
        result = relay_fail(RelayErrorKind::LimitExceeded, "client did not keep up with the relay's messages");
      }
      break;
    }
    if (!*msg) break;  // close handshake
    if (sink_->is_cut_off()) {
      result = relay_fail(RelayErrorKind::LimitExceeded, "client did not keep up with the relay's messages");
      break;
    }
    Message& m = **msg;
    if (m.oversized || m.binary) co_await events_->drain();
    if (m.oversized) {
      send(messages::notice("invalid: message is larger than " + std::to_string(relay_->limits().max_message_size) +
                            " bytes"));
      continue;
    }
    if (m.binary) {
      send(messages::notice("invalid: binary messages are not supported"));
      continue;
    }
    co_await handle_text(m.data);
  }

  // Events already read are still judged and saved, as they would have been
  // one at a time; their answers go out while the connection lasts.
  co_await events_->finish();
  end_subscriptions();
  sink_->cut_off();
  co_await sink_->wait_writer_done();
  co_return result;
}

void Session::end_subscriptions() {
  std::unique_lock lock(relay_->subs_mu_);
  relay_->subscriptions_.remove_session(id_);
  lock.unlock();
  subscriptions_.clear();
}

asio::awaitable<void> Session::handle_text(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec);
  const bool is_event = !ec && v.is_array() && !v.get_array().empty() && v.get_array()[0].is_string() &&
                        v.get_array()[0].get_string() == "EVENT";
  if (is_event) {
    co_await handle_event(v.get_array(), text.size());
    co_return;
  }
  // Anything else is handled once the events before it are answered.
  co_await events_->drain();
  if (ec || !v.is_array() || v.get_array().empty() || !v.get_array()[0].is_string()) {
    send(messages::notice(ec ? "invalid: message is not valid JSON"
                             : "invalid: a client message is a JSON array that starts with its type"));
    co_return;
  }
  const json::array& a = v.get_array();
  const auto& type = a[0].get_string();
  if (type == "REQ") {
    co_await handle_req(a);
  } else if (type == "CLOSE") {
    handle_close(a);
  } else if (type == "COUNT") {
    co_await handle_count(a);
  } else if (type == "NEG-OPEN") {
    co_await handle_neg_open(a);
  } else if (type == "NEG-MSG") {
    handle_neg_msg(a);
  } else if (type == "NEG-CLOSE") {
    handle_neg_close(a);
  } else if (type == "AUTH") {
    handle_auth(a);
  } else {
    send(messages::notice("invalid: unknown message type " + std::string(type.data(), type.size())));
  }
}

bool Session::take_event_token() {
  const auto per_minute = relay_->limits().events_per_minute;
  if (per_minute == 0) return true;
  auto now = std::chrono::steady_clock::now();
  double elapsed = std::chrono::duration<double>(now - tokens_at_).count();
  tokens_at_ = now;
  event_tokens_ = std::min<double>(per_minute, event_tokens_ + elapsed * per_minute / 60.0);
  if (event_tokens_ < 1.0) return false;
  event_tokens_ -= 1.0;
  return true;
}

asio::awaitable<void> Session::handle_event(const json::array& a, std::size_t bytes) {
  // Refusals made here queue behind the answers of earlier events.
  if (a.size() != 2 || !a[1].is_object()) {
    std::string notice = messages::notice("invalid: EVENT takes one event object");
    co_await events_->answer(std::move(notice));
    co_return;
  }
  std::string refusal;
  auto parsed = pn::Event::from_json(a[1]);
  if (!parsed) {
    // Answer with OK when the id can at least be read, so the client can
    // match the refusal to what it sent.
    const auto* id = a[1].get_object().if_contains("id");
    if (id && id->is_string() && id->get_string().size() == 64)
      refusal = messages::ok_hex(std::string_view(id->get_string().data(), 64), false,
                                 "invalid: " + parsed.error().display());
    else
      refusal = messages::notice("invalid: malformed event: " + parsed.error().display());
  } else if (auto size = parsed->json_size(); size > relay_->limits().max_event_size) {
    refusal = messages::ok(parsed->id, false,
                           "invalid: event is " + std::to_string(size) + " bytes, more than the limit of " +
                               std::to_string(relay_->limits().max_event_size));
  } else if (!take_event_token()) {
    refusal = messages::ok(parsed->id, false, "rate-limited: slow down, too many events");
  }
  if (!refusal.empty()) {
    co_await events_->answer(std::move(refusal));
    co_return;
  }
  // Verified, judged and saved while the session reads on.
  co_await events_->submit(std::move(*parsed), bytes);
}

namespace {

struct ParsedFilters {
  std::vector<pn::Filter> filters;
  std::string error;  // machine-readable refusal when not empty
};

ParsedFilters parse_filters(const json::array& a, const RelayLimits& limits, bool clamp) {
  ParsedFilters out;
  const std::size_t n = a.size() - 2;
  if (n == 0) {
    out.error = "invalid: at least one filter is required";
    return out;
  }
  if (n > limits.max_filters) {
    out.error = "invalid: too many filters (limit " + std::to_string(limits.max_filters) + ")";
    return out;
  }
  std::size_t bytes = 0;
  for (std::size_t i = 2; i < a.size(); ++i) {
    if (!a[i].is_object()) {
      out.error = "invalid: a filter is a JSON object";
      return out;
    }
    auto f = pn::Filter::from_json(a[i]);
    if (!f) {
      out.error = "invalid: bad filter: " + f.error().display();
      return out;
    }
    bytes += f->to_json().size();
    if (clamp && (!f->limit || *f->limit > limits.filter_limit)) f->limit = limits.filter_limit;
    out.filters.push_back(std::move(*f));
  }
  if (bytes > limits.max_subscription_bytes) {
    out.error = "invalid: filters are too large";
    out.filters.clear();
  }
  return out;
}

}  // namespace

asio::awaitable<void> Session::handle_req(const json::array& a) {
  auto sub_id = string_at(a, 1);
  if (!sub_id) {
    send(messages::notice("invalid: REQ needs a subscription id"));
    co_return;
  }
  const auto& limits = relay_->limits();
  const std::string id(*sub_id);
  if (id.empty() || id.size() > limits.max_subscription_id_length) {
    send(messages::closed(id, "invalid: subscription id must be 1 to " +
                                  std::to_string(limits.max_subscription_id_length) + " characters"));
    co_return;
  }
  ParsedFilters parsed = parse_filters(a, limits, true);
  if (!parsed.error.empty()) {
    send(messages::closed(id, parsed.error));
    co_return;
  }
  if (!subscriptions_.contains(id) && subscriptions_.size() >= limits.max_subscriptions) {
    send(messages::closed(id, "rate-limited: too many open subscriptions (limit " +
                                  std::to_string(limits.max_subscriptions) + ")"));
    co_return;
  }

  // Go live first, holding live events back until the stored ones are out.
  auto sub = std::make_shared<LiveSubscription>();
  sub->session = id_;
  sub->id = id;
  sub->filters = parsed.filters;
  sub->sink = sink_;
  {
    std::unique_lock lock(relay_->subs_mu_);
    relay_->subscriptions_.add(sub);
  }
  subscriptions_[id] = sub;

  std::unordered_set<pn::EventId> sent;
  const std::string prefix = messages::event_prefix(id);
  for (const auto& filter : parsed.filters) {
    if (filter.limit && *filter.limit == 0) continue;
    corvex::EncodedEvents found;
    auto events = co_await relay_->database()->query_encoded(filter, prefix, found);
    if (!events) {
      VESK_LOG_ERROR(kRelayServerConnectionTarget, "Failed to query events",
                     log::field("error", events.error().display()));
      send(messages::closed(id, "error: could not query the database"));
      std::unique_lock lock(relay_->subs_mu_);
      relay_->subscriptions_.remove(id_, id);
      lock.unlock();
      if (auto it = subscriptions_.find(id); it != subscriptions_.end() && it->second == sub)
        subscriptions_.erase(it);
      co_return;
    }
    // Queued a chunk at a time, each with one wake-up of the writer, and
    // no further ahead of the socket than the backlog bound.
    sent.reserve(sent.size() + found.size());
    std::vector<std::string> chunk;
    std::size_t chunk_bytes = 0;
    for (auto& e : found) {
      if (!sent.insert(e.id).second) continue;
      chunk_bytes += e.message.size();
      chunk.push_back(std::move(e.message));
      if (chunk_bytes >= kStoredChunk) {
        sink_->push_all(chunk);
        chunk.clear();
        chunk_bytes = 0;
        co_await sink_->wait_below(kStoredBacklog);
      }
    }
    if (!chunk.empty()) sink_->push_all(chunk);
  }
  send(messages::eose(id));
  std::lock_guard lock(sub->mu);
  for (const auto& e : sub->pending)
    if (!sent.contains(e.id)) send(messages::event(id, e));
  sub->pending.clear();
  sub->pending.shrink_to_fit();
  sub->live = true;
}

asio::awaitable<void> Session::handle_count(const json::array& a) {
  auto sub_id = string_at(a, 1);
  if (!sub_id) {
    send(messages::notice("invalid: COUNT needs a subscription id"));
    co_return;
  }
  const std::string id(*sub_id);
  const auto& limits = relay_->limits();
  if (id.empty() || id.size() > limits.max_subscription_id_length) {
    send(messages::closed(id, "invalid: subscription id must be 1 to " +
                                  std::to_string(limits.max_subscription_id_length) + " characters"));
    co_return;
  }
  ParsedFilters parsed = parse_filters(a, limits, false);
  if (!parsed.error.empty()) {
    send(messages::closed(id, parsed.error));
    co_return;
  }
  std::uint64_t total = 0;
  if (parsed.filters.size() == 1) {
    auto n = co_await relay_->database()->count(parsed.filters.front());
    if (!n) {
      send(messages::closed(id, "error: could not count events"));
      co_return;
    }
    total = *n;
  } else {
    // Filters may overlap: count each matching event once.
    std::unordered_set<pn::EventId> ids;
    for (const auto& f : parsed.filters) {
      auto items = co_await relay_->database()->negentropy_items(f);
      if (!items) {
        send(messages::closed(id, "error: could not count events"));
        co_return;
      }
      for (const auto& it : *items) ids.insert(it.id);
    }
    total = ids.size();
  }
  send(messages::count(id, total));
}

void Session::handle_close(const json::array& a) {
  auto sub_id = string_at(a, 1);
  if (!sub_id || a.size() != 2) {
    send(messages::notice("invalid: CLOSE takes one subscription id"));
    return;
  }
  const std::string id(*sub_id);
  auto it = subscriptions_.find(id);
  if (it == subscriptions_.end()) return;
  std::unique_lock lock(relay_->subs_mu_);
  relay_->subscriptions_.remove(id_, id);
  lock.unlock();
  subscriptions_.erase(it);
}

void Session::handle_auth(const json::array& a) {
  if (a.size() >= 2 && a[1].is_object()) {
    const auto* id = a[1].get_object().if_contains("id");
    if (id && id->is_string()) {
      send(messages::ok_hex(std::string_view(id->get_string().data(), id->get_string().size()), false,
                            "unsupported: this relay does not use authentication"));
      return;
    }
  }
  send(messages::notice("unsupported: this relay does not use authentication"));
}

asio::awaitable<void> Session::handle_neg_open(const json::array& a) {
  auto sub_id = string_at(a, 1);
  auto initial = string_at(a, 3);
  if (!sub_id || a.size() != 4 || !a[2].is_object() || !initial) {
    send(messages::notice("invalid: NEG-OPEN takes a subscription id, a filter and a message"));
    co_return;
  }
  const std::string id(*sub_id);
  auto filter = pn::Filter::from_json(a[2]);
  if (!filter) {
    send(messages::neg_err(id, "invalid: bad filter: " + filter.error().display()));
    co_return;
  }
  if (!negentropy_->can_open(id)) {
    send(messages::neg_err(id, "blocked: too many open negentropy sessions"));
    co_return;
  }
  auto items = co_await relay_->database()->negentropy_items(*filter);
  if (!items) {
    send(messages::neg_err(id, "error: could not read the database"));
    co_return;
  }
  send(negentropy_->open(id, *items, *initial));
}

void Session::handle_neg_msg(const json::array& a) {
  auto sub_id = string_at(a, 1);
  auto body = string_at(a, 2);
  if (!sub_id || !body || a.size() != 3) {
    send(messages::notice("invalid: NEG-MSG takes a subscription id and a message"));
    return;
  }
  send(negentropy_->message(std::string(*sub_id), *body));
}

void Session::handle_neg_close(const json::array& a) {
  auto sub_id = string_at(a, 1);
  if (!sub_id) {
    send(messages::notice("invalid: NEG-CLOSE takes a subscription id"));
    return;
  }
  negentropy_->close(std::string(*sub_id));
}

}  // namespace platform::relay
