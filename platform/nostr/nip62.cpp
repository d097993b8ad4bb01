#include "platform/nostr/nip62.hpp"

#include "platform/nostr/kinds.hpp"

namespace platform::nostr {

bool vanish_request_targets(const Tags& tags, const std::optional<RelayUrl>& relay) {
  for (const auto& t : tags) {
    if (t.size() < 2 || t[0] != "relay") continue;
    if (t[1] == kAllRelays) return true;
    if (relay) {
      auto u = RelayUrl::parse(t[1]);
      if (u && *u == *relay) return true;
    }
  }
  return false;
}

bool is_vanish_request_for(const Event& e, const std::optional<RelayUrl>& relay) {
  return e.kind == kinds::kRequestToVanish && vanish_request_targets(e.tags, relay);
}

}  // namespace platform::nostr
