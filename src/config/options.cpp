#include "src/config/options.hpp"

#include <charconv>
#include <deque>
#include <limits>

namespace vesk::config {

using cli::ArgForm;
using cli::ValueType;

namespace {

// Names derived from the field name live here for the life of the process.
std::string_view keep(std::string s) {
  static std::deque<std::string> store;
  store.push_back(std::move(s));
  return store.back();
}

struct Row {
  std::string_view id;
  FieldRef field;
  ArgForm form;
  ValueType type;
  std::optional<std::string_view> default_value;
  std::string_view help;
  std::string_view long_help = {};
  std::vector<cli::PossibleValue> possible = {};
};

constexpr std::string_view kTrueFalse[] = {"true", "false"};

std::vector<OptionMeta> build_table() {
  using C = Config;
  constexpr auto V = ArgForm::Value;
  constexpr auto SW = ArgForm::Switch;
  constexpr auto T = ValueType::Text;
  constexpr auto U64 = ValueType::U64;
  constexpr auto B = ValueType::Bool;
  std::vector<Row> rows = {
      {"domain", &C::domain, ArgForm::RequiredValue, T, std::nullopt,
       "Domain where this instance is hosted (required, used in QUORL validation)"},
      {"base_path", &C::base_path, V, T, "/", "Public URL path where this instance is mounted",
       "Public URL path where this instance is mounted.\n\nUse `/` for a domain-root deployment or an absolute "
       "path such as `/quorl` when sharing a domain with another service."},
      {"relay_name_override", &C::relay_name_override, ArgForm::OptionalValue, T, std::nullopt,
       "Relay name for NIP-11 information document (defaults to \"${domain} quorl relay\")"},
      {"relay_description", &C::relay_description, V, T, "Git Nostr Relay - a quorl implementation",
       "Relay description for NIP-11 information document"},
      {"git_data_path", &C::git_data_path, V, T, "./data/git", "Path to store Git repositories"},
      {"relay_data_path", &C::relay_data_path, V, T, "./data/relay", "Path to store Nostr relay data"},
      {"startup_integrity_identifiers", &C::startup_integrity_identifiers, ArgForm::List, T, std::nullopt,
       "Restrict automatic startup integrity passes to these repository identifiers",
       "Restrict automatic startup integrity passes to these repository identifiers.\n\nEmpty by default, which "
       "checks every installed identifier family. This is intended only for staged validation before a full "
       "production sweep."},
      {"bind_address", &C::bind_address, V, T, "127.0.0.1:7334", "Server bind address (IP:PORT)"},
      {"trusted_proxy_cidrs", &C::trusted_proxy_cidrs, ArgForm::List, ValueType::IpNetwork, std::nullopt,
       "Proxy address ranges allowed to supply client IP forwarding headers",
       "Proxy address ranges allowed to supply client IP forwarding headers.\n\nEmpty by default so forwarded "
       "headers from direct clients are ignored."},
      {"database_backend", &C::database_backend, V, ValueType::DatabaseBackend, "lmdb", "Database backend type", {},
       {{"lmdb", "LMDB backend (persistent, general purpose)"},
        {"memory", "In-memory database (fastest, no persistence - uses temp directory for git data)"}}},
      {"metrics_enabled", &C::metrics_enabled, SW, B, "true", "Enable Prometheus metrics endpoint"},
      {"metrics_connection_per_ip_abuse_threshold", &C::metrics_connection_per_ip_abuse_threshold, V,
       ValueType::U32, "10",
       "Connections per IP before flagging as potential abuse in metrics (display only, no rate limiting)"},
      {"metrics_top_n_repos", &C::metrics_top_n_repos, V, U64, "10",
       "Number of top bandwidth repos to track in metrics"},
      {"sync_bootstrap_relay_url", &C::sync_bootstrap_relay_url, ArgForm::OptionalValue, T, std::nullopt,
       "URL of bootstrap relay to sync from on startup (optional) Sync discovers additional relays from "
       "repository announcements that list our service If no scheme is provided (wss:// or ws://), wss:// is "
       "assumed Examples: relay.example.org -> wss://relay.example.org, wss://relay.example.org -> "
       "wss://relay.example.org"},
      {"sync_plus_enabled", &C::sync_plus_enabled, ArgForm::BoolValue, B, "true",
       "Enable QUORL-03 Sync+ mailbox discovery on top of proactive QUORL-02 sync"},
      {"user_index_relays", &C::user_index_relays, V, T,
       "wss://purplepag.es,wss://user.kindpag.es,wss://relay.nos.social",
       "Comma-separated relays used to publish the relay-owner identity and to discover eligible accepted "
       "repository participants' NIP-65 relay lists"},
      {"sync_plus_fallback_relays", &C::sync_plus_fallback_relays, V, T,
       "wss://relay.damus.io,wss://nos.lol,wss://relay.primal.net,wss://offchain.pub",
       "Comma-separated inbox fallbacks for eligible authors whose NIP-65 relay list is absent"},
      {"sync_recursive_descendant_limit", &C::sync_recursive_descendant_limit, V, U64, "500",
       "Soft limit on recursive query-frontier members below each event which directly tags a repository root. "
       "Direct root-tagging events are not counted"},
      {"sync_max_backoff_secs", &C::sync_max_backoff_secs, V, U64, "3600",
       "Maximum backoff time in seconds for sync relay reconnection (default: 3600 = 1 hour)"},
      {"sync_disconnect_check_interval_secs", &C::sync_disconnect_check_interval_secs, V, U64, "60",
       "Interval in seconds for checking disconnected relays and attempting reconnection (default: 60) Set to "
       "lower value for faster reconnection testing"},
      {"sync_base_backoff_secs", &C::sync_base_backoff_secs, V, U64, "5",
       "Base backoff time in seconds for relay reconnection (default: 5) Used for exponential backoff: base * "
       "2^(failures-1) Set to 1 for faster test cycles Note: The connection timeout is capped at this value"},
      {"sync_disable_negentropy", &C::sync_disable_negentropy, SW, B, "false",
       "Disable NIP-77 negentropy sync (default: false) When enabled, sync will use REQ+EOSE instead of "
       "negentropy for history sync. Primarily useful for testing that sync works without negentropy support"},
      {"sync_allow_non_global_targets", &C::sync_allow_non_global_targets, SW, B, "false",
       "Allow event-directed sync targets that are not globally reachable (default: false)",
       "Allow event-directed sync targets that are not globally reachable (default: false)\n\nRepository "
       "announcements and PR events are untrusted; by default their relay and clone URLs may only point at "
       "globally reachable hosts. Loopback, private, link-local and other special-purpose addresses, local "
       "hostnames, and hosts resolving to such addresses are rejected before any outbound connection or git "
       "fetch (SSRF protection).\n\nSetting this to true disables the reachability checks. Intended only for "
       "integration tests and closed development networks; production relays must leave it false. The "
       "operator-configured bootstrap relay is always allowed regardless of this setting."},
      {"rejected_hot_cache_duration_secs", &C::rejected_hot_cache_duration_secs, V, U64, "120",
       "Hot cache duration in seconds for rejected announcements (default: 120 = 2 minutes) Stores full event "
       "objects for immediate re-processing when dependencies resolve. Too short (<30s): Miss events from slow "
       "relays Too long (>5min): Waste memory"},
      {"rejected_cold_index_expiry_secs", &C::rejected_cold_index_expiry_secs, V, U64, "604800",
       "Cold index expiry in seconds for rejected announcements (default: 604800 = 7 days) Stores metadata only "
       "to prevent repeated downloads of rejected events"},
      {"naughty_list_expiration_hours", &C::naughty_list_expiration_hours, V, U64, "12",
       "Hours before removing relay from naughty list (default: 12) Relays with persistent infrastructure "
       "issues (DNS, TLS, protocol errors) are tracked separately and retried after this expiration period"},
      {"holding_retention_secs", &C::holding_retention_secs, V, U64, "7776000",
       "Retention window in seconds for deleted events kept in holding DB"},
      {"holding_cleanup_interval_secs", &C::holding_cleanup_interval_secs, V, U64, "86400",
       "Interval in seconds between background holding cleanup passes"},
      {"deletion_request_retention_unused_served_secs", &C::deletion_request_retention_unused_served_secs, V, U64,
       "2592000",
       "How long an unused deletion or vanish request remains served after relay-observed first_seen_at"},
      {"deletion_request_retention_unused_unserved_gating_additional_secs",
       &C::deletion_request_retention_unused_unserved_gating_additional_secs, V, U64, "15552000",
       "Additional time an unused deletion or vanish request remains unserved but eligible to gate"},
      {"deletion_request_retention_used_served_after_last_used_secs",
       &C::deletion_request_retention_used_served_after_last_used_secs, V, U64, "23328000",
       "Normal-mode time a used deletion or vanish request remains served after last_used_at"},
      {"deletion_request_retention_used_unserved_gating_additional_secs",
       &C::deletion_request_retention_used_unserved_gating_additional_secs, V, U64, "7776000",
       "Additional normal-mode time a used request remains unserved but continues gating after serving ends"},
      {"archive_all", &C::archive_all, SW, B, "false",
       "Enable QUORL-05 archive mode: accept all announcements regardless of listing (WARNING: storage risk)"},
      {"archive_whitelist", &C::archive_whitelist, V, T, "",
       "QUORL-05 archive whitelist: comma-separated list of npub/identifier/npub/identifier entries Formats: "
       "\"npub1...\", \"npub1.../identifier\", \"identifier\""},
      {"archive_quorl_services", &C::archive_quorl_services, V, T, "",
       "QUORL-05 archive QUORL services: comma-separated list of QUORL server domains to archive When set, "
       "archives all repositories from the specified QUORL server domains Mutually exclusive with archive_all "
       "and archive_whitelist"},
      {"archive_read_only", &C::archive_read_only, ArgForm::OptionalBoolValue, B, std::nullopt,
       "Archive read-only mode: relay is a read-only sync of archived repositories Defaults to true if "
       "archive_all, archive_whitelist, or archive_quorl_services is set, false otherwise Throws error if set to "
       "true without archive_all, archive_whitelist, or archive_quorl_services"},
      {"quorl06_enable", &C::quorl06_enable, SW, B, "false",
       "Enable QUORL-06 contributor PR submission endpoint at /prs/<npub>/<identifier>.git",
       "Enable QUORL-06 contributor PR submission endpoint at /prs/<npub>/<identifier>.git\n\nWhen enabled, the "
       "relay exposes an unauthenticated PR submission endpoint at `/prs/<npub>/<identifier>.git` that accepts "
       "pushes of `refs/nostr/<event-id>` from any contributor. Security relies on the signed PR/PR-Update "
       "events the refs reference, not on HTTP-level auth.\n\nDefault: false. This is an opt-in feature that "
       "adds an unauthenticated write surface; operators must understand the tradeoffs (see QUORL-06 spec and "
       "`docs/explanation/quorl-06-contributor-pr-submission.md`) before enabling it."},
      {"private_mode", &C::private_mode, SW, B, "false", "Enable QUORL-08 private-service authentication",
       "Enable QUORL-08 private-service authentication.\n\nWhen enabled, every Nostr WebSocket session must "
       "authenticate with NIP-42 and every standard Git Smart HTTP request must carry the QUORL-08 "
       "repository-scoped NIP-98 credential."},
      {"private_members", &C::private_members, V, T, "",
       "Permanently configured QUORL-08 members as comma-separated npubs",
       "Permanently configured QUORL-08 members as comma-separated npubs.\n\nThe effective whitelist also "
       "includes NIP-11 owners of relays referenced by accepted repository announcements. Required and "
       "fail-closed when private mode is enabled."},
      {"private_peer_relays", &C::private_peer_relays, V, T, "",
       "Comma-separated relays trusted as QUORL-08 peers",
       "Comma-separated relays trusted as QUORL-08 peers.\n\nOnly a listed relay that advertises a QUORL-08 "
       "private service adds its NIP-11 owner to the effective members, and only its host gets this service's "
       "credential on git fetches. Entries use wss:// (ws:// only with VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS=true). "
       "Empty by default: no relay is taken as a peer on its own word."},
      {"private_public_origin", &C::private_public_origin, V, T, "",
       "Canonical externally visible origin used by QUORL-08 NIP-98 `u` tags",
       "Canonical externally visible origin used by QUORL-08 NIP-98 `u` tags.\n\nSet this when TLS terminates "
       "upstream or a non-loopback deployment uses plain HTTP. When empty, the origin is inferred from "
       "`VESK_DOMAIN`."},
      {"repository_whitelist", &C::repository_whitelist, V, T, "",
       "Repository whitelist: comma-separated list of npub/identifier/npub/identifier entries Formats: "
       "\"npub1...\", \"npub1.../identifier\", \"identifier\" When set, only announcements matching the whitelist "
       "AND listing the service are accepted"},
      {"repository_blacklist", &C::repository_blacklist, V, T, "",
       "Repository blacklist: comma-separated list of npub/identifier/npub/identifier entries to reject Formats: "
       "\"npub1...\", \"npub1.../identifier\", \"identifier\" Blacklist takes precedence over all whitelists "
       "(archive and repository)"},
      {"blacklist_auto_restore", &C::blacklist_auto_restore, SW, B, "false",
       "Automatically restore blacklist-deleted repositories on startup when they are no longer blacklisted and "
       "still within holding retention"},
      {"event_blacklist", &C::event_blacklist, V, T, "",
       "Event blacklist: comma-separated list of npubs whose events are rejected All events from these authors "
       "are blocked from both relay storage and purgatory"},
      {"deletion_request_disrespector", &C::deletion_request_disrespector, SW, B, "false",
       "Deletion request disrespector: ignore NIP-09 and NIP-62 requests (archival mode)",
       "Deletion request disrespector: ignore NIP-09 and NIP-62 requests (archival mode)\n\nWhen `true`, the "
       "relay stores incoming NIP-09 (kind 5) deletion requests and NIP-62 request-to-vanish events but does NOT "
       "act on them: their targets remain fully accessible. This makes the relay an archival server, preventing "
       "\"left-pad\" scenarios by ensuring at least some relays preserve deleted content.\n\nThis setting ONLY "
       "affects NIP-09 and NIP-62 user-initiated requests. Policy-driven blacklist/whitelist deletion flows still "
       "run because they enforce local relay serving policy rather than client requests.\n\nWhen `true`, NIP-09 "
       "(`\"deletion\"`) and NIP-62 (`\"request to vanish\"`) are NOT advertised in the NIP-11 supported NIPs list "
       "so clients can discover that the relay does not honour either request type."},
      {"max_connections", &C::max_connections, ArgForm::OptionalValue, U64, std::nullopt,
       "Maximum total connections to the relay (default: unlimited, defers to OS/infrastructure limits)"},
      {"relay_max_subscriptions", &C::relay_max_subscriptions, V, U64, "500",
       "Maximum active REQ subscriptions per WebSocket connection"},
      {"relay_max_event_size_bytes", &C::relay_max_event_size_bytes, V, U64, "196608",
       "Maximum serialized event size in bytes"},
      {"relay_filter_limit", &C::relay_filter_limit, V, U64, "500",
       "Per-filter result cap, including when a filter omits limit"},
      {"log_level", &C::log_level, V, T, "info",
       "Application log level or an explicit tracing filter expression. Bare levels keep dependency logging at "
       "warn"},
  };

  std::vector<OptionMeta> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    std::string name(r.id);
    std::string flag = "--", env = "VESK_", value_name;
    // The one option whose flag and variable are not its field name.
    std::string public_name = name == "relay_name_override" ? "relay_name" : name;
    for (char c : public_name) flag += c == '_' ? '-' : c;
    for (char c : public_name) env += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char c : name) value_name += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    cli::ArgSpec spec;
    spec.id = r.id;
    spec.flag = keep(flag);
    spec.env = keep(env);
    spec.value_name = r.form == ArgForm::Switch ? std::string_view{} : keep(value_name);
    spec.form = r.form;
    spec.type = r.type;
    spec.default_value = r.default_value;
    spec.help = r.help;
    spec.long_help = r.long_help;
    spec.possible_values = std::move(r.possible);
    if (r.type == ValueType::Bool && r.form != ArgForm::Switch)
      for (auto v : kTrueFalse) spec.possible_values.push_back({v, {}});
    out.push_back(OptionMeta{std::move(spec), r.field});
  }
  return out;
}

