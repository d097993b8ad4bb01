#include "src/nostr/events/state.hpp"

#include <fmt/format.h>

namespace vesk::nostr::events {

namespace pn = platform::nostr;

std::expected<RepositoryState, std::string> RepositoryState::from_event(pn::Event event) {
  if (event.kind != kRepositoryStateKind)
    return std::unexpected(fmt::format("Invalid event kind: expected {}, got {}", kRepositoryStateKind, event.kind));
  RepositoryState s;
  bool have_d = false, have_head = false;
  for (const auto& t : event.tags) {
    if (t.empty()) continue;
    const std::string& name = t[0];
    if (name == "d" && !have_d) {
      if (t.size() < 2) return std::unexpected("Repository state missing 'd' tag (identifier)");
      s.identifier = t[1];
      have_d = true;
    } else if (name == "HEAD" && !have_head) {
      have_head = true;
      if (t.size() >= 2) {
        std::string_view v = t[1];
        if (v.starts_with("ref: ")) v.remove_prefix(5);
        s.head = std::string(v);
      }
    } else if (t.size() >= 2 && name.starts_with("refs/heads/")) {
      s.branches.push_back({name.substr(11), t[1]});
    } else if (t.size() >= 2 && name.starts_with("refs/tags/") && !name.ends_with("^{}")) {
      s.tags.push_back({name.substr(10), t[1]});
    }
  }
  if (!have_d) return std::unexpected("Repository state missing 'd' tag (identifier)");
  s.event = std::move(event);
  return s;
}

}  // namespace vesk::nostr::events
