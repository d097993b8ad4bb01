#pragma once
// How the server writes a socket address in logs and settings.
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace vesk::http {

// "IP:PORT" with an IPv6 address in brackets.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace vesk::http
