#pragma once
// The push request on its way into `git receive-pack`: the command section
// (already read, possibly rewritten) first, then the pack as it arrives
// from the client, so that git unpacks while the client is still sending.
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>

#include "platform/base/error.hpp"
#include "platform/process/child.hpp"
#include "src/http/body.hpp"

namespace vesk::git::handlers {

struct FedInput {
  // git closed its standard input before the request ended (EPIPE): an
  // outcome, not a failure; its output and exit status tell the client why.
  // What the client still sends is left in `rest`.
  bool git_stopped_reading = false;
};

// Writes `head`, then every chunk of `rest` (when given), then closes the
// pipe. Fails with kind Closed and "push client disconnected" when the body
// cannot be read to its end ("push body refused" when it went over a limit,
// such as a gzip pack that expands too far) or its client went while git
// took none of it, with kind Closed and "push stalled" when git took no byte
// of it for the body's bound (time_limits::body_idle, as a silent client
// gets), and with kind Io when the pipe fails otherwise. Run it on a strand
// (the connection's own).
//
// With `before_end`, the body's last byte is held back until the body has
// ended (or broken off), and written only when `before_end` then agrees:
// git cannot finish the pack, nor so move a ref, before that answer. When it
// refuses, the pipe is closed without it and the push fails with kind
// Closed ("push refused at its end").
using BeforeInputEnd = std::function<boost::asio::awaitable<bool>()>;
boost::asio::awaitable<platform::Result<FedInput>> feed_receive_pack_input(platform::process::Pipe& in,
                                                                           std::string head, http::ByteStream* rest,
                                                                           BeforeInputEnd before_end = {});

// A push body up to the end of its command section (the first flush, or
// the first packet that is not valid), with whatever else its last chunk
// held; the pack after it stays in `body`, so that git can start on it while
// it arrives. Reading is linear in the section's length. Fails with
// http::kBodyTooLarge once more than `max` bytes hold no end, and with the
// stream's own error when `body` fails (InvalidInput: a body that does not
// decode; otherwise the connection).
boost::asio::awaitable<platform::Result<std::string>> read_command_section(
    http::ByteStream& body, std::size_t max = http::body_limits::kMaxCommandSection);

}  // namespace vesk::git::handlers
