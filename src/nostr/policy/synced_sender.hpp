#pragma once
#include <boost/asio/ip/tcp.hpp>

namespace vesk::nostr::policy {

// The sync engine hands over pulled events as from a loopback address with
// port 0: 127.0.0.0/8 or exactly ::1 (an IPv4-mapped loopback does not count).
inline bool is_synced_sender(const boost::asio::ip::tcp::endpoint& sender) {
  if (sender.port() != 0) return false;
  const auto address = sender.address();
  if (address.is_v4()) return (address.to_v4().to_uint() >> 24) == 127;
  return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

}  // namespace vesk::nostr::policy
