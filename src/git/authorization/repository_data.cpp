#include "src/git/authorization/repository_data.hpp"

#include <algorithm>

namespace vesk::git::authorization {

namespace ev = nostr::events;

std::vector<std::string> resolve_maintainers(std::string_view owner_hex, std::string_view identifier,
                                             const std::vector<ev::RepositoryAnnouncement>& announcements) {
  std::vector<std::string> set{std::string(owner_hex)};
  for (std::size_t i = 0; i < set.size(); ++i) {
    // Copy: `set` grows below.
    const std::string key = set[i];
    for (const auto& a : announcements) {
      if (a.identifier != identifier || a.event.pubkey.hex() != key) continue;
      for (auto& m : a.listed_maintainers())
        if (std::find(set.begin(), set.end(), m) == set.end()) set.push_back(std::move(m));
    }
  }
  return set;
}

std::vector<RepositoryCoordinate> repository_coordinates_authorized_by(
    std::string_view author_hex, const std::vector<ev::RepositoryAnnouncement>& announcements) {
  std::vector<RepositoryCoordinate> out;
  for (const auto& a : announcements) {
    RepositoryCoordinate c{a.owner_npub(), a.identifier};
    if (std::find(out.begin(), out.end(), c) != out.end()) continue;
    auto set = resolve_maintainers(a.event.pubkey.hex(), a.identifier, announcements);
    if (std::find(set.begin(), set.end(), author_hex) != set.end()) out.push_back(std::move(c));
  }
  return out;
}

std::map<std::string, std::vector<std::string>> collect_state_maintainers_by_coordinate(
    const std::vector<ev::RepositoryAnnouncement>& announcements) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& a : announcements) {
    auto owner = a.event.pubkey.hex();
    if (out.contains(owner)) continue;
    out.emplace(owner, resolve_maintainers(owner, a.identifier, announcements));
  }
  return out;
}

}  // namespace vesk::git::authorization
