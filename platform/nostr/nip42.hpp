#pragma once
// NIP-42 client authentication events (kind 22242).
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/relay_url.hpp"

namespace platform::nostr {

// Kind 22242, empty content, tags ["relay", url] then ["challenge", challenge].
EventBuilder auth_event_builder(const RelayUrl& relay, std::string_view challenge);
Result<Event> build_auth_event(const Keys& keys, const RelayUrl& relay, std::string_view challenge);

// True when the event is kind 22242, its first "relay" tag parses as a relay
// URL equal to relay, and its first "challenge" tag equals challenge. The id
// and signature are checked separately (Event::verify).
bool is_valid_auth_event(const Event& e, const RelayUrl& relay, std::string_view challenge);

}  // namespace platform::nostr
