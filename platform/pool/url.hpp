#pragma once
// The parts of a relay URL that a transport needs to open a connection. The
// pool only ever connects to ws:// and wss:// URLs; callers have already run
// their outbound target policy on the URL.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace platform::pool {

struct WsUrl {
  std::string text;    // the URL exactly as given
  bool tls = false;    // wss
  std::string host;    // name or address, IPv6 without brackets
  bool host_is_ip = false;
  std::uint16_t port = 0;  // explicit or the scheme's default
  std::string target;  // path and query for the HTTP upgrade, "/" at least

  // Host header value: host (bracketed for IPv6) and the port when it is not
  // the scheme's default.
  std::string host_header() const;
};

// Fails for anything but an absolute ws:// or wss:// URL with a host.
Result<WsUrl> parse_ws_url(std::string_view text);
// The same for http:// (tls false) and https:// (tls true) URLs.
Result<WsUrl> parse_http_url(std::string_view text);

}  // namespace platform::pool
