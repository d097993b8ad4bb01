#include "platform/nostr/nip40.hpp"

#include <charconv>

#include "platform/nostr/tags.hpp"

namespace platform::nostr {

std::optional<Timestamp> expiration(const Event& e) {
  auto v = first_tag_value(e.tags, "expiration");
  if (!v || v->empty()) return std::nullopt;
  Timestamp t = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), t);
  if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
  return t;
}

bool is_expired(const Event& e, Timestamp now) {
  auto t = expiration(e);
  return t && *t < now;
}

}  // namespace platform::nostr
