#pragma once
// NIP-62 requests to vanish (kind 62).
#include <optional>

#include "platform/nostr/event.hpp"
#include "platform/nostr/relay_url.hpp"

namespace platform::nostr {

// The "relay" tag value that addresses every relay.
inline constexpr std::string_view kAllRelays = "ALL_RELAYS";

// True when some "relay" tag names relay (as a parsed relay URL) or holds
// "ALL_RELAYS". Without a relay URL only "ALL_RELAYS" passes.
bool vanish_request_targets(const Tags& tags, const std::optional<RelayUrl>& relay);
// The same for an event, which must also be of kind 62.
bool is_vanish_request_for(const Event& e, const std::optional<RelayUrl>& relay);

}  // namespace platform::nostr
