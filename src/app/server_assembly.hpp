#pragma once
// What start_with_listener builds once the options are validated: the member
// set, the stores, the relay and the HTTP front door (the accept loop), the
// background tasks, the deletion maintenance task and the snapshot writers.
// The relay assembly fills this in.
#include <boost/asio/awaitable.hpp>

#include "platform/base/error.hpp"

namespace vesk::server {

struct RelayServer;

// Fills every other field of the server (the accept loop, the background
// tasks, the checkpoint, the snapshot writers); server.config (validated,
// with the listener's address) and server.effective_git_data_path are set
// already. The first failing step ends it with that step's error.
boost::asio::awaitable<platform::Result<void>> assemble(RelayServer& server);

}  // namespace vesk::server
