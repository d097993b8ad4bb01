#include "platform/pool/wire.hpp"

#include <boost/json.hpp>

#include "platform/base/json.hpp"

namespace platform::pool {

namespace bj = boost::json;

namespace {

Result<std::string> string_at(const bj::array& a, std::size_t i, std::string_view what) {
  if (i >= a.size() || !a[i].is_string())
    return fail("relay message " + std::string(what) + " lacks a string at position " + std::to_string(i),
                ErrorKind::Protocol);
  return std::string(a[i].get_string());
}

}  // namespace

std::string to_json(const ClientMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, pn::ClientReq>) return pn::client_req(m.subscription_id, m.filters);
        else if constexpr (std::is_same_v<M, pn::ClientCount>) return pn::client_count(m.subscription_id, m.filters);
        else if constexpr (std::is_same_v<M, pn::ClientClose>) return pn::client_close(m.subscription_id);
        else if constexpr (std::is_same_v<M, pn::ClientEvent>) return pn::client_event(m.event);
        else if constexpr (std::is_same_v<M, pn::ClientAuth>) return pn::client_auth(m.event);
        else if constexpr (std::is_same_v<M, pn::ClientNegOpen>)
          return pn::client_neg_open(m.subscription_id, m.filter, m.initial_message);
        else if constexpr (std::is_same_v<M, pn::ClientNegMsg>) return pn::client_neg_msg(m.subscription_id, m.message);
        else return pn::client_neg_close(m.subscription_id);
      },
      message);
}

std::string_view message_name(const ClientMessage& message) {
  return std::visit(
      [](const auto& m) -> std::string_view {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, pn::ClientReq>) return "REQ";
        else if constexpr (std::is_same_v<M, pn::ClientCount>) return "COUNT";
        else if constexpr (std::is_same_v<M, pn::ClientClose>) return "CLOSE";
        else if constexpr (std::is_same_v<M, pn::ClientEvent>) return "EVENT";
        else if constexpr (std::is_same_v<M, pn::ClientAuth>) return "AUTH";
        else if constexpr (std::is_same_v<M, pn::ClientNegOpen>) return "NEG-OPEN";
        else if constexpr (std::is_same_v<M, pn::ClientNegMsg>) return "NEG-MSG";
        else return "NEG-CLOSE";
      },
      message);
}

Result<std::optional<RelayMessage>> parse_relay_message(std::string_view text) {
  auto parsed = platform::json::parse(text);
  if (!parsed) return fail("relay message is not valid JSON: " + parsed.error().display(), ErrorKind::Protocol);
  if (!parsed->is_array() || parsed->get_array().empty() || !parsed->get_array()[0].is_string())
    return fail("relay message is not a JSON array headed by its type", ErrorKind::Protocol);
  const bj::array& a = parsed->get_array();
  const std::string_view type = a[0].get_string();

  if (type == "EVENT") {
    VESK_TRY(auto sub, string_at(a, 1, "EVENT"));
    if (a.size() < 3 || !a[2].is_object()) return fail("relay message EVENT lacks its event object", ErrorKind::Protocol);
    auto ev = pn::Event::from_json(a[2]);
    if (!ev) return fail("relay message EVENT carries an invalid event: " + ev.error().display(), ErrorKind::InvalidInput);
    return std::optional<RelayMessage>(RelayEvent{std::move(sub), std::make_shared<const pn::Event>(std::move(*ev))});
  }
  if (type == "OK") {
    VESK_TRY(auto id, string_at(a, 1, "OK"));
    if (a.size() < 3 || !a[2].is_bool()) return fail("relay message OK lacks its status flag", ErrorKind::Protocol);
    std::string msg;
    if (a.size() >= 4) {
      if (!a[3].is_string()) return fail("relay message OK has a message that is not a string", ErrorKind::Protocol);
      msg = std::string(a[3].get_string());
    }
    return std::optional<RelayMessage>(RelayOk{std::move(id), a[2].get_bool(), std::move(msg)});
  }
  if (type == "EOSE") {
    VESK_TRY(auto sub, string_at(a, 1, "EOSE"));
    return std::optional<RelayMessage>(RelayEose{std::move(sub)});
  }
  if (type == "CLOSED") {
    VESK_TRY(auto sub, string_at(a, 1, "CLOSED"));
    std::string msg;
    if (a.size() >= 3) {
      if (!a[2].is_string()) return fail("relay message CLOSED has a message that is not a string", ErrorKind::Protocol);
      msg = std::string(a[2].get_string());
    }
    return std::optional<RelayMessage>(RelayClosed{std::move(sub), std::move(msg)});
  }
  if (type == "NOTICE") {
    VESK_TRY(auto msg, string_at(a, 1, "NOTICE"));
    return std::optional<RelayMessage>(RelayNotice{std::move(msg)});
  }
  if (type == "AUTH") {
    VESK_TRY(auto challenge, string_at(a, 1, "AUTH"));
    return std::optional<RelayMessage>(RelayAuth{std::move(challenge)});
  }
  if (type == "COUNT") {
    VESK_TRY(auto sub, string_at(a, 1, "COUNT"));
    if (a.size() < 3 || !a[2].is_object()) return fail("relay message COUNT lacks its result object", ErrorKind::Protocol);
    const auto* c = a[2].get_object().if_contains("count");
    std::optional<std::uint64_t> n = c ? platform::json::as_u64(*c) : std::nullopt;
    if (!n) return fail("relay message COUNT lacks a count", ErrorKind::Protocol);
    return std::optional<RelayMessage>(RelayCount{std::move(sub), *n});
  }
  if (type == "NEG-MSG") {
    VESK_TRY(auto sub, string_at(a, 1, "NEG-MSG"));
    VESK_TRY(auto msg, string_at(a, 2, "NEG-MSG"));
    return std::optional<RelayMessage>(RelayNegMsg{std::move(sub), std::move(msg)});
  }
  if (type == "NEG-ERR") {
    VESK_TRY(auto sub, string_at(a, 1, "NEG-ERR"));
    std::string msg;
    if (a.size() >= 3 && a[2].is_string()) msg = std::string(a[2].get_string());
    return std::optional<RelayMessage>(RelayNegErr{std::move(sub), std::move(msg)});
  }
  return std::optional<RelayMessage>{};
}

bool is_auth_required_text(std::string_view message) {
  std::string lower(message);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("auth-required") != std::string::npos ||
         lower.find("authentication required") != std::string::npos;
}

}  // namespace platform::pool
