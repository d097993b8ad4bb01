#include "src/nostr/policy/purgatory_held_events.hpp"

#include <algorithm>

#include "platform/nostr/nip19.hpp"

namespace vesk::nostr::policy {

namespace {

namespace pn = platform::nostr;
using purgatory::AnnouncementKey;
using purgatory::MonoTime;

MonoTime now() { return std::chrono::steady_clock::now(); }

purgatory::EventSource to_source(HeldEventSource source) {
  return source == HeldEventSource::Synced ? purgatory::EventSource::Sync : purgatory::EventSource::Direct;
}

}  // namespace

bool PurgatoryHeldEvents::has_purgatory_announcement(const pn::PublicKey& owner, std::string_view identifier) const {
  return purgatory_.has_purgatory_announcement(owner, identifier);
}

std::optional<HeldAnnouncement> PurgatoryHeldEvents::find_announcement(const pn::PublicKey& owner,
                                                                       std::string_view identifier) const {
  auto entry = purgatory_.announcements().get(AnnouncementKey{owner, std::string(identifier)});
  if (!entry) return std::nullopt;
  // The view of a held announcement is always the owner's thin view.
  auto view = std::filesystem::path(purgatory_.git_data_path()) / pn::encode_npub(owner) /
              (std::string(identifier) + ".git");
  return HeldAnnouncement{std::move(entry->event), std::move(view)};
}

std::vector<pn::Event> PurgatoryHeldEvents::announcements_for_identifier(std::string_view identifier) const {
  std::vector<pn::Event> out;
  for (auto& entry : purgatory_.announcements_for_identifier(identifier)) out.push_back(std::move(entry.event));
  return out;
}

void PurgatoryHeldEvents::add_announcement(const pn::Event& event, std::string_view identifier,
                                           const pn::PublicKey& owner, const std::filesystem::path&,
                                           const std::set<std::string>&) {
  const auto at = now();
  purgatory::AnnouncementPurgatoryEntry entry;
  entry.event = event;
  entry.identifier = std::string(identifier);
  entry.owner = owner;
  entry.created_at = at;
  entry.expires_at = at + purgatory::kEntryLifetime;
  purgatory_.hold_announcement(std::move(entry));
}

void PurgatoryHeldEvents::remove_announcement(const pn::PublicKey& owner, std::string_view identifier) {
  purgatory_.announcements().erase(AnnouncementKey{owner, std::string(identifier)});
}

void PurgatoryHeldEvents::extend_announcement_expiry(const pn::PublicKey& owner, std::string_view identifier,
                                                     std::chrono::seconds by) {
  purgatory_.extend_announcement_expiry(owner, identifier, by);
}

bool PurgatoryHeldEvents::has_state(std::string_view identifier, const pn::EventId& id) const {
  auto held = purgatory_.find_state(identifier);
  return std::any_of(held.begin(), held.end(), [&](const auto& e) { return e.event.id == id; });
}

void PurgatoryHeldEvents::add_state(const pn::Event& event, std::string_view identifier, const pn::PublicKey& author,
                                    HeldEventSource source) {
  const auto at = now();
  purgatory::StatePurgatoryEntry entry;
  entry.event = event;
  entry.identifier = std::string(identifier);
  entry.author = author;
  entry.created_at = at;
  entry.expires_at = at + purgatory::kEntryLifetime;
  entry.source = to_source(source);
  // One entry per event: a second hold of the same event refreshes it.
  purgatory_.states().upsert(std::string(identifier), [&](std::vector<purgatory::StatePurgatoryEntry>& list) {
    for (auto& held : list) {
      if (held.event.id == event.id) {
        held.expires_at = std::max(held.expires_at, entry.expires_at);
        return;
      }
    }
    list.push_back(std::move(entry));
  });
  enqueue_sync(identifier, purgatory::kFirstFetchDelay);
}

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
  const std::string key(identifier);
  bool now_empty = false;
  purgatory_.states().modify(key, [&](std::vector<purgatory::StatePurgatoryEntry>& list) {
    std::erase_if(list, [&](const auto& e) { return e.event.id == id; });
    now_empty = list.empty();
  });
  // An identifier with nothing held leaves the map, so it no longer counts
  // as pending. Only an entry that is still empty is removed.
  if (now_empty) purgatory_.states().erase_if([&](const std::string& k, const auto& list) {
    return k == key && list.empty();
  });
}

void PurgatoryHeldEvents::extend_expiry(std::string_view identifier, const std::vector<pn::EventId>& ids,
                                        std::chrono::seconds by) {
  const auto until = now() + by;
  purgatory_.states().modify(std::string(identifier), [&](std::vector<purgatory::StatePurgatoryEntry>& list) {
    for (auto& entry : list)
      if (std::find(ids.begin(), ids.end(), entry.event.id) != ids.end())
        entry.expires_at = std::max(entry.expires_at, until);
  });
}

void PurgatoryHeldEvents::remove_state_events(std::string_view identifier) {
  purgatory_.states().erase(std::string(identifier));
}

std::optional<HeldPullRequest> PurgatoryHeldEvents::find_pr(const pn::EventId& id) const {
  auto entry = purgatory_.find_pr(id.hex());
  if (!entry) return std::nullopt;
  HeldPullRequest held{std::move(entry->event), std::move(entry->commit), std::nullopt};
  if (entry->prs_scope) held.prs_scope = HeldPullRequest::PrsScope{entry->prs_scope->submitter, entry->prs_scope->identifier};
  return held;
}

void PurgatoryHeldEvents::add_pr(const pn::Event& event, const std::string& commit, HeldEventSource source) {
  const auto at = now();
  purgatory_.prs().upsert(event.id.hex(), [&](purgatory::PrPurgatoryEntry& entry) {
    // A placeholder's recorded refs stay: they still have to be cleaned up
    // if the event never gets its commit.
    if (entry.created_at == MonoTime{}) entry.created_at = at;
    entry.event = event;
    entry.commit = commit;
    entry.expires_at = at + purgatory::kEntryLifetime;
    entry.source = to_source(source);
    entry.prs_scope.reset();
  });
}

void PurgatoryHeldEvents::remove_pr(const pn::EventId& id) { purgatory_.prs().erase(id.hex()); }

bool PurgatoryHeldEvents::has_pending_events(std::string_view identifier) const {
  return purgatory_.has_pending_events(identifier);
}

void PurgatoryHeldEvents::enqueue_sync(std::string_view identifier, std::chrono::milliseconds delay) {
  const auto due = now() + delay;
  purgatory_.sync_queue().upsert(std::string(identifier), [&](purgatory::SyncQueueEntry& entry) {
    // A fresh entry has no time yet; an earlier one already scheduled stays.
    if (entry.next_attempt == MonoTime{} || due < entry.next_attempt) entry.next_attempt = due;
  });
}

}  // namespace vesk::nostr::policy
