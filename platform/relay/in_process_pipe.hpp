#pragma once
// A connected pair of in-memory message transports, for clients inside the
// process (the sync engine's self-subscription, the private-mode bridge).
// Each direction buffers up to `capacity` bytes: a writer waits while that
// much is unread, which gives the same back-pressure as a socket.
#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <utility>

#include "platform/relay/transport.hpp"

namespace platform::relay {

inline constexpr std::size_t kInProcessPipeCapacity = 65536;

// One end of the pair. abort(), or dropping the end without close(), makes
// the far end's reads fail in the words of a socket dropped without a close
// handshake, so the far side treats it as the routine disconnect it is.
class InProcessTransport : public MessageTransport {
 public:
  // Ends the connection as abort() does, but the far end's reads fail with
  // `reason`: a bridge hands on what ended its other side (a client's
  // protocol error stays one).
  virtual void abort_with(Error reason) = 0;
};

// Both ends run on their own strand of `executor`.
std::pair<std::unique_ptr<InProcessTransport>, std::unique_ptr<InProcessTransport>> make_in_process_pair(
    asio::any_io_executor executor, std::size_t capacity = kInProcessPipeCapacity);

}  // namespace platform::relay
