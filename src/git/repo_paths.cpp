#include "src/git/repo_paths.hpp"

#include <algorithm>

#include <cstdint>
#include <string_view>

namespace vesk::git::sync {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p.lexically_normal()) {
    auto s = c.native();
    if (s.empty() || s == ".") continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool is_coordinate_tag(const platform::nostr::Tag& tag) {
  return tag.size() >= 2 && tag[0] == "a" && std::string_view(tag[1]).starts_with("30617:");
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;  // truncated sequence
    for (std::size_t k = 1; k <= n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::optional<std::vector<std::string>> components_below(const fs::path& path, const fs::path& root) {
  auto p = components(path);
  auto r = components(root);
  if (p.size() < r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return std::nullopt;
  // A relative and an absolute spelling never match.
  if (path.is_absolute() != root.is_absolute()) return std::nullopt;
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
}

bool same_path(const fs::path& a, const fs::path& b) {
  auto below = components_below(a, b);
  return below && below->empty();
}

bool is_below(const fs::path& path, const fs::path& root) { return components_below(path, root).has_value(); }

std::optional<std::string> extract_owner_from_repo_path(const fs::path& repo_path, const fs::path& git_root) {
  auto below = components_below(repo_path, git_root);
  if (!below || below->empty()) return std::nullopt;
  const auto& first = below->front();
  if (!is_valid_utf8(first) || first == "prs") return std::nullopt;
  return first;
}

std::optional<std::string> extract_identifier_from_repo_path(const fs::path& repo_path, const fs::path& git_root) {
  auto below = components_below(repo_path, git_root);
  if (!below) return std::nullopt;
  std::string name;
  if (below->size() == 2)
    name = (*below)[1];
  else if (below->size() == 3 && (*below)[0] == "prs")
    name = (*below)[2];
  else
    return std::nullopt;
  if (!is_valid_utf8(name) || !std::string_view(name).ends_with(".git")) return std::nullopt;
  name.resize(name.size() - 4);
  return name;
}

std::vector<std::string_view> coordinate_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto pos = text.find(':');
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) break;
    text.remove_prefix(pos + 1);
  }
  return parts;
}

std::vector<std::string> pr_repository_names(const platform::nostr::Tags& tags) {
  std::vector<std::string> out;
  for (const auto& tag : tags) {
    if (!is_coordinate_tag(tag)) continue;
    auto parts = coordinate_parts(tag[1]);
    if (parts.size() < 3) continue;
    std::string name(parts[2]);
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  if (out.empty()) out.emplace_back("unknown");
  return out;
}

std::optional<std::string> extract_identifier_from_pr_event(const platform::nostr::Tags& tags) {
  for (const auto& tag : tags) {
    if (!is_coordinate_tag(tag)) continue;
    auto parts = coordinate_parts(tag[1]);
    if (parts.size() > 2) return std::string(parts[2]);
  }
  return std::nullopt;
}

std::set<std::string> extract_tagged_owners_from_pr_events(const std::vector<platform::nostr::Event>& events) {
  std::set<std::string> owners;
  for (const auto& event : events)
    for (const auto& tag : event.tags) {
      if (!is_coordinate_tag(tag)) continue;
      auto parts = coordinate_parts(tag[1]);
      if (parts.size() >= 2) owners.emplace(parts[1]);
    }
  return owners;
}

}  // namespace vesk::git::sync