template <class T>
platform::Result<T> parse_unsigned(std::string_view text) {
  T v{};
  if (text.empty()) return platform::fail("cannot parse integer from empty string", platform::ErrorKind::InvalidInput);
  if (text.front() == '-')
    return platform::fail("invalid digit found in string", platform::ErrorKind::InvalidInput);
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (err == std::errc::result_out_of_range)
    return platform::fail("number too large to fit in target type", platform::ErrorKind::InvalidInput);
  if (err != std::errc() || end != text.data() + text.size())
    return platform::fail("invalid digit found in string", platform::ErrorKind::InvalidInput);
  return v;
}

platform::Result<bool> parse_bool(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return platform::fail("expected 'true' or 'false'", platform::ErrorKind::InvalidInput);
}

}  // namespace

std::span<const OptionMeta> serve_options() {
  static const std::vector<OptionMeta> table = build_table();
  return table;
}

std::vector<cli::ArgSpec> serve_arg_specs() {
  std::vector<cli::ArgSpec> out;
  for (const auto& m : serve_options()) out.push_back(m.spec);
  return out;
}

std::string_view to_string(DatabaseBackend backend) {
  return backend == DatabaseBackend::Memory ? "memory" : "lmdb";
}

std::optional<DatabaseBackend> parse_database_backend(std::string_view text) {
  if (text == "lmdb") return DatabaseBackend::Lmdb;
  if (text == "memory") return DatabaseBackend::Memory;
  return std::nullopt;
}

