#include "src/config/lists.hpp"

#include "platform/base/log.hpp"
#include "platform/nostr/nip19.hpp"
#include "src/config/text.hpp"

namespace vesk::config {

namespace {
constexpr std::string_view kTarget = "vesk_quorl::config";

bool looks_like_npub(std::string_view s) { return s.size() >= 5 && s.starts_with("npub1"); }
}  // namespace

platform::Result<WhitelistEntry> WhitelistEntry::parse(std::string_view entry) {
  const std::string written(entry);
  auto t = text::trim(entry);
  if (t.find('/') == std::string_view::npos) {
    if (looks_like_npub(t)) {
      auto decoded = platform::nostr::decode_npub(t);
      if (!decoded)
        return platform::fail(std::move(decoded).error().context("Invalid npub in whitelist entry '" + written + "'"));
      return WhitelistEntry{Owner{std::string(t)}};
    }
    return WhitelistEntry{Identifier{std::string(t)}};
  }
  auto parts = text::split(t, '/');
  if (parts.size() != 2)
    return platform::fail("Invalid whitelist entry format '" + written + "'. Expected 'npub/identifier'",
                          platform::ErrorKind::InvalidInput);
  if (!looks_like_npub(parts[0]))
    return platform::fail("Invalid whitelist entry '" + written + "'. First part must be npub",
                          platform::ErrorKind::InvalidInput);
  auto decoded = platform::nostr::decode_npub(parts[0]);
  if (!decoded)
    return platform::fail(std::move(decoded).error().context("Invalid npub in whitelist entry '" + written + "'"));
  return WhitelistEntry{OwnerAndIdentifier{std::string(parts[0]), std::string(parts[1])}};
}

std::vector<WhitelistEntry> WhitelistEntry::parse_whitelist(std::string_view option) {
  std::vector<WhitelistEntry> out;
  for (const auto& piece : text::split_trimmed(option)) {
    auto entry = parse(piece);
    if (!entry) {
      VESK_LOG_WARN(kTarget, "Skipping invalid whitelist entry '" + piece + "': " + entry.error().message());
      continue;
    }
    out.push_back(std::move(*entry));
  }
  return out;
}

bool WhitelistEntry::matches(std::string_view owner_npub, std::string_view identifier) const {
  if (auto* o = std::get_if<Owner>(&value)) return o->npub == owner_npub;
  if (auto* oi = std::get_if<OwnerAndIdentifier>(&value)) return oi->npub == owner_npub && oi->identifier == identifier;
  return std::get<Identifier>(value).identifier == identifier;
}

std::optional<std::string> BlacklistConfig::check(std::string_view owner, std::string_view identifier) const {
  for (const auto& e : entries) {
    if (!e.matches(owner, identifier)) continue;
    if (std::holds_alternative<WhitelistEntry::Owner>(e.value))
      return "Repository owner " + std::string(owner) + " is blacklisted";
    if (std::holds_alternative<WhitelistEntry::OwnerAndIdentifier>(e.value))
      return "Repository " + std::string(owner) + "/" + std::string(identifier) + " is blacklisted";
    return "Repository identifier " + std::string(identifier) + " is blacklisted";
  }
  return std::nullopt;
}

bool RepositoryConfig::matches(std::string_view owner, std::string_view identifier) const {
  for (const auto& e : whitelist)
    if (e.matches(owner, identifier)) return true;
  return false;
}

EventBlacklistConfig EventBlacklistConfig::from_text(std::string_view option) {
  return EventBlacklistConfig{text::split_trimmed(option)};
}

std::optional<std::string> EventBlacklistConfig::check(std::string_view author) const {
  for (const auto& a : authors)
    if (a == author) return "Event author " + std::string(author) + " is blacklisted";
  return std::nullopt;
}

std::vector<WhitelistEntry> read_whitelist_option(std::string_view option) {
  if (text::trim(option).empty()) return {};
  return WhitelistEntry::parse_whitelist(option);
}

}  // namespace vesk::config
