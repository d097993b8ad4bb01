#include <filesystem>

#include "platform/nostr/nip19.hpp"
#include "src/config/config.hpp"
#include "src/config/text.hpp"
#include "src/outbound/relay_key.hpp"

namespace vesk::config {

namespace {
constexpr std::string_view kDefaultGitDataPath = "./data/git";
}

std::string Config::relay_name() const {
  if (relay_name_override) return *relay_name_override;
  return domain + " quorl relay";
}

std::string Config::service_address() const {
  std::string_view d = text::trim(domain);
  while (!d.empty() && d.back() == '/') d.remove_suffix(1);
  std::string out(d);
  if (base_path != "/") out += base_path;
  return out;
}

std::string Config::public_path(std::string_view path) const {
  if (base_path == "/") return std::string(path);
  if (path == "/") return base_path;
  return base_path + std::string(path);
}

std::optional<std::string_view> Config::strip_base_path(std::string_view path) const {
  if (base_path == "/") return path;
  std::string_view b = base_path;
  if (path == b || (path.size() == b.size() + 1 && path.starts_with(b) && path.back() == '/'))
    return std::string_view("/");
  if (path.size() > b.size() && path.starts_with(b) && path[b.size()] == '/') return path.substr(b.size());
  return std::nullopt;
}

std::string Config::effective_git_data_path() const {
  if (database_backend == DatabaseBackend::Memory && git_data_path == kDefaultGitDataPath) {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    // u8string keeps the bytes; paths here come from TMPDIR and are UTF-8 in practice.
    return (tmp / "vesk-quorl-git").string();
  }
  return git_data_path;
}

std::vector<std::string> Config::parse_user_index_relays() const { return text::split_trimmed(user_index_relays); }

platform::Result<std::vector<platform::nostr::PublicKey>> Config::parse_private_members() const {
  std::vector<platform::nostr::PublicKey> out;
  for (const auto& piece : text::split_trimmed(private_members)) {
    if (piece.size() < 5 || !piece.starts_with("npub1"))
      return platform::fail("Invalid VESK_PRIVATE_MEMBERS entry '" + piece + "': expected an npub",
                            platform::ErrorKind::InvalidInput);
    auto key = platform::nostr::decode_npub(piece);
    if (!key)
      return platform::fail(std::move(key).error().context("Invalid npub in VESK_PRIVATE_MEMBERS entry '" + piece + "'"));
    out.push_back(*key);
  }
  return out;
}

platform::Result<std::vector<std::string>> Config::parse_private_peer_relays() const {
  std::vector<std::string> out;
  for (const auto& piece : text::split_trimmed(private_peer_relays)) {
    const bool wss = piece.starts_with("wss://");
    const bool ws = piece.starts_with("ws://");
    if (!wss && !(ws && sync_allow_non_global_targets))
      return platform::fail("Invalid VESK_PRIVATE_PEER_RELAYS entry '" + piece +
                                "': expected a wss:// relay URL (ws:// needs VESK_SYNC_ALLOW_NON_GLOBAL_TARGETS=true)",
                            platform::ErrorKind::InvalidInput);
    auto key = sync::canonical_relay_key(piece);
    if (!key)
      return platform::fail(std::move(key).error().context("Invalid VESK_PRIVATE_PEER_RELAYS entry '" + piece + "'"));
    out.push_back(std::move(*key));
  }
  return out;
}

ArchiveConfig Config::archive_config() const {
  ArchiveConfig a;
  a.whitelist = read_whitelist_option(archive_whitelist);
  if (!text::trim(archive_quorl_services).empty()) a.services = text::split_trimmed(archive_quorl_services);
  a.archive_all = archive_all;
  a.read_only = archive_read_only ? *archive_read_only
                                  : (a.archive_all || !a.whitelist.empty() || !a.services.empty());
  return a;
}

BlacklistConfig Config::blacklist_config() const { return BlacklistConfig{read_whitelist_option(repository_blacklist)}; }

RepositoryConfig Config::repository_config() const {
  return RepositoryConfig{read_whitelist_option(repository_whitelist)};
}

}  // namespace vesk::config
