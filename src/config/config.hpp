#pragma once
// The option set of `serve`: one field per option, plus the relay owner's
// secret key, which no option sets (it is loaded at start-up). A plain value
// record: every component keeps its own copy.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/types.hpp"
#include "src/config/ip_network.hpp"
#include "src/config/lists.hpp"

namespace vesk::config {

enum class DatabaseBackend { Lmdb, Memory };

// "lmdb" or "memory".
std::string_view to_string(DatabaseBackend backend);
std::optional<DatabaseBackend> parse_database_backend(std::string_view text);

struct Config {
  std::string domain;
  std::string base_path;
  // The secret key text as found (nsec or 64 hex digits). Never printed: the
  // debug form below shows only whether it is set.
  std::optional<std::string> relay_owner_nsec;
  std::optional<std::string> relay_name_override;
  std::string relay_description;
  std::string git_data_path;
  std::string relay_data_path;
  std::vector<std::string> startup_integrity_identifiers;
  std::string bind_address;
  std::vector<IpNetwork> trusted_proxy_cidrs;
  DatabaseBackend database_backend = DatabaseBackend::Lmdb;
  bool metrics_enabled = true;
  std::uint32_t metrics_connection_per_ip_abuse_threshold = 0;
  std::uint64_t metrics_top_n_repos = 0;
  std::optional<std::string> sync_bootstrap_relay_url;
  bool sync_plus_enabled = true;
  std::string user_index_relays;
  std::string sync_plus_fallback_relays;
  std::uint64_t sync_recursive_descendant_limit = 0;
  std::uint64_t sync_max_backoff_secs = 0;
  std::uint64_t sync_disconnect_check_interval_secs = 0;
  std::uint64_t sync_base_backoff_secs = 0;
  bool sync_disable_negentropy = false;
  bool sync_allow_non_global_targets = false;
  std::uint64_t rejected_hot_cache_duration_secs = 0;
  std::uint64_t rejected_cold_index_expiry_secs = 0;
  std::uint64_t naughty_list_expiration_hours = 0;
  std::uint64_t holding_retention_secs = 0;
  std::uint64_t holding_cleanup_interval_secs = 0;
  std::uint64_t deletion_request_retention_unused_served_secs = 0;
  std::uint64_t deletion_request_retention_unused_unserved_gating_additional_secs = 0;
  std::uint64_t deletion_request_retention_used_served_after_last_used_secs = 0;
  std::uint64_t deletion_request_retention_used_unserved_gating_additional_secs = 0;
  bool archive_all = false;
  std::string archive_whitelist;
  std::string archive_quorl_services;
  std::optional<bool> archive_read_only;
  bool quorl06_enable = false;
  bool private_mode = false;
  std::string private_members;
  std::string private_peer_relays;
  std::string private_public_origin;
  std::string repository_whitelist;
  std::string repository_blacklist;
  bool blacklist_auto_restore = false;
  std::string event_blacklist;
  bool deletion_request_disrespector = false;
  std::optional<std::uint64_t> max_connections;
  std::uint64_t relay_max_subscriptions = 0;
  std::uint64_t relay_max_event_size_bytes = 0;
  std::uint64_t relay_filter_limit = 0;
  std::string log_level;

  // Every field as "name: value" lines, in declaration order; the secret key
  // shows as "<redacted>". Safe to log.
  std::string debug_string() const;

  // Derived settings, recomputed on every call.
  std::string relay_name() const;
  // Domain without surrounding blanks and trailing "/", plus the base path.
  std::string service_address() const;
  // In-application path ("/x") to public path under the base path.
  std::string public_path(std::string_view path) const;
  // Public request path to in-application path; nullopt outside the base path.
  std::optional<std::string_view> strip_base_path(std::string_view path) const;
  // The git data directory actually used: the temporary directory's
  // "vesk-quorl-git" for the memory backend with the default path.
  std::string effective_git_data_path() const;
  std::vector<std::string> parse_user_index_relays() const;
  platform::Result<std::vector<platform::nostr::PublicKey>> parse_private_members() const;
  // The relay keys of `private_peer_relays`: wss, or ws with
  // `sync_allow_non_global_targets`; the first bad entry fails.
  platform::Result<std::vector<std::string>> parse_private_peer_relays() const;
  ArchiveConfig archive_config() const;
  BlacklistConfig blacklist_config() const;
  RepositoryConfig repository_config() const;

  // Cross-option checks at start-up; the first failing rule is the error.
  platform::Result<void> validate() const;

  // The relay owner's key: credential, then VESK_RELAY_OWNER_NSEC, then the
  // key file ".relay-owner.nsec" (generated when absent).
  static platform::Result<std::string> load_relay_owner_key();
  static platform::Result<std::string> load_or_generate_relay_owner_key();
  static platform::Result<void> validate_relay_owner_nsec(std::string_view text, std::string_view label);
  platform::Result<platform::nostr::Keys> relay_owner_keys() const;
  platform::Result<std::string> relay_owner_pubkey_hex() const;
};

// Where load_relay_owner_key looks, in its order. The key is no option of the
// command line; `serve` reads it from these sources alone.
inline constexpr std::string_view kCredentialsDirectoryEnv = "CREDENTIALS_DIRECTORY";
inline constexpr std::string_view kRelayOwnerCredentialName = "relay_owner_nsec";
inline constexpr std::string_view kRelayOwnerKeyEnv = "VESK_RELAY_OWNER_NSEC";
inline constexpr std::string_view kRelayOwnerKeyFile = ".relay-owner.nsec";

// The largest relay_max_event_size_bytes: one event must fit one WebSocket
// message (5 MiB).
inline constexpr std::uint64_t kMaxEventSizeBytesLimit = 5242880;

}  // namespace vesk::config
