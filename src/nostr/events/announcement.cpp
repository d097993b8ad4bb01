#include "src/nostr/events/announcement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "platform/nostr/nip19.hpp"
#include "src/outbound/policy.hpp"

namespace vesk::nostr::events {

namespace pn = platform::nostr;

namespace {

const pn::Tag* first_tag(const pn::Tags& tags, std::string_view name) {
  for (const auto& t : tags)
    if (!t.empty() && t[0] == name) return &t;
  return nullptr;
}

bool is_role_letter(std::string_view name) { return name == "M" || name == "m" || name == "o"; }

// Decimal digits with an optional leading "+", within the range of u64.
bool is_role_number(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  std::uint64_t v;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void push_unique(std::vector<std::string>& v, const std::string& s) {
  if (!contains(v, s)) v.push_back(s);
}

CurrentMaintainerRoles read_roles(const pn::Tags& tags, const pn::PublicKey& author) {
  CurrentMaintainerRoles roles;
  bool self_listed = false;
  for (const auto& t : tags) {
    if (t.empty() || !is_role_letter(t[0])) continue;
    if (t.size() < 2 || t[1].empty()) continue;
    auto key = pn::PublicKey::from_hex(t[1]);
    if (key && *key == author) self_listed = true;
    if (t[0] == "o" || !key) continue;
    bool current = t.size() == 2;
    if (!current && t.size() % 2 == 1)
      current = std::all_of(t.begin() + 2, t.end(), [](const std::string& e) { return is_role_number(e); });
    if (!current) continue;
    auto hex = key->hex();
    push_unique(roles.maintainers, hex);
    if (t[0] == "M") push_unique(roles.leads, hex);
  }
  roles.author_active = !(self_listed && !contains(roles.maintainers, author.hex()));
  return roles;
}

}  // namespace

std::expected<RepositoryAnnouncement, std::string> RepositoryAnnouncement::from_event(pn::Event event) {
  if (event.kind != kRepositoryAnnouncementKind)
    return std::unexpected(fmt::format("Invalid event kind: expected {}, got {}", kRepositoryAnnouncementKind, event.kind));
  RepositoryAnnouncement a;
  const auto& tags = event.tags;
  auto d = first_tag(tags, "d");
  if (!d || d->size() < 2) return std::unexpected("Repository announcement missing 'd' tag (identifier)");
  a.identifier = (*d)[1];
  if (auto n = first_tag(tags, "name"); n && n->size() >= 2) a.name = (*n)[1];
  if (!event.content.empty()) a.description = event.content;

  int clone_tags = 0;
  bool has_roles = false;
  for (const auto& t : tags) {
    if (t.empty()) continue;
    const auto& name = t[0];
    std::vector<std::string>* sink = nullptr;
    if (name == "clone") {
      if (++clone_tags > 1)
        return std::unexpected("multiple clone tags found. correct format is single clone tag with multiple values");
      sink = &a.clone_urls;
    } else if (name == "relays") {
      sink = &a.relays;
    } else if (name == "web") {
      sink = &a.web;
    } else if (is_role_letter(name)) {
      has_roles = true;
    }
    if (sink) sink->insert(sink->end(), t.begin() + 1, t.end());
  }

  if (has_roles) {
    a.roles = read_roles(tags, event.pubkey);
    a.current_maintainers = a.roles->maintainers;
  } else if (auto m = first_tag(tags, "maintainers")) {
    a.maintainers.assign(m->begin() + 1, m->end());
  }
  a.event = std::move(event);
  return a;
}

std::string RepositoryAnnouncement::owner_npub() const { return pn::encode_npub(event.pubkey); }

std::string RepositoryAnnouncement::repo_path() const { return owner_npub() + "/" + identifier + ".git"; }

bool RepositoryAnnouncement::lists_service(std::string_view service_address) const {
  bool clone = std::any_of(clone_urls.begin(), clone_urls.end(), [&](const std::string& u) {
    return outbound::url_matches_service(u, service_address, false);
  });
  if (!clone) return false;
  return std::any_of(relays.begin(), relays.end(), [&](const std::string& u) {
    return outbound::url_matches_service(u, service_address, true);
  });
}

std::vector<std::string> RepositoryAnnouncement::listed_maintainers() const {
  const auto& source = roles ? roles->maintainers : maintainers;
  auto author = event.pubkey.hex();
  std::vector<std::string> out;
  for (const auto& m : source) {
    if (m == author || contains(out, m)) continue;
    out.push_back(m);
  }
  return out;
}

}  // namespace vesk::nostr::events
