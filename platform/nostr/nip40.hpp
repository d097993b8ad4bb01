#pragma once
// NIP-40 expiration.
#include <optional>

#include "platform/nostr/event.hpp"

namespace platform::nostr {

// The time of the event's first "expiration" tag, when its value is a plain
// decimal number of seconds that fits 64 bits; otherwise none.
std::optional<Timestamp> expiration(const Event& e);

// True when the event carries an expiration strictly before now (an
// expiration equal to now has not yet passed).
bool is_expired(const Event& e, Timestamp now);

}  // namespace platform::nostr
