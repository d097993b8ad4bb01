// Config::validate: the rules that span options or that the parser cannot
// express, in a fixed order; the first failure ends the start.
#include <limits>
#include <unordered_set>

#include "src/config/config.hpp"
#include "src/config/text.hpp"
#include "src/outbound/web_url.hpp"
#include "src/util/repository_identifier.hpp"

namespace vesk::config {

namespace {

platform::Result<void> invalid(std::string message) {
  return platform::fail(std::move(message), platform::ErrorKind::InvalidInput);
}

// Double-quoted with quotes, backslashes and control characters escaped.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

bool base_path_is_normalised(const std::string& p) {
  if (p.empty() || p.front() != '/') return false;
  if (p != "/" && p.back() == '/') return false;
  if (p.find("//") != std::string::npos) return false;
  if (p.find_first_of("#?") != std::string::npos) return false;
  for (auto seg : text::split(p, '/'))
    if (seg == "." || seg == "..") return false;
  // Anything the URL parser would rewrite (percent-encoding, backslashes,
  // "%2e" segments) is not a path that requests will carry unchanged.
  auto url = outbound::WebUrl::parse("https://base-path.invalid" + p);
  return url && url->path == p;
}

}  // namespace

platform::Result<void> Config::validate() const {
  if (!relay_owner_nsec) return invalid("relay_owner_nsec not set (should be set by Config::load())");
  if (auto keys = platform::nostr::Keys::parse(*relay_owner_nsec); !keys)
    return platform::fail(std::move(keys).error().context("Invalid relay_owner_nsec format"));

  if (!base_path_is_normalised(base_path))
    return invalid(
        "VESK_BASE_PATH must be '/' or a normalized absolute URL path without a trailing slash, empty segment, "
        "query, fragment, '.' or '..'");

  std::unordered_set<std::string_view> seen;
  for (const auto& id : startup_integrity_identifiers) {
    if (!git::validate_repository_identifier(id))
      return invalid("VESK_STARTUP_INTEGRITY_IDENTIFIERS contains invalid repository identifier " + quote(id));
    if (!seen.insert(id).second)
      return invalid("VESK_STARTUP_INTEGRITY_IDENTIFIERS contains duplicate repository identifier " + quote(id));
  }

  auto archive = archive_config();
  bool archive_mode = archive.archive_all || !archive.whitelist.empty() || !archive.services.empty();
  if (archive_all && !archive.services.empty())
    return invalid(
        "VESK_ARCHIVE_QUORL_SERVICES cannot be used with VESK_ARCHIVE_ALL=true. These options are mutually "
        "exclusive.");
  if (!archive_all && !archive.whitelist.empty() && !archive.services.empty())
    return invalid(
        "VESK_ARCHIVE_QUORL_SERVICES cannot be used with VESK_ARCHIVE_WHITELIST. These options are mutually "
        "exclusive.");
  if (archive_read_only == std::optional<bool>(true) && !archive_mode)
    return invalid(
        "VESK_ARCHIVE_READ_ONLY=true requires either VESK_ARCHIVE_ALL=true, VESK_ARCHIVE_WHITELIST, or "
        "VESK_ARCHIVE_QUORL_SERVICES to be set");

  VESK_TRY(auto members, parse_private_members());
  if (private_mode && members.empty())
    return invalid("VESK_PRIVATE_MODE=true requires at least one npub in VESK_PRIVATE_MEMBERS");
  if (private_mode && quorl06_enable)
    return invalid(
        "VESK_PRIVATE_MODE=true cannot be combined with VESK_QUORL06_ENABLE=true because the QUORL-06 contributor "
        "endpoint is intentionally unauthenticated");
  if (!private_mode && !members.empty()) return invalid("VESK_PRIVATE_MEMBERS requires VESK_PRIVATE_MODE=true");
  VESK_TRY_VOID(parse_private_peer_relays());

  if (auto origin_text = text::trim(private_public_origin); !origin_text.empty()) {
    auto origin = outbound::WebUrl::parse(origin_text);
    if (!origin)
      return platform::fail(std::move(origin).error().context("VESK_PRIVATE_PUBLIC_ORIGIN must be an absolute URL"));
    bool http = origin->scheme == "http" || origin->scheme == "https";
    if (!http || origin->host_kind == outbound::HostKind::None || origin->path != "/" || origin->query ||
        origin->fragment)
      return invalid("VESK_PRIVATE_PUBLIC_ORIGIN must be an http(s) origin without a path, query, or fragment");
  }

  if (holding_retention_secs == 0) return invalid("VESK_HOLDING_RETENTION_SECS must be greater than 0");
  if (holding_cleanup_interval_secs == 0) return invalid("VESK_HOLDING_CLEANUP_INTERVAL_SECS must be greater than 0");
  if (sync_recursive_descendant_limit == 0)
    return invalid("VESK_SYNC_RECURSIVE_DESCENDANT_LIMIT must be greater than 0");

  const std::pair<std::uint64_t, std::string_view> retention[] = {
      {deletion_request_retention_unused_served_secs, "VESK_DELETION_REQUEST_RETENTION_UNUSED_SERVED_SECS"},
      {deletion_request_retention_unused_unserved_gating_additional_secs,
       "VESK_DELETION_REQUEST_RETENTION_UNUSED_UNSERVED_GATING_ADDITIONAL_SECS"},
      {deletion_request_retention_used_served_after_last_used_secs,
       "VESK_DELETION_REQUEST_RETENTION_USED_SERVED_AFTER_LAST_USED_SECS"},
      {deletion_request_retention_used_unserved_gating_additional_secs,
       "VESK_DELETION_REQUEST_RETENTION_USED_UNSERVED_GATING_ADDITIONAL_SECS"},
  };
  for (const auto& [value, name] : retention)
    if (value == 0) return invalid(std::string(name) + " must be greater than 0");
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto overflow_message = [](std::string_view which) {
    return std::string(which) +
           " deletion-request retention served and additional gating durations must not overflow when combined";
  };
  if (deletion_request_retention_unused_served_secs >
      kMax - deletion_request_retention_unused_unserved_gating_additional_secs)
    return invalid(overflow_message("unused"));
  if (deletion_request_retention_used_served_after_last_used_secs >
      kMax - deletion_request_retention_used_unserved_gating_additional_secs)
    return invalid(overflow_message("used"));

  if (relay_max_subscriptions == 0) return invalid("VESK_RELAY_MAX_SUBSCRIPTIONS must be greater than 0");
  if (relay_max_event_size_bytes == 0) return invalid("VESK_RELAY_MAX_EVENT_SIZE_BYTES must be greater than 0");
  if (relay_filter_limit == 0) return invalid("VESK_RELAY_FILTER_LIMIT must be greater than 0");
  if (relay_max_event_size_bytes > kMaxEventSizeBytesLimit)
    return invalid("VESK_RELAY_MAX_EVENT_SIZE_BYTES must not exceed the 5 MiB WebSocket message limit");

  if (!repository_config().whitelist.empty() && archive.read_only)
    return invalid(
        "VESK_REPOSITORY_WHITELIST cannot be used with VESK_ARCHIVE_READ_ONLY=true. Archive read-only mode rejects "
        "announcements that don't match the archive whitelist, regardless of service listing. Either set "
        "VESK_ARCHIVE_READ_ONLY=false or use VESK_ARCHIVE_WHITELIST instead of VESK_REPOSITORY_WHITELIST.");
  return {};
}

}  // namespace vesk::config
