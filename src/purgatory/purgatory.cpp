/*
 * Builds the shared holding store and answers questions that look across its maps; adding,
 * expiring and saving entries is done elsewhere. The constructor allocates the maps behind shared
 * pointers, and the setters fill a mutex-guarded cell once. The queries visit one map after
 * another, so their answer is not a picture of a single moment. Placeholders, which are
 * pull-request entries without an event, count as nothing in these answers.
 */
#include "src/purgatory/purgatory.hpp"

#include <algorithm>
#include <cstring>

#include "platform/nostr/tags.hpp"

namespace vesk::purgatory {

namespace pn = platform::nostr;

Purgatory::Purgatory(std::string git_data_path)
    : git_data_path_(std::make_shared<const std::string>(std::move(git_data_path))),
      announcements_(std::make_shared<AnnouncementMap>()),
      states_(std::make_shared<StateMap>()),
      prs_(std::make_shared<PrMap>()),
      sync_queue_(std::make_shared<SyncQueue>()),
      expired_(std::make_shared<ExpiredMap>()),
      cleanup_(std::make_shared<CleanupCell>()) {}

void Purgatory::set_prs_cleanup_ctx(PrsCleanupCtx ctx) {
  std::lock_guard lock(cleanup_->mu);
  // The first caller wins. Because copies of the store share this cell, a context set through one
  // copy is seen by the others and blocks a later one there too.
  if (!cleanup_->ctx) cleanup_->ctx = std::move(ctx);
}

void Purgatory::set_served_view_check(ServedViewCheck check) {
  std::lock_guard lock(cleanup_->mu);
  if (!cleanup_->served_view) cleanup_->served_view = std::move(check);
}

std::optional<PrsCleanupCtx> Purgatory::prs_cleanup_ctx() const {
  std::lock_guard lock(cleanup_->mu);
  return cleanup_->ctx;
}

bool Purgatory::is_expired(const pn::EventId& id) const { return expired_->contains(id); }

bool Purgatory::has_pending_events(std::string_view identifier) const {
  // A state list is never left empty in the map, so the key alone answers.
  if (states_->contains(std::string(identifier))) return true;
  return prs_->any_of([&](const std::string&, const PrPurgatoryEntry& e) {
    return e.event && event_references_identifier(e.event->tags, identifier);
  });
}

std::unordered_set<pn::EventId> Purgatory::event_ids() const {
  std::unordered_set<pn::EventId> out;
  announcements_->for_each([&](const AnnouncementKey&, const AnnouncementPurgatoryEntry& e) { out.insert(e.event.id); });
  states_->for_each([&](const std::string&, const std::vector<StatePurgatoryEntry>& list) {
    for (const auto& e : list) out.insert(e.event.id);
  });
  prs_->for_each([&](const std::string&, const PrPurgatoryEntry& e) {
    if (e.event) out.insert(e.event->id);
  });
  // Remembered expired ids count as well, though their events are gone from the entry maps.
  expired_->for_each([&](const pn::EventId& id, const MonoTime&) { out.insert(id); });
  return out;
}

bool Purgatory::holds(const pn::Event& event) const {
  switch (event.kind) {
    case 30617: {
      auto identifier = pn::identifier(event);
      if (!identifier) return false;
      auto held = announcements_->get({event.pubkey, std::string(*identifier)});
      // A soft-expired announcement waits to be revived, which the event
      // arriving again does.
      return held && held->event.id == event.id && !held->soft_expired;
    }
    case 30618: {
      auto identifier = pn::identifier(event);
      if (!identifier) return false;
      auto list = find_state(*identifier);
      return std::any_of(list.begin(), list.end(),
                         [&](const StatePurgatoryEntry& e) { return e.event.id == event.id; });
    }
    case 1618:
    case 1619: {
      // The key may hold only a placeholder, whose event is empty; the real event is then still
      // new and the answer is false.
      auto held = prs_->get(event.id.hex());
      return held && held->event && held->event->id == event.id;
    }
    default: return false;
  }
}

bool Purgatory::event_references_identifier(const pn::Tags& tags, std::string_view identifier) {
  for (const auto& t : tags) {
    if (t.size() < 2 || t[0] != "a") continue;
    std::string_view v = t[1];
    if (v.size() <= 5 || !v.starts_with("30617:")) continue;
    // Traced with "30617:ab:repo": dropping the six-character prefix leaves "ab:repo", and the
    // text after the next colon is "repo". The owner part is not compared, so an announcement of
    // any owner matches.
    v.remove_prefix(6);
    auto colon = v.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view third = v.substr(colon + 1);
    // Only the part up to the next colon counts, so an identifier holding
    // a colon never matches.
    if (auto next = third.find(':'); next != std::string_view::npos) third = third.substr(0, next);
    if (third == identifier) return true;
  }
  return false;
}

bool is_newer_event(const pn::Event& a, const pn::Event& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  // On equal times the smaller id wins, which makes the order the same whatever arrives first. An
  // event is never newer than itself.
  return a.id < b.id;
}

}  // namespace vesk::purgatory
