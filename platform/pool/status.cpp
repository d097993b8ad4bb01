#include "platform/pool/status.hpp"

namespace platform::pool {

std::string_view status_name(RelayStatus status) {
  switch (status) {
    case RelayStatus::Initialized: return "Initialized";
    case RelayStatus::Pending: return "Pending";
    case RelayStatus::Connecting: return "Connecting";
    case RelayStatus::Connected: return "Connected";
    case RelayStatus::Disconnected: return "Disconnected";
    case RelayStatus::Terminated: return "Terminated";
    case RelayStatus::Banned: return "Banned";
    case RelayStatus::Sleeping: return "Sleeping";
    case RelayStatus::Shutdown: return "Shutdown";
  }
  return "Unknown";
}

}  // namespace platform::pool
