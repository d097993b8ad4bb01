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

// Both ends run on their own strand of `executor`. Dropping an end without
// close() makes the other end's reads fail as a reset connection.
std::pair<std::unique_ptr<MessageTransport>, std::unique_ptr<MessageTransport>> make_in_process_pair(
    asio::any_io_executor executor, std::size_t capacity = kInProcessPipeCapacity);

}  // namespace platform::relay
