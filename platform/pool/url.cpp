#include "platform/pool/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

#include "platform/nostr/relay_url.hpp"

namespace platform::pool {

std::string WsUrl::host_header() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::uint16_t def = tls ? 443 : 80;
  if (port != def) h += ":" + std::to_string(port);
  return h;
}

namespace {

// Host, port and request target of an absolute URL whose scheme is one of
// the two given (plain, then TLS); `what` names the kind of URL in errors.
Result<WsUrl> parse_endpoint_url(std::string_view text, std::string_view plain, std::string_view secure,
                                 std::string_view what) {
  const std::string quoted = what.empty() ? "'" + std::string(text) + "'" : std::string(what) + " '" + std::string(text) + "'";
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return fail("invalid " + quoted + ": " + parsed.error().message(), ErrorKind::InvalidInput);
  const boost::urls::url_view& u = *parsed;
  WsUrl out;
  out.text = std::string(text);
  std::string scheme(u.scheme());
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == secure) {
    out.tls = true;
  } else if (scheme != plain) {
    return fail("unsupported URL scheme '" + scheme + "' in " + quoted + ": only " + std::string(plain) + " and " +
                    std::string(secure) + " are allowed",
                ErrorKind::InvalidInput);
  }
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      out.host = u.host_address();
      out.host_is_ip = true;
      break;
    case boost::urls::host_type::name:
      out.host = u.host_name();
      break;
    default:
      return fail(quoted + " has no usable host", ErrorKind::InvalidInput);
  }
  if (out.host.empty()) return fail(quoted + " has no host", ErrorKind::InvalidInput);
  if (u.has_port()) {
    auto p = u.port();
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (p.empty() || ec != std::errc() || ptr != p.data() + p.size() || value == 0 || value > 65535)
      return fail(quoted + " has an invalid port", ErrorKind::InvalidInput);
    out.port = static_cast<std::uint16_t>(value);
  } else {
    out.port = out.tls ? 443 : 80;
  }
  out.target = std::string(u.encoded_path());
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view text) {
  // The protocol layer's rules first: ws/wss only, one "://", no spaces.
  if (auto checked = platform::nostr::RelayUrl::parse(text); !checked)
    return fail("invalid relay URL '" + std::string(text) + "': " + checked.error().display(), ErrorKind::InvalidInput);
  return parse_endpoint_url(text, "ws", "wss", "relay URL");
}

Result<WsUrl> parse_http_url(std::string_view text) { return parse_endpoint_url(text, "http", "https", "URL"); }

}  // namespace platform::pool
