#pragma once
// The fixed-size values of the protocol: event ids, x-only public keys,
// secret keys and signatures, plus the scalar types of an event.
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/encoding.hpp"
#include "platform/base/error.hpp"

namespace platform::nostr {

using Kind = std::uint16_t;
// Unix seconds.
using Timestamp = std::uint64_t;

// N bytes with hex text, byte-wise ordering and hashing. Tag keeps the
// different 32-byte values apart in the type system.
template <std::size_t N, class Tag>
struct FixedBytes {
  static constexpr std::size_t size = N;
  std::array<std::uint8_t, N> bytes{};

  FixedBytes() = default;
  explicit FixedBytes(const std::array<std::uint8_t, N>& b) : bytes(b) {}

  // Exactly 2*N hex digits; upper case is accepted.
  static Result<FixedBytes> from_hex(std::string_view text) {
    FixedBytes out;
    if (text.size() != 2 * N) {
      return fail("expected " + std::to_string(2 * N) + " hex characters, got " +
                      std::to_string(text.size()),
                  ErrorKind::InvalidInput);
    }
    if (!hex_decode_into(text, out.bytes)) return fail("invalid hex character", ErrorKind::InvalidInput);
    return out;
  }
  static FixedBytes from_bytes(const std::uint8_t* p) {
    FixedBytes out;
    std::memcpy(out.bytes.data(), p, N);
    return out;
  }

  std::string hex() const { return hex_encode(bytes); }
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }

  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;
  friend auto operator<=>(const FixedBytes& a, const FixedBytes& b) {
    int c = std::memcmp(a.bytes.data(), b.bytes.data(), N);
    return c < 0 ? std::strong_ordering::less
                 : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
};

struct EventIdTag {};
struct PublicKeyTag {};
struct SignatureTag {};

// SHA-256 of the canonical serialisation of an event.
using EventId = FixedBytes<32, EventIdTag>;
// BIP-340 x-only public key.
using PublicKey = FixedBytes<32, PublicKeyTag>;
// BIP-340 Schnorr signature.
using Signature = FixedBytes<64, SignatureTag>;

// A secret key. It has no hex() on purpose, so that it is never printed by
// accident; to_secret_hex() is for the few places that must write it out.
class SecretKey {
 public:
  SecretKey() = default;
  static Result<SecretKey> from_hex(std::string_view text);
  // Fails unless the bytes are a valid secp256k1 secret (nonzero, below n).
  static Result<SecretKey> from_bytes(const std::array<std::uint8_t, 32>& bytes);
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::string to_secret_hex() const { return hex_encode(bytes_); }
  friend bool operator==(const SecretKey&, const SecretKey&) = default;
  ~SecretKey();
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

}  // namespace platform::nostr

template <std::size_t N, class Tag>
struct std::hash<platform::nostr::FixedBytes<N, Tag>> {
  std::size_t operator()(const platform::nostr::FixedBytes<N, Tag>& v) const noexcept {
    // The bytes are hash outputs or curve points: any 8 of them are uniform.
    // Mixed with a per-process seed so that peers cannot aim at buckets.
    std::uint64_t x;
    std::memcpy(&x, v.bytes.data(), sizeof x);
    return static_cast<std::size_t>((x ^ seed()) * 0x9E3779B97F4A7C15ull);
  }
  static std::uint64_t seed() noexcept {
    static const std::uint64_t s = [] {
      std::uint64_t r;
      platform::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
      return r;
    }();
    return s;
  }
};
