#include "platform/nostr/builder.hpp"

#include <chrono>

namespace platform::nostr {

Result<Event> UnsignedEvent::sign(const Keys& keys) const {
  if (keys.public_key() != pubkey)
    return fail("signing key does not belong to the event's author", ErrorKind::InvalidInput);
  Event e{id(), pubkey, created_at, kind, tags, content, {}};
  e.sig = keys.sign(e.id);
  return e;
}

Result<Event> UnsignedEvent::with_signature(const Signature& sig) const {
  Event e{id(), pubkey, created_at, kind, tags, content, sig};
  if (!e.verify_signature()) return fail("event signature is invalid", ErrorKind::InvalidInput);
  return e;
}

UnsignedEvent EventBuilder::build(const PublicKey& author) const {
  return UnsignedEvent{author, created_at_ ? *created_at_ : now(), kind_, tags_, content_};
}

Timestamp now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<Timestamp>(s.count());
}

std::string random_hex32() {
  std::array<std::uint8_t, 16> b;
  random_bytes(b);
  return hex_encode(b);
}

}  // namespace platform::nostr
