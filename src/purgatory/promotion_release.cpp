// Releasing held entries once promotion has saved their events.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "src/purgatory/purgatory.hpp"

namespace vesk::purgatory {

namespace pn = platform::nostr;

void Purgatory::finish_announcement_promotion(const pn::Event& promoted, std::string_view identifier) {
  // Check and removal in one locked step: an announcement that replaced the
  // promoted one meanwhile stays held.
  announcements_->erase_when(AnnouncementKey{promoted.pubkey, std::string(identifier)},
                             [&](const AnnouncementPurgatoryEntry& e) { return e.event.id == promoted.id; });
}

std::size_t Purgatory::remove_unreconstructable_state_replacements(std::string_view identifier,
                                                                   const std::vector<pn::Event>& stored,
                                                                   const std::filesystem::path& repository) {
  if (stored.empty()) return 0;
  std::unordered_map<pn::PublicKey, const pn::Event*> newest;
  for (const auto& e : stored) {
    auto [it, inserted] = newest.try_emplace(e.pubkey, &e);
    if (!inserted && is_newer_event(e, *it->second)) it->second = &e;
  }

  // Object checks run git, so they work on a copy with no lock held.
  std::unordered_set<pn::EventId> doomed;
  for (const auto& held : find_state(identifier)) {
    auto it = newest.find(held.event.pubkey);
    if (it == newest.end() || !is_newer_event(*it->second, held.event)) continue;
    if (!helpers::can_apply_state(held.event, repository)) doomed.insert(held.event.id);
  }
  if (doomed.empty()) return 0;

  std::size_t removed = 0;
  // Filtering and removing an emptied list under one lock, so an entry added
  // concurrently keeps its list.
  states_->modify_or_erase(std::string(identifier), [&](std::vector<StatePurgatoryEntry>& list) {
    removed = std::erase_if(list, [&](const StatePurgatoryEntry& e) { return doomed.contains(e.event.id); });
    return list.empty();
  });
  return removed;
}

}  // namespace vesk::purgatory
