#pragma once
// The client address of a request: the TCP peer, unless the peer is one of
// the trusted reverse proxies, in which case the forwarding headers name it.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/fields.hpp>

#include <span>

#include "src/config/ip_network.hpp"

namespace vesk::http::client_ip {

// Never fails: a malformed header leaves the peer address in place. An
// address taken from a header keeps the port written there, or the peer's
// port when none is written.
boost::asio::ip::tcp::endpoint resolve_client_addr(const boost::asio::ip::tcp::endpoint& peer,
                                                   const boost::beast::http::fields& headers,
                                                   std::span<const vesk::config::IpNetwork> trusted);

}  // namespace vesk::http::client_ip
