#pragma once
// The WebSocket transport of relay sessions: a server-side Boost.Beast
// WebSocket over an accepted TCP stream whose handshake is already done.
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "platform/relay/frame_stream.hpp"

#include <chrono>
#include <memory>

#include "platform/relay/transport.hpp"
#include "platform/relay/websocket_stream.hpp"

namespace platform::relay {

struct WebSocketSettings {
  // Largest message a client may send; a larger one is read to its end,
  // dropped and reported as oversized, and the connection goes on.
  std::size_t max_message_size = 5 * 1024 * 1024;
  // Bytes read from the socket at a time; small, because every idle
  // connection keeps this much.
  std::size_t read_buffer_size = 16 * 1024;
  // A write that makes no progress for this long fails (the client stopped
  // reading); zero means no limit.
  std::chrono::seconds write_timeout{30};
};

// `ws` must be open (accepted) and run on a strand.
std::unique_ptr<MessageTransport> make_websocket_transport(WebSocketStream ws, WebSocketSettings settings = {});

}  // namespace platform::relay
