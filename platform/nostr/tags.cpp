#include "platform/nostr/tags.hpp"

#include <charconv>

#include "platform/nostr/kinds.hpp"

namespace platform::nostr {

std::optional<std::string_view> first_tag_value(const Tags& tags, std::string_view name) {
  for (const auto& t : tags) {
    if (!t.empty() && t[0] == name) {
      if (t.size() < 2) return std::nullopt;
      return std::string_view(t[1]);
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> identifier(const Event& e) { return first_tag_value(e.tags, "d"); }

Result<Coordinate> Coordinate::parse(std::string_view text) {
  auto c1 = text.find(':');
  if (c1 == std::string_view::npos)
    return fail("coordinate must be kind:pubkey:identifier", ErrorKind::InvalidInput);
  auto kind_text = text.substr(0, c1);
  auto rest = text.substr(c1 + 1);
  auto c2 = rest.find(':');
  auto key_text = rest.substr(0, c2);
  Coordinate c;
  unsigned long long k = 0;
  auto [p, ec] = std::from_chars(kind_text.data(), kind_text.data() + kind_text.size(), k);
  if (kind_text.empty() || ec != std::errc() || p != kind_text.data() + kind_text.size() || k > 65535)
    return fail("coordinate kind must be a number from 0 to 65535", ErrorKind::InvalidInput);
  c.kind = static_cast<Kind>(k);
  auto key = PublicKey::from_hex(key_text);
  if (!key) return fail(std::move(key).error().context("coordinate public key is invalid"));
  c.pubkey = *key;
  if (c2 != std::string_view::npos) c.identifier = std::string(rest.substr(c2 + 1));
  return c;
}

std::string Coordinate::to_string() const {
  return std::to_string(kind) + ":" + pubkey.hex() + ":" + identifier;
}

std::optional<Coordinate> coordinate(const Event& e) {
  if (!is_replaceable(e.kind) && !is_addressable(e.kind)) return std::nullopt;
  auto d = identifier(e);
  return Coordinate{e.kind, e.pubkey, d ? std::string(*d) : std::string()};
}

Result<EventId> parse_event_id_tag(std::string_view value) {
  auto id = EventId::from_hex(value);
  if (!id) return fail(std::move(id).error().context("invalid event id"));
  return id;
}

std::vector<EventId> event_id_tags(const Tags& tags) {
  std::vector<EventId> out;
  for (const auto& t : tags) {
    if (t.size() >= 2 && t[0] == "e") {
      if (auto id = parse_event_id_tag(t[1])) out.push_back(*id);
    }
  }
  return out;
}

std::vector<Coordinate> coordinate_tags(const Tags& tags) {
  std::vector<Coordinate> out;
  for (const auto& t : tags) {
    if (t.size() >= 2 && t[0] == "a") {
      if (auto c = Coordinate::parse(t[1])) out.push_back(std::move(*c));
    }
  }
  return out;
}

}  // namespace platform::nostr
