#include "src/private/peers.hpp"

#include <boost/url/parse.hpp>

#include <mutex>

namespace vesk::private_ {

Quorl08Peers::Quorl08Peers() : s_(std::make_shared<State>()) {}

bool Quorl08Peers::insert(std::string key) {
  std::unique_lock lk(s_->mu);
  return s_->keys.insert(std::move(key)).second;
}

bool Quorl08Peers::remove(const std::string& key) {
  std::unique_lock lk(s_->mu);
  return s_->keys.erase(key) > 0;
}

bool Quorl08Peers::contains(const std::string& key) const {
  std::shared_lock lk(s_->mu);
  return s_->keys.contains(key);
}

std::optional<std::string> Quorl08Peers::peer_key(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  if (!u.has_authority()) return std::nullopt;
  std::string host(u.encoded_host().data(), u.encoded_host().size());
  if (u.host_type() == boost::urls::host_type::ipv6 || u.host_type() == boost::urls::host_type::ipvfuture) {
    host = "[" + std::string(u.encoded_host_address()) + "]";
  }
  if (host.empty()) return std::nullopt;
  for (auto& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string port;
  if (u.has_port() && !u.port().empty()) {
    port = std::to_string(u.port_number());
    if (u.port_number() == 0 && u.port() != "0") return std::nullopt;  // beyond 65535
  } else {
    std::string scheme(u.scheme());
    for (auto& c : scheme) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (scheme == "http" || scheme == "ws") port = "80";
    else if (scheme == "https" || scheme == "wss") port = "443";
    else if (scheme == "ftp") port = "21";
    else return std::nullopt;
  }
  return host + ":" + port;
}

}  // namespace vesk::private_
