#pragma once
// Repository block and allow lists and the event-author block list. Entries
// are kept as written and matched by exact text.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.hpp"

namespace vesk::config {

struct WhitelistEntry {
  struct Owner {
    std::string npub;
    friend bool operator==(const Owner&, const Owner&) = default;
  };
  struct OwnerAndIdentifier {
    std::string npub;
    std::string identifier;
    friend bool operator==(const OwnerAndIdentifier&, const OwnerAndIdentifier&) = default;
  };
  struct Identifier {
    std::string identifier;
    friend bool operator==(const Identifier&, const Identifier&) = default;
  };
  std::variant<Owner, OwnerAndIdentifier, Identifier> value;

  // "npub1...", "npub1.../identifier" or "identifier".
  static platform::Result<WhitelistEntry> parse(std::string_view entry);
  // Splits at ",", trims, drops blank pieces; an entry that does not parse is
  // logged ("Skipping invalid whitelist entry ...") and left out.
  static std::vector<WhitelistEntry> parse_whitelist(std::string_view text);

  bool matches(std::string_view owner_npub, std::string_view identifier) const;
  friend bool operator==(const WhitelistEntry&, const WhitelistEntry&) = default;
};

struct BlacklistConfig {
  std::vector<WhitelistEntry> entries;
  // The reason of the first matching entry.
  std::optional<std::string> check(std::string_view owner_npub, std::string_view identifier) const;
};

struct RepositoryConfig {
  std::vector<WhitelistEntry> whitelist;  // empty: no whitelist configured
  bool matches(std::string_view owner_npub, std::string_view identifier) const;
};

struct EventBlacklistConfig {
  std::vector<std::string> authors;  // texts as configured, not parsed
  static EventBlacklistConfig from_text(std::string_view text);
  std::optional<std::string> check(std::string_view author_npub) const;
};

struct ArchiveConfig {
  std::vector<WhitelistEntry> whitelist;
  std::vector<std::string> services;
  bool archive_all = false;
  bool read_only = false;
};

// A whitelist-style option: blank text is an empty list, otherwise
// WhitelistEntry::parse_whitelist.
std::vector<WhitelistEntry> read_whitelist_option(std::string_view text);

}  // namespace vesk::config
