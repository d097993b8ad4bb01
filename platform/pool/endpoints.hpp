#pragma once
// Where an outbound connection of the pool goes: the caller's vetted
// addresses when it has them, else the host looked up within the deadline.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/error.hpp"

namespace platform::pool {

// Fails with the texts of connect_errors: "failed to lookup address ..."
// (ErrorKind::NotFound) or a "timed out after {limit} while looking up
// {what}" (ErrorKind::Timeout).
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> connection_endpoints(
    boost::asio::any_io_executor executor, const std::string& host, std::uint16_t port,
    const std::vector<boost::asio::ip::address>& pinned, std::chrono::steady_clock::time_point deadline,
    std::chrono::milliseconds limit, std::string_view what);

}  // namespace platform::pool
