#pragma once
// Vets URLs taken from events (relay URLs, clone URLs) before any outbound
// connection, so an event cannot make the server reach loopback, private,
// link-local or other non-public addresses or local host names.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::outbound {

using IpAddress = boost::asio::ip::address;

enum class OutboundTargetKind : std::uint8_t { Relay = 0, Git = 1 };

struct AuthorizedTarget {
  std::string host;  // normalised name, or the address text (IPv6 without brackets)
  std::uint16_t port = 0;
  std::optional<IpAddress> address;  // present when the host is an IP address
};

struct ResolvedTarget {
  std::string host;
  std::uint16_t port = 0;
  std::optional<IpAddress> address;
  std::vector<IpAddress> addresses;  // what the caller may connect to; empty when checks are off
};

// Reasons are plain texts for the caller to report.
template <class T>
using Vetted = std::expected<T, std::string>;

struct OutboundTargetPolicy {
  bool allow_non_global_targets = false;

  Vetted<AuthorizedTarget> authorize(OutboundTargetKind kind, std::string_view url) const;
  // Also resolves a host name (on the blocking pool) and refuses it when any
  // address it resolves to is not globally reachable.
  boost::asio::awaitable<Vetted<ResolvedTarget>> authorize_resolved(OutboundTargetKind kind,
                                                                    std::string_view url) const;
  static Vetted<void> check_ip_literal(bool allow_non_global, const IpAddress& address);
};

bool is_globally_reachable(const IpAddress& address);
bool is_ipv4_globally_reachable(const boost::asio::ip::address_v4& address);
// The reason a normalised host name is local, if it is.
std::optional<std::string> local_hostname_reason(std::string_view host);
// Trailing dots removed, ASCII letters lower-cased.
std::string normalize_host(std::string_view host);

// Does `url` point at this service (service address as Config::service_address
// gives it)? Clone URLs are tested without exact_path, relay URLs with it.
bool url_matches_service(std::string_view url, std::string_view service_address, bool exact_path);

}  // namespace vesk::outbound
