#pragma once
// A listening socket inherited from a test harness: VESK_TEST_LISTENER_FD
// names the descriptor, honoured only with VESK_TEST=1. The server accepts on
// a duplicate; the inherited descriptor stays open (close-on-exec) for the
// life of the process.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <optional>
#include <string>

#include "platform/base/error.hpp"

namespace vesk::test_listener {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// Nothing when VESK_TEST_LISTENER_FD is unset; otherwise the adopted
// listener, or why it was refused.
platform::Result<std::optional<boost::asio::ip::tcp::acceptor>> from_env(boost::asio::any_io_executor ex,
                                                                         const EnvLookup& env = process_env);

}  // namespace vesk::test_listener
