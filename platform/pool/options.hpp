#pragma once
// Settings of the pool and of each relay it holds.
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/pool/detail/queue.hpp"

namespace platform::pool {

using Duration = std::chrono::steady_clock::duration;

struct StreamLimits {
  // A notification or event stream whose reader falls this far behind is
  // ended (its reader sees the end of the stream); nothing else waits on it.
  std::size_t max_items = 100'000;
  std::size_t max_bytes = 256u * 1024 * 1024;
  detail::QueueLimits queue_limits() const { return {max_items, max_bytes}; }
};

struct RelayOptions {
  // The time limit of a connect that is not given one.
  std::chrono::milliseconds connect_timeout{10'000};
  // Handing one message to the connection; a write that takes longer ends
  // the session, since a half-written message cannot be taken back.
  std::chrono::milliseconds send_timeout{10'000};
  // Waiting for the OK that answers an AUTH.
  std::chrono::milliseconds auth_timeout{10'000};
  // Waiting for the close handshake when disconnecting on request.
  std::chrono::milliseconds close_timeout{2'000};
  // Keep-alive pings after this much silence (when the transport has them).
  std::chrono::milliseconds keepalive{60'000};
  // Larger incoming messages end the session.
  std::size_t max_message_size = 8u * 1024 * 1024;
  // Drop events whose id or signature does not verify.
  bool verify_events = true;
  StreamLimits stream_limits{};
  // The only addresses to connect to (with the URL's port), when the caller
  // vetted the host's addresses itself; empty: the transport looks the host
  // up.
  std::vector<boost::asio::ip::address> addresses;
};

// What makes the pool close a subscription by itself.
struct AutoCloseOptions {
  bool on_eose = true;                    // close once the relay sent EOSE
  std::optional<Duration> timeout;       // close after this long in any case
  std::optional<Duration> idle_timeout;  // close after this long without events
};

struct ClientOptions {
  RelayOptions relay{};               // for relays added without options
  StreamLimits stream_limits{};       // for client-wide notification streams
};

}  // namespace platform::pool
