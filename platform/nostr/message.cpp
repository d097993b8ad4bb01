#include "platform/nostr/message.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <charconv>

#include "platform/nostr/event_reader.hpp"
#include "platform/nostr/json_text.hpp"

namespace platform::nostr {

namespace bj = boost::json;

namespace {
Error bad(std::string msg) { return Error(std::move(msg), ErrorKind::InvalidInput); }

std::string_view sv(const bj::string& s) { return std::string_view(s.data(), s.size()); }

Result<bj::value> parse_array(std::string_view text, bj::storage_ptr sp) {
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec, std::move(sp));
  if (ec) return fail(bad("malformed JSON: " + ec.message()));
  if (!v.is_array()) return fail(bad("message is not a JSON array"));
  if (v.get_array().empty() || !v.get_array()[0].is_string())
    return fail(bad("message has no type"));
  return v;
}

Result<std::string> subscription_id(const bj::array& a, std::string_view type) {
  if (a.size() < 2 || !a[1].is_string())
    return fail(bad(std::string(type) + ": subscription id must be a string"));
  auto id = sv(a[1].get_string());
  if (id.empty()) return fail(bad(std::string(type) + ": subscription id is empty"));
  if (id.size() > kMaxSubscriptionIdLength)
    return fail(bad(std::string(type) + ": subscription id is longer than " +
                    std::to_string(kMaxSubscriptionIdLength) + " characters"));
  return std::string(id);
}

Result<std::string> string_at(const bj::array& a, std::size_t i, std::string_view type, std::string_view what) {
  if (a.size() <= i || !a[i].is_string())
    return fail(bad(std::string(type) + ": " + std::string(what) + " must be a string"));
  return std::string(sv(a[i].get_string()));
}

Result<std::vector<Filter>> filters_from(const bj::array& a, std::string_view type) {
  std::vector<Filter> out;
  out.reserve(a.size() - 2);
  for (std::size_t i = 2; i < a.size(); ++i) {
    auto f = Filter::from_json(a[i]);
    if (!f) return fail(std::move(f).error().context(std::string(type) + ": filter " + std::to_string(i - 2)));
    out.push_back(std::move(*f));
  }
  return out;
}

Result<Event> event_at(const bj::array& a, std::size_t i, std::string_view type) {
  if (a.size() <= i) return fail(bad(std::string(type) + ": missing event"));
  auto e = Event::from_json(a[i]);
  if (!e) return fail(std::move(e).error().context(std::string(type) + ": invalid event"));
  return e;
}

void exact_size(const bj::array& a, std::size_t n, std::string_view type, Result<void>& r) {
  if (a.size() != n)
    r = fail(bad(std::string(type) + ": expected " + std::to_string(n) + " elements, got " + std::to_string(a.size())));
}

// Writer helpers.
struct Out {
  std::string s;
  explicit Out(std::string_view type) {
    s.reserve(64);
    s += "[\"";
    s += type;
    s += '"';
  }
  Out& str(std::string_view v) {
    s.push_back(',');
    append_json_string(s, v);
    return *this;
  }
  Out& raw(std::string_view v) {
    s.push_back(',');
    s += v;
    return *this;
  }
  std::string done() {
    s.push_back(']');
    return std::move(s);
  }
};

std::string with_filters(std::string_view type, std::string_view id, const std::vector<Filter>& filters) {
  Out o(type);
  o.str(id);
  for (const auto& f : filters) {
    o.s.push_back(',');
    f.append_json(o.s);
  }
  return o.done();
}
}  // namespace

