#pragma once
// Log targets of our own platform layers that the program's log output
// treats specially: the relay-server layer's connection handling (its routine
// disconnect lines are dropped) and the relay-pool client's relay connection
// (its `msg` field carries whole relay payloads and is redacted).
#include <string_view>

namespace platform::log {

inline constexpr std::string_view kRelayServerConnectionTarget = "platform::relay::connection";
inline constexpr std::string_view kRelayPoolRelayTarget = "platform::pool::relay";

// The text the relay-server layer logs when a client drops its TCP connection
// without a WebSocket close handshake.
inline constexpr std::string_view kRoutineDisconnectPrefix = "Can't handle websocket msg:";
inline constexpr std::string_view kRoutineDisconnectReset =
    "WebSocket protocol error: Connection reset without closing handshake";

}  // namespace platform::log
