/*
 * Picks the state event that decides a repository, using one order for all comparisons. A scan
 * keeps the newest state whose author is authorized, and a second check compares a given state
 * with that result. Both go through event_is_newer, which reads only created_at and id.
 */
#include "src/authorization/latest_state.hpp"

#include <algorithm>

namespace vesk::git::authorization {

namespace ev = vesk::nostr::events;

namespace {

bool authorized(const ev::RepositoryState& s, const std::vector<std::string>& keys) {
  const auto author = s.event.pubkey.hex();
  return std::find(keys.begin(), keys.end(), author) != keys.end();
}

}  // namespace

bool event_is_newer(const platform::nostr::Event& a, const platform::nostr::Event& b) {
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id < b.id;
}

bool state_is_newer(const ev::RepositoryState& a, const ev::RepositoryState& b) { return event_is_newer(a.event, b.event); }

const ev::RepositoryState* latest_authorized_state(const std::vector<ev::RepositoryState>& states,
                                                   const std::vector<std::string>& authorized_keys) {
  const ev::RepositoryState* candidate = nullptr;
  for (const auto& s : states) {
    if (!authorized(s, authorized_keys)) continue;
    // An exact copy of the candidate replaces it, so the pointer names the last copy in the input.
    // newer_state_than in push.cpp tells stored from held by that position.
    if (!candidate || state_is_newer(s, *candidate) ||
        (s.event.created_at == candidate->event.created_at && s.event.id == candidate->event.id))
      candidate = &s;
  }
  return candidate;
}

bool is_latest_authorized_state(const ev::RepositoryState& state, const std::vector<std::string>& authorized_keys,
                                const std::vector<ev::RepositoryState>& states) {
  const auto* latest = latest_authorized_state(states, authorized_keys);
  return !latest || !state_is_newer(*latest, state);
}

}  // namespace vesk::git::authorization
