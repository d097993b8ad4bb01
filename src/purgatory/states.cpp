// Held repository state events, a list per identifier in order of addition.
#include <algorithm>

#include "platform/base/log.hpp"
#include "src/purgatory/purgatory.hpp"

namespace vesk::purgatory {

namespace pn = platform::nostr;
using platform::log::field;

void Purgatory::add_state(const pn::Event& event, std::string_view identifier, const pn::PublicKey& author,
                          EventSource source) {
  const auto now = std::chrono::steady_clock::now();
  bool appended = false;
  // The duplicate check and the append share one write lock, so two
  // concurrent adds of one event never both append.
  states_->upsert(std::string(identifier), [&](std::vector<StatePurgatoryEntry>& list) {
    auto held = std::find_if(list.begin(), list.end(),
                             [&](const StatePurgatoryEntry& e) { return e.event.id == event.id; });
    if (held != list.end()) {
      if (source == EventSource::Direct && held->source == EventSource::Sync) {
        held->source = EventSource::Direct;
        held->expires_at = now + entry_lifetime();
        VESK_LOG_DEBUG(kLogTarget, "Upgraded purgatory entry source from Sync to Direct, reset expiry",
                       field("event_id", event.id.hex()), field("identifier", identifier));
      }
      return;
    }
    list.push_back(StatePurgatoryEntry{event, std::string(identifier), author, now, now + entry_lifetime(), source});
    appended = true;
  });
  // The fetch queue is locked only after the state shard was released.
  if (appended) enqueue_sync(identifier, first_fetch_delay());
}

std::vector<StatePurgatoryEntry> Purgatory::find_state(std::string_view identifier) const {
  return states_->get(std::string(identifier)).value_or(std::vector<StatePurgatoryEntry>{});
}

std::vector<pn::Event> Purgatory::find_matching_states(std::string_view identifier,
                                                       const std::vector<helpers::RefUpdate>& updates,
                                                       const helpers::CurrentRefs& current) const {
  std::vector<pn::Event> out;
  for (auto& entry : find_state(identifier))
    if (helpers::can_satisfy_state(entry.event, updates, current)) out.push_back(std::move(entry.event));
  return out;
}

void Purgatory::remove_state_event(std::string_view identifier, const pn::EventId& id) {
  // Filtering and removing an emptied key under one lock: an entry appended
  // concurrently is never dropped with the list.
  states_->modify_or_erase(std::string(identifier), [&](std::vector<StatePurgatoryEntry>& list) {
    std::erase_if(list, [&](const StatePurgatoryEntry& e) { return e.event.id == id; });
    return list.empty();
  });
}

std::vector<std::string> Purgatory::get_all_identifiers() const {
  std::vector<std::string> out;
  states_->for_each([&](const std::string& identifier, const std::vector<StatePurgatoryEntry>&) {
    out.push_back(identifier);
  });
  return out;
}

void Purgatory::hold_state(StatePurgatoryEntry entry) {
  std::string key = entry.identifier;
  states_->upsert(key, [&](std::vector<StatePurgatoryEntry>& list) { list.push_back(std::move(entry)); });
}

}  // namespace vesk::purgatory
