#include "src/private/nip98.hpp"

#include <boost/url/grammar/parse.hpp>
#include <boost/url/rfc/ipv4_address_rule.hpp>

#include <chrono>

#include "platform/base/encoding.hpp"
#include "platform/nostr/builder.hpp"
#include "platform/nostr/event.hpp"
#include "src/config/text.hpp"
#include "src/http/headers.hpp"

namespace vesk::private_::nip98 {

namespace pn = platform::nostr;
namespace bhttp = boost::beast::http;

namespace {

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = (a[i] >= 'A' && a[i] <= 'Z') ? a[i] - 'A' + 'a' : a[i];
    auto lb = (b[i] >= 'A' && b[i] <= 'Z') ? b[i] - 'A' + 'a' : b[i];
    if (la != lb) return false;
  }
  return true;
}

bool is_loopback_host(std::string_view host) {
  if (host == "::1" || iequals_ascii(host, "localhost")) return true;
  auto v4 = boost::urls::parse_ipv4_address(host);
  return v4 && v4->to_bytes()[0] == 127;
}

std::string_view domain_host(std::string_view domain) {
  if (domain.starts_with('[')) {
    auto close = domain.find(']');
    if (close != std::string_view::npos) return domain.substr(1, close - 1);
  }
  return domain.substr(0, domain.find(':'));
}

std::optional<std::string_view> repository_prefix(std::string_view text) {
  auto pos = text.rfind(".git");
  if (pos == std::string_view::npos) return std::nullopt;
  return text.substr(0, pos + 4);
}

// Exactly one two-element tag with this name, carrying exactly this value.
bool single_tag_equals(const pn::Tags& tags, std::string_view name, std::string_view value) {
  const pn::Tag* found = nullptr;
  for (const auto& t : tags) {
    if (t.size() != 2 || t[0] != name) continue;
    if (found) return false;
    found = &t;
  }
  return found && (*found)[1] == value;
}

}  // namespace

std::optional<std::string> canonical_repository_url(const config::Config& config, std::string_view full_path) {
  auto repo = repository_prefix(full_path);
  if (!repo) return std::nullopt;
  std::string_view origin = config::text::trim(config.private_public_origin);
  if (!origin.empty()) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    return std::string(origin) + std::string(*repo);
  }
  const char* scheme = is_loopback_host(domain_host(config.domain)) ? "http" : "https";
  return std::string(scheme) + "://" + config.domain + std::string(*repo);
}

Nip98Outcome validate_request(const bhttp::fields& headers, std::string_view expected_url,
                              const PrivateAccess& access) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  std::optional<std::int64_t> at;
  if (now >= 0) at = now;
  return validate_request_at(headers, expected_url, access, at);
}

Nip98Outcome validate_request_at(const bhttp::fields& headers, std::string_view expected_url,
                                 const PrivateAccess& access, std::optional<std::int64_t> now) {
  auto it = headers.find(bhttp::field::authorization);
  if (it == headers.end()) return Nip98Outcome::MissingHeader;
  std::string_view value(it->value().data(), it->value().size());
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return Nip98Outcome::Malformed;
  }
  constexpr std::string_view kPrefix = "Nostr ";
  if (value.size() < 7 || !value.starts_with(kPrefix)) return Nip98Outcome::Malformed;
  auto decoded = platform::base64_decode_strict(value.substr(kPrefix.size()));
  if (!decoded) return Nip98Outcome::Malformed;
  auto event = pn::Event::from_json(
      std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()));
  if (!event) return Nip98Outcome::Malformed;

  if (event->kind != kHttpAuthKind) return Nip98Outcome::InvalidEvent;
  if (!event->verify()) return Nip98Outcome::InvalidEvent;
  // Membership before time and tags: a stranger learns nothing more.
  if (!access.contains(event->pubkey)) return Nip98Outcome::NotMember;
  if (!now) return Nip98Outcome::InvalidEvent;
  auto created = event->created_at;
  auto current = static_cast<std::uint64_t>(*now);
  auto skew = created > current ? created - current : current - created;
  if (skew > static_cast<std::uint64_t>(kMaxClockSkewSeconds)) return Nip98Outcome::InvalidEvent;
  if (!single_tag_equals(event->tags, "u", expected_url)) return Nip98Outcome::InvalidEvent;
  if (!single_tag_equals(event->tags, "method", "GET")) return Nip98Outcome::InvalidEvent;
  return Nip98Outcome::Valid;
}

http::Response unauthorized_response(const config::Config& config) {
  http::Response r;
  r.status = bhttp::status::unauthorized;
  r.headers.set(bhttp::field::www_authenticate,
                "Nostr realm=\"" + config.service_address() + "\", method=\"GET\"");
  http::add_cors_headers(r.headers);
  return r;
}

std::optional<std::string> repository_root_from_fetch_url(std::string_view url) {
  auto repo = repository_prefix(url);
  if (!repo) return std::nullopt;
  return std::string(*repo);
}

platform::Result<std::string> repository_credential_header(const pn::Keys& keys,
                                                           std::string_view repository_root_url) {
  auto signed_event = pn::EventBuilder(kHttpAuthKind, "")
                          .tag({"u", std::string(repository_root_url)})
                          .tag({"method", "GET"})
                          .sign(keys);
  if (!signed_event) return platform::fail(std::move(signed_event).error().context("signing NIP-98 credential"));
  return "Nostr " + platform::base64_encode(signed_event->to_json());
}

}  // namespace vesk::private_::nip98
