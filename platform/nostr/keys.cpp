#include "platform/nostr/keys.hpp"

#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>

#include "platform/base/encoding.hpp"
#include "platform/nostr/nip19.hpp"
#include "platform/nostr/secp.hpp"

namespace platform::nostr {

const secp256k1_context* secp_context() {
  static const secp256k1_context* ctx = [] {
    secp256k1_context* c = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    if (c == nullptr) std::abort();  // out of memory at start-up
    std::array<std::uint8_t, 32> seed;
    random_bytes(seed);
    // Randomisation cannot fail with a valid seed; a failure would only
    // leave the context unblinded, which is still correct.
    (void)!secp256k1_context_randomize(c, seed.data());
    OPENSSL_cleanse(seed.data(), seed.size());
    return c;
  }();
  return ctx;
}

SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

Result<SecretKey> SecretKey::from_bytes(const std::array<std::uint8_t, 32>& bytes) {
  if (!secp256k1_ec_seckey_verify(secp_context(), bytes.data()))
    return fail("secret key is out of range", ErrorKind::InvalidInput);
  SecretKey k;
  k.bytes_ = bytes;
  return k;
}

Result<SecretKey> SecretKey::from_hex(std::string_view text) {
  if (text.size() != 64)
    return fail("secret key must be 64 hex characters, got " + std::to_string(text.size()),
                ErrorKind::InvalidInput);
  std::array<std::uint8_t, 32> b;
  if (!hex_decode_into(text, b)) return fail("secret key is not valid hex", ErrorKind::InvalidInput);
  auto r = from_bytes(b);
  OPENSSL_cleanse(b.data(), b.size());
  return r;
}

Keys::~Keys() { OPENSSL_cleanse(keypair_.data(), keypair_.size()); }

Result<Keys> Keys::from_secret(const SecretKey& secret) {
  Keys k;
  k.secret_ = secret;
  static_assert(sizeof(secp256k1_keypair) == 96);
  secp256k1_keypair kp;
  if (!secp256k1_keypair_create(secp_context(), &kp, secret.bytes().data()))
    return fail("secret key is out of range", ErrorKind::InvalidInput);
  secp256k1_xonly_pubkey xonly;
  (void)!secp256k1_keypair_xonly_pub(secp_context(), &xonly, nullptr, &kp);
  (void)!secp256k1_xonly_pubkey_serialize(secp_context(), k.public_.data(), &xonly);
  std::memcpy(k.keypair_.data(), kp.data, 96);
  OPENSSL_cleanse(kp.data, sizeof kp.data);
  return k;
}

Keys Keys::generate() {
  for (;;) {
    std::array<std::uint8_t, 32> b;
    random_bytes(b);
    auto s = SecretKey::from_bytes(b);
    OPENSSL_cleanse(b.data(), b.size());
    if (!s) continue;  // probability about 2^-128
    auto k = from_secret(*s);
    if (k) return std::move(*k);
  }
}

Result<Keys> Keys::parse(std::string_view text) {
  if (text.starts_with("nsec1")) {
    auto s = decode_nsec(text);
    if (!s) return fail(std::move(s).error().context("invalid nsec secret key"));
    return from_secret(*s);
  }
  auto s = SecretKey::from_hex(text);
  if (!s) return fail(std::move(s).error().context("invalid secret key"));
  return from_secret(*s);
}

Signature Keys::sign(const std::array<std::uint8_t, 32>& message) const {
  secp256k1_keypair kp;
  std::memcpy(kp.data, keypair_.data(), 96);
  std::array<std::uint8_t, 32> aux;
  random_bytes(aux);
  Signature sig;
  // Cannot fail for a keypair made by from_secret.
  (void)!secp256k1_schnorrsig_sign32(secp_context(), sig.data(), message.data(), &kp, aux.data());
  OPENSSL_cleanse(kp.data, sizeof kp.data);
  return sig;
}

namespace {
// Parsing an x-only key costs a field square root, a sizeable part of a
// verification, and ingest sees the same authors again and again. So each
// thread keeps the parsed form of recently seen keys, direct-mapped.
struct ParsedKeyCache {
  static constexpr std::size_t kSlots = 256;
  struct Slot {
    bool used = false;
    PublicKey key;
    secp256k1_xonly_pubkey parsed;
  };
  std::array<Slot, kSlots> slots;

  const secp256k1_xonly_pubkey* get(const PublicKey& key) {
    // Key bytes are uniformly distributed; two of them pick the slot.
    auto& s = slots[(key.bytes[0] ^ (key.bytes[31] << 1)) % kSlots];
    if (s.used && s.key == key) return &s.parsed;
    if (!secp256k1_xonly_pubkey_parse(secp_context(), &s.parsed, key.data())) {
      s.used = false;
      return nullptr;
    }
    s.used = true;
    s.key = key;
    return &s.parsed;
  }
};
}  // namespace

bool verify_schnorr(const PublicKey& key, const std::array<std::uint8_t, 32>& message,
                    const Signature& sig) {
  thread_local ParsedKeyCache cache;
  const secp256k1_xonly_pubkey* xonly = cache.get(key);
  if (xonly == nullptr) return false;
  return secp256k1_schnorrsig_verify(secp_context(), sig.data(), message.data(), 32, xonly) == 1;
}

bool is_valid_public_key(const PublicKey& key) {
  secp256k1_xonly_pubkey xonly;
  return secp256k1_xonly_pubkey_parse(secp_context(), &xonly, key.data()) == 1;
}

}  // namespace platform::nostr
