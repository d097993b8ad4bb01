#pragma once
// Private mode at start-up: the member set and the peer set are built from
// the configuration, and the front door gets its two gates (NIP-98 on git
// and repository-page requests, NIP-42 on WebSocket sessions).
#include <optional>

#include "platform/base/error.hpp"
#include "platform/nostr/keys.hpp"
#include "src/config/config.hpp"
#include "src/http/routes.hpp"
#include "src/private/access.hpp"
#include "src/private/peers.hpp"
#include "src/private/ws_auth.hpp"

namespace vesk::private_ {

struct PrivateMode {
  PrivateAccess access;
  Quorl08Peers peers;
  // Signs this relay's own credentials for private peers; absent when the
  // relay owner key cannot be loaded (fetches then go out without them).
  std::optional<platform::nostr::Keys> credential_keys;
};

// Parses the configured members (an invalid entry fails the start) and
// logs "QUORL-08 private mode enabled for {} configured member(s)".
platform::Result<PrivateMode> start_private_mode(const config::Config& config);

// The WebSocket hook that runs the NIP-42 handshake and the bridge.
decltype(http::WebSocketHooks::private_session) make_private_session_hook(PrivateAccess access,
                                                                         ws_auth::SessionOptions options = {});

// Installs both gates into the front door.
void install_private_mode(http::FrontDoor& door, const config::Config& config, const PrivateMode& mode);

}  // namespace vesk::private_
