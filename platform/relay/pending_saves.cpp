#include "platform/relay/pending_saves.hpp"

#include <algorithm>

#include "platform/nostr/kinds.hpp"
#include "platform/nostr/tags.hpp"

namespace platform::relay {

namespace pn = platform::nostr;

namespace {

// The `d` value of an addressable event; none (matching any) when it has
// none or is not addressable.
std::optional<std::string> address_identifier(const pn::Event& event) {
  if (!pn::is_addressable(event.kind)) return std::nullopt;
  auto d = pn::identifier(event);
  return d ? std::optional<std::string>(*d) : std::nullopt;
}

}  // namespace

bool PendingSaves::takes_out(const pn::Event& event) {
  return pn::is_request_kind(event.kind) || pn::is_replaceable(event.kind) || pn::is_addressable(event.kind);
}

void PendingSaves::add(const pn::Event& event) {
  if (pn::is_request_kind(event.kind)) {
    if (std::find(requesters_.begin(), requesters_.end(), event.pubkey) == requesters_.end())
      requesters_.push_back(event.pubkey);
  } else if (pn::is_replaceable(event.kind) || pn::is_addressable(event.kind)) {
    addresses_.push_back({event.kind, event.pubkey, address_identifier(event)});
  }
}

bool PendingSaves::requested_by(const pn::PublicKey& author) const {
  return std::find(requesters_.begin(), requesters_.end(), author) != requesters_.end();
}

bool PendingSaves::may_take_out(const pn::Event& version) const {
  if (requested_by(version.pubkey)) return true;
  if (!pn::is_replaceable(version.kind) && !pn::is_addressable(version.kind)) return false;
  const auto identifier = address_identifier(version);
  return std::any_of(addresses_.begin(), addresses_.end(), [&](const Address& a) {
    return a.kind == version.kind && a.author == version.pubkey &&
           (!a.identifier || !identifier || *a.identifier == *identifier);
  });
}

}  // namespace platform::relay
