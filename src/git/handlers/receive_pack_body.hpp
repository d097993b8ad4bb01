#pragma once
// The push request on its way into `git receive-pack`: the command section
// (already read, possibly rewritten) first, then the pack as it arrives
// from the client, so that git unpacks while the client is still sending.
#include <boost/asio/awaitable.hpp>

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
// cannot be read to its end, and with kind Io when the pipe fails otherwise.
boost::asio::awaitable<platform::Result<FedInput>> feed_receive_pack_input(platform::process::Pipe& in,
                                                                           std::string head, http::ByteStream* rest);

// Reads a request body to its end and drops it, so that the client has
// finished sending when it gets an answer that did not need the body.
boost::asio::awaitable<platform::Result<void>> discard_request_body(http::ByteStream& rest);

}  // namespace vesk::git::handlers
