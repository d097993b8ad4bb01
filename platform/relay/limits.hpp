#pragma once
// The limits a relay applies to its connections and sessions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform::relay {

// How the relay's options fill these: `max_connections` from
// max_connections; `max_subscriptions` and `events_per_minute` (60) are the
// per-connection rate limit; `max_event_size` from
// relay_max_event_size_bytes; `filter_limit` from relay_filter_limit. The
// fixed values go to max_message_size (5 MiB), max_subscription_id_length
// (250), max_filters (20), max_subscription_bytes (5 MiB),
// max_negentropy_subscriptions (10), max_negentropy_items (50000) and
// write_timeout (30 s): a cap of 30 results per query would undercut the
// per-filter limit, so the 30 bounds how long a client may stall the
// relay's writes instead.
// Who a session serves. A client's session takes a place under
// `max_connections`. One of the process's own subscribers, on an in-process
// pipe, takes none (the limit is a number of clients), and its going away
// is its owner's business, not a connection error.
enum class SessionOrigin { Client, Internal };

struct RelayLimits {
  // Simultaneous client sessions over all transports; none when unset. A
  // session over the limit is told so and closed at once with an error.
  std::optional<std::size_t> max_connections;
  // Open REQ subscriptions per session (replacing one by its id does not
  // count twice).
  std::size_t max_subscriptions = 500;
  // EVENT messages a session may send per minute (a bucket that refills
  // continuously, starting full).
  std::uint32_t events_per_minute = 60;
  // Longest accepted event, measured as its compact JSON.
  std::size_t max_event_size = 196608;
  // Cap on each filter's limit, and the limit of a filter that has none.
  std::size_t filter_limit = 500;

  // Fixed connection limits.
  std::size_t max_message_size = 5 * 1024 * 1024;  // one WebSocket message
  std::size_t max_subscription_id_length = 250;
  std::size_t max_filters = 20;                          // per REQ or COUNT
  std::size_t max_subscription_bytes = 5 * 1024 * 1024;  // the filters of one REQ, as JSON
  std::size_t max_negentropy_subscriptions = 10;         // open NEG-OPEN sessions per connection
  std::size_t max_negentropy_items = 50000;              // items one NEG-OPEN may reconcile
  // A write to the client that makes no progress for this long ends the
  // session (a client that stopped reading).
  std::chrono::seconds write_timeout{30};

  // WebSocket opening handshake.
  std::chrono::seconds handshake_timeout{10};
  // Outgoing bytes a session may have queued; a client that lets more pile
  // up is cut off, so one slow reader cannot hold memory without bound.
  std::size_t max_queued_bytes = 16 * 1024 * 1024;
};

}  // namespace platform::relay
