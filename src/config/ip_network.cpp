#include "src/config/ip_network.hpp"

#include <array>
#include <charconv>

namespace vesk::config {

namespace ip = boost::asio::ip;

platform::Result<IpNetwork> IpNetwork::parse(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos)
    return platform::fail("invalid IP network '" + std::string(text) + "': missing prefix length",
                          platform::ErrorKind::InvalidInput);
  auto addr_text = text.substr(0, slash);
  auto len_text = text.substr(slash + 1);
  boost::system::error_code ec;
  auto addr = ip::make_address(std::string(addr_text), ec);
  // make_address accepts an IPv6 zone ("fe80::1%eth0"); a network has none.
  if (ec || addr_text.find('%') != std::string_view::npos)
    return platform::fail("invalid IP network '" + std::string(text) + "': invalid address",
                          platform::ErrorKind::InvalidInput);
  unsigned len = 0;
  auto [end, err] = std::from_chars(len_text.data(), len_text.data() + len_text.size(), len);
  unsigned max = addr.is_v4() ? 32 : 128;
  if (len_text.empty() || err != std::errc() || end != len_text.data() + len_text.size() || len > max)
    return platform::fail("invalid IP network '" + std::string(text) + "': invalid prefix length",
                          platform::ErrorKind::InvalidInput);
  return IpNetwork{addr, static_cast<std::uint8_t>(len)};
}

namespace {
bool prefix_equal(const unsigned char* a, const unsigned char* b, unsigned bits) {
  unsigned full = bits / 8;
  for (unsigned i = 0; i < full; ++i)
    if (a[i] != b[i]) return false;
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (a[full] & mask) == (b[full] & mask);
}
}  // namespace

bool IpNetwork::contains(const ip::address& candidate) const {
  if (address.is_v4() && candidate.is_v4()) {
    auto a = address.to_v4().to_bytes();
    auto b = candidate.to_v4().to_bytes();
    return prefix_equal(a.data(), b.data(), prefix_len);
  }
  if (address.is_v6() && candidate.is_v6()) {
    auto a = address.to_v6().to_bytes();
    auto b = candidate.to_v6().to_bytes();
    return prefix_equal(a.data(), b.data(), prefix_len);
  }
  return false;
}

std::string IpNetwork::to_string() const { return address.to_string() + "/" + std::to_string(prefix_len); }

}  // namespace vesk::config