platform::Result<void> check_value(cli::ValueType type, std::string_view text) {
  switch (type) {
    case ValueType::Text: return {};
    case ValueType::Bool: {
      VESK_TRY_VOID(parse_bool(text));
      return {};
    }
    case ValueType::U64: {
      VESK_TRY_VOID(parse_unsigned<std::uint64_t>(text));
      return {};
    }
    case ValueType::U32: {
      VESK_TRY_VOID(parse_unsigned<std::uint32_t>(text));
      return {};
    }
    case ValueType::IpNetwork: {
      auto r = IpNetwork::parse(text);
      if (!r) return platform::fail(r.error().message(), platform::ErrorKind::InvalidInput);
      return {};
    }
    case ValueType::DatabaseBackend:
      if (parse_database_backend(text)) return {};
      return platform::fail("expected 'lmdb' or 'memory'", platform::ErrorKind::InvalidInput);
  }
  return {};
}

platform::Result<Config> build_config(const cli::Values& values) {
  Config c;
  for (const auto& m : serve_options()) {
    auto it = values.find(m.spec.id);
    const std::vector<std::string>* v = it == values.end() ? nullptr : &it->second;
    auto single = [&]() -> platform::Result<std::string> {
      if (!v || v->size() != 1)
        return platform::fail("option " + std::string(m.spec.id) + " has no single value",
                              platform::ErrorKind::InvalidInput);
      return (*v)[0];
    };
    auto err = [&](platform::Error e) {
      return platform::fail(std::move(e).context("invalid value for " + std::string(m.spec.flag)));
    };
    if (auto p = std::get_if<std::string Config::*>(&m.field)) {
      VESK_TRY(auto s, single());
      c.**p = std::move(s);
    } else if (auto p = std::get_if<std::optional<std::string> Config::*>(&m.field)) {
      if (v) {
        VESK_TRY(auto s, single());
        c.**p = std::move(s);
      }
    } else if (auto p = std::get_if<bool Config::*>(&m.field)) {
      VESK_TRY(auto s, single());
      auto b = parse_bool(s);
      if (!b) return err(b.error());
      c.**p = *b;
    } else if (auto p = std::get_if<std::optional<bool> Config::*>(&m.field)) {
      if (v) {
        VESK_TRY(auto s, single());
        auto b = parse_bool(s);
        if (!b) return err(b.error());
        c.**p = *b;
      }
    } else if (auto p = std::get_if<std::uint64_t Config::*>(&m.field)) {
      VESK_TRY(auto s, single());
      auto n = parse_unsigned<std::uint64_t>(s);
      if (!n) return err(n.error());
      c.**p = *n;
    } else if (auto p = std::get_if<std::uint32_t Config::*>(&m.field)) {
      VESK_TRY(auto s, single());
      auto n = parse_unsigned<std::uint32_t>(s);
      if (!n) return err(n.error());
      c.**p = *n;
    } else if (auto p = std::get_if<std::optional<std::uint64_t> Config::*>(&m.field)) {
      if (v) {
        VESK_TRY(auto s, single());
        auto n = parse_unsigned<std::uint64_t>(s);
        if (!n) return err(n.error());
        c.**p = *n;
      }
    } else if (auto p = std::get_if<std::vector<std::string> Config::*>(&m.field)) {
      if (v) c.**p = *v;
    } else if (auto p = std::get_if<std::vector<IpNetwork> Config::*>(&m.field)) {
      if (v)
        for (const auto& s : *v) {
          auto n = IpNetwork::parse(s);
          if (!n) return err(n.error());
          (c.**p).push_back(*n);
        }
    } else if (auto p = std::get_if<DatabaseBackend Config::*>(&m.field)) {
      VESK_TRY(auto s, single());
      auto b = parse_database_backend(s);
      if (!b) return err(platform::Error("expected 'lmdb' or 'memory'"));
      c.**p = *b;
    }
  }
  return c;
}

}  // namespace vesk::config