namespace {
bool json_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// For ["<type>", "<plain id>", {event}] or ["<type>", {event}] (the messages
// that carry events, on the ingest path): the event's text, found without
// parsing the message as a document. The subscription id, when asked for,
// must be a string without escapes. Anything else gives nothing and the
// caller parses the message as a document.
std::optional<std::string_view> event_text(std::string_view text, std::string_view type, std::string_view* sub) {
  std::size_t i = 0;
  auto skip = [&] {
    while (i < text.size() && json_ws(text[i])) ++i;
  };
  skip();
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  skip();
  if (text.substr(i, type.size() + 2) != "\"" + std::string(type) + "\"") return std::nullopt;
  i += type.size() + 2;
  skip();
  if (i >= text.size() || text[i] != ',') return std::nullopt;
  ++i;
  skip();
  if (sub) {
    if (i >= text.size() || text[i] != '"') return std::nullopt;
    auto close = text.find('"', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    auto id = text.substr(i + 1, close - i - 1);
    for (char c : id)
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
        return std::nullopt;
    *sub = id;
    i = close + 1;
    skip();
    if (i >= text.size() || text[i] != ',') return std::nullopt;
    ++i;
  }
  std::size_t end = text.size();
  while (end > i && json_ws(text[end - 1])) --end;
  if (end == i || text[end - 1] != ']') return std::nullopt;
  --end;
  // The direct reader refuses anything after the object, such as a third
  // element, so what it accepts is exactly one event.
  return text.substr(i, end - i);
}
}  // namespace

std::optional<Event> read_event_message(std::string_view text) {
  auto inner = event_text(text, "EVENT", nullptr);
  if (!inner) return std::nullopt;
  auto e = detail::read_event_direct(*inner);
  if (!e || !*e) return std::nullopt;
  return std::move(**e);
}

Result<ClientMessage> parse_client_message(std::string_view text) {
  if (auto e = read_event_message(text)) return ClientEvent{std::move(*e)};
  unsigned char buf[8192];
  bj::monotonic_resource mr(buf, sizeof buf);
  VESK_TRY(auto v, parse_array(text, &mr));
  const auto& a = v.get_array();
  auto type = sv(a[0].get_string());
  Result<void> shape;
  if (type == "EVENT") {
    exact_size(a, 2, type, shape);
    VESK_TRY_VOID(shape);
    VESK_TRY(auto e, event_at(a, 1, type));
    return ClientEvent{std::move(e)};
  }
  if (type == "REQ" || type == "COUNT") {
    VESK_TRY(auto id, subscription_id(a, type));
    VESK_TRY(auto fs, filters_from(a, type));
    if (type == "REQ") return ClientReq{std::move(id), std::move(fs)};
    return ClientCount{std::move(id), std::move(fs)};
  }
  if (type == "CLOSE") {
    exact_size(a, 2, type, shape);
    VESK_TRY_VOID(shape);
    VESK_TRY(auto id, subscription_id(a, type));
    return ClientClose{std::move(id)};
  }
  if (type == "AUTH") {
    exact_size(a, 2, type, shape);
    VESK_TRY_VOID(shape);
    VESK_TRY(auto e, event_at(a, 1, type));
    return ClientAuth{std::move(e)};
  }
  if (type == "NEG-OPEN") {
    exact_size(a, 4, type, shape);
    VESK_TRY_VOID(shape);
    VESK_TRY(auto id, subscription_id(a, type));
    auto f = Filter::from_json(a[2]);
    if (!f) return fail(std::move(f).error().context("NEG-OPEN: filter"));
    VESK_TRY(auto msg, string_at(a, 3, type, "initial message"));
    return ClientNegOpen{std::move(id), std::move(*f), std::move(msg)};
  }
  if (type == "NEG-MSG") {
    exact_size(a, 3, type, shape);
    VESK_TRY_VOID(shape);
    VESK_TRY(auto id, subscription_id(a, type));
    VESK_TRY(auto msg, string_at(a, 2, type, "message"));
    return ClientNegMsg{std::move(id), std::move(msg)};
  }
  if (type == "NEG-CLOSE") {
    exact_size(a, 2, type, shape);
    VESK_TRY_VOID(shape);
    VESK_TRY(auto id, subscription_id(a, type));
    return ClientNegClose{std::move(id)};
  }
  return fail(bad("unknown message type \"" + std::string(type.substr(0, 32)) + "\""));
}

ClientMessageHint hint_client_message(std::string_view text) {
  ClientMessageHint h;
  boost::system::error_code ec;
  bj::value v = bj::parse(text, ec);
  if (ec || !v.is_array() || v.get_array().empty() || !v.get_array()[0].is_string()) return h;
  const auto& a = v.get_array();
  h.type = std::string(sv(a[0].get_string()));
  if (a.size() < 2) return h;
  if (h.type == "EVENT" || h.type == "AUTH") {
    if (a[1].is_object()) {
      auto it = a[1].get_object().find("id");
      if (it != a[1].get_object().end() && it->value().is_string()) {
        auto id = EventId::from_hex(sv(it->value().get_string()));
        if (id) h.event_id = *id;
      }
    }
  } else if (a[1].is_string()) {
    auto id = sv(a[1].get_string());
    if (!id.empty() && id.size() <= kMaxSubscriptionIdLength) h.subscription_id = std::string(id);
  }
  return h;
}

std::string client_event(const Event& e) {
  Out o("EVENT");
  o.s.push_back(',');
  e.append_json(o.s);
  return o.done();
}
std::string client_req(std::string_view id, const std::vector<Filter>& filters) { return with_filters("REQ", id, filters); }
std::string client_count(std::string_view id, const std::vector<Filter>& filters) {
  return with_filters("COUNT", id, filters);
}
std::string client_close(std::string_view id) { return Out("CLOSE").str(id).done(); }
std::string client_auth(const Event& e) {
  Out o("AUTH");
  o.s.push_back(',');
  e.append_json(o.s);
  return o.done();
}
std::string client_neg_open(std::string_view id, const Filter& filter, std::string_view message_hex) {
  Out o("NEG-OPEN");
  o.str(id);
  o.s.push_back(',');
  filter.append_json(o.s);
  return o.str(message_hex).done();
}
std::string client_neg_msg(std::string_view id, std::string_view message_hex) {
  return Out("NEG-MSG").str(id).str(message_hex).done();
}
std::string client_neg_close(std::string_view id) { return Out("NEG-CLOSE").str(id).done(); }

std::string relay_event(std::string_view id, const Event& e) {
  Out o("EVENT");
  o.s.reserve(16 + id.size() + e.json_size());
  o.str(id);
  o.s.push_back(',');
  e.append_json(o.s);
  return o.done();
}
std::string relay_event_json(std::string_view id, std::string_view event_json) {
  return Out("EVENT").str(id).raw(event_json).done();
}
std::string relay_ok(const EventId& id, bool accepted, std::string_view message) {
  return Out("OK").str(id.hex()).raw(accepted ? "true" : "false").str(message).done();
}
std::string relay_eose(std::string_view id) { return Out("EOSE").str(id).done(); }
std::string relay_closed(std::string_view id, std::string_view message) { return Out("CLOSED").str(id).str(message).done(); }
std::string relay_notice(std::string_view message) { return Out("NOTICE").str(message).done(); }
std::string relay_auth(std::string_view challenge) { return Out("AUTH").str(challenge).done(); }
std::string relay_count(std::string_view id, std::uint64_t count, std::optional<bool> approximate) {
  std::string body = "{\"count\":" + std::to_string(count);
  if (approximate) body += *approximate ? ",\"approximate\":true" : ",\"approximate\":false";
  body += '}';
  return Out("COUNT").str(id).raw(body).done();
}
std::string relay_neg_msg(std::string_view id, std::string_view message_hex) {
  return Out("NEG-MSG").str(id).str(message_hex).done();
}
std::string relay_neg_err(std::string_view id, std::string_view reason) { return Out("NEG-ERR").str(id).str(reason).done(); }

Result<RelayMessage> parse_relay_message(std::string_view text) {
  std::string_view plain_sub;
  if (auto inner = event_text(text, "EVENT", &plain_sub)) {
    if (auto e = detail::read_event_direct(*inner); e && *e)
      return RelayEvent{std::string(plain_sub), std::move(**e)};
  }
  unsigned char buf[8192];
  bj::monotonic_resource mr(buf, sizeof buf);
  VESK_TRY(auto v, parse_array(text, &mr));
  const auto& a = v.get_array();
  auto type = sv(a[0].get_string());
  // A relay's subscription ids are ours, so only their type is checked.
  auto sub = [&]() { return string_at(a, 1, type, "subscription id"); };
  if (type == "EVENT") {
    VESK_TRY(auto id, sub());
    VESK_TRY(auto e, event_at(a, 2, type));
    return RelayEvent{std::move(id), std::move(e)};
  }
  if (type == "OK") {
    VESK_TRY(auto idtext, string_at(a, 1, type, "event id"));
    auto id = EventId::from_hex(idtext);
    if (!id) return fail(std::move(id).error().context("OK: invalid event id"));
    if (a.size() < 3 || !a[2].is_bool()) return fail(bad("OK: status must be a boolean"));
    std::string msg;
    if (a.size() > 3) {
      VESK_TRY(msg, string_at(a, 3, type, "message"));
    }
    return RelayOk{*id, a[2].get_bool(), std::move(msg)};
  }
  if (type == "EOSE") {
    VESK_TRY(auto id, sub());
    return RelayEose{std::move(id)};
  }
  if (type == "CLOSED") {
    VESK_TRY(auto id, sub());
    std::string msg;
    if (a.size() > 2) {
      VESK_TRY(msg, string_at(a, 2, type, "message"));
    }
    return RelayClosed{std::move(id), std::move(msg)};
  }
  if (type == "NOTICE") {
    VESK_TRY(auto msg, string_at(a, 1, type, "message"));
    return RelayNotice{std::move(msg)};
  }
  if (type == "AUTH") {
    VESK_TRY(auto c, string_at(a, 1, type, "challenge"));
    return RelayAuth{std::move(c)};
  }
  if (type == "COUNT") {
    VESK_TRY(auto id, sub());
    if (a.size() < 3 || !a[2].is_object()) return fail(bad("COUNT: missing count object"));
    const auto& o = a[2].get_object();
    auto it = o.find("count");
    if (it == o.end()) return fail(bad("COUNT: missing count"));
    RelayCount c{std::move(id), 0, std::nullopt};
    if (it->value().is_uint64()) {
      c.count = it->value().get_uint64();
    } else if (it->value().is_int64() && it->value().get_int64() >= 0) {
      c.count = static_cast<std::uint64_t>(it->value().get_int64());
    } else {
      return fail(bad("COUNT: count must be a non-negative integer"));
    }
    auto ap = o.find("approximate");
    if (ap != o.end() && ap->value().is_bool()) c.approximate = ap->value().get_bool();
    return c;
  }
  if (type == "NEG-MSG") {
    VESK_TRY(auto id, sub());
    VESK_TRY(auto m, string_at(a, 2, type, "message"));
    return RelayNegMsg{std::move(id), std::move(m)};
  }
  if (type == "NEG-ERR") {
    VESK_TRY(auto id, sub());
    VESK_TRY(auto m, string_at(a, 2, type, "reason"));
    return RelayNegErr{std::move(id), std::move(m)};
  }
  return fail(bad("unknown message type \"" + std::string(type.substr(0, 32)) + "\""));
}

namespace {
struct Word {
  std::string_view text;
  MachineReadablePrefix::Code code;
};
constexpr Word kWords[] = {
    {"duplicate", MachineReadablePrefix::Code::Duplicate},
    {"pow", MachineReadablePrefix::Code::Pow},
    {"blocked", MachineReadablePrefix::Code::Blocked},
    {"rate-limited", MachineReadablePrefix::Code::RateLimited},
    {"invalid", MachineReadablePrefix::Code::Invalid},
    {"error", MachineReadablePrefix::Code::Error},
    {"unsupported", MachineReadablePrefix::Code::Unsupported},
    {"auth-required", MachineReadablePrefix::Code::AuthRequired},
    {"restricted", MachineReadablePrefix::Code::Restricted},
};

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
}  // namespace

MachineReadablePrefix MachineReadablePrefix::from_word(std::string_view word) {
  for (const auto& w : kWords)
    if (w.text == word) return MachineReadablePrefix(w.code);
  MachineReadablePrefix p(Code::Custom);
  p.custom_ = std::string(word);
  return p;
}

std::string_view MachineReadablePrefix::as_str() const {
  if (code_ == Code::Custom) return custom_;
  for (const auto& w : kWords)
    if (w.code == code_) return w.text;
  return custom_;
}

std::string join_prefixed(const MachineReadablePrefix& prefix, std::string_view message) {
  std::string out(prefix.as_str());
  out += ": ";
  out += message;
  return out;
}

PrefixedMessage split_prefixed(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return {std::nullopt, std::string(text)};
  auto word = text.substr(0, colon);
  for (char c : word)
    if (!word_char(c)) return {std::nullopt, std::string(text)};
  auto rest = text.substr(colon + 1);
  if (!rest.empty() && rest[0] != ' ') return {std::nullopt, std::string(text)};
  if (!rest.empty()) rest.remove_prefix(1);
  return {MachineReadablePrefix::from_word(word), std::string(rest)};
}

}  // namespace platform::nostr
