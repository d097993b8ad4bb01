#pragma once
// An IP network written "address/prefix", the form of `trusted_proxy_cidrs`.
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vesk::config {

struct IpNetwork {
  boost::asio::ip::address address;
  std::uint8_t prefix_len = 0;

  // "10.0.0.0/8", "fd00::/8". A bare address, a prefix beyond 32 (IPv4) or
  // 128 (IPv6), or anything around the two parts is refused.
  static platform::Result<IpNetwork> parse(std::string_view text);

  // True when `ip` lies inside the network. An IPv4 address never lies in an
  // IPv6 network and the other way round.
  bool contains(const boost::asio::ip::address& ip) const;

  std::string to_string() const;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

}  // namespace vesk::config
