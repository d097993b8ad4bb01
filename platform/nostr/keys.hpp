#pragma once
// Key pairs: generation, parsing from hex or nsec, and BIP-340 signing.
#include <array>
#include <cstdint>
#include <string_view>

#include "platform/base/error.hpp"
#include "platform/nostr/types.hpp"

namespace platform::nostr {

class Keys {
 public:
  // A fresh key pair from the system's secure random source.
  static Keys generate();
  // 64 hex digits or an "nsec1..." text.
  static Result<Keys> parse(std::string_view text);
  static Result<Keys> from_secret(const SecretKey& secret);

  const PublicKey& public_key() const { return public_; }
  const SecretKey& secret_key() const { return secret_; }

  // BIP-340 signature of a 32-byte message, with fresh auxiliary randomness.
  Signature sign(const std::array<std::uint8_t, 32>& message) const;
  Signature sign(const EventId& id) const { return sign(id.bytes); }

  ~Keys();
  Keys(const Keys&) = default;
  Keys& operator=(const Keys&) = default;

 private:
  Keys() = default;
  SecretKey secret_;
  PublicKey public_;
  std::array<std::uint8_t, 96> keypair_{};  // secp256k1_keypair, opaque
};

// True when sig is a valid BIP-340 signature of message by key. A key that
// is not on the curve gives false.
bool verify_schnorr(const PublicKey& key, const std::array<std::uint8_t, 32>& message,
                    const Signature& sig);

// True when the 32 bytes are the x coordinate of a curve point.
bool is_valid_public_key(const PublicKey& key);

}  // namespace platform::nostr
