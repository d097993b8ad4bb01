#pragma once
// The canonical relay key: one text per remote relay, however its URL was
// written, that keys every per-relay map of the sync engine and labels the
// per-relay metrics and log lines.
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vesk::sync {

// "wss://" is put in front of a text without "wss://" or "ws://"; the URL is
// read the way browsers read it and written back normalised, ending in "/"
// exactly when the given text did, except that a bare host keeps no root
// slash ("wss://relay.example"). Refused: a second "://", a scheme other
// than ws or wss, user information (the key is logged everywhere, so a
// password in it would be too), and whatever the URL reader refuses (its
// reason is the message).
platform::Result<std::string> canonical_relay_key(std::string_view url);

}  // namespace vesk::sync
