#pragma once
// The relay's server-side WebSocket stream, declared only, for headers that
// pass one along; websocket_transport.hpp has the stream itself (Beast's
// WebSocket, costly to compile in every file that names a relay).
#include <boost/beast/websocket/stream_fwd.hpp>

namespace platform::relay {

class FrameStream;

using WebSocketStream = boost::beast::websocket::stream<FrameStream>;

}  // namespace platform::relay
