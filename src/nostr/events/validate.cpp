#include "src/nostr/events/validate.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "src/config/config.hpp"
#include "src/nostr/events/announcement.hpp"
#include "src/nostr/events/state.hpp"
#include "src/outbound/policy.hpp"

namespace vesk::nostr::events {

namespace pn = platform::nostr;

namespace {

bool has_tag(const pn::Event& e, std::string_view name) {
  return std::any_of(e.tags.begin(), e.tags.end(), [&](const pn::Tag& t) { return !t.empty() && t[0] == name; });
}

// ["a", "b"] with each entry in double quotes.
std::string list_notation(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"";
    for (char c : items[i]) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out += "\"";
  }
  return out + "]";
}

}  // namespace

std::expected<void, std::string> validate_identifier(std::string_view identifier) {
  if (identifier.empty()) return std::unexpected("identifier must not be empty");
  if (identifier == "." || identifier == "..")
    return std::unexpected(fmt::format("identifier '{}' is a reserved path component", identifier));
  for (char c : identifier) {
    if (c == '\0') return std::unexpected(fmt::format("identifier '{}' contains a null byte", identifier));
    if (c == '/' || c == '\\')
      return std::unexpected(fmt::format("identifier '{}' contains path separator '{}'", identifier, c));
  }
  return {};
}

std::expected<void, std::string> validate_state(const pn::Event& event) {
  if (event.kind != kRepositoryStateKind)
    return std::unexpected(fmt::format("Invalid kind: expected {}", kRepositoryStateKind));
  if (!has_tag(event, "d")) return std::unexpected("Missing required 'd' tag (identifier)");
  auto parsed = RepositoryState::from_event(event);
  if (!parsed) return std::unexpected(std::move(parsed).error());
  return {};
}

std::expected<AnnouncementRoute, std::string> validate_announcement(const pn::Event& event,
                                                                    const config::Config& config) {
  if (event.kind != kRepositoryAnnouncementKind)
    return std::unexpected(fmt::format("Invalid kind: expected {}", kRepositoryAnnouncementKind));
  if (!has_tag(event, "d")) return std::unexpected("Missing required 'd' tag (identifier)");
  auto parsed = RepositoryAnnouncement::from_event(event);
  if (!parsed) return std::unexpected("Invalid announcement: " + parsed.error());
  const auto& a = *parsed;
  if (auto ok = validate_identifier(a.identifier); !ok) return std::unexpected("Invalid identifier: " + ok.error());

  auto archive = config.archive_config();
  auto whitelist = config.repository_config();
  auto blacklist = config.blacklist_config();
  auto owner = a.owner_npub();
  auto service = config.service_address();
  bool lists = a.lists_service(service);

  if (auto reason = blacklist.check(owner, a.identifier)) return std::unexpected(*reason);

  if (!lists || archive.read_only) {
    bool by_archive =
        archive.archive_all ||
        std::any_of(archive.whitelist.begin(), archive.whitelist.end(),
                    [&](const config::WhitelistEntry& e) { return e.matches(owner, a.identifier); }) ||
        std::any_of(a.clone_urls.begin(), a.clone_urls.end(), [&](const std::string& url) {
          return std::any_of(archive.services.begin(), archive.services.end(), [&](const std::string& domain) {
            return outbound::url_matches_service(url, domain, false);
          });
        });
    if (by_archive) return AnnouncementRoute::Archive;
    if (archive.read_only)
      return std::unexpected(fmt::format(
          "Archive read-only mode: announcement must match archive whitelist. Repository {}/{} not in whitelist",
          owner, a.identifier));
    return std::unexpected(fmt::format(
        "Announcement must list service in both 'clone' and 'relays' tags, or match archive whitelist. Found clone "
        "URLs: {}, relays: {}",
        list_notation(a.clone_urls), list_notation(a.relays)));
  }
  if (whitelist.whitelist.empty() || whitelist.matches(owner, a.identifier)) return AnnouncementRoute::ListsService;
  return std::unexpected(fmt::format(
      "Announcement lists service but does not match repository whitelist. Repository {}/{} not in whitelist", owner,
      a.identifier));
}

}  // namespace vesk::nostr::events
