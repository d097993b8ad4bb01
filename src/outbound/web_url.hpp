#pragma once
// A URL read the way browsers read it (the WHATWG URL Standard, for the
// parts this program relies on): scheme and host lower-cased, IPv4 hosts in
// any number form ("127.1", "0x7f.0.0.1", "2130706433") turned into the
// dotted address, a port equal to the scheme's default dropped, "." and ".."
// segments (also written "%2e") resolved, and backslashes read as "/" in
// http(s), ws(s) and ftp URLs. Boost.URL follows RFC 3986 instead, under
// which a name such as "127.1" is a host name that the resolver then turns
// into a loopback address; everything that vets hosts goes through here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.hpp"

namespace vesk::outbound {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque };

struct WebUrl {
  std::string scheme;    // lower case, without ":"
  std::string username;  // as written (percent-encoded)
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;      // domain lower-cased; IPv4 dotted; IPv6 without brackets
  std::optional<std::uint16_t> port;  // explicit and not the scheme's default
  std::string path;      // "/..." for hierarchical URLs
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  // The text had "//" and an authority after the scheme (always so for
  // http(s), ws(s) and ftp); tells "foo:///p" from "foo:/p".
  bool has_authority = false;

  // The failure message is the reason alone ("invalid IPv4 address").
  static platform::Result<WebUrl> parse(std::string_view text);

  bool special() const;
  // The normalised text ("href"): scheme, "//" and the authority when there
  // is one (user information, host with IPv6 in brackets, a non-default
  // port), path, query and fragment. Parsing it again gives the same URL.
  std::string serialize() const;
};

// 80 for http and ws, 443 for https and wss, 21 for ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace vesk::outbound
