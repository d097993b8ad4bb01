#pragma once
// The connection status of one relay as the pool reports it.
#include <string_view>

namespace platform::pool {

enum class RelayStatus {
  Initialized,   // added, never asked to connect
  Pending,       // a connection was asked for and has not started yet
  Connecting,    // transport connect and handshake in progress
  Connected,     // the WebSocket session is open
  Disconnected,  // the last session ended or the last attempt failed
  Terminated,    // disconnected on request (disconnect, removal)
  Banned,        // kept for callers that track it; the pool never sets it itself
  Sleeping,      // kept for callers that track it; the pool never sets it itself
  Shutdown,      // the client was shut down
};

// The status by its name: "Initialized", "Pending", ...
std::string_view status_name(RelayStatus status);

// Whether the relay may still turn Connected without a new connect call.
inline bool is_connecting_status(RelayStatus s) {
  return s == RelayStatus::Initialized || s == RelayStatus::Pending || s == RelayStatus::Connecting;
}

}  // namespace platform::pool
