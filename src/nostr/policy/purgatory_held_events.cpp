/*
 * Answers the admission policy's questions about held entries by forwarding them to the purgatory
 * and turning its entries into the policy's own types. The purgatory keeps three stores:
 * announcements, state events as a list per identifier, and pull requests under the hex form of
 * their event id. Most methods use the purgatory's own calls; extending deadlines and the wider
 * removals work on a store directly through modify, erase and erase_if. Nothing is cached here, so
 * an answer is only as fresh as the call that gave it.
 */
#include "src/nostr/policy/purgatory_held_events.hpp"

#include <algorithm>

#include "platform/nostr/nip19.hpp"

namespace vesk::nostr::policy {

namespace {

namespace pn = platform::nostr;
using purgatory::AnnouncementKey;
using purgatory::MonoTime;

// The max in extend_expiry compares this time with the entries' expires_at, so both must come from
// the same clock. A steady clock also keeps deadlines unmoved when the system time is set.
MonoTime now() { return std::chrono::steady_clock::now(); }

// Whatever is not Synced counts as Direct, so a further HeldEventSource value would need its own
// case here.
purgatory::EventSource to_source(HeldEventSource source) {
  return source == HeldEventSource::Synced ? purgatory::EventSource::Sync : purgatory::EventSource::Direct;
}

}  // namespace

bool PurgatoryHeldEvents::has_purgatory_announcement(const pn::PublicKey& owner, std::string_view identifier) const {
  return purgatory_.has_purgatory_announcement(owner, identifier);
}

std::optional<HeldAnnouncement> PurgatoryHeldEvents::find_announcement(const pn::PublicKey& owner,
                                                                       std::string_view identifier) const {
  auto entry = purgatory_.find_announcement(owner, identifier);
  if (!entry) return std::nullopt;
  return HeldAnnouncement{std::move(entry->event), std::move(entry->repo_path)};
}

std::vector<pn::Event> PurgatoryHeldEvents::announcements_for_identifier(std::string_view identifier) const {
  std::vector<pn::Event> out;
  for (auto& entry : purgatory_.announcements_for_identifier(identifier)) out.push_back(std::move(entry.event));
  return out;
}

std::vector<std::string> PurgatoryHeldEvents::announcement_coordinates() const {
  std::vector<std::string> out;
  // The sync listing pairs each coordinate with its relays; only the coordinate is kept.
  for (auto& [coordinate, relays] : purgatory_.announcements_for_sync()) out.push_back(std::move(coordinate));
  return out;
}

void PurgatoryHeldEvents::add_announcement(const pn::Event& event, std::string_view identifier,
                                           const pn::PublicKey& owner, const std::filesystem::path& view_path,
                                           const std::set<std::string>& relays) {
  purgatory_.add_announcement(event, identifier, owner, view_path, relays);
}

void PurgatoryHeldEvents::remove_announcement(const pn::PublicKey& owner, std::string_view identifier) {
  purgatory_.remove_announcement(owner, identifier);
}

void PurgatoryHeldEvents::extend_announcement_expiry(const pn::PublicKey& owner, std::string_view identifier,
                                                     std::chrono::seconds by) {
  purgatory_.extend_announcement_expiry(owner, identifier, by);
}

bool PurgatoryHeldEvents::has_state(std::string_view identifier, const pn::EventId& id) const {
  // Only the list of this identifier is searched, so an event held under another identifier gives
  // false.
  auto held = purgatory_.find_state(identifier);
  return std::any_of(held.begin(), held.end(), [&](const auto& e) { return e.event.id == id; });
}

void PurgatoryHeldEvents::add_state(const pn::Event& event, std::string_view identifier, const pn::PublicKey& author,
                                    HeldEventSource source) {
  // Held once per event; queues the fetch.
  purgatory_.add_state(event, identifier, author, to_source(source));
}

// Looks the id up in the purgatory's set of expired events and does not compare a held entry's
// expires_at with the clock.
bool PurgatoryHeldEvents::is_expired(const pn::EventId& id) const { return purgatory_.expired_events().contains(id); }

std::vector<pn::EventId> PurgatoryHeldEvents::state_event_ids(std::string_view identifier) const {
  std::vector<pn::EventId> out;
  for (const auto& entry : purgatory_.find_state(identifier)) out.push_back(entry.event.id);
  return out;
}

std::vector<pn::Event> PurgatoryHeldEvents::state_events(std::string_view identifier) const {
  std::vector<pn::Event> out;
  for (auto& entry : purgatory_.find_state(identifier)) out.push_back(std::move(entry.event));
  return out;
}

void PurgatoryHeldEvents::remove_state(std::string_view identifier, const pn::EventId& id) {
  purgatory_.remove_state_event(identifier, id);
}

// Ids that are not held under the identifier are passed over without an error. The deadline can
// only move later: with `by` at 1800 seconds, an entry with 600 seconds left gets 1800, and one
// with 2400 left keeps its 2400.
void PurgatoryHeldEvents::extend_expiry(std::string_view identifier, const std::vector<pn::EventId>& ids,
                                        std::chrono::seconds by) {
  // Taken once before the list is walked, so the entries extended in one call share the same lower
  // bound.
  const auto until = now() + by;
  purgatory_.states().modify(std::string(identifier), [&](std::vector<purgatory::StatePurgatoryEntry>& list) {
    for (auto& entry : list)
      if (std::find(ids.begin(), ids.end(), entry.event.id) != ids.end())
        entry.expires_at = std::max(entry.expires_at, until);
  });
}

// Drops the identifier's whole list, where remove_state takes out a single event.
void PurgatoryHeldEvents::remove_state_events(std::string_view identifier) {
  purgatory_.states().erase(std::string(identifier));
}

std::vector<std::string> PurgatoryHeldEvents::state_identifiers() const { return purgatory_.get_all_identifiers(); }

std::optional<HeldPullRequest> PurgatoryHeldEvents::find_pr(const pn::EventId& id) const {
  auto entry = purgatory_.find_pr(id.hex());
  if (!entry) return std::nullopt;
  // The stored event may be empty, as the test in remove_held_if shows, so a caller has to look
  // before using it.
  HeldPullRequest held{std::move(entry->event), std::move(entry->commit), std::nullopt};
  // The scope is rebuilt field by field because the policy has its own type for it; without one,
  // prs_scope stays empty.
  if (entry->prs_scope) held.prs_scope = HeldPullRequest::PrsScope{entry->prs_scope->submitter, entry->prs_scope->identifier};
  return held;
}

void PurgatoryHeldEvents::add_pr(const pn::Event& event, const std::string& commit, HeldEventSource source) {
  // The purgatory's own rule: a placeholder of the same id is taken over.
  purgatory_.add_pr(event, event.id.hex(), commit, to_source(source));
}

void PurgatoryHeldEvents::remove_pr(const pn::EventId& id) { purgatory_.prs().erase(id.hex()); }

// Sweeps the three stores one after another, not as one step, and returns the number of entries
// taken out. One announcement, two of three states of an identifier and one pull request give 4.
std::size_t PurgatoryHeldEvents::remove_held_if(const std::function<bool(const pn::Event&)>& covered) {
  std::size_t removed =
      purgatory_.announcements()
          .erase_if([&](const auto&, const purgatory::AnnouncementPurgatoryEntry& e) { return covered(e.event); })
          .size();
  // Counts the events removed inside the callback, since this erase_if works on identifiers and
  // its result would count those. Returning true for an empty list drops the identifier with its
  // last state.
  purgatory_.states().erase_if([&](const std::string&, std::vector<purgatory::StatePurgatoryEntry>& list) {
    removed += std::erase_if(list, [&](const purgatory::StatePurgatoryEntry& e) { return covered(e.event); });
    return list.empty();
  });
  removed += purgatory_.prs()
                 .erase_if([&](const std::string&, const purgatory::PrPurgatoryEntry& e) {
                   // An entry without an event has nothing to show to `covered`, so it stays held
                   // and is not counted.
                   return e.event && covered(*e.event);
                 })
                 .size();
  return removed;
}

bool PurgatoryHeldEvents::holds(const pn::Event& event) const { return purgatory_.holds(event); }

bool PurgatoryHeldEvents::has_pending_events(std::string_view identifier) const {
  return purgatory_.has_pending_events(identifier);
}

void PurgatoryHeldEvents::enqueue_sync(std::string_view identifier, std::chrono::milliseconds delay) {
  purgatory_.enqueue_sync(identifier, delay);
}

}  // namespace vesk::nostr::policy
