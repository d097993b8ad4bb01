#pragma once
// Fixed keys for the configuration tests.
#include <string>

#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip19.hpp"

namespace vesk::config::testing {

inline std::string secret_hex(int n) {
  std::string hex(64, '0');
  hex[63] = static_cast<char>('0' + n);
  return hex;
}

inline std::string npub(int n) {
  return platform::nostr::encode_npub(platform::nostr::Keys::parse(secret_hex(n))->public_key());
}

inline std::string nsec(int n) {
  return platform::nostr::encode_nsec(platform::nostr::Keys::parse(secret_hex(n))->secret_key());
}

// The same npub with its last character changed, so the checksum fails.
inline std::string broken_npub(int n) {
  auto s = npub(n);
  s.back() = s.back() == 'q' ? 'p' : 'q';
  return s;
}

}  // namespace vesk::config::testing
