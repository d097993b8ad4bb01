#pragma once
// The relay owner's public identity: a kind-0 profile naming the service and
// a kind-10002 relay list naming its public relay URL, both signed with the
// relay-owner key. Built at every start; a kind the main store already holds
// keeps the stored event, the others are seeded locally or left for the
// publication to the user-index relays.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvex/corvex.hpp"
#include "platform/base/error.hpp"
#include "platform/nostr/event.hpp"
#include "platform/relay/relay.hpp"
#include "src/config/config.hpp"
#include "src/nostr/lifecycle/deletion_gate.hpp"

namespace vesk::nostr::relay_identity {

struct RelayIdentityEvents {
  platform::nostr::Event profile;     // kind 0
  platform::nostr::Event relay_list;  // kind 10002
};

// Both lists in processing order, profile before relay list.
struct IdentityPublicationPlan {
  // Held by the main store at start-up; used unchanged.
  std::vector<platform::nostr::Event> stored;
  // Generated, not stored because user-index relays are configured.
  std::vector<platform::nostr::Event> pending;
};

inline constexpr std::string_view kProvenanceGenerated = "generated";
inline constexpr std::string_view kProvenanceUserIndex = "user-index";

// "ws://" for a loopback host, else "wss://", then the host (a bare IPv6
// address in brackets) and the base path unless it is "/"; validated.
platform::Result<std::string> public_relay_url(const config::Config& config);

// The profile content: {"name":...,"nip05":"_@host","bot":true}, "nip05"
// only at base path "/".
std::string profile_content(const config::Config& config);

// Signs both events with one created_at, the clock read once.
platform::Result<RelayIdentityEvents> build(const config::Config& config);

// True when the event is now held by the main store (stored now or already
// there); false when it was not stored for a reason that is not an error.
// `gate` may be null while the build has no deletion lifecycle, so no stored
// deletion request can cover the event.
boost::asio::awaitable<platform::Result<bool>> seed_local_event(platform::relay::Relay& relay,
                                                                lifecycle::DeletionGate* gate,
                                                                const platform::nostr::Event& event,
                                                                std::string_view provenance);

// Keeps stored identity events, seeds the others unless usable user-index
// relays are configured (never in private mode): those wait for the
// publication task.
boost::asio::awaitable<platform::Result<IdentityPublicationPlan>> prepare(const config::Config& config,
                                                                          platform::relay::Relay& relay,
                                                                          corvex::Corvex& database,
                                                                          lifecycle::DeletionGate* gate,
                                                                          RelayIdentityEvents events);

// True when some entry of user_index_relays is a relay URL, outside private
// mode.
bool user_index_relays_usable(const config::Config& config);

// Of the owner's verified events of `kind`, the newest; on equal times the
// smallest id.
std::optional<platform::nostr::Event> newest_owner_event_of_kind(const std::vector<platform::nostr::Event>& events,
                                                                 const platform::nostr::PublicKey& owner,
                                                                 platform::nostr::Kind kind);

}  // namespace vesk::nostr::relay_identity
