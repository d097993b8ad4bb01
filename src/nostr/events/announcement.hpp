#pragma once
// A repository announcement (kind 30617) as the rest of the system reads it:
// identifier, clone and relay URLs, web pages, maintainers (plain list or
// role tags), name and description. Parsing is pure; the source event is
// kept for storing, re-publishing and comparing.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nostr/event.hpp"

namespace vesk::nostr::events {

inline constexpr platform::nostr::Kind kRepositoryAnnouncementKind = 30617;

// The maintainer set given by role tags ("M", "m", "o").
struct CurrentMaintainerRoles {
  // Keys (64 lower-case hex digits) of current M and m tags, first
  // occurrence kept, in tag order.
  std::vector<std::string> maintainers;
  // Keys of current M tags only.
  std::vector<std::string> leads;
  // False only when the author names itself in some role tag and is not
  // among `maintainers`.
  bool author_active = true;
  friend bool operator==(const CurrentMaintainerRoles&, const CurrentMaintainerRoles&) = default;
};

struct RepositoryAnnouncement {
  platform::nostr::Event event;  // its author is the repository owner
  std::string identifier;        // the first "d" tag's value, as written
  std::vector<std::string> clone_urls;
  std::vector<std::string> relays;
  std::vector<std::string> web;
  // The first "maintainers" tag's values, as written; empty with role tags.
  std::vector<std::string> maintainers;
  std::optional<std::string> name;
  std::optional<std::string> description;  // the content, when not empty
  std::optional<std::vector<std::string>> current_maintainers;  // with role tags
  std::optional<CurrentMaintainerRoles> roles;  // exactly when role tags exist

  static std::expected<RepositoryAnnouncement, std::string> from_event(platform::nostr::Event event);

  std::string owner_npub() const;
  // "<npub>/<identifier>.git", relative to the git data directory.
  std::string repo_path() const;
  // At least one clone URL and at least one relay URL point at this service.
  bool lists_service(std::string_view service_address) const;
  // The maintainers the owner lists (role tags when present), without the
  // owner's own lower-case hex key and without repeats, in listing order.
  std::vector<std::string> listed_maintainers() const;
};

}  // namespace vesk::nostr::events
