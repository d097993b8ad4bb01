#pragma once
// Streamed git responses: a bounded channel of body frames fed by the task
// that owns the git child, drained by the HTTP connection. An error frame
// breaks the response; the body ends normally when every sender is gone.
#include <boost/asio/awaitable.hpp>

#include <string>

#include "platform/async/channel.hpp"
#include "platform/process/child.hpp"
#include "src/git/protocol/pkt_line.hpp"
#include "src/http/body.hpp"

namespace vesk::git::handlers {

using BodyFrame = platform::Result<std::string>;
using FrameSender = platform::async::Sender<BodyFrame>;
using FrameReceiver = platform::async::Receiver<BodyFrame>;

// Frames a response channel holds before its producer waits.
inline constexpr std::size_t kResponseChannelFrames = 8;

// Status 200, the service's result content type, no-cache, and a chunked
// body that yields the channel's frames in order.
http::Response streaming_response(protocol::GitService service, FrameReceiver rx);

// One data frame, waiting for room; fails only when the receiver is gone.
boost::asio::awaitable<platform::Result<void>> send_body_bytes(const FrameSender& tx, std::string bytes);

// Completes once the HTTP side has dropped or closed the response channel:
// its client went (the connection watches for that while it waits for the
// next frame). Looked at every 50 ms; race it against the work it ends.
boost::asio::awaitable<void> response_closed(const FrameSender& tx);

// Reads git's standard error to its end; a read error is logged and what
// was read until then is returned.
boost::asio::awaitable<std::string> read_stderr_to_end(platform::process::Pipe pipe);

}  // namespace vesk::git::handlers
