// Held repository announcements, one per (owner, identifier).
#include "platform/base/log.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::purgatory {

namespace pn = platform::nostr;
using platform::log::field;

// Both times come from one clock reading, so the entry lives exactly one entry lifetime: by
// default, one added at second 0 is due at second 1800.
void Purgatory::add_announcement(const pn::Event& event, std::string_view identifier, const pn::PublicKey& owner,
                                 const std::filesystem::path& repo_path, const std::set<std::string>& relays) {
  const auto now = std::chrono::steady_clock::now();
  AnnouncementPurgatoryEntry entry{event, std::string(identifier), owner, repo_path, relays, now, now + entry_lifetime(),
                                   false};
  // Replacing the entry gives a re-announced or revived repository a fresh
  // life and takes it out of the soft-expired stage.
  announcements_->insert_or_assign(AnnouncementKey{owner, std::string(identifier)}, std::move(entry));
  VESK_LOG_DEBUG(kLogTarget, "Added announcement to purgatory", field("owner", owner.hex()),
                 field("identifier", identifier));
}

// The caller gets a copy, which does not follow later changes to the entry. Code that waits
// between lookup and use must look it up again.
std::optional<AnnouncementPurgatoryEntry> Purgatory::find_announcement(const pn::PublicKey& owner,
                                                                       std::string_view identifier) const {
  return announcements_->get(AnnouncementKey{owner, std::string(identifier)});
}

// Soft-expired entries still count as held, since the flag is not consulted.
bool Purgatory::has_purgatory_announcement(const pn::PublicKey& owner, std::string_view identifier) const {
  return announcements_->contains(AnnouncementKey{owner, std::string(identifier)});
}

// Drops only the entry: the repository view stays on disk and the id is not remembered as expired.
void Purgatory::remove_announcement(const pn::PublicKey& owner, std::string_view identifier) {
  announcements_->erase(AnnouncementKey{owner, std::string(identifier)});
  VESK_LOG_DEBUG(kLogTarget, "Removed announcement from purgatory", field("owner", owner.hex()),
                 field("identifier", identifier));
}

std::vector<std::pair<std::string, std::set<std::string>>> Purgatory::announcements_for_sync() const {
  std::vector<std::pair<std::string, std::set<std::string>>> out;
  announcements_->for_each([&](const AnnouncementKey& key, const AnnouncementPurgatoryEntry& e) {
    // Builds the coordinate of the announcement, kind 30617, then owner and identifier: owner ab..
    // with identifier tool gives 30617:ab..:tool. Soft-expired entries are listed too, so their
    // relays are still covered.
    out.emplace_back("30617:" + key.owner.hex() + ":" + key.identifier, e.relays);
  });
  return out;
}

// Includes soft-expired announcements, whose events are kept so that they can be revived.
std::vector<pn::Event> Purgatory::announcement_events_for_sync() const {
  std::vector<pn::Event> out;
  announcements_->for_each(
      [&](const AnnouncementKey&, const AnnouncementPurgatoryEntry& e) { out.push_back(e.event); });
  return out;
}

std::vector<AnnouncementPurgatoryEntry> Purgatory::announcements_for_identifier(std::string_view identifier) const {
  std::vector<AnnouncementPurgatoryEntry> out;
  // The key starts with the owner, so finding all owners of one identifier takes a scan of the
  // whole map.
  announcements_->for_each([&](const AnnouncementKey& key, const AnnouncementPurgatoryEntry& e) {
    if (key.identifier == identifier) out.push_back(e);
  });
  return out;
}

// Stores the entry as given, with its own times and soft-expired flag, where add_announcement
// starts a new life. An entry under the same key is replaced.
void Purgatory::hold_announcement(AnnouncementPurgatoryEntry entry) {
  // The key is copied out before the entry is moved into the map.
  AnnouncementKey key{entry.owner, entry.identifier};
  announcements_->insert_or_assign(key, std::move(entry));
}

}  // namespace vesk::purgatory
