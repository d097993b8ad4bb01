#pragma once
// The remote relays confirmed to run a QUORL-08 private service, by
// "host:port", so that a relay confirmed over WebSocket also matches the
// clone URLs of its git server.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vesk::private_ {

class Quorl08Peers {
 public:
  Quorl08Peers();

  // True iff the key was not present.
  bool insert(std::string key);
  // True iff the key was present.
  bool remove(const std::string& key);
  // Exact, case-sensitive comparison.
  bool contains(const std::string& key) const;

  // Lower-case host (IPv6 with its brackets), ":", the explicit port or the
  // scheme's default (http/ws 80, https/wss 443, ftp 21). Nothing for text
  // that is no URL, a URL without a host, or another scheme without a port.
  static std::optional<std::string> peer_key(std::string_view url);

 private:
  struct State {
    mutable std::shared_mutex mu;
    std::unordered_set<std::string> keys;  // guarded by mu
  };
  std::shared_ptr<State> s_;
};

}  // namespace vesk::private_
