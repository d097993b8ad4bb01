#pragma once
// Building and signing new events.
#include <optional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"

namespace platform::nostr {

// An event before signing: everything but the signature; the id follows
// from the rest.
struct UnsignedEvent {
  PublicKey pubkey;
  Timestamp created_at = 0;
  Kind kind = 0;
  Tags tags;
  std::string content;

  EventId id() const { return compute_event_id(pubkey, created_at, kind, tags, content); }
  // Signs with keys, which must belong to pubkey.
  Result<Event> sign(const Keys& keys) const;
  // Attaches a signature made elsewhere (a remote signer) after checking it.
  Result<Event> with_signature(const Signature& sig) const;
};

class EventBuilder {
 public:
  EventBuilder(Kind kind, std::string content) : kind_(kind), content_(std::move(content)) {}

  EventBuilder& tag(Tag t) & { tags_.push_back(std::move(t)); return *this; }
  EventBuilder&& tag(Tag t) && { tags_.push_back(std::move(t)); return std::move(*this); }
  EventBuilder& tags(Tags ts) & { for (auto& t : ts) tags_.push_back(std::move(t)); return *this; }
  EventBuilder&& tags(Tags ts) && { for (auto& t : ts) tags_.push_back(std::move(t)); return std::move(*this); }
  // Without it the time of build() is used.
  EventBuilder& created_at(Timestamp t) & { created_at_ = t; return *this; }
  EventBuilder&& created_at(Timestamp t) && { created_at_ = t; return std::move(*this); }

  UnsignedEvent build(const PublicKey& author) const;
  Result<Event> sign(const Keys& keys) const { return build(keys.public_key()).sign(keys); }

 private:
  Kind kind_;
  std::string content_;
  Tags tags_;
  std::optional<Timestamp> created_at_;
};

// Current wall-clock time in Unix seconds.
Timestamp now();
// 16 random bytes as 32 lower-case hex characters (challenges, tokens).
std::string random_hex32();

}  // namespace platform::nostr
