#pragma once
// Keys, event ids and hex texts made of one repeated digit, so that the
// purgatory tests can tell them apart at a glance.
#include <string>

#include "platform/nostr/types.hpp"

namespace vesk::purgatory::test_ids {

inline platform::nostr::PublicKey key(char c) { return *platform::nostr::PublicKey::from_hex(std::string(64, c)); }
inline platform::nostr::EventId id(char c) { return *platform::nostr::EventId::from_hex(std::string(64, c)); }
inline std::string hex(char c) { return std::string(64, c); }

}  // namespace vesk::purgatory::test_ids
