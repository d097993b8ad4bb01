#pragma once
// Whether a relay URL that someone published in a relay list may become a
// sync target: it must pass the outbound guard, must not be an onion
// service, and must not have the shape of a generated or junk relay
// address (a 64-hex path segment, the host repeated in the path, a path of
// generated-relay words).
#include <optional>
#include <string>
#include <string_view>

#include "platform/nostr/relay_url.hpp"
#include "src/outbound/policy.hpp"

namespace vesk::sync::target_hygiene {

// Longest raw URL text accepted, in bytes.
inline constexpr std::size_t kMaxRelayUrlBytes = 2048;

// Why the URL is refused; none when it is acceptable. `raw` is the text as
// the relay list carries it, `url` that text parsed.
std::optional<std::string> rejection_reason(std::string_view raw, const platform::nostr::RelayUrl& url,
                                            const outbound::OutboundTargetPolicy& policy);
// rejection_reason gives none; a refusal is logged at debug level.
bool accepts(std::string_view raw, const platform::nostr::RelayUrl& url, const outbound::OutboundTargetPolicy& policy);

// The last non-empty segment is one to three generated-relay words joined
// by "-" (ASCII case ignored).
bool matches_generated_relay_words(std::string_view last_segment);

}  // namespace vesk::sync::target_hygiene
