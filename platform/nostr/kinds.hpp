#pragma once
// Kind classes of NIP-01 and the kind numbers the protocol layer itself uses.
#include "platform/nostr/types.hpp"

namespace platform::nostr {

namespace kinds {
inline constexpr Kind kMetadata = 0;
inline constexpr Kind kTextNote = 1;
inline constexpr Kind kContactList = 3;
inline constexpr Kind kDeletion = 5;
inline constexpr Kind kChannelMetadata = 41;
inline constexpr Kind kRequestToVanish = 62;
inline constexpr Kind kGiftWrap = 1059;
inline constexpr Kind kRelayList = 10002;
inline constexpr Kind kClientAuth = 22242;
inline constexpr Kind kHttpAuth = 27235;
}  // namespace kinds

constexpr bool is_ephemeral(Kind k) { return k >= 20000 && k < 30000; }
constexpr bool is_replaceable(Kind k) { return k == 0 || k == 3 || k == 41 || (k >= 10000 && k < 20000); }
constexpr bool is_addressable(Kind k) { return k >= 30000 && k < 40000; }
constexpr bool is_regular(Kind k) { return !is_ephemeral(k) && !is_replaceable(k) && !is_addressable(k); }
// A deletion request (NIP-09) or a request to vanish (NIP-62).
constexpr bool is_request_kind(Kind k) { return k == kinds::kDeletion || k == kinds::kRequestToVanish; }

}  // namespace platform::nostr
