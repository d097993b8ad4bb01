#include "platform/negentropy/item.hpp"

#include <algorithm>

#include "platform/base/encoding.hpp"

namespace platform::negentropy {

Result<Id> parse_id(std::string_view id_hex) {
  Id id{};
  if (id_hex.size() != 64 || !hex_decode_into(id_hex, id)) {
    return fail("event id must be 64 hexadecimal digits", ErrorKind::InvalidInput);
  }
  return id;
}

Result<Item> make_item(std::uint64_t created_at, std::string_view id_hex) {
  VESK_TRY(Id id, parse_id(id_hex));
  return Item{created_at, id};
}

std::string id_hex(const Id& id) { return hex_encode(id); }

std::vector<platform::nostr::EventId> event_ids(const std::vector<Id>& ids) {
  std::vector<platform::nostr::EventId> out;
  out.reserve(ids.size());
  for (const Id& id : ids) out.emplace_back(id);
  return out;
}

void normalize(std::vector<Item>& items) {
  // Stores list newest first: turned round, that is sorted or nearly so.
  if (items.size() > 1 && items.back() < items.front()) std::reverse(items.begin(), items.end());
  if (!std::is_sorted(items.begin(), items.end())) {
    // Equal times come by id ascending from a store, so after the turn only
    // runs of equal times are out of order.
    for (auto run = items.begin(); run != items.end();) {
      auto end = std::find_if(run, items.end(), [&](const Item& i) { return i.created_at != run->created_at; });
      std::sort(run, end);
      run = end;
    }
    if (!std::is_sorted(items.begin(), items.end())) std::sort(items.begin(), items.end());
  }
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

Bound Bound::between(const Item& prev, const Item& next) {
  if (prev.created_at != next.created_at) return Bound{next.created_at, 0, {}};
  std::size_t shared = 0;
  while (shared < 32 && prev.id[shared] == next.id[shared]) ++shared;
  Bound b{next.created_at, static_cast<std::uint8_t>(std::min<std::size_t>(shared + 1, 32)), {}};
  std::copy_n(next.id.begin(), b.prefix_len, b.prefix.begin());
  return b;
}

}  // namespace platform::negentropy
