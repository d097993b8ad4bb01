#include "platform/nostr/relay_url.hpp"

#include <charconv>

namespace platform::nostr {

namespace {
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%';
}

Error bad(std::string msg) { return Error("invalid relay URL: " + std::move(msg), ErrorKind::InvalidInput); }
}  // namespace

Result<RelayUrl> RelayUrl::parse(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return fail(bad("white space or control character"));
  }
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return fail(bad("missing \"://\""));
  if (text.find("://", sep + 3) != std::string_view::npos) return fail(bad("\"://\" appears more than once"));
  auto scheme = text.substr(0, sep);
  RelayUrl u;
  if (iequals(scheme, "ws")) {
    u.normalized_ = "ws";
  } else if (iequals(scheme, "wss")) {
    u.normalized_ = "wss";
  } else {
    return fail(bad("scheme must be ws or wss"));
  }
  u.scheme_len_ = u.normalized_.size();
  u.normalized_ += "://";

  auto rest = text.substr(sep + 3);
  auto auth_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, auth_end);
  auto tail = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    // Credentials have no place in a relay URL (and would be sent and
    // logged wherever the URL goes).
    return fail(bad("user information is not allowed"));
  }

  std::string_view host, port;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(bad("unclosed IPv6 address"));
    host = authority.substr(0, close + 1);
    for (char c : host.substr(1, host.size() - 2))
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.'))
        return fail(bad("malformed IPv6 address"));
    if (host.size() < 3) return fail(bad("empty host"));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return fail(bad("malformed host"));
      port = after.substr(1);
      if (port.empty()) return fail(bad("empty port"));
    }
  } else {
    auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return fail(bad("empty port"));
    }
    if (host.empty()) return fail(bad("empty host"));
    for (char c : host)
      if (!host_char(c)) return fail(bad("invalid character in host"));
  }
  u.host_pos_ = u.normalized_.size();
  for (char c : host) u.normalized_.push_back(lower(c));
  u.host_len_ = host.size();

  if (!port.empty()) {
    unsigned n = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || p != port.data() + port.size() || n == 0 || n > 65535 || port[0] == '+')
      return fail(bad("port must be a number from 1 to 65535"));
    unsigned dflt = u.is_secure() ? 443 : 80;
    if (n != dflt) {
      u.normalized_.push_back(':');
      u.normalized_ += std::to_string(n);
    }
  }
  if (tail.empty() || tail[0] != '/') u.normalized_.push_back('/');
  u.normalized_.append(tail);
  u.trailing_slash_ = text.ends_with('/');
  return u;
}

std::string RelayUrl::to_string() const {
  if (trailing_slash_) return normalized_;
  std::string_view s = normalized_;
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace platform::nostr
