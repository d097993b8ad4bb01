#pragma once
// Tag look-ups, the `d` identifier, coordinates and the parsing of `e` and
// `a` tag values.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"

namespace platform::nostr {

// The second element of the first tag whose name is exactly name. A first
// matching tag without a second element gives nothing (later tags of that
// name are not consulted).
std::optional<std::string_view> first_tag_value(const Tags& tags, std::string_view name);

// The value of the event's first `d` tag; absent when it has none or that
// tag has no value.
std::optional<std::string_view> identifier(const Event& e);

// kind:pubkey-hex:identifier
struct Coordinate {
  Kind kind = 0;
  PublicKey pubkey;
  std::string identifier;

  // "kind:pubkey:identifier"; the identifier may itself contain ':'.
  // "kind:pubkey" (no identifier) is read as an empty identifier.
  static Result<Coordinate> parse(std::string_view text);
  // Always three parts: "kind:pubkey-hex:identifier".
  std::string to_string() const;

  friend bool operator==(const Coordinate&, const Coordinate&) = default;
  friend auto operator<=>(const Coordinate&, const Coordinate&) = default;
};

// The coordinate of a replaceable or addressable event: its kind, author and
// first `d` value (empty when it has none). Other kinds have none.
std::optional<Coordinate> coordinate(const Event& e);

// An `e` tag value: 64 hex digits (either case).
Result<EventId> parse_event_id_tag(std::string_view value);
// The ids of the tags named exactly "e" whose value parses, in tag order.
std::vector<EventId> event_id_tags(const Tags& tags);
// The coordinates of the tags named exactly "a" whose value parses.
std::vector<Coordinate> coordinate_tags(const Tags& tags);

}  // namespace platform::nostr

template <>
struct std::hash<platform::nostr::Coordinate> {
  std::size_t operator()(const platform::nostr::Coordinate& c) const noexcept {
    std::size_t h = std::hash<platform::nostr::PublicKey>{}(c.pubkey);
    h ^= std::hash<std::string>{}(c.identifier) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    return h ^ c.kind;
  }
};
