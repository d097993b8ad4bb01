#include "src/http/client_ip.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace vesk::http::client_ip {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

bool is_trusted(const address& ip, std::span<const vesk::config::IpNetwork> trusted) {
  for (const auto& net : trusted)
    if (net.contains(ip)) return true;
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<unsigned short> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<unsigned short>(v);
}

std::optional<address> parse_ip(std::string_view s) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  // Scoped IPv6 texts ("fe80::1%eth0") are not client addresses.
  if (a.is_v6() && a.to_v6().scope_id() != 0) return std::nullopt;
  return a;
}

// An IP address, "a.b.c.d:port" or "[v6]:port".
std::optional<tcp::endpoint> parse_entry(std::string_view s, unsigned short default_port) {
  if (auto ip = parse_ip(s)) return tcp::endpoint(*ip, default_port);
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    auto ip = parse_ip(s.substr(1, close - 1));
    auto port = parse_port(s.substr(close + 2));
    if (!ip || !ip->is_v6() || !port) return std::nullopt;
    return tcp::endpoint(*ip, *port);
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto ip = parse_ip(s.substr(0, colon));
  auto port = parse_port(s.substr(colon + 1));
  if (!ip || !ip->is_v4() || !port) return std::nullopt;
  return tcp::endpoint(*ip, *port);
}

bool visible(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u < 0x7f))) return false;
  }
  return true;
}

}  // namespace

tcp::endpoint resolve_client_addr(const tcp::endpoint& peer, const boost::beast::http::fields& headers,
                                  std::span<const vesk::config::IpNetwork> trusted) {
  if (!is_trusted(peer.address(), trusted)) return peer;

  auto [first, last] = headers.equal_range("x-forwarded-for");
  if (first != last) {
    std::vector<tcp::endpoint> entries;
    for (auto it = first; it != last; ++it) {
      std::string_view line(it->value().data(), it->value().size());
      if (!visible(line)) return peer;
      while (true) {
        auto comma = line.find(',');
        auto entry = parse_entry(trim(line.substr(0, comma)), peer.port());
        if (!entry) return peer;
        entries.push_back(*entry);
        if (comma == std::string_view::npos) break;
        line.remove_prefix(comma + 1);
      }
    }
    if (entries.empty()) return peer;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (!is_trusted(it->address(), trusted)) return *it;
    return entries.front();
  }

  auto real = headers.find("x-real-ip");
  if (real != headers.end()) {
    std::string_view v(real->value().data(), real->value().size());
    if (!visible(v)) return peer;
    if (auto entry = parse_entry(trim(v), peer.port())) return *entry;
  }
  return peer;
}

}  // namespace vesk::http::client_ip
