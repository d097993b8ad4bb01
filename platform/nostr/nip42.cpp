#include "platform/nostr/nip42.hpp"

#include "platform/nostr/kinds.hpp"
#include "platform/nostr/tags.hpp"

namespace platform::nostr {

EventBuilder auth_event_builder(const RelayUrl& relay, std::string_view challenge) {
  return EventBuilder(kinds::kClientAuth, "")
      .tag({"relay", relay.to_string()})
      .tag({"challenge", std::string(challenge)});
}

Result<Event> build_auth_event(const Keys& keys, const RelayUrl& relay, std::string_view challenge) {
  return auth_event_builder(relay, challenge).sign(keys);
}

bool is_valid_auth_event(const Event& e, const RelayUrl& relay, std::string_view challenge) {
  if (e.kind != kinds::kClientAuth) return false;
  auto c = first_tag_value(e.tags, "challenge");
  if (!c || *c != challenge) return false;
  auto r = first_tag_value(e.tags, "relay");
  if (!r) return false;
  auto url = RelayUrl::parse(*r);
  return url && *url == relay;
}

}  // namespace platform::nostr
