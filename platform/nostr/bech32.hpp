#pragma once
// Bech32 (BIP-173, not bech32m) with the longer data part that NIP-19's
// TLV forms need.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::nostr::bech32 {

struct Decoded {
  std::string hrp;                  // lower case
  std::vector<std::uint8_t> data;   // 8-bit bytes, padding removed
};

// Longest text accepted by decode.
inline constexpr std::size_t kMaxLength = 5000;

std::string encode(std::string_view hrp, std::span<const std::uint8_t> data);
// Accepts all-lower or all-upper text; fails on mixed case, a bad checksum,
// characters outside the alphabet, or non-zero padding bits.
Result<Decoded> decode(std::string_view text);

}  // namespace platform::nostr::bech32
