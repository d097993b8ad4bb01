#pragma once
// Completes on SIGINT or SIGTERM. The handlers are installed on the first
// call and stay for the life of the process, so once it has been awaited a
// later signal no longer ends the process (a second Ctrl+C during shutdown
// changes nothing).
#include <boost/asio/awaitable.hpp>

namespace vesk {

boost::asio::awaitable<void> shutdown_signal();

}  // namespace vesk
