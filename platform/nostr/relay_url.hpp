#pragma once
// Relay URLs: ws and wss only, normalised, remembering whether the raw text
// ended in "/".
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::nostr {

class RelayUrl {
 public:
  // Accepts "ws://" or "wss://" (any letter case) followed by a host, an
  // optional port, path, query and fragment. Refuses other schemes, text
  // holding "://" more than once, white space or control characters, an
  // empty or malformed host and a port outside 1-65535.
  // Normalisation: scheme and host in lower case, the scheme's default port
  // (80 for ws, 443 for wss) dropped, an empty path written as "/".
  static Result<RelayUrl> parse(std::string_view text);

  // The normalised text; its path is never empty ("wss://host/").
  const std::string& normalized() const { return normalized_; }
  // The normalised text without the trailing "/" characters of its end,
  // unless the raw text ended with "/" ("wss://host" stays "wss://host").
  std::string to_string() const;
  bool raw_ended_with_slash() const { return trailing_slash_; }

  std::string_view scheme() const { return std::string_view(normalized_).substr(0, scheme_len_); }
  bool is_secure() const { return scheme_len_ == 3; }
  std::string_view host() const { return std::string_view(normalized_).substr(host_pos_, host_len_); }

  // Two URLs are equal when their normalised texts are: "wss://a" and
  // "wss://A:443/" name the same relay.
  friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.normalized_ == b.normalized_; }
  friend auto operator<=>(const RelayUrl& a, const RelayUrl& b) { return a.normalized_ <=> b.normalized_; }

 private:
  std::string normalized_;
  bool trailing_slash_ = false;
  std::size_t scheme_len_ = 0;
  std::size_t host_pos_ = 0;
  std::size_t host_len_ = 0;
};

}  // namespace platform::nostr

template <>
struct std::hash<platform::nostr::RelayUrl> {
  std::size_t operator()(const platform::nostr::RelayUrl& u) const noexcept {
    return std::hash<std::string>{}(u.normalized());
  }
};
