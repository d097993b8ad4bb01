#pragma once
// Errors of the relay-server layer. A session that ends badly reports one of
// these kinds, so callers can tell routine client trouble from server faults.
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::relay {

enum class RelayErrorKind {
  Protocol,
  IO,
  Transport,
  Database,
  Gossip,
  Policy,
  Timeout,
  NotFound,
  Invalid,
  State,
  Rejected,
  Unsupported,
  LimitExceeded,
  Other,
};

std::string_view kind_name(RelayErrorKind kind);

struct RelayError {
  RelayErrorKind kind = RelayErrorKind::Other;
  std::string message;

  // True for the kinds that mean the client or its connection misbehaved or
  // went away (logged quietly by callers); false for server-side faults.
  bool is_client_side() const;
};

template <class T>
using RelayResult = std::expected<T, RelayError>;

inline std::unexpected<RelayError> relay_fail(RelayErrorKind kind, std::string message) {
  return std::unexpected<RelayError>(RelayError{kind, std::move(message)});
}

}  // namespace platform::relay
