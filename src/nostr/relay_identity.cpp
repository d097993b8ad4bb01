#include "src/nostr/relay_identity.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

#include "platform/base/log.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/json_text.hpp"
#include "platform/nostr/relay_url.hpp"

namespace vesk::nostr::relay_identity {

namespace pn = platform::nostr;
namespace asio = boost::asio;
using platform::log::field;

namespace {

constexpr const char* kTarget = "vesk_quorl::relay_identity";
constexpr pn::Kind kProfileKind = 0;
constexpr pn::Kind kRelayListKind = 10002;

std::string trimmed_host(const config::Config& config) {
  std::string_view d = config.domain;
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!d.empty() && space(d.front())) d.remove_prefix(1);
  while (!d.empty() && space(d.back())) d.remove_suffix(1);
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  return std::string(d);
}

std::optional<asio::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

bool is_loopback_address(const asio::ip::address& a) {
  if (a.is_v4()) return a.to_v4().to_bytes()[0] == 127;
  return a.to_v6() == asio::ip::address_v6::loopback();
}

bool is_loopback_host(std::string_view host) {
  if (auto whole = parse_ip(host)) return is_loopback_address(*whole);
  std::string_view part = host;
  auto close = host.find(']');
  if (host.starts_with("[") && close != std::string_view::npos) {
    part = host.substr(1, close - 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    part = host.substr(0, colon);
  }
  std::string lower(part);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  auto ip = parse_ip(part);
  return ip && is_loopback_address(*ip);
}

std::string kind_text(pn::Kind kind) { return std::to_string(kind); }

}  // namespace

platform::Result<std::string> public_relay_url(const config::Config& config) {
  const std::string host = trimmed_host(config);
  const char* scheme = is_loopback_host(host) ? "ws" : "wss";
  auto whole = parse_ip(host);
  const std::string authority = whole && whole->is_v6() ? "[" + host + "]" : host;
  const std::string path = config.base_path == "/" ? std::string() : config.base_path;
  std::string url = std::string(scheme) + "://" + authority + path;
  auto parsed = pn::RelayUrl::parse(url);
  if (!parsed)
    return platform::fail(std::move(parsed).error().context("derive public relay URL from VESK_DOMAIN=" + host +
                                                              " and VESK_BASE_PATH=" + config.base_path));
  return url;
}

std::string profile_content(const config::Config& config) {
  std::string out = "{\"name\":";
  pn::append_json_string(out, config.service_address());
  if (config.base_path == "/") {
    out += ",\"nip05\":";
    pn::append_json_string(out, "_@" + trimmed_host(config));
  }
  out += ",\"bot\":true}";
  return out;
}

platform::Result<RelayIdentityEvents> build(const config::Config& config) {
  VESK_TRY(auto keys, config.relay_owner_keys());
  VESK_TRY(auto url, public_relay_url(config));
  const pn::Timestamp now = pn::now();
  auto profile = pn::EventBuilder(kProfileKind, profile_content(config)).created_at(now).sign(keys);
  if (!profile) return platform::fail(std::move(profile).error().context("sign relay-owner kind-0 profile"));
  auto relays = pn::EventBuilder(kRelayListKind, "").tag(pn::Tag{"r", url}).created_at(now).sign(keys);
  if (!relays) return platform::fail(std::move(relays).error().context("sign relay-owner kind-10002 relay list"));
  return RelayIdentityEvents{std::move(*profile), std::move(*relays)};
}

asio::awaitable<platform::Result<bool>> seed_local_event(platform::relay::Relay& relay, lifecycle::DeletionGate* gate,
                                                         const pn::Event& event, std::string_view provenance) {
  const std::string kind = kind_text(event.kind);
  if (gate) {
    auto admitted = co_await gate->admits(event);
    if (!admitted || !*admitted) {
      VESK_LOG_WARN(kTarget, "Relay-owner identity event is tombstoned by a deletion request; not seeding",
                    field("kind", event.kind), field("provenance", provenance));
      co_return false;
    }
  }
  auto saved = co_await relay.add_event(event);
  if (!saved)
    co_return platform::fail(
        platform::Error(saved.error().message, platform::ErrorKind::Other).context("store relay-owner kind " + kind));
  auto reason = saved->rejected_reason();
  if (!reason || *reason == corvex::RejectedReason::Duplicate) {
    VESK_LOG_INFO(kTarget, "Seeded relay-owner identity event locally", field("kind", event.kind),
                  field("event_id", event.id.hex()), field("author", event.pubkey.hex()),
                  field("provenance", provenance));
    co_return true;
  }
  if (*reason == corvex::RejectedReason::Replaced) {
    VESK_LOG_INFO(kTarget, "Local database already holds a newer relay-owner identity of this kind",
                  field("kind", event.kind), field("event_id", event.id.hex()), field("provenance", provenance));
    co_return false;
  }
  VESK_LOG_WARN(kTarget, "Local database rejected relay-owner identity event; continuing", field("kind", event.kind),
                field("event_id", event.id.hex()), field("reason", corvex::debug_name(*reason)),
                field("provenance", provenance));
  co_return false;
}

asio::awaitable<platform::Result<IdentityPublicationPlan>> prepare(const config::Config& config,
                                                                   platform::relay::Relay& relay,
                                                                   corvex::Corvex& database,
                                                                   lifecycle::DeletionGate* gate,
                                                                   RelayIdentityEvents events) {
  const bool user_index_usable = user_index_relays_usable(config);
  IdentityPublicationPlan plan;
  for (pn::Event* e : {&events.profile, &events.relay_list}) {
    const std::string kind = kind_text(e->kind);
    pn::Filter filter;
    filter.authors = std::set<pn::PublicKey>{e->pubkey};
    filter.kinds = std::set<pn::Kind>{e->kind};
    filter.limit = 1;
    auto found = co_await database.query(std::move(filter));
    if (!found) co_return platform::fail(found.error().to_platform().context("query stored relay-owner kind " + kind));
    if (!found->empty()) {
      const pn::Event& stored = found->front();
      VESK_LOG_INFO(kTarget, "Relay-owner identity already stored; keeping the existing event",
                    field("kind", stored.kind), field("event_id", stored.id.hex()));
      plan.stored.push_back(stored);
      continue;
    }
    if (user_index_usable) {
      plan.pending.push_back(std::move(*e));
      continue;
    }
    auto seeded = co_await seed_local_event(relay, gate, *e, kProvenanceGenerated);
    if (!seeded) co_return platform::fail(std::move(seeded).error().context("seed relay-owner kind " + kind + " locally"));
  }
  co_return plan;
}

bool user_index_relays_usable(const config::Config& config) {
  if (config.private_mode) return false;
  for (const auto& entry : config.parse_user_index_relays())
    if (pn::RelayUrl::parse(entry)) return true;
  return false;
}

std::optional<pn::Event> newest_owner_event_of_kind(const std::vector<pn::Event>& events, const pn::PublicKey& owner,
                                                    pn::Kind kind) {
  const pn::Event* best = nullptr;
  for (const auto& e : events) {
    if (e.pubkey != owner || e.kind != kind || !e.verify()) continue;
    if (!best || e.created_at > best->created_at || (e.created_at == best->created_at && e.id < best->id)) best = &e;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace vesk::nostr::relay_identity
