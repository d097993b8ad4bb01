#pragma once
// The one HTTP listener: accepts connections, serves HTTP/1.1 on each, and
// upgrades WebSocket requests into relay sessions.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "platform/base/error.hpp"
#include "src/http/routes.hpp"

namespace vesk::http {

// Runs the accept loop until the listener fails for good; never returns
// success. Transient accept failures (out of descriptors or memory, a
// connection aborted while queued) are logged and retried after a short
// pause. Connections are served by detached tasks.
asio::awaitable<platform::Result<void>> run_server_on_listener(asio::ip::tcp::acceptor listener,
                                                               std::shared_ptr<const FrontDoor> door);

// Serves one accepted connection (exposed for tests that bring their own
// socket). The stream's executor must be a strand.
asio::awaitable<void> serve_connection(asio::ip::tcp::socket socket, std::shared_ptr<const FrontDoor> door);

}  // namespace vesk::http
