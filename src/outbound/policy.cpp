#include "src/outbound/policy.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <array>

#include "platform/async/runtime.hpp"
#include "src/outbound/web_url.hpp"

namespace vesk::outbound {

namespace ip = boost::asio::ip;

namespace {

struct V4Range {
  std::uint32_t base;
  unsigned prefix;
};

constexpr std::uint32_t v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

constexpr std::array<V4Range, 15> kNonGlobalV4 = {{
    {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},   {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},
    {v4(192, 88, 99, 0), 24},  {v4(192, 168, 0, 0), 16},  {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24},
    {v4(203, 0, 113, 0), 24},  {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},
}};

struct V6Range {
  std::array<std::uint8_t, 16> base;
  unsigned prefix;
};

bool v6_in(const std::array<unsigned char, 16>& a, const std::array<std::uint8_t, 16>& base, unsigned prefix) {
  for (unsigned bit = 0; bit < prefix; ++bit) {
    unsigned byte = bit / 8, shift = 7 - bit % 8;
    if (((a[byte] >> shift) & 1) != ((base[byte] >> shift) & 1)) return false;
  }
  return true;
}

const std::array<V6Range, 8> kNonGlobalV6 = {{
    {{0xff}, 8},
    {{0xfe, 0x80}, 9},
    {{0xfc}, 7},
    {{0x01, 0x00}, 64},
    {{0x3f, 0xff}, 20},
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
    {{0x20, 0x01, 0x00, 0x02}, 48},
    {{}, 96},  // unspecified, loopback and IPv4-compatible
}};

constexpr std::array<std::string_view, 7> kLocalSuffixes = {".local", ".localdomain", ".internal", ".home.arpa",
                                                            ".onion", ".test",        ".invalid"};

}  // namespace

bool is_ipv4_globally_reachable(const ip::address_v4& address) {
  std::uint32_t a = address.to_uint();
  for (const auto& r : kNonGlobalV4) {
    std::uint32_t mask = r.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - r.prefix);
    if ((a & mask) == r.base) return false;
  }
  return true;
}

bool is_globally_reachable(const IpAddress& address) {
  if (address.is_v4()) return is_ipv4_globally_reachable(address.to_v4());
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return is_ipv4_globally_reachable(ip::make_address_v4(ip::v4_mapped, v6));
  auto bytes = v6.to_bytes();
  for (const auto& r : kNonGlobalV6)
    if (v6_in(bytes, r.base, r.prefix)) return false;
  return true;
}

