#pragma once
// NIP-19 bech32 identifiers: npub, nsec, note and the TLV forms nprofile,
// nevent and naddr. Decoders accept what bech32 accepts (all-upper text
// too); callers that must refuse non-canonical text re-encode and compare.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/nostr/types.hpp"

namespace platform::nostr {

struct Nip19Profile {
  PublicKey public_key;
  std::vector<std::string> relays;
  friend bool operator==(const Nip19Profile&, const Nip19Profile&) = default;
};

struct Nip19Event {
  EventId id;
  std::vector<std::string> relays;
  std::optional<PublicKey> author;
  std::optional<std::uint32_t> kind;
  friend bool operator==(const Nip19Event&, const Nip19Event&) = default;
};

struct Nip19Address {
  std::string identifier;
  PublicKey author;
  std::uint32_t kind = 0;
  std::vector<std::string> relays;
  friend bool operator==(const Nip19Address&, const Nip19Address&) = default;
};

std::string encode_npub(const PublicKey& key);
std::string encode_nsec(const SecretKey& key);
std::string encode_note(const EventId& id);
// A TLV record holds at most 255 bytes: a longer relay URL or identifier
// cannot be carried and is an error, never cut short.
Result<std::string> encode_nprofile(const Nip19Profile& p);
Result<std::string> encode_nevent(const Nip19Event& e);
Result<std::string> encode_naddr(const Nip19Address& a);

Result<PublicKey> decode_npub(std::string_view text);
Result<SecretKey> decode_nsec(std::string_view text);
Result<EventId> decode_note(std::string_view text);
Result<Nip19Profile> decode_nprofile(std::string_view text);
Result<Nip19Event> decode_nevent(std::string_view text);
Result<Nip19Address> decode_naddr(std::string_view text);

// Any of the six forms, told apart by the prefix.
using Nip19 = std::variant<PublicKey, SecretKey, EventId, Nip19Profile, Nip19Event, Nip19Address>;
Result<Nip19> decode_nip19(std::string_view text);

// A public key given as 64 hex digits or as an npub.
Result<PublicKey> parse_public_key(std::string_view text);

}  // namespace platform::nostr
