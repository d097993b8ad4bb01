#pragma once
// The elements that negentropy reconciles: (created_at, 32-byte event id)
// pairs, ordered by time and then by id bytes.
#include <array>
#include <compare>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/nostr/types.hpp"

namespace platform::negentropy {

using Id = std::array<std::uint8_t, 32>;

struct Item {
  std::uint64_t created_at = 0;
  Id id{};

  friend auto operator<=>(const Item&, const Item&) = default;
};

// Builds an item from an event id in hexadecimal (64 digits, either case).
Result<Item> make_item(std::uint64_t created_at, std::string_view id_hex);
Result<Id> parse_id(std::string_view id_hex);
std::string id_hex(const Id& id);

inline Item make_item(platform::nostr::Timestamp created_at, const platform::nostr::EventId& id) {
  return Item{created_at, id.bytes};
}
inline platform::nostr::EventId event_id(const Id& id) { return platform::nostr::EventId(id); }
std::vector<platform::nostr::EventId> event_ids(const std::vector<Id>& ids);

// Sorts ascending and drops exact duplicates, which would otherwise count
// twice in every fingerprint. Cheap when the items are already sorted.
void normalize(std::vector<Item>& items);

// The timestamp that stands for "no upper limit" in a range bound.
inline constexpr std::uint64_t kInfinity = std::numeric_limits<std::uint64_t>::max();

// The upper end of a range: every item below it is in the range. The id
// prefix is zero-padded to 32 bytes for comparison; `prefix_len` is how many
// of its bytes go on the wire.
struct Bound {
  std::uint64_t timestamp = 0;
  std::uint8_t prefix_len = 0;
  Id prefix{};

  static Bound infinity() { return Bound{kInfinity, 0, {}}; }
  // A bound that admits everything strictly before `item`.
  static Bound at(const Item& item) { return Bound{item.created_at, 32, item.id}; }
  // The shortest bound b with prev < b <= next (prev < next).
  static Bound between(const Item& prev, const Item& next);
};

// Bounds compare by timestamp, then by zero-padded prefix.
inline bool bound_less(const Bound& a, const Bound& b) {
  if (a.timestamp != b.timestamp) return a.timestamp < b.timestamp;
  return a.prefix < b.prefix;
}

// True when the item lies below the bound.
inline bool below(const Item& item, const Bound& bound) {
  if (item.created_at != bound.timestamp) return item.created_at < bound.timestamp;
  return item.id < bound.prefix;
}

}  // namespace platform::negentropy
