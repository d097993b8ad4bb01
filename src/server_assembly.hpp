#pragma once
// What start_with_listener builds once the options are validated: the member
// set, the stores, the relay and the HTTP front door (the accept loop), the
// background tasks, the deletion maintenance task and the snapshot writers.
// The relay assembly fills this in.
#include <boost/asio/awaitable.hpp>

#include "platform/base/error.hpp"

namespace vesk::server {

struct RelayServer;

// Fills server.accept_loop, server.background, server.stop_deletion_cleanup
// and server.snapshots; server.config and server.metrics are set already.
boost::asio::awaitable<platform::Result<void>> assemble(RelayServer& server);

}  // namespace vesk::server
