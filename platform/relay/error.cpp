#include "platform/relay/error.hpp"

namespace platform::relay {

std::string_view kind_name(RelayErrorKind kind) {
  switch (kind) {
    case RelayErrorKind::Protocol: return "Protocol";
    case RelayErrorKind::IO: return "IO";
    case RelayErrorKind::Transport: return "Transport";
    case RelayErrorKind::Database: return "Database";
    case RelayErrorKind::Gossip: return "Gossip";
    case RelayErrorKind::Policy: return "Policy";
    case RelayErrorKind::Timeout: return "Timeout";
    case RelayErrorKind::NotFound: return "NotFound";
    case RelayErrorKind::Invalid: return "Invalid";
    case RelayErrorKind::State: return "State";
    case RelayErrorKind::Rejected: return "Rejected";
    case RelayErrorKind::Unsupported: return "Unsupported";
    case RelayErrorKind::LimitExceeded: return "LimitExceeded";
    case RelayErrorKind::Other: return "Other";
  }
  return "Other";
}

bool RelayError::is_client_side() const {
  switch (kind) {
    case RelayErrorKind::Protocol:
    case RelayErrorKind::IO:
    case RelayErrorKind::Transport:
    case RelayErrorKind::Timeout:
    case RelayErrorKind::Rejected:
    case RelayErrorKind::LimitExceeded:
    case RelayErrorKind::Other:
      return true;
    default:
      return false;
  }
}

}  // namespace platform::relay
