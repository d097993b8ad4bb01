/*
 * Holds announcements by owner and identifier, and state events by identifier, in ordered maps
 * that tests may also read and fill directly. The policy calls it through the HeldEvents
 * interface; pull requests and sync requests are ignored. Time plays no part: extensions are only
 * counted and nothing runs out by itself. Every method that touches the maps takes the one mutex,
 * which is not recursive, so no method may call another locking one while it holds it.
 */
#pragma once
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "src/nostr/policy/held_events.hpp"

namespace policy_test {

namespace nostr = platform::nostr;
namespace fs = std::filesystem;

// A purgatory kept in maps: enough to watch what the announcement rule
// holds, replaces and drops.
class MapPurgatory final : public vesk::nostr::policy::HeldEvents {
 public:
  struct Entry {
    vesk::nostr::policy::HeldAnnouncement held;
    int extended = 0;
  };
  using Key = std::pair<nostr::PublicKey, std::string>;

  bool has_purgatory_announcement(const nostr::PublicKey& owner, std::string_view id) const override {
    std::lock_guard lock(mu);
    return announcements.contains({owner, std::string(id)});
  }
  // Returns a copy, so the caller can go on using it after the entry has been replaced or removed.
  std::optional<vesk::nostr::policy::HeldAnnouncement> find_announcement(const nostr::PublicKey& owner,
                                                                     std::string_view id) const override {
    std::lock_guard lock(mu);
    auto it = announcements.find({owner, std::string(id)});
    if (it == announcements.end()) return std::nullopt;
    return it->second.held;
  }
  std::vector<nostr::Event> announcements_for_identifier(std::string_view id) const override {
    std::lock_guard lock(mu);
    std::vector<nostr::Event> out;
    // The map is sorted by owner first, so entries of one identifier are not adjacent and the
    // whole map is scanned.
    for (const auto& [key, entry] : announcements)
      if (key.second == id) out.push_back(entry.held.event);
    return out;
  }
  void add_announcement(const nostr::Event& event, std::string_view id, const nostr::PublicKey& owner,
                        const fs::path& view, const std::set<std::string>&) override {
    std::lock_guard lock(mu);
    // Replaces an entry of the same owner and identifier, and its extension count starts again
    // from zero.
    announcements[{owner, std::string(id)}] = Entry{{event, view}, 0};
  }
  std::vector<std::string> announcement_coordinates() const override {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    // Gives the address form kind:key:identifier, for example "30617:<hex key>:repo".
    for (const auto& [key, entry] : announcements) out.push_back("30617:" + key.first.hex() + ":" + key.second);
    return out;
  }
  std::vector<std::string> state_identifiers() const override {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    // Removing single events can leave an empty list behind, and such an identifier no longer
    // counts as having state.
    for (const auto& [id, list] : states)
      if (!list.empty()) out.push_back(id);
    return out;
  }
  void remove_announcement(const nostr::PublicKey& owner, std::string_view id) override {
    std::lock_guard lock(mu);
    announcements.erase({owner, std::string(id)});
  }
  void extend_announcement_expiry(const nostr::PublicKey& owner, std::string_view id, std::chrono::seconds) override {
    std::lock_guard lock(mu);
    ++announcements[{owner, std::string(id)}].extended;
  }
  bool has_state(std::string_view id, const nostr::EventId& event) const override {
    std::lock_guard lock(mu);
    auto it = states.find(std::string(id));
    return it != states.end() && std::find(it->second.begin(), it->second.end(), event) != it->second.end();
  }
  void add_state(const nostr::Event& event, std::string_view id, const nostr::PublicKey&,
                 vesk::nostr::policy::HeldEventSource) override {
    std::lock_guard lock(mu);
    // Appends without looking for duplicates: adding one event twice lists its id twice, and
    // remove_state then erases both.
    states[std::string(id)].push_back(event.id);
  }
  bool is_expired(const nostr::EventId& id) const override {
    std::lock_guard lock(mu);
    return expired.contains(id);
  }
  std::vector<nostr::EventId> state_event_ids(std::string_view id) const override {
    std::lock_guard lock(mu);
    auto it = states.find(std::string(id));
    return it == states.end() ? std::vector<nostr::EventId>{} : it->second;
  }
  // Always empty, since only the ids of state events are kept and the events can't be given back.
  std::vector<nostr::Event> state_events(std::string_view) const override { return {}; }
  void remove_state(std::string_view id, const nostr::EventId& event) override {
    std::lock_guard lock(mu);
    std::erase(states[std::string(id)], event);
  }
  std::optional<vesk::nostr::policy::HeldPullRequest> find_pr(const nostr::EventId&) const override {
    return std::nullopt;
  }
  void add_pr(const nostr::Event&, const std::string&, vesk::nostr::policy::HeldEventSource) override {}
  void remove_pr(const nostr::EventId&) override {}
  std::size_t remove_held_if(const std::function<bool(const nostr::Event&)>& covered) override {
    std::lock_guard lock(mu);
    // Judges announcements only, because the predicate needs a whole event and states are kept as
    // ids. It runs under the lock, so it must not call back into this object. The result is the
    // number of entries erased.
    return std::erase_if(announcements, [&](const auto& kv) { return covered(kv.second.held.event); });
  }
  void extend_expiry(std::string_view, const std::vector<nostr::EventId>& ids, std::chrono::seconds) override {
    std::lock_guard lock(mu);
    // Counts ids, not calls, and whether or not they are held: one call with three ids adds 3.
    states_extended += static_cast<int>(ids.size());
  }
  // Drops the identifier with its whole list, while remove_state takes out one event and keeps the
  // list.
  void remove_state_events(std::string_view id) override {
    std::lock_guard lock(mu);
    states.erase(std::string(id));
  }
  // Compares by event id across both maps, so an event is found under whatever identifier it was
  // filed.
  bool holds(const nostr::Event& event) const override {
    std::lock_guard lock(mu);
    for (const auto& [key, entry] : announcements)
      if (entry.held.event.id == event.id) return true;
    for (const auto& [id, list] : states)
      if (std::find(list.begin(), list.end(), event.id) != list.end()) return true;
    return false;
  }
  bool has_pending_events(std::string_view) const override { return false; }
  void enqueue_sync(std::string_view, std::chrono::milliseconds) override {}

  mutable std::mutex mu;
  std::map<Key, Entry> announcements;
  std::map<std::string, std::vector<nostr::EventId>> states;
  // No method here adds to this set; a test inserts the ids that is_expired should report.
  std::set<nostr::EventId> expired;
  int states_extended = 0;
};

}  // namespace policy_test