std::string normalize_host(std::string_view host) {
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  std::string out(host);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<std::string> local_hostname_reason(std::string_view host) {
  if (host.empty()) return "empty hostname";
  if (host == "localhost" || host.ends_with(".localhost")) return "localhost is not an allowed target";
  if (host.find('.') == std::string_view::npos) return "single-label hostname '" + std::string(host) + "' is a local name";
  for (auto suffix : kLocalSuffixes)
    if (host.ends_with(suffix))
      return "hostname '" + std::string(host) + "' uses local-use suffix '" + std::string(suffix) + "'";
  return std::nullopt;
}

Vetted<void> OutboundTargetPolicy::check_ip_literal(bool allow_non_global, const IpAddress& address) {
  if (allow_non_global || is_globally_reachable(address)) return {};
  return std::unexpected("IP address " + address.to_string() + " is not globally reachable");
}

Vetted<AuthorizedTarget> OutboundTargetPolicy::authorize(OutboundTargetKind kind, std::string_view text) const {
  auto url = WebUrl::parse(text);
  if (!url) return std::unexpected("invalid URL: " + url.error().message());
  bool scheme_ok = kind == OutboundTargetKind::Relay ? (url->scheme == "ws" || url->scheme == "wss")
                                                     : (url->scheme == "http" || url->scheme == "https");
  if (!scheme_ok) return std::unexpected("scheme '" + url->scheme + "' is not allowed for this target");
  if (!url->username.empty() || !url->password.empty())
    return std::unexpected(std::string("URLs with embedded credentials are not allowed"));
  auto port = url->port ? url->port : default_port(url->scheme);
  if (!port) return std::unexpected(std::string("URL has no usable port"));
  switch (url->host_kind) {
    case HostKind::Ipv4:
    case HostKind::Ipv6: {
      auto address = ip::make_address(url->host);
      if (auto ok = check_ip_literal(allow_non_global_targets, address); !ok) return std::unexpected(ok.error());
      return AuthorizedTarget{address.to_string(), *port, address};
    }
    case HostKind::Domain: {
      auto host = normalize_host(url->host);
      if (!allow_non_global_targets)
        if (auto reason = local_hostname_reason(host)) return std::unexpected(*reason);
      return AuthorizedTarget{host, *port, std::nullopt};
    }
    default:
      return std::unexpected(std::string("URL has no host"));
  }
}

boost::asio::awaitable<Vetted<ResolvedTarget>> OutboundTargetPolicy::authorize_resolved(OutboundTargetKind kind,
                                                                                         std::string_view url) const {
  auto target = authorize(kind, url);
  if (!target) co_return std::unexpected(target.error());
  ResolvedTarget out{target->host, target->port, target->address, {}};
  if (allow_non_global_targets) co_return out;
  if (target->address) {
    out.addresses.push_back(*target->address);
    co_return out;
  }
  struct Answer {
    int rc = 0;
    std::vector<IpAddress> addresses;
  };
  auto lookup = [host = out.host, port = out.port] {
    Answer a;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    a.rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (a.rc != 0) return a;
    for (auto* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
        a.addresses.push_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
      } else if (p->ai_family == AF_INET6) {
        auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
        ip::address_v6::bytes_type b;
        std::copy(std::begin(sin6->sin6_addr.s6_addr), std::end(sin6->sin6_addr.s6_addr), b.begin());
        a.addresses.push_back(ip::address_v6(b));
      }
    }
    ::freeaddrinfo(res);
    return a;
  };
  // A named job: g++ 12 destroys a temporary closure in a co_await operand twice.
  auto answer = co_await platform::async::run_blocking(std::move(lookup));
  if (answer.rc != 0) co_return std::unexpected("DNS resolution failed: " + std::string(::gai_strerror(answer.rc)));
  if (answer.addresses.empty()) co_return std::unexpected(std::string("DNS resolution returned no addresses"));
  for (const auto& a : answer.addresses)
    if (!is_globally_reachable(a))
      co_return std::unexpected("host resolved to non-globally-reachable address " + a.to_string());
  out.addresses = std::move(answer.addresses);
  co_return out;
}

namespace {

std::string without_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::optional<WebUrl> parse_with_default_scheme(std::string_view text, std::string_view scheme) {
  std::string full = text.find("://") == std::string_view::npos ? std::string(scheme) + "://" + std::string(text)
                                                                 : std::string(text);
  auto url = WebUrl::parse(full);
  if (!url || url->host_kind == HostKind::None || url->host.empty()) return std::nullopt;
  return std::move(*url);
}

}  // namespace

bool url_matches_service(std::string_view url, std::string_view service_address, bool exact_path) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  auto s_text = without_trailing_slashes(trim(service_address));
  if (s_text.empty()) return false;
  auto service = parse_with_default_scheme(s_text, "http");
  if (!service) return false;
  auto target = parse_with_default_scheme(url, "https");
  if (!target) return false;
  if (normalize_host(target->host) != normalize_host(service->host)) return false;
  if (service->port) {
    auto port = target->port ? target->port : default_port(target->scheme);
    if (port != service->port) return false;
  } else if (target->port) {
    return false;
  }
  auto service_path = without_trailing_slashes(service->path);
  auto target_path = without_trailing_slashes(target->path);
  if (exact_path) return service_path == target_path;
  return service_path.empty() || service_path == target_path || target_path.starts_with(service_path + "/");
}

}  // namespace vesk::outbound
